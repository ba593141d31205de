#pragma once

// The KSeF conversation for one invoice: an online session opened with a session key wrapped
// for the Ministry, the encrypted document sent, the session closed, and the invoice's status
// polled to a final answer. Nothing here writes to the database.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/enums.hpp"
#include "ksef/error.hpp"
#include "ksef_send/send.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class EventSink;
}
namespace fakton::crypto {
struct RsaPublicKey;
}
namespace fakton::ksef {
class KsefClient;
}

namespace fakton::ksef_send {

struct SendFlowInput {
    app_state::AppState* state = nullptr;
    ksef::KsefClient* client = nullptr;
    const crypto::RsaPublicKey* session_key = nullptr;  // the Ministry's key for symmetric keys
    core_events::EventSink* sink = nullptr;
    std::int64_t company_id = 0;
    std::uint64_t generation = 0;
    std::int64_t invoice_id = 0;
    std::string access_token;
    std::string_view xml;  // sent byte for byte as stored
    std::string_view invoice_number;
    // The seller's NIP and the invoice's issue date ("YYYY-MM-DD"): what KSeF is asked by when
    // it no longer knows the session an earlier send used.
    std::string_view seller_nip;
    std::string_view issue_date;
    bool accept_duplicate = false;
    // The hashes of the documents earlier sends of this invoice wrote down before they left: a
    // document KSeF holds under the invoice's number with one of them is this invoice's own.
    std::vector<std::string> sent_hashes;
    // Status questions before KSeF's "still processing" is taken as its answer for now.
    std::uint32_t status_polls = 30;
    // Runs once the session is open, before the invoice goes out, with the session's reference;
    // its error closes the session and ends the flow with nothing sent (the caller's "sending"
    // mark and the session reaching the disk).
    std::function<util::Result<void>(const std::string& session_reference)> before_invoice_leaves;
};

// How far the invoice got when the flow failed.
enum class FlowStage : std::uint8_t {
    not_sent,     // nothing went out, KSeF answered the send request with a refusal, or KSeF
                  // broke the invoice's processing off on its side (status 405, 500, 550) or
                  // refused it for the login's permissions (410)
    send_unknown, // the send request got no answer of KSeF's own: KSeF may hold the invoice
    sent          // KSeF took the invoice; `invoice_reference` names it
};

struct SendFlowRun {
    ksef::KsefResult<SendFlowResult> result;
    // The token in use when the flow ended (a renewal while polling replaces the given one).
    std::string access_token;
    FlowStage stage = FlowStage::not_sent;
    std::optional<std::string> invoice_reference;
};

SendFlowRun execute_send_flow(const SendFlowInput& input);

// Whether KSeF's reply to the document's POST says it refused the document: a 400 with its
// code, a 401 or 403 (the request was not read), a 429. Any other reply (a 5xx of whatever
// stands in front of KSeF, a status the description does not list, an unreadable 2xx, none at
// all) says nothing of whether KSeF took it.
[[nodiscard]] bool refused_the_document(const ksef::KsefError& error);

// What KSeF says of the document (`input.xml`) an earlier send left without a known outcome in
// `session_reference`, asked without sending anything: by the invoice's reference when known,
// else by the document's SHA-256 in the session's invoice list, once the session is closed (a
// closed session takes nothing more), then polled like a send. A continuation token KSeF
// cannot read (21418) has the list read again from its first page; a session whose list will
// not answer is asked for its counts, and KSeF's stored invoices under the seller and number
// are asked for the number of one it stored (or, for a session KSeF no longer knows, whether
// they are complete past the moment the document could have been stored).
struct SettleRun {
    // KSeF's answer or why it could not be had; empty when an answer that can see a document
    // KSeF processes says it holds none (the closed session's complete list lacks it, the
    // session's counts show none taken or all refused, the stored invoices are complete past
    // the moment and lack it, or KSeF broke its processing off): it may go out again. A refusal
    // of the login's permissions (410) comes back as a failure with nothing sent
    // (`FlowStage::not_sent`).
    std::optional<SendFlowRun> settled;
};
SettleRun settle_by_asking(const SendFlowInput& input, const std::string& session_reference,
                           const std::optional<std::string>& invoice_reference);

// When a document of the invoice could have been stored: from `stored_from`, at the latest by
// `stored_by`; `why` says why KSeF's stored invoices are asked.
struct StoredWindow {
    std::chrono::system_clock::time_point stored_from;
    std::chrono::system_clock::time_point stored_by;
    std::string why;
};
// An invoice whose send wrote down no session to ask: KSeF's stored invoices under its number
// may show the document (it is linked), and only their mark of complete storage past
// `stored_by` lets it go again; before that it stays as it is, and the error says when KSeF
// can tell.
SettleRun settle_without_session(const SendFlowInput& input, const StoredWindow& window);

void emit_send_progress(core_events::EventSink& sink, std::int64_t invoice_id, KsefSendStep step,
                        std::optional<std::uint32_t> attempt);

void emit_status_changed(core_events::EventSink& sink, std::int64_t invoice_id, records::KsefStatus old_status,
                         records::KsefStatus new_status, std::optional<std::string> ksef_number,
                         std::optional<std::string> reference_number, std::optional<std::string> send_error);

}  // namespace fakton::ksef_send
