/*
 * Takes a company's lease for a send by trying again every two seconds until it is acquired, the
 * time runs out, the environment generation changes or the program's work ends. A lease held by
 * someone else and an attempt that failed are both retried, and the error of the last one is what
 * the caller gets at the deadline. The first time the lease is found held, one progress event goes
 * out; later rounds stay silent.
 */
#include "ksef_send/send_lease.hpp"

#include <spdlog/spdlog.h>

#include "app_state/app_state.hpp"
#include "ksef_send/send_core.hpp"
#include "ksef_send/send_flow.hpp"
#include "util/log.hpp"

namespace fakton::ksef_send {
namespace {

// Who holds the company's KSeF, for the person who asked. The holder may be this very program
// (its queue, its sync, another send): naming it by its process id would read as another
// program, so it is named by what it is.
std::string held_text(const app_state::AppState& state, const app_state::LeaseHolder& holder) {
    const app_state::LeaseOwner self = state.lease_owner();
    // Name and pid must both match for the holder to count as this process: another "cli" with a
    // different pid is still described through `holder.cause`.
    if (holder.owner != self.name || holder.pid != self.pid)
        return "KSeF tej firmy obsługuje teraz " + holder.cause(state.clock().now()) +
               ". Spróbuj wysłać fakturę za chwilę.";
    std::string program = "Ten program";
    if (self.name == "gui")
        program = "Aplikacja Fakton";
    else if (self.name == "daemon")
        program = "Demon pracy w tle";
    else if (self.name == "cli")
        program = "Polecenie fakton-cli";
    else if (self.name == "mcp")
        program = "Serwer MCP agenta AI";
    return program + " właśnie wysyła inną fakturę tej firmy albo synchronizuje ją z KSeF. Spróbuj wysłać fakturę za "
                     "chwilę.";
}

}  // namespace

util::CodedResult<app_state::SyncLease> acquire_send_lease(std::chrono::milliseconds max_wait, app_state::AppState& state,
                                                      core_events::EventSink& sink, std::uint64_t expected_generation,
                                                      std::int64_t company_id, std::int64_t invoice_id) {
    auto logger = util::log::get("app_lib::commands::ksef");
    // The deadline is compared only after an attempt, so a `max_wait` of zero still makes one try.
    const auto deadline = state.clock().steady_now() + max_wait;
    auto switched = [&] {
        logger->warn("KSeF send: zmiana środowiska w trakcie czekania na lease firmy {} — wysyłka przerwana", company_id);
        return std::unexpected(std::string(kEnvironmentChangedBefore));
    };
    bool told = false;
    util::AppError refusal;
    for (;;) {
        if (state.environment_generation.load() != expected_generation) return switched();
        auto attempt = state.try_acquire_lease(company_id);
        if (attempt && attempt->acquired()) {
            app_state::SyncLease lease = std::move(*attempt).take_lease();
            // The environment may have switched after the check at the top of the loop, while the
            // lease was being taken. The lease is then released before the error returns, so the
            // company is not held for a send that will not happen.
            if (state.environment_generation.load() == expected_generation) return lease;
            std::move(lease).release();
            return switched();
        }
        if (attempt) {
            if (!told) {
                emit_send_progress(sink, invoice_id, KsefSendStep::waiting_for_lease, std::nullopt);
                told = true;
            }
            refusal = util::AppError(util::error_codes::ksef_busy, held_text(state, attempt->holder()));
        } else {
            logger->warn("KSeF send: nie udało się pobrać lease firmy {}: {}", company_id, attempt.error());
            refusal = attempt.error();
        }
        if (state.clock().steady_now() >= deadline) {
            logger->info("KSeF send: lease firmy {} niedostępny dłużej niż {} s — wysyłka odmówiona", company_id,
                         std::chrono::duration_cast<std::chrono::seconds>(max_wait).count());
            return std::unexpected(refusal);
        }
        // A false return ends the wait with `kWorkEnded`, whatever refusal the last attempt left.
        if (!state.clock().sleep_for(std::chrono::seconds(2), state.ending()))
            return std::unexpected(util::AppError(std::string(app_state::kWorkEnded)));
    }
}

}  // namespace fakton::ksef_send
