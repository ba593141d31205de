/*
 * Builds the table of operations that the background tasks call, then starts those tasks as
 * threads. The default table wraps the sending, sync and whitelist functions in callables that
 * take plain references, and turns sending results into this namespace's own types. Callables
 * whose target needs a shared_ptr keep shared owners of the state and sink to hand out. The sync
 * loop and the returned handle share one request object, through which outside callers reach the
 * loop.
 */
#include <spdlog/spdlog.h>

#include "app_state/app_state.hpp"
#include "background/auto_sync.hpp"
#include "background/background_sync.hpp"
#include "background/inactive_sync.hpp"
#include "background/nbp_backfill.hpp"
#include "background/recurring.hpp"
#include "background/services.hpp"
#include "background/work.hpp"
#include "core_events/sinks.hpp"
#include "background/recovery_pass.hpp"
#include "ksef_send/rate_limit.hpp"
#include "ksef_send/ready_queue.hpp"
#include "ksef_send/send_core.hpp"
#include "ksef_send/session_services.hpp"
#include "whitelist/pass.hpp"
#include "util/log.hpp"

namespace fakton::background {

namespace {

// The owner of `state` when it is the one the services were made for, else a borrowed pointer
// valid for the call.
template <class T>
std::shared_ptr<T> owner_of(T& object, const std::shared_ptr<T>& owner) {
    // Addresses are compared, so passing the very object the owner holds yields a real share that
    // can outlive the call, as work continuing on another thread needs.
    if (owner.get() == &object) return owner;
    // Aliasing an empty shared_ptr gives a non-null pointer without a control block: its use count
    // is 0 and copies of it do not keep the object alive, so the caller must.
    return std::shared_ptr<T>(std::shared_ptr<T>(), &object);
}

}  // namespace

BackgroundServices default_services(const std::shared_ptr<app_state::AppState>& state_owner,
                                    const std::shared_ptr<core_events::EventSink>& sink_owner) {
    namespace orch = ksef_send;
    BackgroundServices services;
    services.nip_rate_limit_remaining = [](app_state::AppState& state, std::int64_t company_id,
                                           ksef::RateGroups needs) -> std::optional<std::uint64_t> {
        auto left = orch::nip_rate_limit_remaining(state, company_id, needs);
        if (!left) return std::nullopt;
        // Rounds up, so a part of a second left is not reported as no wait: 1.2 s becomes 2 and
        // 0.4 s becomes 1.
        return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(*left).count());
    };
    services.process_ready_to_send_queue = [](app_state::AppState& state, core_events::EventSink& sink,
                                              std::uint64_t generation,
                                              app_state::SyncLease& lease) -> util::Result<QueueCounts> {
        auto processed = orch::process_ready_to_send_queue_inner(state, sink, generation, lease);
        if (!processed) return std::unexpected(processed.error());
        return QueueCounts{.sent = processed->sent,
                           .failed = processed->failed,
                           .processing = processed->processing,
                           .stopped = processed->stopped};
    };
    services.run_background_sync = [state_owner, sink_owner](app_state::AppState& state, core_events::EventSink& sink,
                                                             std::int64_t company_id) {
        return run_background_sync(owner_of(state, state_owner), owner_of(sink, sink_owner), company_id);
    };
    services.run_background_sync_inactive =
        [state_owner, sink_owner](app_state::AppState& state, core_events::EventSink& sink, std::int64_t company_id) {
            return run_background_sync_inactive(owner_of(state, state_owner), owner_of(sink, sink_owner), company_id);
        };
    services.schedule_whitelist_pass = [state_owner, sink_owner](app_state::AppState& state,
                                                                 core_events::EventSink& sink) {
        whitelist::pass::schedule_pass(owner_of(state, state_owner), owner_of(sink, sink_owner));
    };
    // The stop token goes into the pass, so the host's signal reaches it, while the call itself
    // blocks until the pass has ended.
    services.whitelist_startup_pass = [state_owner, sink_owner](app_state::AppState& state,
                                                                core_events::EventSink& sink, const Stop& stop) {
        // Joined here, so the task ends with the pass (its own stop is never requested).
        auto task = whitelist::pass::spawn_startup_pass(stop.token(), owner_of(state, state_owner),
                                                        owner_of(sink, sink_owner));
        task.join();
    };
    services.recovery.resend_invoice = [](app_state::AppState& state, core_events::EventSink& sink,
                                          std::uint64_t generation, std::int64_t company_id,
                                          std::int64_t invoice_id) -> util::Result<ResendResult> {
        // Two kinds of error are kept apart: a failed call becomes the Result's error, while
        // `error` inside a returned value travels on beside its status as part of a success.
        auto sent = orch::settle_unfinished_send(state, sink, generation, company_id, invoice_id);
        if (!sent) return std::unexpected(sent.error());
        return ResendResult{.ksef_status = sent->ksef_status, .error = sent->error};
    };
    services.recovery.ask_pending = [](app_state::AppState& state, core_events::EventSink& sink,
                                       std::uint64_t generation, std::int64_t company_id,
                                       std::int64_t invoice_id) -> util::Result<ResendResult> {
        // Same call as in resend_invoice, but with one status poll and with send_when_unaskable
        // off, where resend_invoice leaves the options at their defaults.
        auto asked = orch::settle_unfinished_send(state, sink, generation, company_id, invoice_id,
                                                  {.status_polls = 1, .send_when_unaskable = false});
        if (!asked) return std::unexpected(asked.error());
        return ResendResult{.ksef_status = asked->ksef_status, .error = asked->error};
    };
    services.recovery.authenticate = [](app_state::AppState& state, std::int64_t company_id) {
        return orch::ensure_authenticated_for(state, company_id);
    };
    return services;
}

BackgroundWork spawn_background_work(const std::shared_ptr<app_state::AppState>& state,
                                     const std::shared_ptr<core_events::EventSink>& sink) {
    // The services get the same state and sink as the tasks, so owner_of finds matching addresses
    // and hands out real shares.
    return spawn_background_work(state, sink,
                                 std::make_shared<const BackgroundServices>(default_services(state, sink)));
}

BackgroundWork spawn_background_work(const std::shared_ptr<app_state::AppState>& state,
                                     const std::shared_ptr<core_events::EventSink>& sink,
                                     const std::shared_ptr<const BackgroundServices>& services) {
    auto requests = std::make_shared<WorkRequests>(state->shared_clock());
    std::vector<BackgroundWork::Task> tasks;
    // The closures hold shared_ptr copies, because a dropped handle detaches a task that is still
    // in a step, and that task goes on using them.
    tasks.push_back({"recovery", [state, sink, services](const Stop& stop) {
                         background::run_sending_recovery(state, *sink, stop, std::chrono::seconds(600), *services);
                     }});
    tasks.push_back({"nbp-backfill", [state](const Stop& stop) { run_nbp_backfill_loop(*state, stop); }});
    // Captures a copy of `requests`, so the loop gets the same object the handle exposes; the
    // later move gives away only this function's reference.
    tasks.push_back({"auto-sync", [state, sink, requests, services](const Stop& stop) {
                         run_auto_sync_loop(state, *sink, *requests, stop, *services);
                     }});
    tasks.push_back({"recurring", [state, sink](const Stop& stop) { run_recurring_task(state, *sink, stop); }});
    tasks.push_back({"whitelist-startup", [state, sink, services](const Stop& stop) {
                         // An empty function is allowed here and ends the task at once; calling it
                         // unchecked would throw std::bad_function_call.
                         if (services->whitelist_startup_pass) services->whitelist_startup_pass(*state, *sink, stop);
                     }});
    return BackgroundWork(std::move(tasks), std::move(requests), state->shared_clock());
}

}  // namespace fakton::background
