/*
 * Turns the process arguments into an Invocation or ends the process with a message. parse_args
 * asks tree_scope which subcommands to build, lets CLI11 parse, reads the global options and then
 * picks either a built-in Command or a registry entry. The older `proforma` words are rewritten
 * and sent through parse_args once more. Errors meet in its catch blocks, which look for a
 * mistyped subcommand or option before they fall back to CLI11's own text, and leave with 2.
 * hide_secret_arguments needs the Invocation that parse returned, since it reads the matches
 * inside its tree.
 */
#include "cli/app.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>

#include "cli/output.hpp"
#include "cli/parse_messages.hpp"
#include "cli/registry/entry.hpp"

namespace fakton::cli {

namespace {

// Shared by `proforma help`, the missing action and the unknown action, so all three name the same
// replacements.
constexpr const char* kProformaHint =
    "Użyj: fakton-cli list-proformas | get-proforma | create-proforma | convert-proforma | cancel-proforma (dawne "
    "`proforma <akcja>` działa jeszcze w tym wydaniu)";

// Ends the program while the command line is read: no other thread runs yet.
[[noreturn]] void leave(int code) {
    std::exit(code);  // NOLINT(concurrency-mt-unsafe): parsing comes before any other thread starts
}

[[noreturn]] void exit_with_error(const std::string& message) {
    std::cerr << parse_failure_report(message) << std::flush;
    leave(2);
}

std::optional<std::string> typed_subcommand(const std::vector<std::string>& args) {
    if (auto at = typed_subcommand_at(args)) return args[*at];
    return std::nullopt;
}

// The always-true filter makes CLI11 return the declared subcommands; without a filter it returns
// only those met in the parse. check_name also accepts aliases, so an alias is not reported as
// unknown.
bool is_subcommand(const CLI::App& app, const std::string& name) {
    const auto all = app.get_subcommands([](const CLI::App*) { return true; });
    return std::any_of(all.begin(), all.end(), [&](const CLI::App* sub) { return sub->check_name(name); });
}

// "nieznane polecenie 'list-invoice'; czy chodziło o 'list-invoices'?"
std::string unknown_subcommand(const CLI::App& app, const std::string& typed) {
    std::vector<std::string> names;
    // A subcommand with an empty group is hidden from the help, as `proforma` is, and is not
    // suggested either.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        if (!sub->get_group().empty()) names.push_back(sub->get_name());
    std::string text = "nieznane polecenie '" + typed + "'";
    if (auto near = closest_name(typed, names)) text += "; czy chodziło o '" + *near + "'?";
    return text;
}

// "nieznana opcja '--mont'; czy chodziło o '--month'?": the first word of the innermost
// subcommand's extras that looks like an option and is none of its own.
std::optional<std::string> unknown_option(const CLI::App& app) {
    // With no filter get_subcommands gives the parsed ones, so the walk follows what was typed:
    // for `daemon login-start --x` it ends at `login-start`. With no subcommand parsed it stays at
    // the root.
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
        if (auto near = closest_name(typed, names)) text += "; czy chodziło o '" + *near + "'?";
        return text;
    }
    return std::nullopt;
}

// The parsed `daemon` subcommand; ACTION is required unless --print is given.
DaemonCommand daemon_command(const CLI::App& daemon) {
    // add_daemon_command demands exactly one subcommand, so a finished parse leaves one here and
    // front() has an element.
    const CLI::App* sub = daemon.get_subcommands().front();
    const std::string name = sub->get_name();
    if (name == "start") return {.kind = DaemonCommand::Kind::start};
    if (name == "stop") return {.kind = DaemonCommand::Kind::stop};
    if (name == "status") return {.kind = DaemonCommand::Kind::status};
    // Of the four declared subcommands only login-start is left, and only it has --print, ACTION
    // and --platform; a fifth needs its own branch above, or get_option would throw for it.
    DaemonCommand command{.kind = DaemonCommand::Kind::login_start};
    command.print = sub->get_option("--print")->count() > 0;
    if (const CLI::Option* action = sub->get_option("ACTION"); action->count() > 0) {
        const std::string& text = action->results().front();
        command.action = text == "on" ? LoginStartAction::on : text == "off" ? LoginStartAction::off : LoginStartAction::status;
    } else if (!command.print) {
        // Thrown within parse_args's try, so it is reported like CLI11's own missing argument,
        // with status 2. The tree cannot mark ACTION as required because `--print` goes without
        // it.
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
    // Collects global options typed between `proforma` and the action, as `--env test` (two words)
    // or `--env=test` (one). For `--env test get 7`, leading holds `--env` and `test`, i is 2 and
    // the action is `get`.
    std::vector<std::string> leading;
    std::size_t i = 0;
    while (i < rest.size()) {
        const std::string& text = rest[i];
        const auto eq = text.find('=');
        const std::string name = eq == std::string::npos ? text : text.substr(0, eq);
        if (name != "--env" && name != "--company-id") break;
        const std::size_t width = eq == std::string::npos ? 2 : 1;
        // A last `--env` without a value stays where it is and is then reported as an unknown
        // action.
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
    write_stderr_line("Uwaga: `fakton-cli proforma " + action + "` jest przestarzałe i zniknie w kolejnym wydaniu; użyj `fakton-cli " +
                      target + "`.");
    // The first word fills the program-name slot, which is not parsed as an argument. The values
    // read before `proforma` are written back as words ahead of the target, so the second parse
    // assigns them to the root: `--env test proforma get 7` becomes `fakton --env test
    // get-proforma 7`.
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
        // The option's check has already accepted the text during the parse, so value() finds one
        // here.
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
                // get_subcommand throws on an unknown name, so the name is tested first and gets
                // the suggestion text. Only the first word counts: `help daemon stop` shows the
                // help of `daemon`.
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
        // matches is a plain pointer into the tree; the shared app stored beside it keeps it valid
        // for as long as the Invocation lives.
        return Invocation{company_id, env, Target{.entry = entry, .matches = sub}, app};
    } catch (const CLI::ParseError& e) {
        // CLI11 throws for help and version too, with exit code 0; the tests for a nonzero code
        // keep those out of the error paths.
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
        // exit prints the text and returns a code by kind of error, 106 for a missing required
        // argument for one; all nonzero codes become 2.
        const int code = app->exit(e);
        leave(code == 0 ? 0 : 2);
    } catch (const CLI::Error& e) {
        // Takes the CLI errors outside ParseError, such as a get_option call with a name the tree
        // lacks. This catch has to stay second, as ParseError derives from Error.
        exit_with_error(parse_error_text(e));
    }
}

}  // namespace

Invocation parse(const std::vector<std::string>& args) { return parse_args(args); }

void hide_secret_arguments(std::span<char*> argv, const Invocation& invocation) {
    const Target& target = invocation.target;
    if (target.entry == nullptr || target.matches == nullptr) return;
    for (const std::string& secret : target.entry->secret_values(*target.matches)) {
        if (secret.empty() || secret == "-") continue;
        // Skips the program name; an empty span is tested first because subspan(1) on it is
        // undefined.
        for (char* arg : argv.subspan(argv.empty() ? 0 : 1)) {
            const std::string_view text(arg);
            const auto equals = text.find('=');
            // Matches by text, in both spellings: with the secret `abc`, `abc` becomes `xxx` and
            // `--token=abc` becomes `--token=xxx`. The length and the terminating zero stay, so
            // nothing is written past the argument.
            if (text == secret || (text.starts_with("--") && equals != std::string_view::npos &&
                                   text.substr(equals + 1) == secret))
                std::fill(arg + (text == secret ? 0 : equals + 1), arg + text.size(), 'x');
        }
    }
}

}  // namespace fakton::cli
