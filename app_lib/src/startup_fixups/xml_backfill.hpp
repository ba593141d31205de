#pragma once

// The shared life cycle of the start-up passes that fill columns from the stored FA(3) XML:
// whether a pass runs in full, retries documents an older version could not parse, or does
// nothing; the failure list with the version that failed; and the completion row in
// _migrations, written only after a pass without write errors.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "invoice_xml/parsed_invoice.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Pool;
}

namespace fakton::startup_fixups {

// major × 1000000 + minor × 1000 + patch of a "major.minor.patch" text; 0 for a malformed one.
constexpr std::int64_t version_code(std::string_view version) {
    std::int64_t parts[3] = {0, 0, 0};
    int index = 0;
    bool digit_seen = false;
    for (char c : version) {
        if (c == '.') {
            if (!digit_seen || ++index > 2) return 0;
            digit_seen = false;
        } else if (c >= '0' && c <= '9') {
            parts[index] = parts[index] * 10 + (c - '0');
            if (parts[index] > 999 && index > 0) return 0;
            digit_seen = true;
        } else {
            return 0;
        }
    }
    if (index != 2 || !digit_seen) return 0;
    return parts[0] * 1'000'000 + parts[1] * 1'000 + parts[2];
}

#ifndef FAKTON_VERSION
#error "FAKTON_VERSION comes from the project version"
#endif
inline constexpr std::int64_t APP_VERSION_CODE = version_code(FAKTON_VERSION);
static_assert(APP_VERSION_CODE > 0, "the project version must be major.minor.patch");

// The version failures are recorded with when a caller gives none.
inline constexpr std::int64_t kDefaultFailureVersion = 19001;

inline constexpr const char* kXmlBackfillTarget = "app_lib::db::xml_backfill";

enum class Pass { Full, Retry };
std::string_view pass_text(Pass pass);

struct BackfillRow {
    std::int64_t id = 0;
};

// The stored XML of one invoice; none when the invoice or its XML is gone.
util::Result<std::optional<std::string>> load_xml(const db::Pool& pool, std::int64_t invoice_id);

// Never completed: Full; completed with failures of an older version: Retry; else none.
std::optional<Pass> pass_for(const db::Pool& pool, std::string_view key, std::string_view label,
                             std::optional<std::int64_t> version);

// The ids of the base query's rows; a retry keeps only the recorded failures still matching
// it. `base_query` selects the invoice id as "id" (and the XML, read later row by row).
util::Result<std::vector<BackfillRow>> fetch_rows(const db::Pool& pool, Pass pass, std::string_view base_query,
                                                  std::string_view id_column, std::string_view key,
                                                  std::optional<std::int64_t> version);

enum class ParseOutcome { Parsed, FailedRecorded, FailedNotRecorded };
struct ParseResult {
    ParseOutcome outcome = ParseOutcome::FailedNotRecorded;
    std::optional<invoice_xml::ParsedInvoice> parsed;
};

ParseResult parse_or_record(const db::Pool& pool, std::string_view key, std::string_view label,
                            std::int64_t invoice_id, std::string_view xml, bool retry,
                            std::optional<std::int64_t> version);

// Completion row and clean-up of the failure list, unless the run had write errors.
void finish(const db::Pool& pool, std::string_view key, std::string_view label, std::uint32_t write_errors,
            std::optional<std::int64_t> version, std::span<const std::int64_t> failed_ids);

void log_retry_summary(std::string_view label, bool retry, std::size_t rows_fetched,
                       std::span<const std::int64_t> failed_ids);

// What one pass selects, writes and logs. The texts take the label first.
struct PassSpec {
    std::string_view key;
    std::string_view label;
    std::string_view base_query;
    std::string_view id_column;
    std::string_view rows_error_text;  // "{label}: …: {error}"
    std::string_view start_text;       // "{label}: … {rows} … ({pass})"
    std::string_view end_text;         // "{label}: … {repaired}/{rows} …"
    bool log_only_with_rows = false;   // start and end lines only when rows were fetched
};

// The pass's own write for one parsed document: true when the row was repaired, false when the
// document gave nothing to write; an error is the text logged after the label.
using PassWrite = std::function<util::Result<bool>(std::int64_t invoice_id, const invoice_xml::ParsedInvoice&)>;

// pass_for, fetch_rows, each row through parse_or_record and the write, the summary, finish.
void run_pass(const db::Pool& pool, const PassSpec& spec, std::optional<std::int64_t> version,
              const PassWrite& write);

}  // namespace fakton::startup_fixups
