#pragma once

// The argument parser's refusals in the program's own words: Polish, like every other message
// of the command line, and the nearest known name when a subcommand is mistyped.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace fakton::cli {

// The sentence for one parse failure (without the "błąd: " lead and the hint after it).
std::string parse_error_text(const CLI::Error& error);

// The whole text written on standard error for a refused command line.
std::string parse_failure_report(const std::string& sentence);

// The name among `names` closest to `typed` (edit distance), when it is close enough to be a
// likely typo; nothing otherwise.
std::optional<std::string> closest_name(std::string_view typed, std::span<const std::string> names);

// The help texts of the tree in Polish: the formatter's labels, the group titles and the help
// and version flags, on the root and every subcommand.
void polish_help(CLI::App& app, const std::shared_ptr<CLI::Formatter>& formatter);

}  // namespace fakton::cli
