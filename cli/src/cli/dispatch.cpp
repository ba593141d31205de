// The start-up of one parsed command (data directory, environment, database, company) and
// its dispatch to the daemon, the MCP server or the registry entry. Reads no part of the
// command tree but the entry and its matches.

#include "cli/app.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "app_state/preferences.hpp"
#include "cli/daemon/daemon.hpp"
#include "cli/mcp/run.hpp"
#include "cli/output.hpp"
#include "cli/registry/registry.hpp"
#include "commands/companies.hpp"
#include "commands/recurring.hpp"
#include "daemon/control.hpp"
#include "daemon/serve.hpp"
#include "db/maintenance.hpp"
#include "db/pool.hpp"
#include "db/wal.hpp"
#include "nbp/rates.hpp"
#include "startup/data_dir.hpp"
#include "startup_fixups/fixups.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"

namespace fakton::cli {

namespace {

util::Result<db::Pool> open_read_only_pool(const std::filesystem::path& path) {
    auto pool = db::Pool::open(db::ConnectionSettings{.path = path,
                                                      .foreign_keys = true,
                                                      .busy_timeout = std::chrono::milliseconds(10'000),
                                                      .create_if_missing = false,
                                                      .read_only = true});
    auto fail = [](const std::string& cause) -> util::Result<db::Pool> {
        std::string message = "Nie udało się połączyć z bazą danych: " + cause;
        util::log::get("app_lib::db::pool")->error("{}", message);
        return std::unexpected(std::move(message));
    };
    if (!pool) return fail(pool.error());
    // Opening for reading looks at no byte of the file: a damaged or foreign one would only
    // show later, as a missing company.
    auto conn = pool->acquire();
    if (!conn) return fail(conn.error());
    try {
        (*conn)->prepare("SELECT count(*) FROM sqlite_master")->executeStep();
    } catch (const SQLite::Exception& e) {
        return fail(db::failure_text(**conn, e));
    }
    return pool;
}

// The daemon: it takes over from here with its own lock, log and stop.
CliResult run_serve(const std::filesystem::path& data_dir, const Invocation& invocation) {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): called only for the serve command (is_serve)
    const auto& command = std::get<ServeCommand>(*invocation.target.builtin);
    auto served = daemon::serve::run({.data_dir = data_dir,
                                      .environment = invocation.env,
                                      .follow_parent = command.follow_parent,
                                      .version = FAKTON_VERSION});
    if (served) return {};
    const auto kind = served.error().kind == daemon::serve::ServeError::Kind::already_running
                          ? CliErrorKind::daemon_already_running
                          : CliErrorKind::failed;
    return std::unexpected(CliError{kind, std::move(served.error().message)});
}

}  // namespace

bool Target::needs_db_write() const {
    if (builtin) {
        if (const auto* sync = std::get_if<SyncCommand>(&*builtin)) return sync->local;
        if (const auto* send = std::get_if<SendCommand>(&*builtin)) return send->local;
        return is_process_recurring();
    }
    return entry != nullptr && (entry->writes() || entry->stores_documents());
}

CliResult check_arguments_text(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (util::text_util::is_valid_utf8(args[i])) continue;
        return std::unexpected(CliError::failed(
            "Argument nr " + std::to_string(i) + " ('" + util::text_util::to_valid_utf8(args[i]) +
            "') nie jest poprawnym tekstem UTF-8 (inne kodowanie znaków, np. Windows-1250); podaj go w UTF-8. "
            "Nic nie zostało zapisane."));
    }
    return {};
}

util::Result<std::int64_t> resolve_company(std::optional<std::int64_t> company_id, const db::Pool& pool) {
    std::int64_t id = 0;
    if (company_id) {
        id = *company_id;
    } else if (auto active = app_state::preferences::read_active_company_id(pool)) {
        id = *active;
    } else {
        return std::unexpected(
            std::string("Brak aktywnej firmy. Użyj --company-id lub skonfiguruj firmę w aplikacji."));
    }
    auto company = commands::get_company_config_core(pool, id);
    if (!company) return std::unexpected(std::move(company.error()));
    return id;
}

util::Result<records::KsefEnvironment> command_environment(const std::filesystem::path& data_dir,
                                                           std::optional<records::KsefEnvironment> env,
                                                           bool may_write) {
    if (env) return *env;
    // A preferences file that cannot be read would send a write to production: writes refuse
    // until the file is repaired or --env names the environment.
    if (may_write) {
        auto checked = app_state::preferences::read_preferences_checked(data_dir);
        if (!checked) return std::unexpected(checked.error().display() + ". " + checked.error().cli_hint());
    }
    const records::KsefEnvironment stored = app_state::preferences::read_preferences(data_dir);
    write_stderr_line("Środowisko: " + std::string(records::to_code(stored)) +
                      " (z preferencji, użyj --env aby zmienić)");
    return stored;
}

CliResult run(const Invocation& invocation) {
    // Under `mcp` standard output is the protocol's: its refusals go to standard error.
    const CliErrorKind failure = invocation.target.is_mcp() ? CliErrorKind::failed_plain : CliErrorKind::failed;
    auto fail = [failure](std::string text) { return std::unexpected(CliError{failure, std::move(text)}); };
    // The entry's text needs no data directory, nor anything else of this user.
    if (const DaemonCommand* daemon = invocation.target.daemon(); daemon && daemon->print)
        return daemon_cmd::print_entry(daemon->platform.value_or(daemon::login_start::Platform::linux));
    auto data_dir = startup::app_data_dir();
    if (!data_dir) return fail(std::move(data_dir.error()));
    db::migrate_from_old_identifier(*data_dir);
    std::error_code ec;
    if (ec || !std::filesystem::exists(*data_dir, ec))
        return fail("Katalog danych aplikacji nie istnieje: " + data_dir->string() +
                    ". Uruchom najpierw aplikację Fakton.");

    if (invocation.target.is_serve()) return run_serve(*data_dir, invocation);
    install_log_file(*data_dir);
    if (invocation.target.is_mcp()) return mcp::run_mcp_server(*data_dir, invocation.env, invocation.company_id);

    if (const DaemonCommand* daemon = invocation.target.daemon()) {
        // A start on an environment read from a broken preferences file would be production's.
        const bool starts = daemon->kind == DaemonCommand::Kind::start ||
                            (daemon->kind == DaemonCommand::Kind::login_start && daemon->action == LoginStartAction::on);
        auto chosen = command_environment(*data_dir, invocation.env, starts);
        if (!chosen) return fail(std::move(chosen.error()));
        return daemon_cmd::run_daemon(*data_dir, *daemon, *chosen);
    }

    const bool needs_db_write = invocation.target.needs_db_write();
    auto chosen = command_environment(*data_dir, invocation.env, needs_db_write);
    if (!chosen) return fail(std::move(chosen.error()));
    const records::KsefEnvironment env = *chosen;

    const std::filesystem::path db_path = db::db_path_for_env(*data_dir, env);
    if (!std::filesystem::exists(db_path, ec))
        return fail("Baza danych nie istnieje: " + db_path.string() + ". Uruchom najpierw aplikację Fakton.");
    // An empty file is a database not made yet (a copy cut short, a file touched by hand): it
    // gets its tables as on the first start, so a read answers as on a new database.
    const bool unmade = std::filesystem::file_size(db_path, ec) == 0 && !ec;
    auto pool = needs_db_write || unmade ? startup_fixups::open_environment_pool(*data_dir, env)
                                         : open_read_only_pool(db_path);
    if (!pool) return fail(db::readable_failure(std::move(pool.error()), db_path));
    nbp::NbpRates nbp;
    CliResult result = run_target(invocation, *pool, nbp, *data_dir, env, needs_db_write);
    // Handlers join the library's cause to their own words; the database's causes are said
    // in Polish here, once for every command.
    if (!result && result.error().has_message())
        result.error().message = db::readable_failure(std::move(result.error().message), db_path);
    return result;
}

CliResult run_target(const Invocation& invocation, const db::Pool& pool, nbp::NbpRates& nbp,
                     const std::filesystem::path& data_dir, records::KsefEnvironment env, bool needs_db_write) {
    CliResult result;
    // Whether the command ended without changing anything, though it is one that writes.
    bool no_change = false;
    if (auto company = resolve_company(invocation.company_id, pool); !company) {
        result = std::unexpected(CliError::failed(std::move(company.error())));
        no_change = true;
    } else if (invocation.target.is_process_recurring()) {
        auto results = commands::recurring::process_due_recurring_invoices_core(
            pool, nbp, *company, commands::recurring::format_schedule_date(commands::recurring::local_today()));
        if (!results) {
            result = std::unexpected(CliError::failed(std::move(results.error())));
            no_change = true;
        } else {
            no_change = results->empty();
            result = print_recurring_run(*company, std::move(*results));
        }
    } else if (const auto* sync = invocation.target.builtin ? std::get_if<SyncCommand>(&*invocation.target.builtin)
                                                            : nullptr) {
        result = daemon_cmd::sync(*sync, pool, data_dir, *company, env);
    } else if (const auto* send = invocation.target.builtin ? std::get_if<SendCommand>(&*invocation.target.builtin)
                                                            : nullptr) {
        result = daemon_cmd::send(*send, pool, data_dir, *company, env);
    } else {
        registry::Ctx ctx{.data_dir = data_dir, .company_id = *company, .pool = pool, .nbp = nbp, .env = env};
        auto handler = invocation.target.entry->prepare_cli(ctx, *invocation.target.matches);
        if (!handler) {
            result = std::unexpected(CliError::failed(std::move(handler.error())));
        } else if (auto reply = (*handler)(); !reply) {
            result = std::unexpected(CliError::failed(std::move(reply.error())));
        } else if (auto* value = std::get_if<nlohmann::json>(&*reply)) {
            result = print_json(std::move(*value));
        } else {
            result = print_json_list(std::get<registry::ListWriter>(*reply));
        }
        // A document stored on the side (an export) is no change the daemon shows.
        no_change = ctx.no_change || !invocation.target.entry->writes();
    }
    if (needs_db_write)
        db::close_with_checkpoint(pool, "CLI");
    else
        pool.close();
    // A run that finished with some failures wrote the rest.
    const bool finished = result || result.error().kind == CliErrorKind::partly_failed;
    if (needs_db_write && !no_change && finished) daemon::control::notify_data_changed(data_dir, env);
    return result;
}

namespace {

constexpr std::size_t kLogFileBytes = std::size_t{1} << 20;

// The log file's level: FAKTON_LOG, else warnings and worse.
spdlog::level::level_enum file_level() { return util::log::level_from_env(spdlog::level::warn); }

}  // namespace

void install_stderr_logger(bool verbose) {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    const char* style = std::getenv("FAKTON_LOG_STYLE");
    if (style != nullptr && std::string_view(style) == "always") sink->set_color_mode(spdlog::color_mode::always);
    if (style != nullptr && std::string_view(style) == "never") sink->set_color_mode(spdlog::color_mode::never);
    sink->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc));
    // The terminal is the user's, and every command says in its own words what failed: log
    // lines, errors too (the developer's text), are for the log file, unless asked for with
    // --verbose or a FAKTON_LOG of one's own.
    const char* filter = std::getenv("FAKTON_LOG");
    const bool chosen = filter != nullptr && *filter != '\0';
    const auto terminal = verbose ? util::log::level_from_env(spdlog::level::info)
                          : chosen ? util::log::level_from_env(spdlog::level::err)
                                   : spdlog::level::off;
    sink->set_level(terminal);
    util::log::add_sink(sink);
    util::log::set_level(std::min(terminal, file_level()));
}

void install_log_file(const std::filesystem::path& data_dir) {
    auto file = util::log::private_file_sink(data_dir / "logs" / "fakton-cli.log", kLogFileBytes, 1);
    if (!file) {
        // The terminal shows no log line: the user reads it here, or nowhere.
        write_stderr_line("Uwaga: nie udało się otworzyć pliku logów, więc komunikaty diagnostyczne tego polecenia "
                          "nie zostaną zapisane. " + file.error());
        return;
    }
    (*file)->set_level(file_level());
    util::log::add_sink(*file);
}

}  // namespace fakton::cli
