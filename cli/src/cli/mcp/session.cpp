/*
 * Answers the MCP tools that tell which KSeF environment and company the session works on, and
 * moves the session to another one. session_routes binds the tool names to descriptions, argument
 * schemas and handlers; a handler receives a ToolCall and reaches the shared FaktonMcpService
 * through it. Handlers keep no state of their own: they read companies from a database pool, fill
 * a result record and return it as JSON through record_result. The two switches follow a fixed
 * order, checking the target company in its own database first and writing to the service last.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state/preferences.hpp"
#include "background/companies.hpp"
#include "cli/mcp/recurring_tool.hpp"
#include "cli/mcp/routes.hpp"
#include "cli/mcp/server.hpp"
#include "cli/registry/params.hpp"
#include "commands/companies.hpp"
#include "db/pool.hpp"
#include "ksef/credential_error.hpp"
#include "records/json_record.hpp"
#include "startup_fixups/fixups.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"

// The session tools: the service's own tools over its environment and company, listed ahead
// of the registry's. Each takes the session's snapshot (`current_snapshot`) at its start and
// reads its parameters with `read_arguments`.
//
// The switches change only the session held in memory: the desktop's choice (preferences.json,
// app_preferences) stays as it is, so a restart begins from it again. Everything a switch needs
// is checked before the session changes; a refused switch leaves it exactly as it was.

namespace fakton::cli::mcp {

namespace {

using records::field;
using registry::param;
using registry::param_table;

// Looked up by name at each use, so no logger object sits at namespace scope and nothing here
// depends on the order of static initialisation.
auto logger() { return util::log::get("fakton_cli::cli::mcp::session"); }

// Text form of an environment for messages and log lines, as an owned string that can be joined
// with +.
std::string code(records::KsefEnvironment env) { return std::string(records::to_code(env)); }

// Predicates for skip_if: when one returns true its key is left out of the JSON, so a client sees
// no `warning` or `credential_error` at all instead of a null.
bool absent_text(const std::optional<std::string>& value) { return !value; }
bool absent_error(const std::optional<ksef::CredentialError>& value) { return !value; }

// ---------------------------------------------------------------- records

struct SwitchCompanyParams {
    // The parameter is marked required, so the zero is a starting value and not a default offered
    // to callers.
    std::int64_t company_id = 0;

    // One table serves both uses: session_routes publishes its schema() and json_spec hands out
    // its json() form. A changed name or required mark therefore reaches the advertised schema and
    // the JSON form together.
    static const auto& params() {
        // Built at the first call and shared afterwards; the language guards the construction of a
        // function-local static when several threads arrive together.
        static const auto table = param_table<SwitchCompanyParams>(
            "SwitchCompanyParams", "",
            param("company_id", &SwitchCompanyParams::company_id)
                .required()
                .help("Database ID of the company to activate in the current environment.\n"
                      "Use `list_companies` to discover available IDs."));
        return table;
    }
    static const auto& json_spec() { return params().json(); }
};

struct SwitchEnvironmentParams {
    // Kept as plain text and turned into KsefEnvironment by switch_environment, so an unknown name
    // gets that tool's own log line and parse error.
    std::string env;

    static const auto& params() {
        static const auto table = param_table<SwitchEnvironmentParams>(
            "SwitchEnvironmentParams", "",
            param("env", &SwitchEnvironmentParams::env)
                .required()
                .help(R"(Target environment: "test", "demo", or "production")"));
        return table;
    }
    static const auto& json_spec() { return params().json(); }
};

// Answer of get_environment. The strings in json_spec are the keys clients read, so renaming a
// member does not affect them while renaming a string does.
struct EnvironmentInfo {
    records::KsefEnvironment env = records::KsefEnvironment::test;
    std::int64_t company_id = 0;
    std::string company_name;

    static const auto& json_spec() {
        using Self = EnvironmentInfo;
        static const auto spec = records::json_record<Self>("EnvironmentInfo", field("env", &Self::env),
                                                            field("company_id", &Self::company_id),
                                                            field("company_name", &Self::company_name));
        return spec;
    }
};

// The credential error is written as its kind, message and time, the record's own form.
struct ListCompaniesItem {
    // The value that `switch_company` takes as `company_id`.
    std::int64_t id = 0;
    std::string company_name;
    std::string nip;
    // True for the entry whose id equals the snapshot's company. When the session's company is
    // missing from the list no entry has it, and the result carries a `warning`.
    bool is_session_active = false;
    // Stays true when the background state list has no entry for the company.
    bool background_enabled = true;
    std::optional<ksef::CredentialError> credential_error;

    static const auto& json_spec() {
        using Self = ListCompaniesItem;
        static const auto spec = records::json_record<Self>(
            "ListCompaniesItem", field("id", &Self::id), field("company_name", &Self::company_name),
            field("nip", &Self::nip), field("is_session_active", &Self::is_session_active),
            field("background_enabled", &Self::background_enabled),
            field("credential_error", &Self::credential_error).skip_if(absent_error));
        return spec;
    }
};

// Answer of list_companies. `active_company_id` is the session's company even when `companies`
// does not contain it; `warning` is filled in just that case and its key is absent otherwise.
struct ListCompaniesResult {
    records::KsefEnvironment env = records::KsefEnvironment::test;
    std::int64_t active_company_id = 0;
    std::optional<std::string> warning;
    std::vector<ListCompaniesItem> companies;

    static const auto& json_spec() {
        using Self = ListCompaniesResult;
        static const auto spec = records::json_record<Self>(
            "ListCompaniesResult", field("env", &Self::env), field("active_company_id", &Self::active_company_id),
            field("warning", &Self::warning).skip_if(absent_text), field("companies", &Self::companies));
        return spec;
    }
};

// Answer of switch_company. The previous and current ids are equal when the call named the company
// that was already active, so a client can tell a real change by comparing them.
struct SwitchCompanyResult {
    records::KsefEnvironment env = records::KsefEnvironment::test;
    std::int64_t previous_company_id = 0;
    std::int64_t current_company_id = 0;
    std::string current_company_name;

    static const auto& json_spec() {
        using Self = SwitchCompanyResult;
        static const auto spec = records::json_record<Self>("SwitchCompanyResult", field("env", &Self::env),
                                                            field("previous_company_id", &Self::previous_company_id),
                                                            field("current_company_id", &Self::current_company_id),
                                                            field("current_company_name", &Self::current_company_name));
        return spec;
    }
};

// Answer of switch_environment. The company fields belong to `current`; `previous` equals
// `current` when the session was already there.
struct SwitchEnvironmentResult {
    records::KsefEnvironment previous = records::KsefEnvironment::test;
    records::KsefEnvironment current = records::KsefEnvironment::test;
    std::int64_t company_id = 0;
    std::string company_name;

    static const auto& json_spec() {
        using Self = SwitchEnvironmentResult;
        static const auto spec = records::json_record<Self>(
            "SwitchEnvironmentResult", field("previous", &Self::previous), field("current", &Self::current),
            field("company_id", &Self::company_id), field("company_name", &Self::company_name));
        return spec;
    }
};

// Shared last step of the tools that succeed: the record's json_spec decides the keys and which
// absent values are left out, and json_result turns the document into the tool's answer.
template <class R>
nlohmann::json record_result(const R& record) {
    return json_result(records::to_ordered_json(record));
}

// Used by get_environment and by the three paths of switch_environment (staying, cached pool,
// newly opened pool), so the same failure reads the same in each. It builds the text alone; the
// callers write the log line.
std::string unreadable_company(std::int64_t company_id, records::KsefEnvironment env, const std::string& error) {
    return "Nie udało się odczytać firmy " + std::to_string(company_id) + " w środowisku " + code(env) + ": " + error;
}

// A switch takes the company from the desktop's choice stored in the target environment. Without
// one there is nothing to enter, so the message sends the user to the desktop app to pick a
// company.
std::string no_active_company(records::KsefEnvironment env) {
    return "Brak aktywnej firmy w środowisku " + code(env) +
           ". Uruchom aplikację Fakton, przełącz się na to środowisko i wybierz firmę.";
}

// ---------------------------------------------------------------- inspection

CallOutcome get_environment(ToolCall& call) {
    // The snapshot ties environment, company and pool together for the whole call, so a switch
    // made by another call meanwhile does not pair this company id with a different database.
    auto snapshot = call.service.current_snapshot();
    if (!snapshot) return error_result(std::move(snapshot.error()));
    // The tool takes no parameters: the read is made for its refusal and its value goes unused. A
    // parameter error leaves as the unexpected side of CallOutcome, while failed work goes through
    // error_result.
    if (auto args = read_arguments<registry::NoParams>(call); !args) return std::unexpected(std::move(args.error()));
    // Asked for at each call instead of being kept with the session, so a company that can no
    // longer be read gives an error and not a remembered name.
    auto company = commands::get_company_config_core(snapshot->pool, snapshot->company_id);
    if (!company) {
        logger()->warn("MCP get_environment: failed reading company {} in {}: {}", snapshot->company_id,
                       code(snapshot->env), company.error());
        return error_result(unreadable_company(snapshot->company_id, snapshot->env, company.error()));
    }
    return record_result(EnvironmentInfo{
        .env = snapshot->env, .company_id = snapshot->company_id, .company_name = std::move(company->company_name)});
}

CallOutcome list_companies(ToolCall& call) {
    auto snapshot = call.service.current_snapshot();
    if (!snapshot) return error_result(std::move(snapshot.error()));
    if (auto args = read_arguments<registry::NoParams>(call); !args) return std::unexpected(std::move(args.error()));
    const std::string env = code(snapshot->env);
    auto companies = commands::list_active_profiles(snapshot->pool);
    if (!companies) return error_result(std::move(companies.error()));
    // Having no companies is answered as an error and not as an empty `companies` list: there
    // would be no id to pass to `switch_company`, and the way forward is to add a company in the
    // desktop app.
    if (companies->empty()) {
        logger()->warn("MCP list_companies: no active companies in {}", env);
        return error_result("Brak aktywnych firm w środowisku " + env + ". Uruchom aplikację Fakton i dodaj firmę.");
    }
    // A second read: a company deactivated in between keeps its place in the list, without a state.
    auto states = background::list_company_background_states(snapshot->pool);
    if (!states) return error_result(std::move(states.error()));

    // The session's company id goes in whether or not the list contains it; the check after the
    // loop deals with the difference.
    ListCompaniesResult result{.env = snapshot->env, .active_company_id = snapshot->company_id};
    bool session_listed = false;
    // The strings are moved out of `companies`, so its names and numbers must not be read again
    // after this loop. The id is copied and stays usable for the comparisons below.
    for (auto& company : *companies) {
        ListCompaniesItem item{.id = company.id,
                               .company_name = std::move(company.company_name),
                               .nip = std::move(company.nip),
                               .is_session_active = company.id == snapshot->company_id};
        // Matched by company id because the two lists come from separate reads and need not agree
        // in order or length. A company without a match keeps the item's defaults: background work
        // enabled and no credential error.
        for (auto& state : *states) {
            if (state.company_id != company.id) continue;
            item.background_enabled = state.background_enabled;
            item.credential_error = std::move(state.credential_error);
            break;
        }
        session_listed = session_listed || item.is_session_active;
        result.companies.push_back(std::move(item));
    }
    // Example: with session company 7 and listed ids 3 and 5, no item is marked active, and the
    // answer lists both with active_company_id 7 and a warning. It stays a successful result
    // because the ids in it are what the client needs to recover with `switch_company`.
    if (!session_listed) {
        const std::string id = std::to_string(snapshot->company_id);
        logger()->error("MCP list_companies: active session company {} not present in {} list — session points at a "
                        "missing/inactive firma",
                        id, env);
        result.warning = "Aktywna firma " + id + " sesji MCP nie istnieje w środowisku " + env +
                         ". Wywołaj `switch_company` z jednym z ID powyżej żeby odzyskać spójność sesji przed każdą "
                         "kolejną operacją mutującą.";
    }
    return record_result(result);
}

// ---------------------------------------------------------------- switches

CallOutcome switch_company(ToolCall& call) {
    // Parameters are read first here, so a malformed call is refused before the session is looked
    // at.
    auto params = read_arguments<SwitchCompanyParams>(call);
    if (!params) return std::unexpected(std::move(params.error()));
    auto snapshot = call.service.current_snapshot();
    if (!snapshot) return error_result(std::move(snapshot.error()));
    const records::KsefEnvironment env = snapshot->env;
    const std::int64_t previous = snapshot->company_id;
    const std::int64_t wanted = params->company_id;
    // Also for the session's own company: one deactivated since is refused.
    auto company = commands::get_company_config_core(snapshot->pool, wanted);
    // Returning here, ahead of set_company, is what leaves the session as it was. A further check
    // on the company belongs before that call too.
    if (!company) {
        logger()->warn("MCP switch_company: validation failed for company {} in {}: {}", wanted, code(env),
                       company.error());
        return error_result("Nie udało się aktywować firmy " + std::to_string(wanted) + " w środowisku " + code(env) +
                            ": " + company.error() +
                            ". Wywołaj `list_companies` żeby zobaczyć dostępne firmy w aktywnym środowisku.");
    }
    // Example: with the session on 3, a call for 7 stores 7 and reports 3 as previous and 7 as
    // current. A repeated call for 7 passes the same database check, stores nothing and reports 7
    // twice.
    if (wanted != previous) {
        // Under the snapshot's environment even if `current` moved meanwhile: the company was
        // checked against that environment's database.
        call.service.set_company(env, wanted);
        logger()->info("MCP switch_company: {} {} -> {}", code(env), previous, wanted);
    }
    return record_result(SwitchCompanyResult{.env = env,
                                             .previous_company_id = previous,
                                             .current_company_id = wanted,
                                             .current_company_name = std::move(company->company_name)});
}

// The desktop default of the target environment, proven readable. A probe pool is closed by
// the caller on refusal.
struct Entered {
    // Filled by both branches of switch_environment, cached pool or newly opened one, so the
    // commit at the end does not depend on where the company was read.
    std::int64_t company_id = 0;
    std::string company_name;
};

CallOutcome switch_environment(ToolCall& call) {
    auto params = read_arguments<SwitchEnvironmentParams>(call);
    if (!params) return std::unexpected(std::move(params.error()));
    // Parsed before the snapshot is taken and before a path is built, so the rest of the function
    // works with a known environment and not with the caller's text.
    auto parsed = records::parse_enum<records::KsefEnvironment>(params->env);
    if (!parsed) {
        // The caller's text is logged as a JSON string: quotes delimit it and line breaks are
        // escaped, so the entry stays on one line.
        logger()->warn("MCP switch_environment: rejected bad env value {}",
                       nlohmann::json(util::excerpt_for_log(params->env)).dump());
        return error_result(std::move(parsed.error()));
    }
    const records::KsefEnvironment target = *parsed;
    FaktonMcpService& service = call.service;
    auto snapshot = service.current_snapshot();
    if (!snapshot) return error_result(std::move(snapshot.error()));
    const records::KsefEnvironment from = snapshot->env;

    // Staying: the session company stays, whoever chose it.
    if (target == from) {
        // Read for the name and to show that the company is still readable. Neither set_company
        // nor set_current runs, so a choice made with `switch_company` survives, unlike a switch
        // away and back, which returns to the stored default.
        auto company = commands::get_company_config_core(snapshot->pool, snapshot->company_id);
        if (!company) {
            logger()->warn("MCP switch_environment: no-op to {} failed reading company {}: {}", code(target),
                           snapshot->company_id, company.error());
            return error_result(unreadable_company(snapshot->company_id, target, company.error()));
        }
        return record_result(SwitchEnvironmentResult{.previous = from,
                                                     .current = target,
                                                     .company_id = snapshot->company_id,
                                                     .company_name = std::move(company->company_name)});
    }

    // Both branches below either fill this or return, so the session is not moved with the empty
    // values.
    Entered entered;
    // A cached pool belongs to the service and other calls may be using it, so the refusals in
    // this branch leave it open. The other branch closes the pool it opened itself.
    if (auto cached = service.pool_for(target)) {
        // Read again on each entry even though the pool is cached, so the session gets the
        // desktop's choice as it stands now and an earlier `switch_company` in that environment is
        // dropped.
        const auto company_id = app_state::preferences::read_active_company_id(*cached);
        if (!company_id) {
            logger()->warn("MCP switch_environment: no active company in {} preferences (cache hit)", code(target));
            return error_result(no_active_company(target));
        }
        auto company = commands::get_company_config_core(*cached, *company_id);
        if (!company) {
            logger()->warn("MCP switch_environment: cache-hit read of company {} in {} failed: {}", *company_id,
                           code(target), company.error());
            return error_result(unreadable_company(*company_id, target, company.error()));
        }
        entered = {*company_id, std::move(company->company_name)};
    } else {
        // Opening would create a missing file, and the server never makes an environment's database.
        const std::filesystem::path path = db::db_path_for_env(service.data_dir(), target);
        // With the error_code overload a path that cannot be examined gives false instead of
        // throwing, and ends in the same refusal as a missing file.
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            logger()->warn("MCP switch_environment: db file for {} not found at {}", code(target), path.string());
            return error_result("Baza danych dla środowiska " + code(target) + " nie istnieje: " + path.string() +
                                ". Uruchom najpierw aplikację Fakton i przełącz się na to środowisko, aby "
                                "zainicjować bazę.");
        }
        logger()->info("MCP switch_environment: opening the {} database", code(target));
        // Until add_pool accepts it, this pool is held by the current call alone. Once it is open,
        // each return before add_pool has to close it first, and so must a check added in between.
        auto probe = startup_fixups::open_environment_pool(service.data_dir(), target);
        if (!probe) {
            logger()->warn("MCP switch_environment: create_pool failed for {}: {}", code(target), probe.error());
            return error_result("Nie udało się otworzyć bazy danych dla " + code(target) + ": " + probe.error());
        }
        // Same checks as in the cached branch and in the same order, so both ways of entering
        // accept the same companies. A rule added to one branch is needed in the other.
        const auto company_id = app_state::preferences::read_active_company_id(*probe);
        if (!company_id) {
            logger()->warn("MCP switch_environment: no active company in {} preferences; closing probe pool",
                           code(target));
            probe->close();
            return error_result(no_active_company(target));
        }
        auto company = commands::get_company_config_core(*probe, *company_id);
        if (!company) {
            logger()->warn("MCP switch_environment: get_company_config_core failed for company {} in {}: {}",
                           *company_id, code(target), company.error());
            probe->close();
            return error_result(unreadable_company(*company_id, target, company.error()));
        }
        // Offered to the service after the company has been read, so a refused environment leaves
        // no pool in the cache. Once accepted the pool must stay open, because later calls will
        // get it from pool_for.
        if (!service.add_pool(target, *probe)) {
            // A concurrent switch cached its own first: that one stays, the company checked here holds.
            logger()->info("MCP switch_environment: race on {}, reusing cached pool", code(target));
            probe->close();
        }
        entered = {*company_id, std::move(company->company_name)};
    }

    // Pool, then company, then `current`: a snapshot that sees the new environment finds both.
    service.set_company(target, entered.company_id);
    // This step moves the session; the company stored just above is not in use until then.
    // Example: leaving test for demo, whose preferences name company 5, stores 5 for demo, makes
    // demo current, and answers with previous test, current demo and company_id 5.
    service.set_current(target);
    logger()->info("MCP switch_environment: {} -> {} (company {})", code(from), code(target), entered.company_id);
    return record_result(SwitchEnvironmentResult{
        .previous = from, .current = target, .company_id = entered.company_id, .company_name = entered.company_name});
}

// ---------------------------------------------------------------- routes

Route route(const ToolInfo& info, const nlohmann::json& schema, CallOutcome (*handler)(ToolCall&)) {
    // The handler is a plain function pointer and so cannot capture anything; the service and the
    // arguments reach it through the ToolCall.
    return Route{.tool = tool_record(info, schema), .handler = handler};
}

// These descriptions state the tools' behaviour in prose and are not derived from the handlers, so
// a change in what a handler does needs a matching edit in its text.
constexpr std::string_view kGetEnvironment =
    "Return the MCP server's current KSeF environment and active company (Sprawdź aktywne środowisko KSeF i aktywną "
    "firmę — w jakim środowisku jestem, jaka firma jest aktywna, gdzie pracuje sesja MCP).\n"
    "Read-only. Use this when you need to confirm which environment subsequent\n"
    "tool calls will affect — especially before mutating operations in `production`.";

// Uses the key names `background_enabled`, `credential_error` and `is_session_active` from
// ListCompaniesItem's json_spec, so a renamed key has to be renamed here too. An entry has
// `credential_error` just when its company has one.
constexpr std::string_view kListCompanies =
    "List the companies available in the current environment's database (Lista firm w aktywnym środowisku — pokaż "
    "firmy, wszystkie firmy, dostępne firmy, jakie mam firmy).\n"
    "Read-only. Returns one entry per active company in the active KSeF\n"
    "environment, with its background work state (`background_enabled`,\n"
    "`credential_error`) and `is_session_active: true` set on the company that subsequent\n"
    "MCP tool calls will operate on. Use the `id` of any other entry as the\n"
    "argument to `switch_company` to change the active firma for the rest of\n"
    "this session.\n"
    "Operates only on the currently active environment. To see companies in\n"
    "a different environment, call `switch_environment` first.";

// The promise of an unchanged company on error rests on switch_company reading the record before
// it calls set_company. The reset after leaving and returning comes from switch_environment taking
// the stored default again.
constexpr std::string_view kSwitchCompany =
    "Switch the MCP server's active company within the current environment (Przełącz aktywną firmę — zmień firmę, "
    "zmiana firmy w sesji, ustaw inną firmę jako aktywną).\n"
    "Atomic — the company is validated (record exists in the active env's\n"
    "database and is readable) before the switch is committed, so on error\n"
    "the server keeps running with its previous active company.\n"
    "IMPORTANT notes about semantics:\n"
    "- Session-local: does NOT modify `app_preferences` used by the desktop\n"
    "app. A restart of the MCP server, or a `switch_environment` away and\n"
    "back, will reset the active firma to the env's desktop default.\n"
    "- Does NOT change the active KSeF environment. To switch both, call\n"
    "`switch_environment` first, then `switch_company` if you need to\n"
    "override the env's default firma.\n"
    "- ⚠️ When the current environment is `production`, you MUST confirm\n"
    "the company change with the user before calling this tool. Any\n"
    "subsequent mutating operation in `production` will write to the\n"
    "newly-selected firma's records — confirm both the switch and the\n"
    "individual writes that follow.";

// The values listed for `env` also stand in the parameter's help, while records::parse_enum
// decides what is accepted. A new environment needs all three places to agree.
constexpr std::string_view kSwitchEnvironment =
    "Switch the MCP server's active KSeF environment for the rest of this session (Przełącz aktywne środowisko KSeF "
    "— zmień środowisko na test, demo lub produkcję, zmiana środowiska sesji).\n"
    "Valid values for `env`: \"test\", \"demo\", \"production\". The change is atomic —\n"
    "validation (database exists, active company set, company record valid) happens\n"
    "before the new environment is committed, so on error the server keeps running\n"
    "in the previous environment.\n"
    "IMPORTANT notes about semantics:\n"
    "- Session-local: does NOT modify `app_preferences` used by the desktop app.\n"
    "A restart of the MCP server goes back to its startup environment — the\n"
    "value of `--env` if passed, otherwise the value currently in the desktop\n"
    "app's `app_preferences`. Session switches are not persisted.\n"
    "- `--company-id` override (set at CLI startup) applies only to the initial\n"
    "environment. After switching, the new env's active company is read from\n"
    "its own database.\n"
    "- A tool call that has already resolved its context via `current_snapshot()`\n"
    "keeps running against its original pool; old pools are kept in the cache\n"
    "and never closed until the server exits.\n"
    "- The active session company for the target environment is always read\n"
    "fresh from `app_preferences.active_company_id` of that environment,\n"
    "even if the pool was already cached. Any prior `switch_company` in the\n"
    "target environment is discarded — re-entering an environment resets\n"
    "the firma to its desktop default.\n"
    "- ⚠️ Switching to `production` raises the stakes of every subsequent mutating\n"
    "tool call. Confirm the switch with the user, and confirm individual writes\n"
    "after the switch.";

}  // namespace

// Each name built here is written twice, as the key of the pair and inside its ToolInfo, and the
// two have to stay equal.
std::vector<std::pair<std::string, Route>> session_routes() {
    std::vector<std::pair<std::string, Route>> routes;
    routes.emplace_back("get_environment", route({.name = "get_environment",
                                                  .description = kGetEnvironment,
                                                  .read_only = true,
                                                  .idempotent = true},
                                                 empty_object_schema(), get_environment));
    // Idempotent but not marked read_only: a switch changes the session, yet repeating it at once
    // ends in the same state. A second switch to demo takes the staying path and differs just in
    // reporting demo as the previous environment.
    routes.emplace_back("switch_environment",
                        route({.name = "switch_environment", .description = kSwitchEnvironment, .idempotent = true},
                              SwitchEnvironmentParams::params().schema(), switch_environment));
    routes.emplace_back("list_companies", route({.name = "list_companies",
                                                 .description = kListCompanies,
                                                 .read_only = true,
                                                 .idempotent = true},
                                                empty_object_schema(), list_companies));
    routes.emplace_back("switch_company",
                        route({.name = "switch_company", .description = kSwitchCompany, .idempotent = true},
                              SwitchCompanyParams::params().schema(), switch_company));
    // This route comes from its own builder and not from route() above, so its description and
    // schema are not kept among the constants here.
    routes.emplace_back("process_recurring", process_recurring_route());
    return routes;
}

}  // namespace fakton::cli::mcp
