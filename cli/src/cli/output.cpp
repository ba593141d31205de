#include "cli/output.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "util/util.hpp"

extern char** environ;

namespace fakton::cli {

Result<void> print_json_document(const nlohmann::json& value) {
    std::string text;
    try {
        text = value.dump(2);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    text.push_back('\n');
    const std::error_code written = util::write_all(STDOUT_FILENO, text);
    if (!written || written == std::errc::broken_pipe) return {};
    return std::unexpected(written.message());
}

CliResult print_json(const nlohmann::json& value) {
    nlohmann::json document = nlohmann::json::object();
    document["data"] = value;
    if (auto printed = print_json_document(document); !printed) return std::unexpected(CliError::failed(printed.error()));
    return {};
}

void write_stderr_line(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    (void)util::write_all(STDERR_FILENO, line);
}

namespace {

// Reads digits at `pos` (at most `max`); the reason when there are none.
const char* read_number(std::string_view text, std::size_t& pos, std::size_t max, int& out) {
    if (pos >= text.size()) return "premature end of input";
    const std::size_t start = pos;
    while (pos < text.size() && pos - start < max && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return "input contains invalid characters";
    std::from_chars(text.data() + start, text.data() + pos, out);
    return nullptr;
}

const char* parse_year_month(std::string_view text, int& year, int& month) {
    std::size_t pos = 0;
    if (const char* reason = read_number(text, pos, 4, year)) return reason;
    if (pos >= text.size()) return "premature end of input";
    if (text[pos] != '-') return "input contains invalid characters";
    ++pos;
    if (const char* reason = read_number(text, pos, 2, month)) return reason;
    if (month < 1 || month > 12) return "input is out of range";
    // The day that was appended to the month.
    if (text.substr(pos) != "-01") return pos < text.size() ? "trailing input" : "premature end of input";
    return nullptr;
}

}  // namespace

Result<std::pair<std::string, std::string>> month_to_date_range(std::string_view month) {
    const std::string with_day = std::string(month) + "-01";
    int year = 0;
    int month_number = 0;
    if (const char* reason = parse_year_month(with_day, year, month_number))
        return std::unexpected("Niepoprawny format miesiaca: '" + std::string(month) + "'. Oczekiwany: YYYY-MM (" +
                               reason + ")");
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int last = kDays[month_number - 1];
    if (month_number == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) last = 29;
    char first_text[16];
    char last_text[16];
    std::snprintf(first_text, sizeof first_text, "%04d-%02d-01", year, month_number);
    std::snprintf(last_text, sizeof last_text, "%04d-%02d-%02d", year, month_number, last);
    return std::pair<std::string, std::string>{first_text, last_text};
}

namespace {

// The child in its own session with standard input and output on /dev/null.
int spawn_detached(const std::string& program, bool search_path, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const int rc = search_path ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ)
                               : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return rc;
}

}  // namespace

Result<void> launch_app() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("Nie można ustalić lokalizacji CLI: " + ec.message());
    if (!self.has_parent_path())
        return std::unexpected("Nie można określić katalogu aplikacji dla: " + self.string());
    const std::filesystem::path folder = self.parent_path();
    const std::filesystem::path beside = folder / "fakton-app";
    pid_t pid = 0;
    if (std::filesystem::exists(beside, ec)) {
        if (int rc = spawn_detached(beside.string(), false, pid); rc != 0)
            return std::unexpected("Nie udało się uruchomić Fakton: " + std::generic_category().message(rc));
        return {};
    }
    write_stderr_line("Ostrzeżenie: nie znaleziono fakton-app w " + folder.string() + ", szukam w PATH...");
    if (int rc = spawn_detached("fakton-app", true, pid); rc != 0)
        return std::unexpected("Nie znaleziono fakton-app ani w " + folder.string() + " ani w PATH: " +
                               std::generic_category().message(rc));
    return {};
}

}  // namespace fakton::cli
