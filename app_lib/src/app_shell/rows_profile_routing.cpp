// The rows of routing by own-party name between profiles of one NIP: the switch, the map, the
// waiting names and the clean-up of duplicates.

#include "app_shell/row_blocks.hpp"
#include "app_shell/row_kit.hpp"
#include "commands/profile_routing.hpp"
#include "ksef_sync/pending_assign.hpp"

namespace fakton::app_shell {
namespace {

using namespace row_kit;
namespace routing = commands::profile_routing;

// The body runs on the current pool and keeps its shared hold until it returns, so an
// environment switch waits for it and no command straddles two databases.
template <class Body>
CommandResult with_held_pool(const ManagedState& state, std::string_view command, Body body) {
    // The return type is spelled out so that every body, whatever lambda it comes from, ends as
    // the one result type with_state turns into an answer.
    return with_state(state, command, [&](app_state::AppState& app) -> util::Result<ordered_json> {
        // The hold is a local, so it is released when the lambda ends, after the body's result has
        // been built. A body must not keep the pool reference beyond its return.
        auto hold = app.db_hold();
        return body(app, *hold);
    });
}

// A row of a command without arguments, over the held pool.
template <class Body>
CommandRow pool_row(std::string_view command, Body body) {
    // Command and body are captured by value because the row outlives this function; the inner
    // lambda can use references, as it runs within the call.
    return {command, Mode::Async, {}, [command, body](const ManagedState& state, const json&) -> CommandResult {
                return with_held_pool(state, command,
                                      [&](app_state::AppState&, const db::Pool& pool) -> util::Result<ordered_json> {
                                          return body(pool);
                                      });
            }};
}

// Adapts a result without a value to the JSON result that with_held_pool expects: success becomes
// JSON null, and an error is moved on unchanged.
util::Result<ordered_json> nothing(util::Result<void> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return ordered_json(nullptr);
}

// Each of these names serves as row name, in the argument checks and in the handler, so a single
// constant keeps the uses from drifting apart.
constexpr std::string_view kSetSplit = "set_split_profiles_enabled";
constexpr std::string_view kDelete = "delete_profile_route";
constexpr std::string_view kReassign = "reassign_profile_route";
constexpr std::string_view kAssign = "assign_pending_name";

}  // namespace

void add_profile_routing_rows(std::vector<CommandRow>& table) {
    const auto rows = std::initializer_list<CommandRow>{
        pool_row("get_split_profiles_enabled",
                 [](const db::Pool& pool) -> util::Result<ordered_json> {
                     // The flag is wrapped directly, with no error branch, so the page gets a bare
                     // true or false.
                     return ordered_json(routing::get_split_profiles_enabled(pool));
                 }),
        {kSetSplit, Mode::Async, require_arg<bool>("enabled", kSetSplit),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_held_pool(state, kSetSplit, [&](app_state::AppState&, const db::Pool& pool) {
                 return nothing(routing::set_split_profiles_enabled(pool, arg<bool>(args, "enabled", kSetSplit)));
             });
         }},
        pool_row("list_profile_routes",
                 [](const db::Pool& pool) { return as_json_list(routing::list_profile_routes(pool)); }),
        {kDelete, Mode::Async, require_arg<std::int64_t>("id", kDelete),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_held_pool(state, kDelete, [&](app_state::AppState&, const db::Pool& pool) {
                 return nothing(routing::delete_profile_route(pool, arg<std::int64_t>(args, "id", kDelete)));
             });
         }},
        {kReassign, Mode::Async,
         require_all({require_arg<std::int64_t>("id", kReassign), require_arg<std::int64_t>("companyId", kReassign)}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_held_pool(state, kReassign, [&](app_state::AppState&, const db::Pool& pool) {
                 // The route id comes first and the target company second. Both are 64-bit
                 // integers, so a swap would compile.
                 return nothing(routing::reassign_profile_route(pool, arg<std::int64_t>(args, "id", kReassign),
                                                                arg<std::int64_t>(args, "companyId", kReassign)));
             });
         }},
        pool_row("list_pending_assignment_groups",
                 [](const db::Pool& pool) { return as_json_list(routing::list_pending_assignment_groups(pool)); }),
        pool_row("preview_backfill_duplicates",
                 [](const db::Pool& pool) { return as_json(routing::preview_backfill(pool)); }),
        pool_row("run_backfill_duplicates", [](const db::Pool& pool) { return as_json(routing::run_backfill(pool)); }),
        {kAssign, Mode::Async,
         require_all({require_arg<std::string>("nip", kAssign), require_arg<std::string>("partyName", kAssign),
                      require_arg<std::int64_t>("companyId", kAssign)}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             auto app = need<app_state::AppState>(state, "state", kAssign);
             if (!app) return std::unexpected(app.error());
             // This command needs the event sink too, which with_held_pool does not supply, so the
             // lookups are written out. Both come before the hold, so a missing sink ends the
             // command without taking it.
             auto sink = need<core_events::EventSink>(state, "events", kAssign);
             if (!sink) return std::unexpected(sink.error());
             // The hold stays alive to the end of the handler and so covers the whole assignment
             // and the making of its JSON answer.
             auto hold = (*app)->db_hold();
             return from(as_json(ksef_sync::assign_pending_name(
                 *hold, *app, *sink, arg<std::string>(args, "nip", kAssign),
                 arg<std::string>(args, "partyName", kAssign), arg<std::int64_t>(args, "companyId", kAssign))));
         }},
    };
    // Elements of an initializer_list are const, so the rows are copied into the table here and
    // cannot be moved. They are appended after whatever the table already contains.
    table.insert(table.end(), rows.begin(), rows.end());
}

}  // namespace fakton::app_shell
