/*
 * Reads the receipt data and the attachments kept beside an invoice from their database rows, and
 * describes both records for JSON. The two halves are independent but built alike: a row function
 * copies columns by name into the record and turns a std::exception into an error result, and a
 * json_spec lists the same members under the same names.
 */
#include "db/models/invoice_upo_attachment.hpp"

#include <exception>

#include <SQLiteCpp/Statement.h>

#include "db/models/row_reader.hpp"

namespace fakton::db::models {

// Needs a statement already stepped to a row. The query must supply the five columns read here;
// the owning invoice is not among them, so a caller that needs it has to take it from the row
// itself.
util::Result<InvoiceUpoExport> row_to_upo_export(SQLite::Statement& row) {
    try {
        const RowReader r(row);
        // Designated initialisers must follow the declaration order of the struct, so a member
        // moved in the header has to move here too. The reference number and the code's URL may be
        // NULL and then stay absent; the other three are read as required.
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

// The file name is copied as stored, neither checked nor joined to a directory, so the result must
// not be used as a path directly. Only the MIME type may be NULL.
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
        // The message holds the exception's text alone; a caller that reads many rows must add
        // which attachment failed.
        return std::unexpected(std::string(e.what()));
    }
}

const records::RecordSpec<InvoiceUpoExport>& InvoiceUpoExport::json_spec() {
    using U = InvoiceUpoExport;
    static const auto spec =
        records::record_spec<U>("InvoiceUpoExport",                                                  //
                                records::field("ksef_number", &U::ksef_number),                      //
                                records::field("ksef_reference_number", &U::ksef_reference_number),  //
                                records::field("verification_code", &U::verification_code),          //
                                records::field("upo_timestamp", &U::upo_timestamp),                  //
                                records::field("qr_code_url", &U::qr_code_url));
    return spec;
}

const records::RecordSpec<InvoiceAttachment>& InvoiceAttachment::json_spec() {
    using A = InvoiceAttachment;
    // The order follows the struct, and the stored filename is written beside the original name,
    // so both reach whoever receives the JSON.
    static const auto spec = records::record_spec<A>("InvoiceAttachment",                                     //
                                                     records::field("id", &A::id),                            //
                                                     records::field("invoice_id", &A::invoice_id),            //
                                                     records::field("attachment_type", &A::attachment_type),  //
                                                     records::field("filename", &A::filename),                //
                                                     records::field("original_name", &A::original_name),      //
                                                     records::field("mime_type", &A::mime_type),              //
                                                     records::field("created_at", &A::created_at));
    return spec;
}

}  // namespace fakton::db::models
