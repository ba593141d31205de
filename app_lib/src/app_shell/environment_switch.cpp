/*
 * Switches environments in an order that leaves the failing steps first: the target pool is opened
 * and the preferences are written while the running state is still untouched. Only then are the
 * queued corrections returned and the pool, environment and company replaced together. The host is
 * updated from inside that replacement, and the page hears of returned documents once it is over.
 */
#include "app_shell/environment_switch.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "app_shell/daemon_host.hpp"
#include "app_state/app_state.hpp"
#include "app_state/preferences.hpp"
#include "db/pool.hpp"
#include "db/wal.hpp"
#include "ksef_send/queue_return.hpp"
#include "startup_fixups/fixups.hpp"
#include "startup_fixups/prepare.hpp"
#include "util/log.hpp"

namespace fakton::app_shell {
namespace {

constexpr std::string_view kTarget = "app_lib::commands::environment";
// Bounds how long a switch is held up by the old file's checkpoint; the warning prints the same
// value.
constexpr std::chrono::seconds kCheckpointWait{5};

// The new pool was never handed out; its connections are closed before the failure is told.
void discard(const db::Pool& pool) {
    pool.close();
    while (pool.open_connections() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

util::Result<records::KsefEnvironment> switch_environment(app_state::AppState& state, core_events::EventSink& sink,
                                                          records::KsefEnvironment target, DaemonHost* host) {
    // A second switch waits here; when its turn comes it compares with what the first left.
    std::lock_guard serial(state.environment_switch_mutex);
    // Read under the mutex, so a waiting request for the same target returns here without opening
    // a second pool.
    const auto current = state.environment.get();
    if (current == target) return target;

    auto pool = startup_fixups::open_environment_pool(state.data_dir(), target);
    if (!pool) return std::unexpected(std::move(pool.error()));

    const auto from = records::to_code(current);
    const auto to = records::to_code(target);
    auto logger = util::log::get(kTarget);
    const auto label = fmt::format("GUI, przełączenie środowiska {} -> {}", from, to);
    // The old pool stays in use by other tasks meanwhile.
    const auto checkpoint = state.checkpoint_leaving_pool(label, kCheckpointWait);
    using Kind = db::ActiveCheckpointEnd::Kind;
    // A checkpoint that times out or fails is only logged, and the switch goes on.
    if (checkpoint.kind == Kind::timed_out)
        logger->warn("Checkpoint WAL przy przełączeniu środowiska {} -> {} nie zakończył się w {} s", from, to,
                     kCheckpointWait.count());
    else if (checkpoint.kind == Kind::failed)
        logger->warn("Checkpoint WAL przy przełączeniu środowiska {} -> {} przerwany: {}", from, to,
                     checkpoint.failure);

    // Read from the new pool, as the active company belongs to that environment's database.
    const auto company = app_state::preferences::read_active_company_id(*pool);
    // The last step that can refuse the switch, so it precedes any change to the queue or the
    // state.
    if (auto written = app_state::preferences::write_preferences(state.data_dir(), target); !written) {
        discard(*pool);
        return std::unexpected(std::move(written.error()));
    }
    auto returned = startup_fixups::return_unlinked_queued_corrections(*pool);

    // The pool is moved away here, so the callback must use `now` and not `*pool`.
    state.replace_environment(std::move(*pool), target, company, [&](const db::Pool& now) {
        if (host == nullptr) return;
        host->set_environment(target);
        host->refresh_close_notice(now);
    });
    logger->info("Środowisko KSeF przełączone: {} -> {}", from, to);
    // Sent after the replacement, so a listener that reads the documents back finds the new
    // environment's database in place.
    ksef_send::emit_queue_returned_to_draft(sink, std::move(returned), std::nullopt);
    return target;
}

}  // namespace fakton::app_shell
