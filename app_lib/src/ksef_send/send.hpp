#pragma once

// ksef_send/ holds the send pipeline: sending invoices to KSeF with their stored outcomes, the
// authentication that precedes it, rate limits, the ready-to-send queue and its blocker, and
// the fetching of a missing UPO.
//
// The steps of sending one invoice to KSeF, as the window follows them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <string_view>

#include "db/enums.hpp"
#include "records/json_record.hpp"
#include "ksef/error.hpp"
#include "ksef/types.hpp"

namespace fakton::ksef_send {

enum class KsefSendStep : std::uint8_t {
    waiting_for_lease,
    opening_session,
    sending_xml,
    closing_session,
    polling_status,
    fetching_upo
};

}  // namespace fakton::ksef_send

namespace fakton::records {
template <>
struct EnumSpec<ksef_send::KsefSendStep> {
    static constexpr std::string_view name = "KsefSendStep";
    static constexpr std::array<std::string_view, 6> codes{"waiting_for_lease", "opening_session", "sending_xml",
                                                           "closing_session",   "polling_status",  "fetching_upo"};
};
}  // namespace fakton::records

namespace fakton::ksef_send {

// Payload of "ksef:send-progress"; `attempt` (1 to 30) only with polling_status, else null.
struct KsefSendProgressPayload {
    std::int64_t invoice_id = 0;
    KsefSendStep step = KsefSendStep::waiting_for_lease;
    std::optional<std::uint32_t> attempt;
    bool operator==(const KsefSendProgressPayload&) const = default;

    static const records::RecordSpec<KsefSendProgressPayload>& json_spec();
};

// How the online-session flow of one invoice ended (its failures are a `KsefError`).
struct Accepted {
    std::string reference_number;
    std::string ksef_number;
    std::string session_reference_number;  // where KSeF holds the invoice
    // The bytes KSeF holds, when they are those of an earlier send of the invoice rather than
    // the document stored now: they become the stored document.
    std::optional<std::string> held_document = std::nullopt;
    bool operator==(const Accepted&) const = default;
};
struct Rejected {
    std::string reference_number;
    std::string reason;
    bool operator==(const Rejected&) const = default;
};
// No final status within the poll window.
struct Processing {
    std::string reference_number;
    bool operator==(const Processing&) const = default;
};
using SendFlowResult = std::variant<Accepted, Rejected, Processing>;

// One status answer, classified.
struct FinalStatus {
    SendFlowResult result;  // Accepted or Rejected
    bool operator==(const FinalStatus&) const = default;
};
struct StillProcessing {
    bool operator==(const StillProcessing&) const = default;
};
// KSeF holds the same invoice from an earlier send (440 on a resend).
struct DuplicateOf {
    std::string original_ksef_number;
    std::string original_session_reference_number;
    bool operator==(const DuplicateOf&) const = default;
};
using InvoiceStatusClass = std::variant<FinalStatus, StillProcessing, DuplicateOf>;

ksef::KsefResult<InvoiceStatusClass> classify_invoice_status(ksef::InvoiceStatusResponse status,
                                                             std::string_view invoice_reference,
                                                             std::string_view session_reference, bool accept_duplicate);

}  // namespace fakton::ksef_send
