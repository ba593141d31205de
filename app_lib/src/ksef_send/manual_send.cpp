/*
 * Sends one invoice to KSeF, or retries one, while holding the company's send lease. Both entry
 * paths check for a rate limit block, take the lease, choose between settling an earlier send and
 * making a new one, give the lease back and then record a 429 if there was one. A retry also logs
 * in first and turns a rejected invoice into a draft. The environment generation is read at the
 * start and handed to each step, so that work begun in one environment can be told from work in
 * another.
 */
#include "ksef_send/manual_send.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.hpp"
#include "db/enums.hpp"
#include "db/pool.hpp"
#include "ksef_send/rate_limit.hpp"
#include "ksef_send/send_flow.hpp"
#include "ksef_send/send_lease.hpp"
#include "ksef_send/session_services.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::ksef_send {
namespace {

auto manual_send_logger() { return util::log::get("app_lib::commands::ksef_send"); }

constexpr std::string_view kEnvironmentSwitched = "Wysyłka przerwana — zmieniono środowisko";

// The status the row had before the reset, by which the retry picks its path, and the reference it
// held, if there was one. Both are filled even when the row is left as it was.
struct Reset {
    records::KsefStatus old_status = records::KsefStatus::draft;
    std::optional<std::string> reference;
};

// A rejected invoice back to draft, under the pool hold, so an environment switch waits until
// the reset is written and told; a 'sending' or 'pending' one is only read.
util::Result<Reset> reset_to_draft(app_state::AppState& state, core_events::EventSink& sink, std::uint64_t generation,
                                   std::int64_t company_id, std::int64_t invoice_id) {
    auto pool = state.db_hold();
    // Compared after the hold is taken: done earlier, a switch could slip in between the check and
    // the write.
    if (auto same = ensure_env_unchanged(state, generation, invoice_id, std::nullopt, kEnvironmentSwitched); !same)
        return std::unexpected(std::string(kEnvironmentSwitched));
    auto conn = pool->acquire();
    if (!conn) return std::unexpected(util::log_and_err("Nie udało się załadować faktury", conn.error()));
    Reset reset;
    std::optional<std::string>& reference = reset.reference;
    std::optional<std::string> ksef_number;
    try {
        auto query = (*conn)->prepare(
            "SELECT ksef_status, ksef_reference_number, ksef_number FROM invoices WHERE id = ? AND "
            "company_id = ?");
        query->bind(1, invoice_id);
        query->bind(2, company_id);
        if (!query->executeStep()) {
            manual_send_logger()->warn("ksef_retry_send_invoice: invoice {} not found for company_id={}", invoice_id,
                                       company_id);
            return std::unexpected(std::string("Faktura nie istnieje lub nie należy do aktywnej firmy"));
        }
        auto status = db::try_get_enum<records::KsefStatus>(*query, "ksef_status");
        if (!status) {
            manual_send_logger()->error("Invoice {}: {}", invoice_id, status.error());
            return std::unexpected(std::move(status.error()));
        }
        reset.old_status = *status;
        if (!query->getColumn(1).isNull()) reference = query->getColumn(1).getString();
        if (!query->getColumn(2).isNull()) ksef_number = query->getColumn(2).getString();
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się załadować faktury", e.what()));
    }
    using enum records::KsefStatus;
    // A draft or an accepted invoice, for example, is turned away here with its row untouched.
    if (reset.old_status != sending && reset.old_status != pending && reset.old_status != rejected)
        return std::unexpected(
            std::string("Ponowne wysłanie możliwe tylko dla odrzuconych, oczekujących lub zawieszonych faktur"));
    // KSeF may already hold a 'sending' or 'pending' invoice: it is not reset but settled by
    // asking KSeF, which sends it again only when KSeF does not hold it.
    if (reset.old_status == sending || reset.old_status == pending) return reset;
    // Logged before the UPDATE erases these values from the row.
    if (reference || ksef_number)
        manual_send_logger()->warn("KSeF retry of invoice {} ({}): clearing reference {} and KSeF number {}",
                                   invoice_id, records::to_code(reset.old_status), reference.value_or("-"),
                                   ksef_number.value_or("-"));
    try {
        // Clears what the rejected attempt left behind in one statement, so the draft does not
        // carry an old XML, number, link or receipt into the next send. Setting `ksef_number` to
        // NULL also makes a UPO download still under way for the old number miss this row when it
        // tries to store.
        auto update = (*conn)->prepare(
            "UPDATE invoices SET ksef_status = 'draft', xml_content = NULL, ksef_send_error = NULL, "
            "ksef_reference_number = NULL, ksef_number = NULL, qr_code_url = NULL, verification_code = NULL, "
            "upo_timestamp = NULL, upo_xml = NULL, updated_at = datetime('now') WHERE id = ? AND company_id = ?");
        update->bind(1, invoice_id);
        update->bind(2, company_id);
        update->exec();
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się zresetować statusu faktury", e.what()));
    }
    // Sent only after the UPDATE succeeded, so listeners are not told of a draft that was never
    // written.
    emit_status_changed(sink, invoice_id, reset.old_status, draft, std::nullopt, std::nullopt, std::nullopt);
    return reset;
}

// A 429 of the send, whether it ended the send or came with its stored outcome, blocks the
// groups the send calls as it does in the queue.
void record_send_rate_limit(app_state::AppState& state, core_events::EventSink& sink, std::uint64_t generation,
                            std::int64_t company_id, const util::Result<SendInvoiceResult>& sent) {
    // Points at the error of a failed send, or at the error text inside a successful result; it
    // stays null when neither exists, and then there is nothing to record.
    const std::string* text = nullptr;
    if (!sent)
        text = &sent.error();
    else if (const auto& error = sent->error)
        text = &*error;
    if (text == nullptr) return;
    if (auto outcome = record_and_announce_rate_limit(state, sink, *text, company_id, generation);
        outcome && std::holds_alternative<Blocked>(*outcome))
        manual_send_logger()->warn("KSeF send: 429 dla firmy {} — blokada zapisana", company_id);
}

// Whether the company's issued invoice waits for the outcome of an earlier send ('sending' or
// 'pending').
util::Result<bool> is_unsettled(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err("Nie udało się załadować faktury", conn.error()));
    try {
        auto query = (*conn)->prepare(
            "SELECT ksef_status FROM invoices WHERE id = ? AND company_id = ? AND direction = 'issued' AND "
            "document_kind = 'invoice'");
        query->bind(1, invoice_id);
        query->bind(2, company_id);
        // No row means the invoice is missing, belongs to another company, was received or is not
        // a plain invoice. That is answered with false and not with an error, so the caller goes
        // on to `send_invoice_core`.
        if (!query->executeStep()) return false;
        const std::string status = query->getColumn(0).getString();
        return status == "sending" || status == "pending";
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się załadować faktury", e.what()));
    }
}

}  // namespace

// The caller supplies the generation, the company and how long to wait for the lease, so a
// generation read well before this call still reveals a switch made since then.
util::CodedResult<SendInvoiceResult> send_under_lease_for(app_state::AppState& state, core_events::EventSink& sink,
                                                          std::uint64_t generation, std::int64_t company_id,
                                                          std::int64_t invoice_id, std::chrono::milliseconds lease_wait) {
    // Asked before the lease, so a blocked company gets its answer without waiting for another
    // send to end.
    if (auto blocked = rate_limit_block_message(state, company_id, ksef::send_groups))
        return std::unexpected(std::move(*blocked));
    auto lease = acquire_send_lease(lease_wait, state, sink, generation, company_id, invoice_id);
    if (!lease) return std::unexpected(std::move(lease.error()));
    // Read under the lease, so no other send of the company is under way: a 'sending' or
    // 'pending' invoice is one whose earlier send has no known outcome, and KSeF is asked what
    // became of it instead of reporting what the database last heard.
    auto unsettled = is_unsettled(state.db(), company_id, invoice_id);
    // A failed status read becomes the result instead of returning at once, so it passes through
    // the same release of the lease as a finished send. Otherwise true leads to settling and false
    // to a new send: 'pending' asks KSeF about the earlier attempt, 'draft' is sent.
    util::Result<SendInvoiceResult> sent =
        !unsettled ? util::Result<SendInvoiceResult>(std::unexpected(std::move(unsettled.error())))
        : *unsettled ? settle_unfinished_send(state, sink, generation, company_id, invoice_id)
                     : send_invoice_core(state, sink, generation, company_id, invoice_id, true);
    // Given back before the rate limit is recorded, since `sent` is final by now and the next send
    // need not wait for that.
    std::move(*lease).release();
    record_send_rate_limit(state, sink, generation, company_id, sent);
    return sent;
}

util::CodedResult<SendInvoiceResult> send_under_lease(app_state::AppState& state, core_events::EventSink& sink,
                                                      std::int64_t invoice_id) {
    // Read before the company, so a switch that happens between the two reads shows up as a
    // changed generation later.
    const std::uint64_t generation = state.environment_generation.load();
    auto company = state.require_company_id();
    if (!company) return std::unexpected(company.error());
    return send_under_lease_for(state, sink, generation, *company, invoice_id, kSendLeaseWait);
}

// The steps that can fail without touching the invoice come first: the block, the login and the
// lease. A rejected invoice therefore stays rejected, with its error text, until a new send can
// really begin.
util::CodedResult<SendInvoiceResult> retry_send_under_lease(app_state::AppState& state, core_events::EventSink& sink,
                                                            std::int64_t invoice_id) {
    const std::uint64_t generation = state.environment_generation.load();
    auto company = state.require_company_id();
    if (!company) return std::unexpected(company.error());
    // Blocked, the invoice keeps its state: nothing is reset that the send could not follow.
    if (auto blocked = rate_limit_block_message(state, *company, ksef::send_groups))
        return std::unexpected(std::move(*blocked));
    // Only the success of the login matters here; the token itself is not passed on.
    if (auto token = ensure_authenticated(state); !token) {
        // A login can fail on a rate limit or an outage as well, so its error text is offered to
        // both records before it goes back to the user.
        record_and_announce_rate_limit(state, sink, token.error(), *company, generation);
        if (is_outage_error_string(token.error())) track_ksef_outage(true, state, sink);
        return std::unexpected(std::move(token.error()));
    }
    auto lease = acquire_send_lease(kSendLeaseWait, state, sink, generation, *company, invoice_id);
    if (!lease) return std::unexpected(std::move(lease.error()));
    // Done under the lease, so the status it reads and resets is not being changed by another send
    // of this company at the same time.
    auto reset = reset_to_draft(state, sink, generation, *company, invoice_id);
    if (!reset) {
        // Nothing was sent, so the lease is given back at once and there is no 429 of a send to
        // record.
        std::move(*lease).release();
        return std::unexpected(std::move(reset.error()));
    }
    using enum records::KsefStatus;
    // Uses the status from before the reset, as the row may have changed since: a 'rejected'
    // invoice is now 'draft' and goes to a new send, while a 'pending' one was left alone and is
    // settled.
    const bool unsettled = reset->old_status == sending || reset->old_status == pending;
    auto sent = unsettled ? settle_unfinished_send(state, sink, generation, *company, invoice_id)
                          : send_invoice_core(state, sink, generation, *company, invoice_id, true);
    std::move(*lease).release();
    // Runs for both paths, since settling asks KSeF too and can meet a 429 just as a send can.
    record_send_rate_limit(state, sink, generation, *company, sent);
    return sent;
}

}  // namespace fakton::ksef_send
