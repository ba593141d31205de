#pragma once

// The daily budget of whitelist queries, shared by every process of an installation through
// `whitelist-quota.json` in the data directory, with an in-process copy as a floor when the
// file is lost or cannot be written. The automatic pass may use 90 searches and 4000 checks
// a day; actions of the user may go on up to 100 and 5000.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace fakton::whitelist::quota {

inline constexpr const char* file_name = "whitelist-quota.json";

enum class QuotaKind { search, check };

struct Counters {
    std::string date;  // local date "YYYY-MM-DD" the counts belong to
    std::uint32_t search = 0;
    std::uint32_t check = 0;
    bool operator==(const Counters&) const = default;
};

// The daily limit of a kind for the automatic pass (`manual` false) or a user's action.
std::uint32_t limit(QuotaKind kind, bool manual);

// Takes one unit of `kind` for `today`; false, changing nothing, when the budget is spent.
bool try_consume(const std::filesystem::path& data_dir, std::string_view today, QuotaKind kind, bool manual);

// The Ministry said the limit is reached: no query of either kind for anyone until tomorrow.
void exhaust(const std::filesystem::path& data_dir, std::string_view today);

// Writes the file atomically; a failure is logged only.
void save(const std::filesystem::path& data_dir, const Counters& counters);

// The file's content: `{"date":…,"search":…,"check":…}` without blanks.
std::string to_json_text(const Counters& counters);
util::Result<Counters> from_json_text(std::string_view text);

}  // namespace fakton::whitelist::quota
