#include "cli/app.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "app_state/preferences.hpp"
#include "cli/mcp/run.hpp"
#include "cli/output.hpp"
#include "cli/parse_messages.hpp"
#include "cli/registry/registry.hpp"
#include "commands/companies.hpp"
#include "commands/recurring.hpp"
#include "daemon/control.hpp"
#include "daemon/serve.hpp"
#include "nbp/rates.hpp"
#include "db/maintenance.hpp"
#include "db/pool.hpp"
#include "db/wal.hpp"
#include "startup/data_dir.hpp"
#include "startup_fixups/fixups.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"

namespace fakton::cli {

namespace {

constexpr const char* kProformaHint =
    "Uzyj: fakton list-proformas | get-proforma | create-proforma | convert-proforma | cancel-proforma (dawne "
    "`proforma <akcja>` dziala jeszcze w tym wydaniu)";

// CLI11 lists a subcommand's aliases beside its name; ours are hidden. Its labels in Polish.
class Formatter : public CLI::Formatter {
public:
    Formatter() {
        label("Usage", "Uzycie");
        label("OPTIONS", "OPCJE");
        label("SUBCOMMAND", "POLECENIE");
        label("SUBCOMMANDS", "POLECENIA");
        label("Positionals", "Argumenty");
        label("REQUIRED", "WYMAGANE");
        label("Needs", "Wymaga");
        label("Excludes", "Wyklucza");
    }
    std::string make_subcommand(const CLI::App* sub) const override {
        std::stringstream out;
        CLI::detail::format_help(out, sub->get_display_name(false), sub->get_description(), column_width_);
        return out.str();
    }
};

std::string check_env(const std::string& text) {
    auto env = records::parse_enum<records::KsefEnvironment>(text);
    return env ? std::string() : env.error();
}

// Ends the program while the command line is read: no other thread runs yet.
[[noreturn]] void leave(int code) {
    std::exit(code);  // NOLINT(concurrency-mt-unsafe): parsing comes before any other thread starts
}

[[noreturn]] void exit_with_error(const std::string& message) {
    std::cerr << parse_failure_report(message) << std::flush;
    leave(2);
}

// The position of the first word that is no option nor the value of a global one: the
// subcommand the user meant.
std::optional<std::size_t> typed_subcommand_at(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--env" || arg == "--company-id") {
            ++i;
            continue;
        }
        if (!arg.starts_with("-")) return i;
    }
    return std::nullopt;
}

std::optional<std::string> typed_subcommand(const std::vector<std::string>& args) {
    if (auto at = typed_subcommand_at(args)) return args[*at];
    return std::nullopt;
}

bool is_subcommand(const CLI::App& app, const std::string& name) {
    const auto all = app.get_subcommands([](const CLI::App*) { return true; });
    return std::any_of(all.begin(), all.end(), [&](const CLI::App* sub) { return sub->check_name(name); });
}

// "nieznane polecenie 'list-invoice'; czy chodzilo o 'list-invoices'?"
std::string unknown_subcommand(const CLI::App& app, const std::string& typed) {
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        if (!sub->get_group().empty()) names.push_back(sub->get_name());
    std::string text = "nieznane polecenie '" + typed + "'";
    if (auto near = closest_name(typed, names)) text += "; czy chodzilo o '" + *near + "'?";
    return text;
}

// "nieznana opcja '--mont'; czy chodzilo o '--month'?": the first word of the innermost
// subcommand's extras that looks like an option and is none of its own.
std::optional<std::string> unknown_option(const CLI::App& app) {
    const CLI::App* deepest = &app;
    while (!deepest->get_subcommands().empty()) deepest = deepest->get_subcommands().front();
    // Words no subcommand took may be left with the root.
    for (const std::string& extra : app.remaining(true)) {
        if (!extra.starts_with("--")) continue;
        const std::string typed = extra.substr(0, extra.find('='));
        std::vector<std::string> names;
        for (const CLI::Option* option : deepest->get_options())
            for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
        for (const CLI::Option* option : app.get_options())
            for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
        std::string text = "nieznana opcja '" + typed + "'";
        if (auto near = closest_name(typed, names)) text += "; czy chodzilo o '" + *near + "'?";
        return text;
    }
    return std::nullopt;
}

constexpr std::string_view kLoginStartActions[] = {"on", "off", "status"};
constexpr std::string_view kPlatforms[] = {"macos", "linux", "windows"};

void add_daemon_command(CLI::App& app) {
    CLI::App* daemon = app.add_subcommand("daemon", "Steruj demonem pracy w tle: start, stop, status");
    daemon->require_subcommand(1);
    daemon->add_subcommand("start",
                           "Uruchom demona w tle (fakton-cli serve odlaczony od terminala) dla srodowiska z --env albo "
                           "ostatnio wybranego w aplikacji");
    daemon->add_subcommand("stop", "Zatrzymaj demona: konczy biezacy przebieg (do 30 s), potem sie zamyka");
    daemon->add_subcommand("status", "Stan demona jako JSON (GET /status); kod 4, gdy demon nie dziala");
    CLI::App* login = daemon->add_subcommand(
        "login-start",
        "Start demona po zalogowaniu do systemu (tryb pracy w tle \"zawsze\"): on instaluje wpis startowy i ustawia tryb "
        "\"zawsze\", off usuwa wpis i przywraca tryb \"tylko gdy aplikacja jest otwarta\" tam, gdzie byl \"zawsze\", "
        "status pokazuje stan, --print wypisuje tresc wpisu");
    CLI::Option* action = login->add_option("ACTION")->type_name("ACTION")->check(
        [](const std::string& text) { return registry::detail::check_choice(text, kLoginStartActions); }, "", "");
    CLI::Option* print = login->add_flag("--print")->description("Wypisz tresc wpisu startowego bez instalowania");
    CLI::Option* platform =
        login->add_option("--platform", "System, dla ktorego wypisac wpis (z --print; domyslnie biezacy)")
            ->type_name("PLATFORM")
            ->check([](const std::string& text) { return registry::detail::check_choice(text, kPlatforms); }, "", "");
    print->excludes(action);
    platform->needs(print);
    platform->excludes(action);
}

// The parsed `daemon` subcommand; ACTION is required unless --print is given.
DaemonCommand daemon_command(const CLI::App& daemon) {
    const CLI::App* sub = daemon.get_subcommands().front();
    const std::string name = sub->get_name();
    if (name == "start") return {.kind = DaemonCommand::Kind::start};
    if (name == "stop") return {.kind = DaemonCommand::Kind::stop};
    if (name == "status") return {.kind = DaemonCommand::Kind::status};
    DaemonCommand command{.kind = DaemonCommand::Kind::login_start};
    command.print = sub->get_option("--print")->count() > 0;
    if (const CLI::Option* action = sub->get_option("ACTION"); action->count() > 0) {
        const std::string& text = action->results().front();
        command.action = text == "on" ? LoginStartAction::on : text == "off" ? LoginStartAction::off : LoginStartAction::status;
    } else if (!command.print) {
        throw CLI::RequiredError("ACTION");
    }
    if (const CLI::Option* platform = sub->get_option("--platform"); platform->count() > 0) {
        const std::string& text = platform->results().front();
        command.platform = text == "macos"   ? daemon::login_start::Platform::macos
                           : text == "linux" ? daemon::login_start::Platform::linux
                                             : daemon::login_start::Platform::windows;
    }
    return command;
}

Invocation parse_args(const std::vector<std::string>& args);

// The older form `proforma <action> ...`, rewritten into the flat subcommand and parsed again.
Invocation proforma_shim(const std::vector<std::string>& rest, std::optional<records::KsefEnvironment> env,
                         std::optional<std::int64_t> company_id) {
    std::vector<std::string> leading;
    std::size_t i = 0;
    while (i < rest.size()) {
        const std::string& text = rest[i];
        const auto eq = text.find('=');
        const std::string name = eq == std::string::npos ? text : text.substr(0, eq);
        if (name != "--env" && name != "--company-id") break;
        const std::size_t width = eq == std::string::npos ? 2 : 1;
        if (i + width > rest.size()) break;
        for (std::size_t k = 0; k < width; ++k) leading.push_back(rest[i + k]);
        i += width;
    }
    if (i >= rest.size()) exit_with_error(std::string("brak polecenia\n\n") + kProformaHint);
    const std::string& action = rest[i];
    if (action == "-h" || action == "help" || action == "--help") {
        std::cout << kProformaHint << '\n' << std::flush;
        leave(0);
    }
    static const std::pair<const char*, const char*> kActions[] = {{"list", "list-proformas"},
                                                                   {"get", "get-proforma"},
                                                                   {"create", "create-proforma"},
                                                                   {"convert", "convert-proforma"},
                                                                   {"cancel", "cancel-proforma"}};
    const char* target = nullptr;
    for (const auto& [word, name] : kActions)
        if (action == word) target = name;
    if (target == nullptr) exit_with_error("nieznana akcja pro-formy '" + action + "'. " + kProformaHint);
    write_stderr_line("Uwaga: `fakton proforma " + action + "` jest przestarzale i zniknie w kolejnym wydaniu; uzyj `fakton " +
                      target + "`.");
    std::vector<std::string> rewritten{"fakton"};
    if (env) {
        rewritten.emplace_back("--env");
        rewritten.emplace_back(records::to_code(*env));
    }
    if (company_id) {
        rewritten.emplace_back("--company-id");
        rewritten.push_back(std::to_string(*company_id));
    }
    rewritten.insert(rewritten.end(), leading.begin(), leading.end());
    rewritten.emplace_back(target);
    rewritten.insert(rewritten.end(), rest.begin() + static_cast<std::ptrdiff_t>(i) + 1, rest.end());
    return parse_args(rewritten);
}

Invocation parse_args(const std::vector<std::string>& args) {
    std::string program = args.empty() ? std::string("fakton") : std::filesystem::path(args.front()).filename().string();
    auto app = cli_command(program, tree_scope(args));
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    try {
        app->parse(static_cast<int>(argv.size()), argv.data());
        std::optional<records::KsefEnvironment> env;
        if (auto* opt = app->get_option("--env"); opt->count() > 0)
            env = records::parse_enum<records::KsefEnvironment>(opt->results().front()).value();
        std::optional<std::int64_t> company_id;
        if (auto* opt = app->get_option("--company-id"); opt->count() > 0)
            company_id = registry::detail::to_i64(opt->results().front());

        CLI::App* sub = app->get_subcommands().front();
        if (sub->get_name() == "help") {
            const auto names = sub->remaining();
            const CLI::App* shown = app.get();
            if (!names.empty()) {
                if (!is_subcommand(*app, names.front())) exit_with_error(unknown_subcommand(*app, names.front()));
                shown = app->get_subcommand(names.front());
            }
            std::cout << shown->help();
            leave(0);
        }
        if (sub->get_name() == "proforma") return proforma_shim(sub->remaining(), env, company_id);
        if (sub->get_name() == "mcp") return Invocation{company_id, env, Target{.builtin = Command(McpCommand{})}, app};
        if (sub->get_name() == "process-recurring")
            return Invocation{company_id, env, Target{.builtin = Command(ProcessRecurringCommand{})}, app};
        if (sub->get_name() == "serve") {
            ServeCommand serve;
            if (auto* opt = sub->get_option("--follow-parent"); opt->count() > 0)
                serve.follow_parent = registry::detail::to_u32(opt->results().front());
            return Invocation{company_id, env, Target{.builtin = Command(serve)}, app};
        }
        if (sub->get_name() == "sync") {
            const SyncCommand sync{.wait = sub->get_option("--wait")->count() > 0,
                                   .local = sub->get_option("--local")->count() > 0};
            return Invocation{company_id, env, Target{.builtin = Command(sync)}, app};
        }
        if (sub->get_name() == "send") {
            SendCommand send{.invoice_id = std::nullopt, .local = sub->get_option("--local")->count() > 0};
            if (auto* opt = sub->get_option("--invoice-id"); opt->count() > 0)
                send.invoice_id = registry::detail::to_i64(opt->results().front());
            return Invocation{company_id, env, Target{.builtin = Command(send)}, app};
        }
        if (sub->get_name() == "daemon")
            return Invocation{company_id, env, Target{.builtin = Command(daemon_command(*sub))}, app};
        const registry::Entry* entry = registry::find_cli(sub->get_name());
        if (entry == nullptr) throw CLI::ExtrasError({sub->get_name()});
        entry->check_cli(*sub);
        return Invocation{company_id, env, Target{.entry = entry, .matches = sub}, app};
    } catch (const CLI::ParseError& e) {
        if (args.size() <= 1 && e.get_exit_code() != 0) {
            std::cerr << app->help();
            leave(2);
        }
        // `daemon` alone: its help, as a usage error.
        if (e.get_exit_code() != 0 && !app->get_subcommands().empty() &&
            app->get_subcommands().front()->get_name() == "daemon" &&
            app->get_subcommands().front()->get_subcommands().empty()) {
            std::cerr << app->get_subcommands().front()->help();
            leave(2);
        }
        if (e.get_exit_code() != 0 && app->get_subcommands().empty())
            if (auto typed = typed_subcommand(args); typed && !is_subcommand(*app, *typed))
                exit_with_error(unknown_subcommand(*app, *typed));
        // Extras of a subcommand come as another kind than ExtrasError, with the same text.
        if (std::string_view(e.what()).starts_with("The following argument"))
            if (auto text = unknown_option(*app)) exit_with_error(*text);
        const int code = app->exit(e);
        leave(code == 0 ? 0 : 2);
    } catch (const CLI::Error& e) {
        exit_with_error(parse_error_text(e));
    }
}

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

TreeScope tree_scope(const std::vector<std::string>& args) {
    const auto is_help = [](const std::string& arg) { return arg == "-h" || arg == "--help"; };
    if (const auto at = typed_subcommand_at(args)) {
        // Help asked before the subcommand is the program's help, with every subcommand.
        if (std::any_of(args.begin() + 1, args.begin() + static_cast<std::ptrdiff_t>(*at), is_help)) return {};
        const registry::Entry* entry = registry::find_cli_typed(args[*at]);
        return entry != nullptr ? TreeScope{.all = false, .only = entry} : TreeScope{};
    }
    // Only the version flag and the global options' values: the version needs no subcommand.
    bool version = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-V" || arg == "--version") {
            version = true;
        } else if (arg == "--env" || arg == "--company-id") {
            ++i;
        } else if (!arg.starts_with("--env=") && !arg.starts_with("--company-id=")) {
            return {};
        }
    }
    return version ? TreeScope{.all = false} : TreeScope{};
}

std::shared_ptr<CLI::App> cli_command(const std::string& program_name, TreeScope scope) {
    auto app = std::make_shared<CLI::App>("Fakton CLI - zarządzanie fakturami", program_name);
    app->set_version_flag("-V,--version", std::string("fakton ") + kVersionText, "Wyświetl wersję programu i zakończ");
    app->failure_message([](const CLI::App*, const CLI::Error& e) { return parse_failure_report(parse_error_text(e)); });
    app->add_option("--env", "Override srodowiska (test|demo|production)")->type_name("ENV")->check(check_env, "", "");
    app->add_option("--company-id", "Override aktywnej firmy")
        ->type_name("COMPANY_ID")
        ->check(registry::detail::check_i64, "", "");
    // Exactly one: so that `proforma help` stays the pro-forma action, not a second subcommand.
    app->require_subcommand(1);

    if (!scope.all) {
        if (scope.only != nullptr) app->add_subcommand(scope.only->cli_command());
        polish_help(*app, std::make_shared<Formatter>());
        return app;
    }

    app->add_subcommand("process-recurring", "Przetworz wszystkie zaległe faktury cykliczne");
    app->add_subcommand("mcp", "Uruchom serwer MCP (Model Context Protocol) na stdio");
    CLI::App* serve = app->add_subcommand(
        "serve",
        "Pracuj w tle bez okna (demon): sync KSeF, kolejka wysylki, faktury cykliczne, API HTTP na 127.0.0.1; zamkniecie "
        "przez Ctrl+C, SIGTERM, SIGHUP (poza uruchomieniem z nohup) lub POST /shutdown");
    serve->add_option("--follow-parent",
                      "PID procesu GUI, ktory uruchomil demona: demon konczy sie, gdy ten proces zniknie")
        ->type_name("PID")
        ->check(registry::detail::check_u32, "", "");

    CLI::App* sync = app->add_subcommand(
        "sync", "Synchronizuj faktury aktywnej firmy (lub --company-id) z KSeF teraz przez demona; kod 4, gdy demon nie "
                "dziala");
    sync->add_flag("--wait")->description("Czekaj na koniec synchronizacji (do 15 min) i wypisz wynik; bez tego komenda tylko zleca");
    sync->add_flag("--local")->description("Synchronizuj w tym procesie zamiast przez demona (zawsze czeka na wynik)");
    CLI::App* send = app->add_subcommand(
        "send", "Wyslij do KSeF teraz przez demona: jeden dokument (czeka na wynik) albo kolejke \"do wyslania\" firmy "
                "(tylko zleca); kod 4, gdy demon nie dziala");
    send->add_option("--invoice-id",
                     "ID dokumentu do wyslania (szkic albo \"do wyslania\"); bez niego przebieg kolejki \"do wyslania\"")
        ->type_name("INVOICE_ID")
        ->check(registry::detail::check_i64, "", "");
    send->add_flag("--local")->description("Wyslij w tym procesie zamiast przez demona (zawsze czeka na wynik)");
    add_daemon_command(*app);

    CLI::App* proforma = app->add_subcommand("proforma", "Dawna forma `proforma <akcja>`, na jedno wydanie");
    proforma->group("");
    proforma->set_help_flag();
    proforma->prefix_command();

    for (const registry::Entry* entry : registry::all())
        if (entry->exposure() != registry::Exposure::mcp_only) app->add_subcommand(entry->cli_command());

    // Last in the listing; takes the name of the subcommand whose help to show as plain text.
    CLI::App* help = app->add_subcommand("help", "Wyswietl te pomoc albo pomoc podanego polecenia");
    help->prefix_command();
    polish_help(*app, std::make_shared<Formatter>());
    return app;
}

Invocation parse(const std::vector<std::string>& args) { return parse_args(args); }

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
            std::string("Brak aktywnej firmy. Uzyj --company-id lub skonfiguruj firme w aplikacji."));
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
    write_stderr_line("Srodowisko: " + std::string(records::to_code(stored)) +
                      " (z preferencji, uzyj --env aby zmienic)");
    return stored;
}

void hide_secret_arguments(std::span<char*> argv, const Invocation& invocation) {
    const Target& target = invocation.target;
    if (target.entry == nullptr || target.matches == nullptr) return;
    for (const std::string& secret : target.entry->secret_values(*target.matches)) {
        if (secret.empty() || secret == "-") continue;
        for (char* arg : argv.subspan(argv.empty() ? 0 : 1)) {
            const std::string_view text(arg);
            const auto equals = text.find('=');
            if (text == secret || (text.starts_with("--") && equals != std::string_view::npos &&
                                   text.substr(equals + 1) == secret))
                std::fill(arg + (text == secret ? 0 : equals + 1), arg + text.size(), 'x');
        }
    }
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
                    ". Uruchom najpierw aplikacje Fakton.");

    if (invocation.target.is_serve()) return run_serve(*data_dir, invocation);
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
        return fail("Baza danych nie istnieje: " + db_path.string() + ". Uruchom najpierw aplikacje Fakton.");
    auto pool = needs_db_write ? startup_fixups::open_environment_pool(*data_dir, env) : open_read_only_pool(db_path);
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

void install_stderr_logger() {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    const char* style = std::getenv("FAKTON_LOG_STYLE");
    if (style != nullptr && std::string_view(style) == "always") sink->set_color_mode(spdlog::color_mode::always);
    if (style != nullptr && std::string_view(style) == "never") sink->set_color_mode(spdlog::color_mode::never);
    sink->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc));
    util::log::add_sink(sink);
    util::log::set_level(util::log::level_from_env(spdlog::level::warn));
}

}  // namespace fakton::cli
