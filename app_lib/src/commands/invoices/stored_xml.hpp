#pragma once

// Before a send: the company's seller data checked, and the FA(3) document of an invoice built
// and stored once, so that the send, every resend and the offline code of its PDF cover the same
// bytes. Invoices taken out of the send queue and returned to draft, and the event that reports
// them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models/company.hpp"
#include "db/models/json_record.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db {
class Pool;
}
namespace fakton::core_events {
class EventSink;
}

namespace fakton::ksef {

// Whom a failed preflight step concerns: the invoice (the user edits it), the selling company
// (the user fixes its settings), or neither (a database failure; a later attempt may succeed).
struct PreflightError {
    enum class Kind : std::uint8_t { Document, Company, Database };
    Kind kind = Kind::Database;
    std::string message;
    bool operator==(const PreflightError&) const = default;
};

template <class T>
using PreflightResult = std::expected<T, PreflightError>;

// The company's profile when it exists, reads and is complete enough to sell.
PreflightResult<db::models::CompanyConfig> load_seller_config(const db::Pool& pool, std::int64_t company_id);

// Builds the invoice's FA(3) document from `invoice_row` (a whole `invoices` row of the company)
// and everything stored with it, and stores it in `xml_content` unless a document is stored
// there meanwhile; gives the bytes that are then stored. Nothing is stored on a failure.
PreflightResult<std::string> build_and_store_invoice_xml(const db::Pool& pool, SQLite::Statement& invoice_row,
                                                         std::int64_t company_id, std::int64_t invoice_id);

// One document sent back from the send queue to draft; `reason` is also stored as its
// `ksef_send_error`.
struct ReturnedToDraft {
    std::int64_t invoice_id = 0;
    std::string invoice_number;
    std::string reason;
    bool operator==(const ReturnedToDraft&) const = default;

    static const auto& json_spec() {
        using db::models::field;
        using Self = ReturnedToDraft;
        static const auto spec = db::models::json_record<Self>(
            "ReturnedToDraft", field("invoice_id", &Self::invoice_id),
            field("invoice_number", &Self::invoice_number), field("reason", &Self::reason));
        return spec;
    }
};

// Payload of "ksef:queue-returned-to-draft". Without a company both company keys are left out.
struct QueueReturnedToDraftPayload {
    std::vector<ReturnedToDraft> documents;
    std::optional<std::int64_t> company_id;
    std::optional<std::string> company_name;
    bool operator==(const QueueReturnedToDraftPayload&) const = default;

    static const auto& json_spec() {
        using db::models::field;
        using Self = QueueReturnedToDraftPayload;
        static const auto spec = db::models::json_record<Self>(
            "QueueReturnedToDraftPayload", field("documents", &Self::documents),
            field("company_id", &Self::company_id).skip_if([](const std::optional<std::int64_t>& v) { return !v; }),
            field("company_name", &Self::company_name).skip_if([](const std::optional<std::string>& v) {
                return !v;
            }));
        return spec;
    }
};

// Takes a queued invoice back to draft with `reason` as its send error: true when it was still
// 'ready_to_send', false when it had already left the queue (nothing changed).
Result<bool> return_queued_to_draft(const db::Pool& pool, std::string_view reason, std::int64_t company_id,
                                    std::int64_t invoice_id);

struct QueueCompany {
    std::int64_t id = 0;
    std::string name;
};
// Emits "ksef:queue-returned-to-draft" unless the list is empty.
void emit_queue_returned_to_draft(core_events::EventSink& sink, std::vector<ReturnedToDraft> documents,
                                  std::optional<QueueCompany> company);

}  // namespace fakton::ksef
