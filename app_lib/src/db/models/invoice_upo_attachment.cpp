#include "db/models/invoice_upo_attachment.hpp"

#include <exception>

#include <SQLiteCpp/Statement.h>

#include "db/models/row_reader.hpp"

namespace fakton::db::models {

util::Result<InvoiceUpoExport> row_to_upo_export(SQLite::Statement& row) {
    try {
        const RowReader r(row);
        return InvoiceUpoExport{
            .ksef_number = r.text("ksef_number"),
            .ksef_reference_number = r.opt_text("ksef_reference_number"),
            .verification_code = r.text("verification_code"),
            .upo_timestamp = r.text("upo_timestamp"),
            .qr_code_url = r.opt_text("qr_code_url"),
        };
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

util::Result<InvoiceAttachment> row_to_attachment(SQLite::Statement& row) {
    try {
        const RowReader r(row);
        return InvoiceAttachment{
            .id = r.i64("id"),
            .invoice_id = r.i64("invoice_id"),
            .attachment_type = r.text("attachment_type"),
            .filename = r.text("filename"),
            .original_name = r.text("original_name"),
            .mime_type = r.opt_text("mime_type"),
            .created_at = r.text("created_at"),
        };
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace fakton::db::models
