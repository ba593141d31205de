/*
 * Writes the CLI's results to stdout as JSON under a `data` key and its warnings to stderr, which
 * keeps stdout parseable as one document; it also turns a month into a date range and starts the
 * desktop window. print_json builds the whole text through print_json_document, while
 * print_json_list streams elements through a block buffer in the same layout. On both paths a
 * reader that closes the pipe early counts as success.
 */
#include "cli/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <system_error>

#include <nlohmann/json.hpp>

#include "commands/recurring.hpp"
#include "daemon_link/spawn.hpp"
#include "records/json_record.hpp"
#include "util/util.hpp"

namespace fakton::cli {

util::Result<void> print_json_document(const nlohmann::json& value) {
    std::string text;
    try {
        // Indents by two spaces, leaves non-ASCII letters as they are and replaces invalid UTF-8
        // instead of throwing. print_json_list must keep the same settings to give the same bytes.
        text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    text.push_back('\n');
    const std::error_code written = util::write_all(STDOUT_FILENO, text);
    // A closed pipe, as with output sent to `head`, means the reader has had enough, so it is not
    // reported as a failure.
    if (!written || written == std::errc::broken_pipe) return {};
    return std::unexpected(written.message());
}

// Gives one line per warning, not per result: two warnings on one invoice give two lines with the
// same label, number and ID. A missing number or ID shows as `?`.
std::vector<std::string> recurring_warning_lines(std::span<const commands::recurring::RecurringGenerationResult> results) {
    std::vector<std::string> lines;
    for (const auto& result : results) {
        if (result.warnings.empty()) continue;
        const std::string label = commands::recurring::recurring_result_label(result);
        const std::string number = result.invoice_number.value_or("?");
        const std::string id = result.invoice_id ? std::to_string(*result.invoice_id) : "?";
        for (const std::string& warning : result.warnings)
            lines.push_back("Uwaga: " + label + ", faktura " + number + " (ID " + id + "): " + warning);
    }
    return lines;
}

void warn_recurring_post_create(std::span<const commands::recurring::RecurringGenerationResult> results) {
    for (const std::string& line : recurring_warning_lines(results)) write_stderr_line(line);
}

void warn_recurring_nbp_missing(const commands::recurring::RecurringGenerationResult& result) {
    if (!result.nbp_rate_missing) return;
    const auto& missing = *result.nbp_rate_missing;
    write_stderr_line("Uwaga: faktura cykliczna " + missing.invoice_number.value_or("?") + " (ID " +
                      std::to_string(missing.invoice_id) + ", " + missing.currency_code + " " + missing.issue_date +
                      ") powstała bez kursu NBP: " + missing.error +
                      ". Faktura jest zapisana, kurs uzupełni się przy następnym uruchomieniu aplikacji Fakton albo "
                      "ręcznie z poziomu faktury.");
}

CliResult print_recurring_run(std::int64_t company_id,
                              std::vector<commands::recurring::RecurringGenerationResult> results) {
    // Warnings go out before the JSON, so they reach the user even if stdout then fails; the
    // invoices they speak of already exist.
    for (const auto& result : results) warn_recurring_nbp_missing(result);
    warn_recurring_post_create(results);
    const auto report = commands::recurring::RecurringRunReport::from_results(company_id, results);

    // A print failure is kept here and not returned at once, so the summary of failed invoices
    // below still reaches stderr.
    util::Result<void> printed;
    try {
        nlohmann::json document = {{"data", records::to_json_value(results)},
                                   {"failed_count", report.failed.size()},
                                   {"generated_count", report.generated.size()}};
        printed = print_json_document(document);
    } catch (const std::exception& e) {
        printed = std::unexpected(std::string(e.what()));
    }
    if (report.failed.empty()) {
        if (!printed) return std::unexpected(CliError::failed(std::move(printed.error())));
        return {};
    }
    std::string summary = "Faktury cykliczne: wygenerowano " + std::to_string(report.generated.size()) +
                          ", nie powiodło się " + std::to_string(report.failed.size()) + ":";
    for (const auto& failed : report.failed)
        summary += "\n  - " + commands::recurring::recurring_result_label(failed) + ": " +
                   failed.error.value_or("nieznany powód");
    write_stderr_line(summary);
    if (!printed) write_stderr_line("Nie udało się zapisać wyniku na stdout: " + printed.error());
    // Partial failure takes precedence over a print error. The text is empty because the summary
    // has already gone to stderr.
    return std::unexpected(CliError{CliErrorKind::partly_failed, {}});
}

CliResult print_json(nlohmann::json value) {
    nlohmann::json document = nlohmann::json::object();
    document["data"] = std::move(value);
    if (auto printed = print_json_document(document); !printed) return std::unexpected(CliError::failed(printed.error()));
    return {};
}

namespace {

// Standard output in large writes; after a reader closed the pipe the rest is dropped quietly.
class StdoutBuffer {
public:
    // What is appended here goes out with the next full block.
    std::string& text() { return buffer_; }
    util::Result<void> append(std::string_view text) {
        buffer_.append(text);
        return written_when_full();
    }
    // Flushes from 65,536 bytes (1 << 16) up. The check follows the append, so a block can be
    // larger than that.
    util::Result<void> written_when_full() { return buffer_.size() >= kFlushAt ? flush() : util::Result<void>{}; }
    util::Result<void> flush() {
        // After a closed pipe the text is still discarded, so memory does not grow while the rest
        // of a long list arrives.
        if (closed_ || buffer_.empty()) {
            buffer_.clear();
            return {};
        }
        const std::error_code written = util::write_all(STDOUT_FILENO, buffer_);
        buffer_.clear();
        // Remembered so that later flushes skip the write and report success; other write errors
        // go back to the caller.
        if (written == std::errc::broken_pipe) closed_ = true;
        if (written && !closed_) return std::unexpected(written.message());
        return {};
    }

private:
    static constexpr std::size_t kFlushAt = 1 << 16;
    std::string buffer_;
    bool closed_ = false;
};

}  // namespace

CliResult print_json_list(const std::function<util::Result<void>(const JsonElementSink&)>& write_elements) {
    // The same bytes as print_json of the whole array: {"data": [...]} with two-space indents,
    // each element serialised straight into the output block at the depth of the array's items.
    StdoutBuffer out;
    // The adapter refers to the buffer's string itself, so `out` is declared first and outlives
    // the serializer, and flush must go on clearing that string in place.
    nlohmann::detail::serializer<nlohmann::json> serializer(
        nlohmann::detail::output_adapter<char, std::string>(out.text()), ' ', nlohmann::json::error_handler_t::replace);
    bool first = true;
    const JsonElementSink sink = [&](const nlohmann::json& value) -> util::Result<void> {
        // The separator goes before each element, so the sink need not know which one is last. The
        // first element opens the document instead.
        out.text().append(first ? "{\n  \"data\": [\n    " : ",\n    ");
        first = false;
        try {
            // Pretty printing on, ASCII escaping off, step 2, current depth 4: the keys of an
            // object element land at six spaces and its closing brace at four.
            serializer.dump(value, true, false, 2, 4);
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
        return out.written_when_full();
    };
    if (auto written = write_elements(sink); !written) return std::unexpected(CliError::failed(written.error()));
    // If `first` is still true no element came, and the document gets `[]`, the form dump gives an
    // empty array.
    auto closed = out.append(first ? "{\n  \"data\": []\n}\n" : "\n  ]\n}\n");
    if (closed) closed = out.flush();
    if (!closed) return std::unexpected(CliError::failed(closed.error()));
    return {};
}

void write_stderr_line(std::string_view text) {
    // Text and line break are joined so they go out in one write_all call. Its result is dropped,
    // as there is no further stream to report a stderr failure on.
    std::string line(text);
    line.push_back('\n');
    (void)util::write_all(STDERR_FILENO, line);
}

namespace {

// Exactly `count` ASCII digits at `pos`.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
    // Checked before indexing, so short text gives false. After a refusal `out` may hold a partial
    // number and must not be used.
    if (pos + count > text.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// "YYYY-MM" with a four-digit year and a two-digit month; otherwise why not, in the user's
// words. A one-digit month is refused rather than guessed: "2026-1" is as likely a typo of
// "2026-10" or "2026-11" as of "2026-01".
const char* parse_year_month(std::string_view text, int& year, int& month) {
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) return "brak myślnika między rokiem a miesiącem";
    // Example: "26-01" fails here with its dash at position 2, while "2026-1" passes with year
    // 2026 and fails the next line on its length of 6.
    if (dash != 4 || !read_digits(text, 0, 4, year)) return "rok ma mieć cztery cyfry";
    if (text.size() != 7 || !read_digits(text, 5, 2, month)) return "miesiąc ma mieć dwie cyfry";
    if (month < 1 || month > 12) return "miesiąc spoza zakresu 01-12";
    return nullptr;
}

}  // namespace

util::Result<std::pair<std::string, std::string>> month_to_date_range(std::string_view month) {
    int year = 0;
    int month_number = 0;
    if (const char* reason = parse_year_month(month, year, month_number))
        return std::unexpected("Niepoprawny format miesiąca: '" + std::string(month) + "'. Oczekiwany: YYYY-MM (" +
                               reason + ")");
    // The index relies on parse_year_month having returned null, which means a month from 1 to 12.
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int last = kDays[month_number - 1];
    // "2024-02" gives 2024-02-01 to 2024-02-29, while 2100 divides by 100 but not by 400 and keeps
    // 28 days.
    if (month_number == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) last = 29;
    char first_text[32];
    char last_text[32];
    std::snprintf(first_text, sizeof first_text, "%04d-%02d-01", year, month_number);
    std::snprintf(last_text, sizeof last_text, "%04d-%02d-%02d", year, month_number, last);
    return std::pair<std::string, std::string>{first_text, last_text};
}

namespace {

// A window that cannot start (no display, a broken installation) ends within a fraction of a
// second; one that lives past this has started, and one that ended well handed the request to
// a window already open.
constexpr auto kStartWatch = std::chrono::seconds(2);

util::Result<void> watch_start(daemon_link::SpawnedChild child) {
    // A window that opens and stays costs the full two seconds here, since still running is the
    // sign of success.
    if (child.exit.wait_for(kStartWatch) != std::future_status::ready) return {};
    const std::optional<int> code = child.exit.get();
    if (code && *code == 0) return {};
    const std::string how = code ? "kodem " + std::to_string(*code) : std::string("sygnałem");
    // Affects just the hint. With a display set, the user is pointed to the child's own message,
    // which is visible because launch_app keeps its stderr.
    const bool display = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
    return std::unexpected(
        "Nie udało się otworzyć okna Fakton: program fakton-app zakończył się " + how + " zaraz po starcie. " +
        (display ? std::string("Przyczynę podał program powyżej.")
                 : std::string("Brak ekranu graficznego (nie ustawiono zmiennej DISPLAY ani WAYLAND_DISPLAY) — "
                               "uruchom polecenie w sesji graficznej.")));
}

}  // namespace

util::Result<void> launch_app() {
    std::error_code ec;
    // Gives the path of the running binary whatever the working directory, so the window program
    // next to this CLI is preferred to one in PATH.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("Nie można ustalić lokalizacji CLI: " + ec.message());
    if (!self.has_parent_path())
        return std::unexpected("Nie można określić katalogu aplikacji dla: " + self.string());
    const std::filesystem::path folder = self.parent_path();
    const std::filesystem::path beside = folder / "fakton-app";
    // A child of its own session whose exit is reaped: the MCP server lives long and would
    // otherwise keep a zombie per opened window.
    if (std::filesystem::exists(beside, ec)) {
        // If the program is there but cannot be spawned, the error is returned and PATH is not
        // tried.
        auto child = daemon_link::spawn_child(beside, {}, {.new_session = true, .search_path = false, .keep_stderr = true});
        if (!child) return std::unexpected("Nie udało się uruchomić Fakton: " + child.error().message());
        return watch_start(std::move(*child));
    }
    write_stderr_line("Ostrzeżenie: nie znaleziono fakton-app w " + folder.string() + ", szukam w PATH...");
    auto child = daemon_link::spawn_child("fakton-app", {}, {.new_session = true, .search_path = true, .keep_stderr = true});
    if (!child)
        return std::unexpected("Nie znaleziono fakton-app ani w " + folder.string() + " ani w PATH: " +
                               child.error().message());
    return watch_start(std::move(*child));
}

}  // namespace fakton::cli
