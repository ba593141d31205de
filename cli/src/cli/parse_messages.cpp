/*
 * Rewrites the argument parser's English refusals as Polish sentences by matching the error kind
 * and the wording of its text, and passes on unchanged what it does not recognise. A sentence is
 * built first and then wrapped into the full report. Separately, a mistyped name is compared with
 * the known ones by edit distance, and the help tree is walked to replace English titles. No state
 * is kept between calls.
 */
#include "cli/parse_messages.hpp"

#include <algorithm>
#include <vector>

namespace fakton::cli {

namespace {

// "<a><separator><b>" split at the first separator; nothing when it is absent.
std::optional<std::pair<std::string, std::string>> split_at(const std::string& text, std::string_view separator) {
    const auto at = text.find(separator);
    if (at == std::string::npos) return std::nullopt;
    return std::pair{text.substr(0, at), text.substr(at + separator.size())};
}

// Counts single-byte insertions, deletions and substitutions with one row of the usual table. A
// swap costs two: "lits" against "list" gives 2. A letter outside ASCII counts as several bytes.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old value is kept before it is overwritten, because the next column needs it as
            // its diagonal.
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string parse_error_text(const CLI::Error& error) {
    std::string text = error.what();
    const std::string kind = error.get_name();
    if (kind == "RequiredError") {
        // Must come before the suffix test: this text also ends in " is required" and would
        // otherwise be reported as an argument called "A subcommand".
        if (text == "A subcommand is required") return "brak polecenia";
        if (text.ends_with(" is required")) return "brak wymaganego argumentu " + text.substr(0, text.size() - 12);
        return "brak wymaganych argumentów (" + text + ")";
    }
    if (kind == "ExcludesError")
        if (auto parts = split_at(text, " excludes "))
            return parts->first + " nie może wystąpić razem z " + parts->second;
    if (kind == "RequiresError")
        if (auto parts = split_at(text, " requires ")) return parts->first + " wymaga także " + parts->second;
    // Extras of a subcommand come as another kind, with the same text.
    if (text.starts_with("The following argument"))
        if (auto parts = split_at(text, ": ")) return "nieoczekiwane argumenty: " + parts->second;
    if (kind == "ArgumentMismatch") {
        if (auto parts = split_at(text, ": "); parts && parts->second.ends_with(" missing"))
            return "brak wartości dla " + parts->first;
        return "niewłaściwa liczba wartości (" + text + ")";
    }
    if (kind == "ConversionError") return "niepoprawna wartość (" + text + ")";
    // ValidationError: "<argument>: <the check's own Polish sentence>".
    return text;
}

std::string parse_failure_report(const std::string& sentence) {
    return "błąd: " + sentence + "\n\nWięcej informacji: --help\n";
}

std::optional<std::string> closest_name(std::string_view typed, std::span<const std::string> names) {
    std::optional<std::string> best;
    // The limit is exclusive: 4 typed bytes give 3, so distance 2 still passes; 12 bytes give 5,
    // so 4 passes. The strict comparison below lets the earlier name win a tie.
    std::size_t best_distance = std::max<std::size_t>(2, typed.size() / 3) + 1;
    for (const std::string& name : names) {
        const std::size_t distance = edit_distance(typed, name);
        if (distance < best_distance) {
            best = name;
            best_distance = distance;
        }
    }
    return best;
}

void polish_help(CLI::App& app, const std::shared_ptr<CLI::Formatter>& formatter) {
    app.formatter(formatter);
    // Done before the group loop, since the replaced flag is a new option whose default group
    // needs renaming too. An app without a help flag gets none.
    if (app.get_help_ptr() != nullptr) app.set_help_flag("-h,--help", "Wyświetl pomoc i zakończ");
    for (CLI::Option* option : app.get_options())
        if (option->get_group() == "Options") option->group("Opcje");
    // The filter that accepts everything matters: without a filter the parser lists only the
    // subcommands found on the parsed command line.
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
        if (sub->get_group() == "Subcommands") sub->group("Polecenia");
        polish_help(*sub, formatter);
    }
}

}  // namespace fakton::cli
