// The command tree of fakton-cli: the global options, the built-in subcommands and one
// subcommand per registry entry, with the help in Polish.

#include "cli/app.hpp"

#include <algorithm>
#include <sstream>

#include <CLI/CLI.hpp>

#include "cli/parse_messages.hpp"
#include "cli/registry/entry.hpp"

namespace fakton::cli {

namespace {

// CLI11 lists a subcommand's aliases beside its name; ours are hidden. Its labels in Polish.
class Formatter : public CLI::Formatter {
public:
    // CLI11 looks each label up by its English text and shows that text when no entry is found, so
    // the first argument must match CLI11's own word exactly.
    Formatter() {
        label("Usage", "Użycie");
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

// CLI11 takes an empty string from a check as acceptance and any other as the error text.
// parse_args relies on it: it calls value() on a second parse of the same text without testing it.
std::string check_env(const std::string& text) {
    auto env = records::parse_enum<records::KsefEnvironment>(text);
    return env ? std::string() : env.error();
}

// daemon_command maps these words, and its last branch takes whatever is left: a word added here
// without a branch there would count as status, or as windows in kPlatforms.
constexpr std::string_view kLoginStartActions[] = {"on", "off", "status"};
constexpr std::string_view kPlatforms[] = {"macos", "linux", "windows"};

void add_daemon_command(CLI::App& app) {
    CLI::App* daemon = app.add_subcommand("daemon", "Steruj demonem pracy w tle: start, stop, status");
    daemon->require_subcommand(1);
    daemon->add_subcommand("start",
                           "Uruchom demona w tle (fakton-cli serve odłączony od terminala) dla środowiska z --env albo "
                           "ostatnio wybranego w aplikacji");
    daemon->add_subcommand("stop",
                           "Zatrzymaj demona: przebieg w toku kończy się przy najbliższym oczekiwaniu (niedokończone "
                           "zostaje na następne uruchomienie), żądanie do KSeF w toku dostaje do 30 s, potem demon się "
                           "zamyka");
    daemon->add_subcommand("status",
                           "Stan demona jako JSON (GET /status), w jakimkolwiek środowisku działa; kod 4, gdy demon "
                           "nie działa");
    CLI::App* login = daemon->add_subcommand(
        "login-start",
        "Start demona po zalogowaniu do systemu (tryb pracy w tle \"zawsze\"): on instaluje wpis startowy i ustawia tryb "
        "\"zawsze\", off usuwa wpis i przywraca tryb \"tylko gdy aplikacja jest otwarta\" tam, gdzie był \"zawsze\", "
        "status pokazuje stan, --print wypisuje treść wpisu");
    // Without dashes the name makes a positional. It is not marked as required, since --print goes
    // without it; daemon_command throws when both are missing.
    CLI::Option* action = login->add_option("ACTION")->type_name("ACTION")->check(
        [](const std::string& text) { return registry::detail::check_choice(text, kLoginStartActions); }, "", "");
    CLI::Option* print = login->add_flag("--print")->description("Wypisz treść wpisu startowego bez instalowania");
    CLI::Option* platform =
        login->add_option("--platform", "System, dla którego wypisać wpis (z --print; domyślnie bieżący)")
            ->type_name("PLATFORM")
            ->check([](const std::string& text) { return registry::detail::check_choice(text, kPlatforms); }, "", "");
    // excludes works in both directions, needs only from --platform to --print. So `--print` alone
    // and `--print --platform macos` pass, while `--platform macos` alone and `on --print` are
    // refused.
    print->excludes(action);
    platform->needs(print);
    platform->excludes(action);
}

}  // namespace

// Runs on the raw words, before any tree exists. The value of a global option typed as two words
// is skipped with it: in `fakton --env test sync` the result is 3, not 2; `--env=test` starts with
// a dash and needs no skip. Another global option with a value has to be added here, in tree_scope
// and in proforma_shim, or its value is taken for the subcommand.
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

// Narrows the tree where the words allow it. One entry is enough when the registry finds the typed
// word, even with `--help` after it; a word it does not find may be a built-in or a typo, and both
// need the whole tree.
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
    // `--env test -V` reaches the end with version set and gets a tree without subcommands. A word
    // outside this list, `--verbose` or `--help` among them, asks for the whole tree at once.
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
    // app->exit in parse_args prints through this, so CLI11's errors have the same form as those
    // of exit_with_error.
    app->failure_message([](const CLI::App*, const CLI::Error& e) { return parse_failure_report(parse_error_text(e)); });
    app->add_option("--env", "Override środowiska (test|demo|production)")->type_name("ENV")->check(check_env, "", "");
    app->add_option("--company-id", "Override aktywnej firmy")
        ->type_name("COMPANY_ID")
        ->check(registry::detail::check_i64, "", "");
    app->add_flag("--verbose")->description(
        "Pokaż na terminalu także komunikaty diagnostyczne: błędy, ostrzeżenia i informacje (bez tego trafiają "
        "tylko do logs/fakton-cli.log w katalogu danych)");
    // Exactly one: so that `proforma help` stays the pro-forma action, not a second subcommand.
    app->require_subcommand(1);

    // The global options are added above, so they parse alike in both trees. When scope.only is
    // null, no subcommand exists although one is required; that works because the version flag
    // throws before CLI11 checks the requirement.
    if (!scope.all) {
        if (scope.only != nullptr) app->add_subcommand(scope.only->cli_command());
        polish_help(*app, std::make_shared<Formatter>());
        return app;
    }

    app->add_subcommand("process-recurring", "Przetwórz wszystkie zaległe faktury cykliczne");
    app->add_subcommand("mcp", "Uruchom serwer MCP (Model Context Protocol) na stdio");
    CLI::App* serve = app->add_subcommand(
        "serve",
        "Pracuj w tle bez okna (demon): sync KSeF, kolejka wysyłki, faktury cykliczne, API HTTP na 127.0.0.1; zamknięcie "
        "przez Ctrl+C, SIGTERM, SIGHUP (poza uruchomieniem z nohup) lub POST /shutdown");
    serve->add_option("--follow-parent",
                      "PID procesu GUI, który uruchomił demona: demon kończy się, gdy ten proces zniknie")
        ->type_name("PID")
        ->check(registry::detail::check_u32, "", "");

    // parse_args reads the options of these commands back by name, so a rename here needs one
    // there; get_option throws for a name it does not find.
    CLI::App* sync = app->add_subcommand(
        "sync", "Synchronizuj faktury aktywnej firmy (lub --company-id) z KSeF teraz przez demona; kod 4, gdy demon nie "
                "działa");
    sync->add_flag("--wait")->description("Czekaj na koniec synchronizacji (do 15 min) i wypisz wynik; bez tego komenda tylko zleca");
    sync->add_flag("--local")->description("Synchronizuj w tym procesie zamiast przez demona (zawsze czeka na wynik)");
    CLI::App* send = app->add_subcommand(
        "send", "Wyślij do KSeF teraz przez demona: jeden dokument (czeka na wynik) albo kolejkę \"do wysłania\" "
                "firmy (demon wysyła ją sam, komenda tylko zleca); kod 4, gdy demon nie działa");
    send->add_option("--invoice-id",
                     "ID dokumentu do wysłania, zatwierdzonego (\"do wysłania\"); szkic zostaje odrzucony: najpierw "
                     "finalize-invoice (szkic od razu wysyła tylko okno aplikacji); bez niego przebieg kolejki \"do "
                     "wysłania\"")
        ->type_name("INVOICE_ID")
        ->check(registry::detail::check_i64, "", "");
    send->add_flag("--local")->description("Wyślij w tym procesie zamiast przez demona (zawsze czeka na wynik)");
    add_daemon_command(*app);

    CLI::App* proforma = app->add_subcommand("proforma", "Dawna forma `proforma <akcja>`, na jedno wydanie");
    // The empty group hides the command from the help and from the suggestions of
    // unknown_subcommand. Dropping the help flag lets `proforma --help` through as a word, and
    // prefix_command leaves what follows unparsed in remaining(), where proforma_shim reads it.
    proforma->group("");
    proforma->set_help_flag();
    proforma->prefix_command();

    for (const registry::Entry* entry : registry::all())
        if (entry->exposure() != registry::Exposure::mcp_only) app->add_subcommand(entry->cli_command());

    // Last in the listing; takes the name of the subcommand whose help to show as plain text.
    CLI::App* help = app->add_subcommand("help", "Wyświetl tę pomoc albo pomoc podanego polecenia");
    // The words after `help` stay unparsed, and parse_args finds the wanted name first in
    // remaining().
    help->prefix_command();
    polish_help(*app, std::make_shared<Formatter>());
    return app;
}

}  // namespace fakton::cli
