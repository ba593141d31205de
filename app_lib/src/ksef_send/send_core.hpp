#pragma once

// The one path by which an issued invoice goes to KSeF: checks, the stored FA(3) document,
// the login, the online-session flow with at most one renewal after a 401, and the stored
// outcome (accepted with its UPO and verification link, pending, or rejected).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "ksef_send/send.hpp"
#include "records/json_record.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class EventSink;
}
namespace fakton::db {
class Pool;
}

namespace fakton::ksef_send {

// The outcome of one send, also carried as JSON between processes (object, or an array of the
// five values in this order).
struct SendInvoiceResult {
    std::string ksef_status;  // "accepted", "pending" or "rejected"
    std::optional<std::string> ksef_reference_number;
    std::optional<std::string> ksef_number;
    std::optional<std::string> error;
    std::optional<std::string> upo_warning;
    bool operator==(const SendInvoiceResult&) const = default;

    static const records::RecordSpec<SendInvoiceResult>& json_spec();
};

// What the send queue hands over with an invoice its checks passed.
struct QueuedInvoice {
    // The FA(3) document the checks built for an invoice with none stored; it is stored with
    // the "sending" mark, unless one was stored meanwhile, which is then sent instead.
    std::optional<std::string> built_document;
};

inline constexpr std::string_view kLeftTheQueue = "Faktura opuściła kolejkę przed wysłaniem; nic nie wysłano";

inline constexpr std::string_view kEnvironmentChangedBefore = "Wysyłka przerwana — zmieniono środowisko";
inline constexpr std::string_view kEnvironmentChangedDuring =
    "Wysyłka przerwana — zmieniono środowisko w trakcie wysyłki. Sprawdź stan faktury po powrocie do poprzedniego "
    "środowiska.";

// Nothing while the environment generation equals `expected_generation`; otherwise one
// warning line and `message` as the error.
util::Result<void> ensure_env_unchanged(const app_state::AppState& state, std::uint64_t expected_generation,
                                        std::int64_t invoice_id, std::optional<std::string_view> outcome,
                                        std::string_view message);

// One short Polish phrase per outcome of the flow, for the log line of an environment change.
std::string describe_send_outcome(const ksef::KsefResult<SendFlowResult>& result);

// Sends the invoice. An error means either that nothing was sent (a check refused, or a step
// before the exchange failed; a rate limit, an outage or a network failure before the invoice
// went out puts it back where it was) or that the outcome could not be stored, in which case
// the invoice stays 'sending' for the recovery of interrupted sends.
// After an acceptance comes the automatic e-mail (try_auto_send_email).
// `outcome_sync` deferred: an acceptance's commit does not wait for the disk (unless an e-mail
// follows it); the caller runs sync_deferred_commits, or a commit that waits, before it reports.
// The "sending" mark then reaches the disk while the session opens, before the invoice leaves.
// Outside the queue, an invoice another send already took is not sent again: its stored outcome
// is the result (accepted with its number, pending, rejected), and one whose send has no
// outcome yet is refused with a sentence that says so.
// `queued`: the send queue's invoice, which goes out only while it is still queued (a user may
// take it back to draft meanwhile; the error is then kLeftTheQueue, with nothing sent).
util::Result<SendInvoiceResult> send_invoice_core(app_state::AppState& state, core_events::EventSink& sink,
                                                  std::uint64_t expected_generation, std::int64_t company_id,
                                                  std::int64_t invoice_id, bool accept_duplicate,
                                                  db::CommitSync outcome_sync = db::CommitSync::on_commit,
                                                  QueuedInvoice* queued = nullptr);

inline constexpr std::string_view kNotUnsettled =
    "Faktura nie czeka już na wynik wysyłki do KSeF (jej stan zmienił się w międzyczasie)";

// How an unfinished send is settled.
struct SettleOptions {
    // Status questions before KSeF's "still processing" stands as its answer for now: a retry
    // polls as a send does; a background pass asks once and comes back at its next pass.
    std::uint32_t status_polls = 30;
    // An invoice KSeF cannot be asked about by its session (no session or document hash written
    // down beside it, or a stored document other than the one sent) is looked for among KSeF's
    // stored invoices, and goes out again only once they are complete past the moment its
    // document could have been stored; before that the error says when KSeF can tell. False:
    // it is left as it is, for the user.
    bool send_when_unaskable = true;
};

inline constexpr std::string_view kCannotAsk =
    "Nie można zapytać KSeF o wynik wysyłki tej faktury: brak zapisanej sesji wysyłki albo zapisany dokument różni "
    "się od wysłanego. Użyj „Ponów wysyłanie”.";

// An invoice an earlier send left 'sending' or 'pending' (a lost reply, a kill, polls given up):
// KSeF is asked what it holds of the stored document in the session written down before it
// left. Held: its answer is stored (accepted with its number and UPO, rejected with KSeF's
// reason, still processing: the status is kept, and the error says so). Only when KSeF does
// not hold it does the same document go out again, never through a draft.
util::Result<SendInvoiceResult> settle_unfinished_send(app_state::AppState& state, core_events::EventSink& sink,
                                                       std::uint64_t expected_generation, std::int64_t company_id,
                                                       std::int64_t invoice_id, SettleOptions options = {});

// "KSeF jeszcze przetwarza fakturę …": why an unsettled invoice waits.
std::string still_processing_text(std::string_view invoice_number);

// The automatic e-mail after an acceptance, when the company's SMTP settings have both
// switches on: queued on the process's delivery pool, its outcome only logged.
void try_auto_send_email(const db::Pool& pool, const std::filesystem::path& data_dir, std::int64_t company_id,
                         std::int64_t invoice_id);

}  // namespace fakton::ksef_send
