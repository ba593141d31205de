/*
 * Manages the systemd user unit that starts the program's "serve" command at login. preflight()
 * checks, and if need be repairs, the installed command-line alias and makes sure a user systemd
 * answers; install() then writes the text from render() and enables the unit. status() reads that
 * file back and compares it with what render() would give now, while refresh() and remove()
 * rewrite or delete it. The systemctl calls go through run_systemctl(), and most of their results
 * through checked(), which turns each kind of failure into a message.
 */
#include "daemon/login_start.hpp"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <iterator>

#include "startup/data_dir.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton::daemon::login_start {
namespace {

namespace fs = std::filesystem;

auto logger() { return util::log::get(kLogTarget); }

constexpr std::string_view kNoHome = "Nie można ustalić katalogu domowego";
// A unit file larger than this is none of ours.
constexpr std::uintmax_t kMaxEntryBytes = std::uintmax_t{64} * 1024;

// A path may hold bytes that are not UTF-8; messages and rendered entries need valid text.
std::string text_of(const fs::path& path) { return util::text_util::to_valid_utf8(path.native()); }

// The search goes on after each match in the source text, so inserted text is not scanned again
// and "%" to "%%" comes to an end. The text searched for must not be empty, since it would match
// at the same place forever.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string result;
    std::size_t start = 0;
    for (auto at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
        result.append(text.substr(start, at - start));
        result.append(to);
        start = at + from.size();
    }
    result.append(text.substr(start));
    return result;
}

std::string trimmed(std::string_view bytes) {
    return std::string(util::text_util::trim(util::text_util::to_valid_utf8(bytes)));
}

std::string unit_name() { return std::string(kUnitName); }

util::Result<fs::path> home_folder() {
    fs::path home = startup::home_dir();
    if (home.empty()) return std::unexpected(std::string(kNoHome));
    return home;
}

// The lines of a text, each without its line feed and a carriage return before it.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the given text, which has to outlive them. "a\r\nb\n" gives "a" and
    // "b"; the final line feed adds no empty line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing away.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The value of the first line "NAME=…", trimmed.
std::optional<std::string_view> property(const std::vector<std::string_view>& lines, std::string_view name) {
    // The size test makes the index valid, and the test for "=" keeps a name from matching a
    // longer one that starts the same way.
    for (const auto line : lines)
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=')
            return util::text_util::trim(line.substr(name.size() + 1));
    return std::nullopt;
}

// Accepts a number only if it fills the whole text: "12x", an empty text and a value too large for
// the type all give nothing.
template <class Number>
std::optional<Number> decimal(std::string_view text, bool allow_minus) {
    // from_chars does not take a leading plus, so one is removed here: "+5" gives 5, while "++5"
    // is refused below.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    } else if (!allow_minus && text.starts_with('-')) {
        return std::nullopt;
    }
    if (text.empty() || text.starts_with('+')) return std::nullopt;
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string timed_out_text(std::string_view name, std::chrono::milliseconds timeout) {
    return fmt::format("{} nie odpowiedział w ciągu {} s; przerwano", name,
                       std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

// For steps whose failure should not replace the result the caller is about to return.
void warn_on_failure(const util::Result<void>& done) {
    if (!done) logger()->warn("{}", done.error());
}

}  // namespace

fs::path entry_file(const fs::path& home) { return home / ".config" / "systemd" / "user" / kUnitName; }

// Only builds text and touches no file. status() compares the Linux text with the installed file
// byte for byte, so any change to that template makes existing entries count as out of date.
std::string render(Platform platform, const fs::path& cli) {
    const std::string path = text_of(cli);
    switch (platform) {
        case Platform::linux: {
            // Backslashes and quotes are escaped for systemd's quoting and "%" for its
            // specifiers; "$" is left alone: systemd does not expand it in the program's path.
            std::string escaped = replace_all(path, "\\", "\\\\");
            // Comes after the backslashes: a"b becomes a\"b. The other way round, the backslash
            // added here would itself be doubled and the quote would end the path early.
            escaped = replace_all(escaped, "\"", "\\\"");
            escaped = replace_all(escaped, "%", "%%");
            // A program that fails at once is started at most 5 times within 600 s, with 5 s
            // between tries, and then stays failed until the limit is cleared, which is why
            // install() calls systemd_reset_failed(). Exit status 5 is never followed by a
            // restart.
            return "[Unit]\n"
                   "Description=Fakton - praca w tle (synchronizacja z KSeF)\n"
                   "StartLimitIntervalSec=600\n"
                   "StartLimitBurst=5\n"
                   "\n"
                   "[Service]\n"
                   "ExecStart=\"" +
                   escaped +
                   "\" serve\n"
                   "Restart=on-failure\n"
                   "RestartSec=5\n"
                   "# 5: demon już działa (np. pod aplikacją)\n"
                   "RestartPreventExitStatus=5\n"
                   "\n"
                   "[Install]\n"
                   "WantedBy=default.target\n";
        }
        case Platform::macos: {
            // The ampersand goes first; otherwise "<" would turn into "&lt;" and then into
            // "&amp;lt;".
            std::string escaped = replace_all(path, "&", "&amp;");
            escaped = replace_all(escaped, "<", "&lt;");
            escaped = replace_all(escaped, ">", "&gt;");
            // launchd starts the job at load and again only after a crash, with at least 60 s
            // between starts.
            return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                   "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                   "<plist version=\"1.0\">\n"
                   "<dict>\n"
                   "  <key>Label</key>\n"
                   "  <string>" +
                   std::string(kLaunchdLabel) +
                   "</string>\n"
                   "  <key>ProgramArguments</key>\n"
                   "  <array>\n"
                   "    <string>" +
                   escaped +
                   "</string>\n"
                   "    <string>serve</string>\n"
                   "  </array>\n"
                   "  <key>RunAtLoad</key>\n"
                   "  <true/>\n"
                   "  <key>KeepAlive</key>\n"
                   "  <dict>\n"
                   "    <key>Crashed</key>\n"
                   "    <true/>\n"
                   "  </dict>\n"
                   "  <key>ThrottleInterval</key>\n"
                   "  <integer>60</integer>\n"
                   "  <key>ProcessType</key>\n"
                   "  <string>Background</string>\n"
                   "</dict>\n"
                   "</plist>\n";
        }
        case Platform::windows:
            return "conhost.exe --headless \"" + path + "\" serve";
    }
    return {};
}

// Undoes the quoting render() applies for Linux: ExecStart="/opt/a%%b" serve gives /opt/a%b. Only
// the first ExecStart line counts; if it is not quoted or its quote is never closed, the result is
// empty.
std::optional<std::string> parse_cli_path(std::string_view text) {
    for (const auto raw : lines_of(text)) {
        const std::string_view line = util::text_util::trim(raw);
        // 10 is the length of "ExecStart=".
        if (line.size() < 10 || !line.starts_with("ExecStart=")) continue;
        std::string_view rest = line.substr(10);
        if (rest.size() < 2 || rest.front() != '"') return std::nullopt;
        rest.remove_prefix(1);
        std::string value;
        for (std::size_t i = 0;; ++i) {
            if (i >= rest.size()) return std::nullopt;
            const char c = rest[i];
            // The character after a backslash is taken as it is, so an escaped quote does not end
            // the path.
            if (c == '\\') {
                if (++i >= rest.size()) return std::nullopt;
                value.push_back(rest[i]);
            } else if (c == '"') {
                break;
            } else {
                value.push_back(c);
            }
        }
        // Percent signs are halved after the quotes are resolved, the reverse of the order in
        // render().
        return replace_all(value, "%%", "%");
    }
    return std::nullopt;
}

// Returns the reason a path cannot go into the unit, or nothing if it can. Spaces and "%" pass,
// because render() quotes the path and doubles percent signs.
std::optional<std::string> unit_path_problem(const fs::path& cli) {
    const std::string& bytes = cli.native();
    for (const char c : bytes) {
        // Where char is signed, the bytes of a letter such as "ł" (0xC5 0x82) are negative and
        // would count as control characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || byte < 0x20 || byte == 0x7f)
            return fmt::format(
                "ścieżka {} zawiera cudzysłów, ukośnik wsteczny albo znak sterujący, których wpis systemd "
                "nie zapisze",
                util::text_util::to_valid_utf8(bytes));
    }
    return std::nullopt;
}

// No entry is a normal result with installed unset, and the location and expected path are filled
// in even then. An entry that exists but cannot be read is an error instead.
util::Result<LoginStartStatus> status() {
    auto expected = commands::cli::install_path();
    if (!expected) return std::unexpected(std::move(expected.error()));
    auto home = home_folder();
    if (!home) return std::unexpected(std::move(home.error()));
    const fs::path file = entry_file(*home);
    LoginStartStatus result{.location = text_of(file), .expected_cli_path = text_of(*expected)};
    std::error_code error;
    const auto found = fs::status(file, error);
    if (!fs::exists(found)) return result;
    std::string text;
    std::string failure;
    if (fs::is_directory(found)) {
        failure = "to katalog";
    } else if (const auto size = fs::file_size(file, error); error) {
        failure = error.message();
    } else if (size > kMaxEntryBytes) {
        failure = fmt::format("plik ma ponad {} bajtów", kMaxEntryBytes);
    } else {
        std::ifstream in(file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // A file that could not be opened shows up here, since the stream is then in a failed
        // state.
        if (!in.good() && !in.eof())
            failure = "błąd odczytu";
        else if (!util::text_util::is_valid_utf8(text))
            failure = "plik nie jest poprawnym tekstem UTF-8";
    }
    if (!failure.empty()) return std::unexpected(fmt::format("Nie można odczytać {}: {}", text_of(file), failure));
    result.installed = true;
    result.cli_path = parse_cli_path(text);
    // False as well when no path could be read from the entry.
    result.path_matches = result.cli_path && *result.cli_path == result.expected_cli_path;
    // Stricter than path_matches: an entry with the right path but other text around it has
    // path_matches true and this false.
    result.up_to_date = text == render(Platform::linux, *expected);
    return result;
}

// Returns the reason the alias cannot be used, or nothing when it can. A plain file only has to
// exist; a link also needs a target that exists and is not in a temporary place.
std::optional<Refusal> check_installed_cli_in(const fs::path& cli) {
    std::error_code error;
    // Looks at the link itself; following it would make a dangling link look like a missing file.
    const auto link = fs::symlink_status(cli, error);
    if (error || !fs::is_symlink(link)) {
        if (!fs::exists(fs::status(cli, error))) return Refusal{Refusal::Kind::CliMissing, {}};
        return std::nullopt;
    }
    fs::path target = fs::read_symlink(cli, error);
    if (error) return Refusal{Refusal::Kind::DanglingCli, text_of(cli)};
    // A relative target counts from the folder of the link, not from the working directory:
    // /a/bin/cli pointing to ../app/cli becomes /a/bin/../app/cli.
    if (target.is_relative()) target = cli.parent_path() / target;
    if (!fs::exists(fs::status(target, error))) return Refusal{Refusal::Kind::DanglingCli, text_of(target)};
    if (is_temporary_location(target)) return Refusal{Refusal::Kind::TemporaryLocation, text_of(target)};
    return std::nullopt;
}

// Returns the path of the alias, not of the program it points to. The order matters: the path is
// checked before anything changes, the alias is repaired next, and systemd is asked last, so from
// the repair on each refusal has to go through refuse().
std::expected<fs::path, Refusal> preflight(const commands::cli::CliHost& host) {
    auto path = commands::cli::install_path();
    if (!path) return std::unexpected(Refusal{Refusal::Kind::CliPathUnavailable, path.error()});
    if (auto problem = unit_path_problem(*path))
        return std::unexpected(Refusal{Refusal::Kind::CliPathUnavailable, *problem});
    // An alias put in place here goes again when the entry cannot be made after all.
    bool installed_here = false;
    const auto refuse = [&](Refusal refusal) -> std::expected<fs::path, Refusal> {
        // An alias that was there before this call is left alone.
        if (installed_here) {
            std::error_code removed;
            fs::remove(*path, removed);
            if (removed) logger()->warn("Start po zalogowaniu: nie udało się usunąć {}: {}", text_of(*path), removed.message());
        }
        return std::unexpected(std::move(refusal));
    };
    if (auto finding = check_installed_cli_in(*path)) {
        std::error_code error;
        std::optional<fs::path> shipped;
        if (host.executable) {
            // Links are resolved first, so "fakton-cli" is looked for beside the real program and
            // not beside a link to it.
            const fs::path own = fs::canonical(*host.executable, error);
            if (!error && fs::exists(own.parent_path() / "fakton-cli", error))
                shipped = own.parent_path() / "fakton-cli";
        }
        // With nothing to repair from, the caller gets the original finding.
        if (!shipped) return std::unexpected(*finding);
        if (is_temporary_location(*shipped))
            return std::unexpected(Refusal{Refusal::Kind::TemporaryLocation, text_of(*shipped)});
        if (auto installed = commands::cli::do_install(*shipped); !installed)
            return std::unexpected(Refusal{Refusal::Kind::CliInstallFailed, installed.error()});
        installed_here = true;
        logger()->warn("Start po zalogowaniu: CLI zainstalowane ponownie ({} -> {})", text_of(*path),
                       text_of(*shipped));
        // The new alias has to pass the same check as the old one.
        if (auto again = check_installed_cli_in(*path)) return refuse(*again);
    }
    // The output is not used; the call only shows whether the user's systemd can be reached.
    auto asked = run_systemctl({"show-environment"});
    if (!asked) return refuse(Refusal{Refusal::Kind::NoUserSystemd, asked.error()});
    if (asked->timed_out)
        return refuse(Refusal{Refusal::Kind::NoUserSystemd,
                              timed_out_text("systemctl --user show-environment", kSystemctlTimeout)});
    // An empty exit code also differs from 0, so a run that ended without one is refused too.
    if (asked->exit_code != 0) return refuse(Refusal{Refusal::Kind::NoUserSystemd, trimmed(asked->err)});
    return *path;
}

util::Result<void> install(const fs::path& cli) {
    auto home = home_folder();
    if (!home) return std::unexpected(std::move(home.error()));
    if (auto problem = unit_path_problem(cli))
        return std::unexpected(Refusal{Refusal::Kind::CliPathUnavailable, *problem}.message());
    const fs::path file = entry_file(*home);
    if (auto written = write_entry_file(file, render(Platform::linux, cli)); !written) return written;
    // systemd has to read the new file before the unit can be enabled. If this fails, enabling is
    // skipped and the cleanup below runs.
    auto done = system_systemctl({"daemon-reload"}, "systemctl --user daemon-reload");
    if (done) {
        systemd_reset_failed();
        done = system_systemctl({"enable", "--now", unit_name()}, "systemctl --user enable");
    }
    if (done) return {};
    // Back to no entry, whatever was there before.
    warn_on_failure(system_systemctl({"disable", "--now", unit_name()}, "systemctl --user disable"));
    warn_on_failure(remove_entry_file(file));
    warn_on_failure(system_systemctl({"daemon-reload"}, "systemctl --user daemon-reload"));
    return done;
}

// Neither enables nor restarts the unit, so a running daemon keeps its old command line until its
// next start. If the reload fails, the new file stays in place.
util::Result<void> refresh(const fs::path& cli) {
    auto home = home_folder();
    if (!home) return std::unexpected(std::move(home.error()));
    if (auto problem = unit_path_problem(cli))
        return std::unexpected(Refusal{Refusal::Kind::CliPathUnavailable, *problem}.message());
    if (auto written = write_entry_file(entry_file(*home), render(Platform::linux, cli)); !written) return written;
    return system_systemctl({"daemon-reload"}, "systemctl --user daemon-reload");
}

util::Result<void> remove() {
    auto home = home_folder();
    if (!home) return std::unexpected(std::move(home.error()));
    const fs::path file = entry_file(*home);
    std::error_code error;
    // Looks at the name itself, so a dangling link is handled too. Without an entry the step is
    // skipped, and removing twice is not an error.
    if (fs::exists(fs::symlink_status(file, error))) {
        // A failure ends the call while the file is still there, so the removal can be tried
        // again.
        if (auto disabled = system_systemctl({"disable", "--now", unit_name()}, "systemctl --user disable"); !disabled)
            return disabled;
    }
    if (auto removed = remove_entry_file(file); !removed) return removed;
    // The entry is already gone, so a failed reload is only logged.
    warn_on_failure(system_systemctl({"daemon-reload"}, "systemctl --user daemon-reload"));
    return {};
}

util::Result<bool> job_running() {
    constexpr std::string_view name = "systemctl --user is-active";
    // Does not use checked(), because is-active exits with a code other than 0 for a unit that is
    // not active. The printed state decides instead: "inactive" or "activating" gives false, and
    // no output at all is an error.
    auto ran = run_systemctl({"is-active", unit_name()});
    if (!ran) return std::unexpected(fmt::format("Nie udało się uruchomić {}: {}", name, ran.error()));
    if (ran->timed_out) return std::unexpected(timed_out_text(name, kSystemctlTimeout));
    const std::string state = trimmed(ran->out);
    if (state.empty()) return std::unexpected(fmt::format("{} nie podał stanu: {}", name, trimmed(ran->err)));
    return state == "active";
}

util::Result<JobState> job_state() {
    constexpr std::string_view name = "systemctl --user show";
    auto ran = run_systemctl(
        {"show", unit_name(), "--property=ExecMainCode", "--property=ExecMainStatus", "--property=MainPID"});
    if (auto done = checked(name, ran); !done) return std::unexpected(std::move(done.error()));
    // Kept in a variable because the lines below are views into it.
    const std::string text = util::text_util::to_valid_utf8(ran->out);
    const auto lines = lines_of(text);
    JobState state;
    // systemd gives 1 here when the main process ended by exiting. After a signal the status is a
    // signal number, so exit_status stays empty.
    if (property(lines, "ExecMainCode") == "1")
        if (auto status = property(lines, "ExecMainStatus")) state.exit_status = decimal<std::int32_t>(*status, true);
    if (auto pid = property(lines, "MainPID"))
        if (auto value = decimal<std::uint32_t>(*pid, false); value && *value != 0) state.main_pid = value;
    return state;
}

void stop_kickstart_on_exit() {}

// Puts "--user" in front of the arguments, so these calls address the user's own systemd and not
// the system-wide one.
util::Result<util::CapturedRun> run_systemctl(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    std::vector<std::string> full{"--user"};
    full.insert(full.end(), args.begin(), args.end());
    return util::run_captured("systemctl", full, {.timeout = timeout, .search_path = true});
}

// The name is used only in messages and is not built from the arguments, so a caller has to keep
// the two in step.
util::Result<void> system_systemctl(const std::vector<std::string>& args, std::string_view name,
                                    std::chrono::milliseconds timeout) {
    return checked(name, run_systemctl(args, timeout), timeout);
}

// The timeout is only for the message and has to be the one the run was given.
util::Result<void> checked(std::string_view name, const util::Result<util::CapturedRun>& outcome,
                           std::chrono::milliseconds timeout) {
    if (!outcome) return std::unexpected(fmt::format("Nie udało się uruchomić {}: {}", name, outcome.error()));
    // Tested before the exit code, so a run stopped for taking too long is not reported as ended
    // by a signal.
    if (outcome->timed_out) return std::unexpected(timed_out_text(name, timeout));
    const std::optional<int>& exit_code = outcome->exit_code;
    if (!exit_code)
        return std::unexpected(fmt::format("{} został przerwany sygnałem: {}", name, trimmed(outcome->err)));
    if (*exit_code != 0)
        return std::unexpected(fmt::format("{} zakończył się kodem {}: {}", name, *exit_code, trimmed(outcome->err)));
    return {};
}

// A failure is only logged, so install() goes on to enable the unit.
void systemd_reset_failed() {
    warn_on_failure(system_systemctl({"reset-failed", unit_name()}, "systemctl --user reset-failed"));
}

util::Result<void> write_entry_file(const fs::path& path, std::string_view text) {
    std::error_code error;
    if (path.has_parent_path()) {
        // Folders that already exist are not an error.
        fs::create_directories(path.parent_path(), error);
        if (error)
            return std::unexpected(
                fmt::format("Nie można utworzyć katalogu {}: {}", text_of(path.parent_path()), error.message()));
    }
    if (auto written = util::write_atomic(path, text, false); !written)
        return std::unexpected(
            fmt::format("Nie można zapisać wpisu startowego {}: {}", text_of(path), written.error().message()));
    return {};
}

// A file that is already missing counts as removed. If the path is a link, the link goes and its
// target stays.
util::Result<void> remove_entry_file(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
    if (error && error != std::errc::no_such_file_or_directory)
        return std::unexpected(fmt::format("Nie można usunąć wpisu startowego {}: {}", text_of(path), error.message()));
    return {};
}

// Matches the folder where macOS mounts disk images and the one from which it runs relocated apps;
// a path there stops working once the image is ejected or the app quits. "/Volumes/" counts only
// at the start of the path, the other anywhere in it.
bool is_temporary_location(const fs::path& path) {
    const std::string text = text_of(path);
    return text.starts_with("/Volumes/") || text.find("/AppTranslocation/") != std::string::npos;
}

}  // namespace fakton::daemon::login_start
