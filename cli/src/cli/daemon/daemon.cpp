/*
 * Runs the `daemon` subcommands and words the outcome of work done through the daemon. run_daemon
 * picks the command; start, stop and status begin with find, which probes the data folder and
 * tells a running daemon, no daemon and a failed probe apart. login-start works on the system's
 * startup entry and does not probe. Answers go to standard output as JSON, except for the entry's
 * own text. A failure travels back as a CliError whose kind sets the exit status, without a
 * message where the result has already been printed.
 */
#include "cli/daemon/daemon.hpp"

#include <fmt/format.h>

#include <iostream>
#include <system_error>

#include "app_state/preferences.hpp"
#include "cli/output.hpp"
#include "commands/cli.hpp"
#include "daemon/always.hpp"
#include "daemon/logging.hpp"
#include "daemon_link/lifecycle.hpp"
#include "daemon_link/spawn.hpp"
#include "db/pool.hpp"
#include "records/json_record.hpp"
#include "util/text_util.hpp"

namespace fakton::cli::daemon_cmd {

namespace {

using Kind = DaemonCommand::Kind;
using RefusalKind = daemon::control::ControlRefusal::Kind;

CliError failed(std::string text) { return CliError::failed(std::move(text)); }

std::string env_code(records::KsefEnvironment env) { return std::string(records::to_code(env)); }

// The state of whatever daemon runs in the data folder, whatever its environment: one daemon
// serves the folder at a time, and its status names the environment it serves.
CliResult status_command(const std::filesystem::path& data_dir) {
    auto found = find(data_dir);
    if (!found) return std::unexpected(failed(std::move(found.error())));
    const auto& running = *found;
    if (!running) {
        // The answer is printed before the error is returned: daemon_absent carries no message and
        // only sets exit status 4. A failed print takes precedence.
        if (auto printed = print_json(nlohmann::json{{"running", false}}); !printed) return printed;
        return std::unexpected(CliError{CliErrorKind::daemon_absent, {}});
    }
    nlohmann::json status = records::to_json_value(running->second);
    status["running"] = true;
    return print_json(std::move(status));
}

nlohmann::json started_object(const daemon_link::DaemonStatus& status, std::string_view word) {
    return {{"environment", env_code(status.environment)},
            {"pid", status.pid},
            {"status", word},
            {"version", status.version}};
}

CliResult start_command(const std::filesystem::path& data_dir, records::KsefEnvironment env) {
    auto found = find(data_dir);
    if (!found) return std::unexpected(failed(std::move(found.error())));
    if (const auto& running = *found) {
        const auto& status = running->second;
        // Tested before the environment: a daemon that is closing in the right environment would
        // otherwise be reported as already_running and then be gone.
        if (status.shutting_down) return std::unexpected(failed("Demon właśnie się zamyka; uruchom go ponownie za chwilę."));
        // A second start in the same environment succeeds and starts nothing; one in another
        // environment is refused, because one daemon serves the folder at a time.
        if (status.environment == env) return print_json(started_object(status, "already_running"));
        return std::unexpected(failed(fmt::format(
            "Demon działa już w środowisku {}; zatrzymaj go (fakton-cli daemon stop), żeby uruchomić go w środowisku {}.",
            env_code(status.environment), env_code(env))));
    }
    std::error_code ec;
    // On Linux this link names the running executable, so the daemon starts from the same binary,
    // whatever the PATH or the working directory. The error code form keeps a failure from
    // throwing.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(failed("Nie udało się ustalić ścieżki fakton-cli: " + ec.message()));
    auto started = daemon_link::start(program, data_dir, env, std::nullopt);
    if (!started) {
        return std::unexpected(
            failed(fmt::format("Nie udało się uruchomić demona: {}. Szczegóły w {}", started.error(), log_hint())));
    }
    return print_json(started_object(started->second, "started"));
}

CliResult stop_command(const std::filesystem::path& data_dir, const Waits& waits) {
    auto found = find(data_dir);
    if (!found) return std::unexpected(failed(std::move(found.error())));
    auto& running = *found;
    // Nothing to stop counts as success, with exit status 0, whereas status_command answers the
    // same state with 4.
    if (!running) return print_json(nlohmann::json{{"status", "not_running"}});
    auto& [client, status] = *running;
    // A daemon with a living parent belongs to the desktop application and is left to it. Once
    // that process is gone, the recorded PID no longer blocks the stop.
    if (status.parent_pid && daemon_link::alive(*status.parent_pid)) {
        return std::unexpected(failed(fmt::format(
            "Demonem zarządza otwarta aplikacja Fakton (PID {}); zatrzymaj go w aplikacji: Ustawienia → KSeF → Praca w "
            "tle → Zatrzymaj.",
            *status.parent_pid)));
    }
    if (!daemon_link::stop(client, data_dir, status.pid, waits.stop)) {
        return std::unexpected(failed(fmt::format("Demon (PID {}) nie zakończył się w {} s.", status.pid,
                                                  std::chrono::duration_cast<std::chrono::seconds>(waits.stop).count())));
    }
    return print_json(nlohmann::json{{"pid", status.pid}, {"status", "stopped"}});
}

// The entry's state after a change; the change stands even when the state cannot be read.
CliResult print_status_after(std::string_view note) {
    auto status = daemon::always::SystemEntry::shared()->status();
    if (!status) {
        write_stderr_line(fmt::format("{}, ale nie udało się odczytać stanu wpisu: {}", note, status.error()));
        return {};
    }
    return print_json(records::to_json_value(*status));
}

// The entry starts the daemon without --env: on the environment the desktop chose.
util::Result<void> same_env_as_entry(const std::filesystem::path& data_dir, records::KsefEnvironment env) {
    // read_preferences returns a bare environment and has no way to report a failure, so the file
    // is first read by the call that can. With test stored and `--env demo` given, the command is
    // then refused.
    auto checked = app_state::preferences::read_preferences_for_update(data_dir);
    if (!checked) {
        return std::unexpected(fmt::format("Nie można ustalić środowiska wpisu startowego: {}. {}",
                                           checked.error().display(), checked.error().cli_hint()));
    }
    const records::KsefEnvironment stored = app_state::preferences::read_preferences(data_dir);
    if (stored == env) return {};
    return std::unexpected(fmt::format(
        "Wpis startowy uruchamia demona na środowisku wybranym w aplikacji ({}), a komenda dotyczy {}. Przełącz "
        "środowisko w aplikacji albo pomiń --env",
        env_code(stored), env_code(env)));
}

CliResult login_start_on(const std::filesystem::path& data_dir, records::KsefEnvironment env) {
    if (auto same = same_env_as_entry(data_dir, env); !same) return std::unexpected(failed(std::move(same.error())));
    const std::filesystem::path db_path = db::db_path_for_env(data_dir, env);
    std::error_code ec;
    (void)std::filesystem::status(db_path, ec);
    if (ec) {
        return std::unexpected(failed(fmt::format(
            "Baza danych środowiska {} nie istnieje: {}. Uruchom najpierw aplikację Fakton.", env_code(env),
            db_path.string())));
    }
    auto pool = db::create_pool(data_dir, env);
    if (!pool) return std::unexpected(failed(std::move(pool.error())));
    auto enabled = daemon::always::enable(*pool, daemon::always::SystemEntry::shared());
    // Closed before the result is examined, so the failure path closes it too.
    pool->close();
    if (!enabled) return std::unexpected(failed(std::move(enabled.error())));
    return print_status_after("Start po zalogowaniu włączony");
}

CliResult login_start_off(const std::filesystem::path& data_dir) {
    auto disabled = daemon::always::disable(daemon::always::SystemEntry::shared(), data_dir);
    if (!disabled) {
        // Only the reset's failure names environments; a failed removal is its own sentence.
        std::string text = std::move(disabled.error());
        // Matches the opening words of disable's message, so a change of that wording has to be
        // made here as well.
        if (text.starts_with("Wpis startowy usunięty")) text += ". Wybierz tryb w Ustawieniach aplikacji albo powtórz komendę.";
        return std::unexpected(failed(std::move(text)));
    }
    return print_status_after("Start po zalogowaniu wyłączony");
}

CliResult login_start(const std::filesystem::path& data_dir, const DaemonCommand& command,
                      records::KsefEnvironment env) {
    // Comes before the test of the action, since --print goes without one. It only prints, so
    // neither data_dir nor env is used.
    if (command.print) return print_entry(command.platform.value_or(Platform::linux));
    if (!command.action) return std::unexpected(failed("Podaj akcję (on, off, status) albo --print"));
    switch (*command.action) {
        case LoginStartAction::status: {
            auto status = daemon::always::SystemEntry::shared()->status();
            if (!status) return std::unexpected(failed(std::move(status.error())));
            return print_json(records::to_json_value(*status));
        }
        case LoginStartAction::on: return login_start_on(data_dir, env);
        case LoginStartAction::off: return login_start_off(data_dir);
    }
    return {};
}

}  // namespace

// Has three outcomes, so callers test two layers: an error when the probe failed, an empty
// optional when no daemon runs, and otherwise the client with the status it reported. Keeping
// `not_running` out of the errors lets status and stop answer it with JSON and start go on.
util::Result<std::optional<std::pair<daemon_link::DaemonClient, daemon_link::DaemonStatus>>> find(
    const std::filesystem::path& data_dir) {
    auto probed = daemon_link::DaemonClient::probe(data_dir);
    if (probed) return std::move(*probed);
    if (probed.error().kind == daemon_link::ClientError::Kind::not_running)
        return std::optional<std::pair<daemon_link::DaemonClient, daemon_link::DaemonStatus>>{};
    // It answers, only has no place just now: nothing to look up in its log.
    if (probed.error().kind == daemon_link::ClientError::Kind::busy)
        return std::unexpected(daemon::control::refused(probed.error()).message);
    // A connection broken off: the HTTP library's words went to this command's own log; any
    // other answer is the daemon's, and its log tells its side.
    const std::string details = probed.error().kind == daemon_link::ClientError::Kind::connection
                                    ? (data_dir / "logs" / "fakton-cli.log").string()
                                    : log_hint();
    return std::unexpected(
        fmt::format("Demon nie odpowiada poprawnie: {}. Szczegóły w {}", probed.error().display(), details));
}

// Yields words in place of a path when the log directory is unknown, since callers put the result
// at the end of a sentence.
std::string log_hint() {
    if (auto dir = daemon::log_dir()) return (*dir / "daemon.log").string();
    return "daemon.log w katalogu logów Fakton";
}

CliResult print_entry(Platform platform) {
    std::filesystem::path program;
    // For macOS and Windows the path is a sample with a placeholder for the user name; Linux takes
    // the real install path, and finding that may fail.
    switch (platform) {
        case Platform::macos: program = "/Users/NAZWA_UZYTKOWNIKA/.local/bin/fakton"; break;
        case Platform::windows: program = "C:\\Users\\NAZWA_UZYTKOWNIKA\\AppData\\Local\\Fakton\\fakton.exe"; break;
        case Platform::linux: {
            auto path = commands::cli::install_path();
            if (!path) return std::unexpected(failed(std::move(path.error())));
            program = std::move(*path);
            break;
        }
    }
    std::string text = daemon::login_start::render(platform, program);
    // Trailing white space of any kind, then exactly one line end.
    while (!text.empty()) {
        // Steps back over UTF-8 continuation bytes (10xxxxxx) to the first byte of the last
        // character. With text ending in the bytes C2 A0, start moves from A0 to C2, and both
        // bytes are judged and cut together.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        char32_t c = 0;
        if (util::text_util::decode_at(text, start, c) == 0 || !util::text_util::is_white_space(c)) break;
        text.resize(start);
    }
    text.push_back('\n');
    std::cout << text << std::flush;
    return {};
}

CliResult print_accepted(std::int64_t company_id) {
    return print_json(nlohmann::json{{"company_id", company_id}, {"status", "accepted"}});
}

CliResult print_send_result(const ksef_send::SendInvoiceResult& result) {
    if (auto printed = print_json(records::to_json_value(result)); !printed) return printed;
    // Either sign is enough for a failure: a `rejected` status without an error text, which then
    // reads `bez podanej przyczyny`, or an error under another status.
    if (result.ksef_status != "rejected" && !result.error) return {};
    write_stderr_line("KSeF nie przyjął faktury: " + result.error.value_or("bez podanej przyczyny"));
    return std::unexpected(CliError{CliErrorKind::partly_failed, {}});
}

CliResult print_sync_result(const ksef_sync::SyncResult& result) {
    if (auto printed = print_json(records::to_json_value(result)); !printed) return printed;
    // Either count makes the run partial: 2 failed documents with an empty failures list still
    // give exit status 3. The line below is written here because partly_failed has no message.
    if (result.failed_invoices == 0 && result.failures.empty()) return {};
    write_stderr_line(fmt::format("Synchronizacja niepełna: {} nieudanych dokumentów, {} problemów w polu failures",
                                  result.failed_invoices, result.failures.size()));
    return std::unexpected(CliError{CliErrorKind::partly_failed, {}});
}

// Maps a refusal to an exit status: no daemon, or one in another environment, gives 4; a conflict
// or a failure gives 1. env is what the command asked for and appears only in the sentence about
// another environment.
CliError control_error(const daemon::control::ControlRefusal& refusal, records::KsefEnvironment env) {
    switch (refusal.kind) {
        case RefusalKind::not_running:
            return {CliErrorKind::daemon_unavailable, "Demon nie działa. Uruchom: fakton-cli daemon start albo użyj --local"};
        case RefusalKind::other_environment:
            return {CliErrorKind::daemon_unavailable,
                    fmt::format("Demon działa w środowisku {}, a komenda używa {}. Zatrzymaj go (fakton-cli daemon stop) i "
                                "uruchom w tym środowisku albo użyj --local.",
                                env_code(refusal.environment), env_code(env))};
        case RefusalKind::conflict:
            return failed(refusal.message + "; użyj --local, żeby wykonać to w tym procesie.");
        case RefusalKind::failed: return failed(refusal.message);
    }
    return failed(refusal.message);
}

// env goes to start and login-start alone; stop and status act on whichever daemon serves the
// folder.
CliResult run_daemon(const std::filesystem::path& data_dir, const DaemonCommand& command, records::KsefEnvironment env,
                     const Waits& waits) {
    switch (command.kind) {
        case Kind::start: return start_command(data_dir, env);
        case Kind::stop: return stop_command(data_dir, waits);
        case Kind::status: return status_command(data_dir);
        case Kind::login_start: return login_start(data_dir, command, env);
    }
    return {};
}

}  // namespace fakton::cli::daemon_cmd
