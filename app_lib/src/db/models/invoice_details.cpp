#include "db/models/invoice_details.hpp"

#include <exception>

#include <SQLiteCpp/Statement.h>

#include "db/models/row_reader.hpp"

namespace fakton::db::models {

util::Result<InvoiceListItem> row_to_list_item(SQLite::Statement& row) {
    try {
        const RowReader r(row);
        const std::int64_t id = r.i64("id");
        return InvoiceListItem{
            .id = id,
            .direction = decode_enum_column<records::Direction>(row, "direction", id),
            .invoice_type = decode_enum_column<records::InvoiceType>(row, "invoice_type", id),
            .invoice_number = r.text("invoice_number"),
            .issue_date = r.text("issue_date"),
            .month_assignment_date = r.text("month_assignment_date"),
            .due_date = r.opt_text("due_date"),
            .contractor_name = r.opt_text("contractor_name"),
            .currency_code = r.text("currency_code"),
            .net_total = r.f64("net_total"),
            .gross_total = r.f64("gross_total"),
            .ksef_status = decode_enum_column<records::KsefStatus>(row, "ksef_status", id),
            .ksef_number = r.opt_text("ksef_number"),
            .ksef_send_error = r.opt_text("ksef_send_error"),
            .is_paid = r.flag("is_paid"),
            .internal_is_paid = r.flag("internal_is_paid"),
            .is_read = r.flag("is_read"),
            .nbp_rate = r.opt_f64("nbp_rate"),
            .nbp_rate_date = r.opt_text("nbp_rate_date"),
            .has_attachment = r.flag("has_attachment"),
            .qr_code_url = r.opt_text("qr_code_url"),
            .document_kind = decode_enum_column<records::DocumentKind>(row, "document_kind", id),
            .proforma_status = decode_enum_column<std::optional<records::ProformaStatus>>(row, "proforma_status", id),
            .realized_as_invoice_id = r.opt_i64("realized_as_invoice_id"),
            .company_id = r.i64("company_id"),
            .has_whitelist_alert = false,
            .has_number_clash = false,
        };
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace fakton::db::models
