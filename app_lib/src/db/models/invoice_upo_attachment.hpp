#pragma once

// Data kept beside an invoice rather than in its row: the verification data of a KSeF
// receipt (UPO) as it leaves in backups and configuration exports, and an attached file.

#include <cstdint>
#include <optional>
#include <string>

#include "records/json_record.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db::models {

// A row of `invoice_upo_data` without its owner and without the receipt document itself:
// the importing side decides the owner.
struct InvoiceUpoExport {
    std::string ksef_number;
    std::optional<std::string> ksef_reference_number;
    std::string verification_code;
    std::string upo_timestamp;
    std::optional<std::string> qr_code_url;

    bool operator==(const InvoiceUpoExport&) const = default;

    static const records::RecordSpec<InvoiceUpoExport>& json_spec();
};

// A row of `invoice_upo_data`.
util::Result<InvoiceUpoExport> row_to_upo_export(SQLite::Statement& row);

// A file attached to an invoice: a row of `invoice_attachments` without its company.
// Written only.
struct InvoiceAttachment {
    std::int64_t id = 0;
    std::int64_t invoice_id = 0;
    std::string attachment_type;  // "invoice" or "supporting"
    // The stored copy, relative to the attachments directory; it becomes a path only
    // through the attachment storage, which checks it.
    std::string filename;
    std::string original_name;
    std::optional<std::string> mime_type;
    std::string created_at;

    bool operator==(const InvoiceAttachment&) const = default;

    static const records::RecordSpec<InvoiceAttachment>& json_spec();
};

// A row of `invoice_attachments`.
util::Result<InvoiceAttachment> row_to_attachment(SQLite::Statement& row);

}  // namespace fakton::db::models
