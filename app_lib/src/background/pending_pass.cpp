/*
 * Settles invoices left in 'pending' by asking KSeF once about each, and reports which got an
 * answer and which still wait. Both entry points read the same list, grouped by company, and hand
 * each company to one function that takes the lease, checks for a blocker and then asks. The
 * environment generation read at the start goes down through these steps, so a switch stops the
 * questions. An invoice that is not reached is put among the waiting ones, whatever the reason.
 */
#include "background/pending_pass.hpp"

#include <algorithm>
#include <map>

#include <spdlog/fmt/fmt.h>
#include <spdlog/fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.hpp"
#include "background/companies.hpp"
#include "background/recovery_pass.hpp"
#include "ksef_send/rate_limit.hpp"
#include "util/log.hpp"

namespace fakton::background {
namespace {

// The same logger name as in the recovery pass, so both appear under one heading in the log.
std::shared_ptr<fakton::util::log::Logger> pending_pass_logger() { return util::log::get("app_lib::daemon::recovery"); }

// The invoices to ask about, by company. A row without its session or hash cannot be asked
// about: it waits for the user's retry.
util::Result<std::map<std::int64_t, std::vector<std::int64_t>>> list_pending(const db::Pool& pool) {
    try {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(conn.error());
        // The ifnull calls treat NULL and the empty string alike, since either means there is
        // nothing to ask with. The order by id carries over into each company's vector, so older
        // rows are asked about first.
        auto query = (*conn)->prepare(
            "SELECT id, company_id FROM invoices WHERE ksef_status = 'pending' AND direction = 'issued' AND "
            "document_kind = 'invoice' AND ifnull(ksef_session_reference_number, '') != '' AND "
            "ifnull(ksef_document_hash, '') != '' ORDER BY company_id, id");
        // A company without matching rows has no entry at all, so the vectors found here are not
        // empty.
        std::map<std::int64_t, std::vector<std::int64_t>> by_company;
        while (query->executeStep())
            by_company[query->getColumn(1).getInt64()].push_back(query->getColumn(0).getInt64());
        return by_company;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Asks about the company's invoices, 2 s apart, while the environment, the lease and KSeF's
// limits let it; the ones not reached wait for the next pass.
void ask_company(app_state::AppState& state, core_events::EventSink& sink, const Stop& stop, std::int64_t company_id,
                 const std::vector<std::int64_t>& ids, std::uint64_t generation, const app_state::SyncLease& lease,
                 const BackgroundServices& services, PendingReport& report) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The tail starts at the current invoice, which has not been asked about yet: with ids 4,
        // 7, 9 and i = 1 it is 7, 9.
        const std::vector<std::int64_t> rest(ids.begin() + static_cast<std::ptrdiff_t>(i), ids.end());
        std::optional<std::string_view> stop_reason;
        // The pause comes first and the other conditions are tested after it, so a switch, a lost
        // lease or a new limit that arose while waiting is noticed before the next question. The
        // first invoice goes without a pause.
        if (i > 0 && stop.sleep(resend_spacing))
            stop_reason = "zamknięcie procesu";
        else if (state.environment_generation.load() != generation)
            stop_reason = environment_reason;
        else if (!lease.still_held())
            stop_reason = lease_reason;
        else if (services.nip_rate_limit_remaining &&
                 services.nip_rate_limit_remaining(state, company_id, ksef::send_groups))
            stop_reason = rate_limit_reason;
        if (stop_reason) {
            pending_pass_logger()->warn(
                "Faktury w przetwarzaniu KSeF: firma {} — {}; dokumenty {} czekają do następnego przebiegu", company_id,
                *stop_reason, rest);
            report.waiting.insert(report.waiting.end(), rest.begin(), rest.end());
            return;
        }
        const std::int64_t invoice_id = ids[i];
        auto asked = services.recovery.ask_pending(state, sink, generation, company_id, invoice_id);
        // A 429 the answer carries blocks the company's next questions (checked above).
        const std::string error = asked ? asked->error.value_or(std::string()) : asked.error();
        // The return value can be dropped because the limit is kept in the state, where the next
        // turn of the loop looks it up. An answer may carry an error text although the call
        // succeeded, so both cases are examined.
        if (!error.empty()) (void)ksef_send::record_context_rate_limit(state, error, company_id, generation);
        if (asked) {
            pending_pass_logger()->info("Faktury w przetwarzaniu KSeF: dokument {} firmy {} rozstrzygnięty: {}",
                                        invoice_id, company_id, asked->ksef_status);
            report.settled.emplace_back(invoice_id, asked->ksef_status);
        } else {
            pending_pass_logger()->info("Faktury w przetwarzaniu KSeF: dokument {} firmy {} nadal bez wyniku: {}",
                                        invoice_id, company_id, asked.error());
            // A failed question does not end the loop: the next invoice still gets its turn unless
            // one of the conditions above now holds.
            report.waiting.push_back(invoice_id);
        }
    }
}

}  // namespace

namespace {

// One company's invoices, under its lease taken here; a company another process holds waits.
void settle_company(app_state::AppState& state, core_events::EventSink& sink, const Stop& stop,
                    std::int64_t company_id, const std::vector<std::int64_t>& ids, std::uint64_t generation,
                    const BackgroundServices& services, PendingReport& report) {
    const db::Pool pool = state.db();
    // The attempt has two ways to come back without a lease: a database error, or another holder.
    // Both leave the invoices waiting, and there is no lease to release on this path.
    auto attempt = app_state::try_acquire(pool, company_id, state.lease_owner(), state.shared_clock());
    if (!attempt || !attempt->acquired()) {
        pending_pass_logger()->info("Faktury w przetwarzaniu KSeF: firma {} pominięta — {}", company_id,
                                    attempt ? "lease trzyma " + attempt->holder().to_string() : attempt.error());
        report.waiting.insert(report.waiting.end(), ids.begin(), ids.end());
        return;
    }
    app_state::SyncLease lease = std::move(*attempt).take_lease();
    // The company is passed as belonging to background work because the callers have settled that:
    // one filters by the company list, the other acts on a user's request.
    if (auto reason = settle_blocker(state, sink, company_id, true, generation, services,
                                     static_cast<bool>(services.recovery.ask_pending))) {
        pending_pass_logger()->warn("Faktury w przetwarzaniu KSeF: firma {} — dokumenty {} czekają: {}", company_id,
                                    ids, *reason);
        report.waiting.insert(report.waiting.end(), ids.begin(), ids.end());
    } else {
        ask_company(state, sink, stop, company_id, ids, generation, lease, services, report);
    }
    // Both branches meet here, so the company is free again for other work as soon as its invoices
    // are done.
    std::move(lease).release();
}

// A pass that found nothing stays out of the log, which would otherwise gain a line at each
// interval.
void log_pass(const PendingReport& report) {
    if (report.settled.empty() && report.waiting.empty()) return;
    std::vector<std::int64_t> settled;
    settled.reserve(report.settled.size());
    for (const auto& entry : report.settled) settled.push_back(entry.first);
    pending_pass_logger()->info("Faktury w przetwarzaniu KSeF: rozstrzygnięte {}, czekają {}", settled, report.waiting);
}

}  // namespace

PendingReport settle_pending_sends(app_state::AppState& state, core_events::EventSink& sink, const Stop& stop,
                                   const BackgroundServices& services) {
    PendingReport report;
    const std::uint64_t generation = state.environment_generation.load();
    const db::Pool pool = state.db();
    auto pending = list_pending(pool);
    // A failed first listing is carried over as the error of the second, so one check below covers
    // both.
    auto companies = pending ? list_background_companies(pool)
                             : util::Result<std::vector<BackgroundCompany>>(std::unexpected(pending.error()));
    if (!companies) {
        pending_pass_logger()->error("Faktury w przetwarzaniu KSeF: odczyt listy nieudany: {}", companies.error());
        report.listing_failed = true;
        return report;
    }
    for (const auto& [company_id, ids] : *pending) {
        // The loop continues instead of leaving, so that after a stop the invoices of the
        // remaining companies are still reported as waiting.
        if (stop.requested()) {
            report.waiting.insert(report.waiting.end(), ids.begin(), ids.end());
            continue;
        }
        // A company outside background work is asked about when its user asks for its sends.
        if (std::none_of(companies->begin(), companies->end(), [&](const auto& c) { return c.id == company_id; })) {
            pending_pass_logger()->debug(
                "Faktury w przetwarzaniu KSeF: firma {} poza pracą w tle; dokumenty {} czekają na "
                "wysyłkę zleconą przez użytkownika",
                company_id, ids);
            report.waiting.insert(report.waiting.end(), ids.begin(), ids.end());
            continue;
        }
        settle_company(state, sink, stop, company_id, ids, generation, services, report);
    }
    log_pass(report);
    return report;
}

// Does not consult the list of background companies, which is how a company outside it gets its
// answers here.
PendingReport settle_pending_on_request(app_state::AppState& state, core_events::EventSink& sink,
                                        std::int64_t company_id, const BackgroundServices& services) {
    PendingReport report;
    const std::uint64_t generation = state.environment_generation.load();
    auto pending = list_pending(state.db());
    if (!pending) {
        pending_pass_logger()->error("Faktury w przetwarzaniu KSeF: odczyt listy nieudany: {}", pending.error());
        report.listing_failed = true;
        return report;
    }
    const auto found = pending->find(company_id);
    // Nothing pending for this company: the empty report comes back without a lease being taken.
    if (found == pending->end()) return report;
    // A default stop_token has no stop state, so a stop is never requested through it. The pause
    // between questions still runs on the shared clock.
    const Stop no_stop{std::stop_token{}, state.shared_clock()};
    settle_company(state, sink, no_stop, company_id, found->second, generation, services, report);
    log_pass(report);
    return report;
}

}  // namespace fakton::background
