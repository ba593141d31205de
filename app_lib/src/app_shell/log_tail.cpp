/*
 * Returns the last lines of the newest log file in a directory. It collects the regular .log files
 * that are not the daemon's, sorts them by modification time and reads only a window at the end of
 * the first one. The bytes are made valid UTF-8, split into lines, and the last ones are joined
 * again. Problems that prevent this are returned as Polish messages.
 */
#include "app_shell/log_tail.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "daemon/log_files.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"

namespace fakton::app_shell {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<fakton::util::log::Logger> log_tail_logger() { return util::log::get("app_lib::commands::feedback"); }

// An empty time means that it could not be read; the file stays a candidate all the same.
struct Candidate {
    fs::path path;
    std::optional<fs::file_time_type> modified;
};

// The lines of the piece, a CR before each LF dropped; no empty line after a final LF.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into the text given, which must outlive them. For example, "a\r\nb\n" gives
    // "a" and "b".
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace

util::Result<std::string> get_log_tail(const fs::path& logs_dir, std::uint32_t lines) {
    // Comes before the directory is looked at, so zero lines succeed even if it does not exist.
    if (lines == 0) return std::string();
    const std::uint32_t wanted = std::min(lines, kMaxLogTailLines);

    std::error_code ec;
    if (!fs::exists(logs_dir, ec) || ec) return std::unexpected(std::string("Katalog logów nie istnieje"));
    fs::directory_iterator it(logs_dir, ec);
    if (ec) return std::unexpected(fmt::format("Nie udało się odczytać katalogu logów: {}", ec.message()));

    std::vector<Candidate> candidates;
    bool time_unread = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            log_tail_logger()->warn("Nie udało się odczytać wpisu w katalogu logów: {}", ec.message());
            break;
        }
        const fs::path& path = it->path();
        if (path.extension() != ".log" || daemon::is_daemon_log(path.filename().string())) continue;
        // The checks of a single entry have their own error codes, so that one unreadable file
        // does not look like a failure of the directory walk.
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        std::error_code time_ec;
        const auto modified = it->last_write_time(time_ec);
        if (time_ec) time_unread = true;
        candidates.push_back({path, time_ec ? std::nullopt : std::optional(modified)});
    }
    if (candidates.empty()) return std::unexpected(std::string("Brak plików logów"));
    if (time_unread)
        log_tail_logger()->warn(
            "Nie udało się odczytać czasu modyfikacji niektórych plików logów — kolejność może być nieprawidłowa");
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        // Files with a known time go before those without one, and two without count as equal. The
        // order stays consistent, as the sort requires, and an undated file is used only when no
        // dated one exists.
        if (!a.modified || !b.modified) return a.modified.has_value() && !b.modified.has_value();
        return *a.modified > *b.modified;
    });

    std::ifstream file(candidates.front().path, std::ios::binary);
    if (!file)
        return std::unexpected(fmt::format("Nie udało się otworzyć pliku logów: {}",
                                           std::error_code(errno, std::generic_category()).message()));
    file.seekg(0, std::ios::end);
    const auto end = file.tellg();
    if (end < 0) return std::unexpected(std::string("Nie udało się odczytać metadanych pliku: błąd odczytu rozmiaru"));
    const auto size = static_cast<std::uint64_t>(end);
    if (size == 0) return std::string();

    // Allows 200 bytes a line but at least 8192: 100 lines give 20000 bytes, while 10 lines would
    // give 2000 and are raised to 8192.
    const std::uint64_t window = std::max<std::uint64_t>(8192, std::uint64_t{wanted} * 200);
    const std::uint64_t take = std::min(window, size);
    if (!file.seekg(static_cast<std::streamoff>(size - take)))
        return std::unexpected(std::string("Nie udało się przewinąć pliku: błąd pozycjonowania"));
    std::string bytes(take, '\0');
    if (!file.read(bytes.data(), static_cast<std::streamsize>(take)))
        return std::unexpected(std::string("Nie udało się odczytać pliku: plik jest krótszy niż przed chwilą"));

    // The cut can fall inside a multi-byte character. The damaged start belongs to the first line,
    // which is dropped below.
    const std::string text = util::text_util::to_valid_utf8(bytes);
    auto all = split_lines(text);
    // A piece cut from a longer file starts inside a line.
    if (size > window && !all.empty()) all.erase(all.begin());
    // With 120 lines and 100 wanted it starts at index 20; with fewer than wanted it starts at 0.
    const std::size_t first = all.size() > wanted ? all.size() - wanted : 0;
    std::string out;
    for (std::size_t i = first; i < all.size(); ++i) {
        if (i > first) out += '\n';
        out += all[i];
    }
    return out;
}

}  // namespace fakton::app_shell
