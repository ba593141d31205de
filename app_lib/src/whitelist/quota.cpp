/*
 * Counts the day's whitelist queries per data directory and decides whether one more may be made.
 * try_consume merges the counter file with the in-process copy, tests the limit and puts the
 * raised counts in both, while exhaust sets both counts to the manual limit. Each holds the same
 * mutex from start to end, so two threads of a process cannot take the same unit. A new day needs
 * no reset step, since counts dated otherwise are ignored.
 */
#include "whitelist/quota.hpp"

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "records/json_record.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::whitelist::quota {

namespace {

constexpr const char* kLogTarget = "app_lib::whitelist::quota";

struct Memory {
    std::mutex mutex;
    // Keyed by the normalised path, so "a//b/" and "a/b" share one entry; links are not resolved.
    std::map<std::filesystem::path, Counters> by_dir;
};

Memory& memory() {
    static Memory instance;
    return instance;
}

// Iterating a normalised path with a trailing slash yields an empty last part; leaving it out
// makes "a/b/" and "a/b" the same key.
std::filesystem::path key_of(const std::filesystem::path& data_dir) {
    std::filesystem::path out;
    for (const auto& part : data_dir.lexically_normal())
        if (!part.empty()) out /= part;
    return out;
}

struct FileCounters {
    std::string date;
    std::uint32_t search = 0;
    std::uint32_t check = 0;
    static const auto& json_spec() {
        using records::field;
        using F = FileCounters;
        static const auto spec = records::json_record<F>("Counters", field("date", &F::date),
                                                         field("search", &F::search), field("check", &F::check));
        return spec;
    }
};

// The file's counters, or none when there is no usable file (logged unless it is missing).
std::optional<Counters> read_file(const std::filesystem::path& path) {
    std::error_code ec;
    // No file is the normal state before the first query and stays silent. An error from exists
    // itself falls through to the read, so that its cause gets logged.
    if (!std::filesystem::exists(path, ec) && !ec) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
        const std::string cause = ec ? ec.message() : std::system_category().message(errno);
        util::log::get(kLogTarget)->warn("Biała lista: nie udało się odczytać licznika zapytań: {}", cause);
        return std::nullopt;
    }
    auto counters = from_json_text(text.str());
    if (!counters) {
        util::log::get(kLogTarget)->warn("Biała lista: uszkodzony licznik zapytań: {}", counters.error());
        return std::nullopt;
    }
    return *counters;
}

}  // namespace

std::uint32_t limit(QuotaKind kind, bool manual) {
    if (kind == QuotaKind::search) return manual ? 100 : 90;
    return manual ? 5000 : 4000;
}

std::string to_json_text(const Counters& counters) {
    return records::write_json_compact(
        FileCounters{.date = counters.date, .search = counters.search, .check = counters.check});
}

util::Result<Counters> from_json_text(std::string_view text) {
    auto read = records::read_json_text<FileCounters>(text);
    if (!read) return std::unexpected(std::move(read.error()));
    return Counters{.date = std::move(read->date), .search = read->search, .check = read->check};
}

void save(const std::filesystem::path& data_dir, const Counters& counters) {
    auto written = util::write_atomic(data_dir / file_name, to_json_text(counters), false);
    if (!written)
        util::log::get(kLogTarget)
            ->warn("Biała lista: nie udało się zapisać licznika zapytań: {}", written.error().message());
}

bool try_consume(const std::filesystem::path& data_dir, std::string_view today, QuotaKind kind, bool manual) {
    Memory& mem = memory();
    std::lock_guard lock(mem.mutex);
    Counters counters{.date = std::string(today)};
    // Counts of another day are not taken over, so the first query of a day starts from zero.
    if (auto stored = read_file(data_dir / file_name); stored && stored->date == today) counters = *stored;
    const auto key = key_of(data_dir);
    if (auto it = mem.by_dir.find(key); it != mem.by_dir.end() && it->second.date == today) {
        // The higher count wins. If the file vanished after 40 searches, it gives 0 and the memory
        // 40, so this query becomes the 41st.
        counters.search = std::max(counters.search, it->second.search);
        counters.check = std::max(counters.check, it->second.check);
    }
    std::uint32_t& count = kind == QuotaKind::search ? counters.search : counters.check;
    // The test precedes the increment: an automatic search at 89 passes and makes it 90, the next
    // one is refused, and a manual one still passes up to 100.
    if (count >= limit(kind, manual)) return false;
    ++count;
    // A failed save does not refuse the unit; the copy in memory then carries the count.
    save(data_dir, counters);
    mem.by_dir[key] = counters;
    return true;
}

void exhaust(const std::filesystem::path& data_dir, std::string_view today) {
    Memory& mem = memory();
    std::lock_guard lock(mem.mutex);
    // The manual limits are the higher ones, so with them reached automatic queries are refused as
    // well.
    const Counters counters{.date = std::string(today),
                            .search = limit(QuotaKind::search, true),
                            .check = limit(QuotaKind::check, true)};
    save(data_dir, counters);
    mem.by_dir[key_of(data_dir)] = counters;
}

}  // namespace fakton::whitelist::quota
