#pragma once

// What the commands write: one JSON document on standard output for a result, plain lines on
// standard error for the person at the terminal; the month filter of the lists; the start of
// the desktop program.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/cli_error.hpp"
#include "util/error.hpp"

namespace fakton::commands::recurring {
struct RecurringGenerationResult;
}

namespace fakton::cli {

// Pretty JSON (two spaces) and a line end on standard output. A reader that closed the pipe
// counts as success; any other write failure is its system text. Bytes that are not UTF-8
// (stored before arguments were checked, or quoted in an error) become U+FFFD: output never
// fails on stored text.
util::Result<void> print_json_document(const nlohmann::json& value);

// {"data": value} through print_json_document; a write failure is a failed command.
CliResult print_json(nlohmann::json value);

// Takes one element of a list reply and writes it out at once.
using JsonElementSink = std::function<util::Result<void>(const nlohmann::json&)>;

// {"data": [...]}, byte for byte as print_json of the whole array, with each element written
// as `write_elements` hands it over: a long list never sits in memory as one JSON tree or text.
// An error of `write_elements` after the first element leaves a cut document; callers read
// everything that can fail before they hand over elements.
CliResult print_json_list(const std::function<util::Result<void>(const JsonElementSink&)>& write_elements);

// "Uwaga: {label}, faktura {number} (ID {id}): {warning}" for every warning of every result, in
// order ("?" for an invoice that has no number or id).
std::vector<std::string> recurring_warning_lines(std::span<const commands::recurring::RecurringGenerationResult> results);
// Those lines on standard error.
void warn_recurring_post_create(std::span<const commands::recurring::RecurringGenerationResult> results);
// The standard-error note on a generated invoice that lacks its NBP rate; nothing for a result
// that has it.
void warn_recurring_nbp_missing(const commands::recurring::RecurringGenerationResult& result);

// A recurring run: {"data": results, "failed_count", "generated_count"} on standard output,
// the notes and warnings of the results on standard error, and when some schedules failed
// their summary there too, with exit status 3.
CliResult print_recurring_run(std::int64_t company_id, std::vector<commands::recurring::RecurringGenerationResult> results);

// The text and a line end on standard error; failures are ignored (nowhere else to report).
void write_stderr_line(std::string_view text);

// ("YYYY-MM-01", last day of the month) of a "YYYY-MM" text (four-digit year, two-digit month).
util::Result<std::pair<std::string, std::string>> month_to_date_range(std::string_view month);

// Starts fakton-app (beside this program, else along PATH) and waits only for its first
// moments: a program that ends at once with a failure is reported, one that lives is left to
// run. The child gets its own session and /dev/null as standard input and output, so a caller
// reading our output is not held open while the window lives; standard error stays shared.
util::Result<void> launch_app();

}  // namespace fakton::cli
