/*
 * Turns one row of the invoice list query into a list item and supplies the JSON field tables for
 * that item and for the month's counts and money totals. The reader takes columns by name and
 * hands failures back as text, so callers get a Result and not a standard exception. Each table
 * ties a JSON key to a member pointer, is built on first use and is then shared by reference for
 * the rest of the run. A member added to one of these structs reaches the JSON only through an
 * entry here, and a list item member read from the database also needs its line in the reader.
 */
#include "db/models/invoice_details.hpp"

#include <exception>

#include <SQLiteCpp/Statement.h>

#include "db/models/row_reader.hpp"

namespace fakton::db::models {

// The statement must already stand on a fetched row, because this reads the current row and does
// not step. The query has to name its columns as they are spelled here, the computed ones
// included; a renamed alias breaks the reader even if the value is still selected.
util::Result<InvoiceListItem> row_to_list_item(SQLite::Statement& row) {
    try {
        const RowReader r(row);
        // Read ahead of the initializer because the five enumerated columns below are each decoded
        // with the id as an argument.
        const std::int64_t id = r.i64("id");
        // Designated initializers must follow the order in which the struct declares its members,
        // so a new member takes the same place here as there. One that is left out still compiles
        // and keeps its default, which would show as an empty or zero value in the list. If a read
        // throws halfway, the partly built item is discarded and only the error leaves the
        // function.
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
        // The text is copied because the exception object ends with this handler. Only the message
        // goes on: the exception's type is lost here, so callers can show the error but not tell
        // kinds of failure apart.
        return std::unexpected(std::string(e.what()));
    }
}

// Built with written_record_spec, while the other three tables use record_spec: the enumerated
// members here are Decoded values that may hold a stored text instead of a code. The entries
// follow the struct's order and include the two marks that the row reader leaves false, so whoever
// sets those must do so before the item is written.
const records::WrittenRecordSpec<InvoiceListItem>& InvoiceListItem::json_spec() {
    using L = InvoiceListItem;
    // A local static is initialized once, even when several threads make the first call together,
    // and lives until the program ends. That is what makes the returned reference valid for
    // callers to keep.
    static const auto spec =
        records::written_record_spec<L>("InvoiceListItem",                                                     //
                                records::field("id", &L::id),                                          //
                                records::field("direction", &L::direction),                            //
                                records::field("invoice_type", &L::invoice_type),                      //
                                records::field("invoice_number", &L::invoice_number),                  //
                                records::field("issue_date", &L::issue_date),                          //
                                records::field("month_assignment_date", &L::month_assignment_date),    //
                                records::field("due_date", &L::due_date),                              //
                                records::field("contractor_name", &L::contractor_name),                //
                                records::field("currency_code", &L::currency_code),                    //
                                records::field("net_total", &L::net_total),                            //
                                records::field("gross_total", &L::gross_total),                        //
                                records::field("ksef_status", &L::ksef_status),                        //
                                records::field("ksef_number", &L::ksef_number),                        //
                                records::field("ksef_send_error", &L::ksef_send_error),                //
                                records::field("is_paid", &L::is_paid),                                //
                                records::field("internal_is_paid", &L::internal_is_paid),              //
                                records::field("is_read", &L::is_read),                                //
                                records::field("nbp_rate", &L::nbp_rate),                              //
                                records::field("nbp_rate_date", &L::nbp_rate_date),                    //
                                records::field("has_attachment", &L::has_attachment),                  //
                                records::field("qr_code_url", &L::qr_code_url),                        //
                                records::field("document_kind", &L::document_kind),                    //
                                records::field("proforma_status", &L::proforma_status),                //
                                records::field("realized_as_invoice_id", &L::realized_as_invoice_id),  //
                                records::field("company_id", &L::company_id),                          //
                                records::field("has_whitelist_alert", &L::has_whitelist_alert),        //
                                records::field("has_number_clash", &L::has_number_clash));
    // Returned by reference, so the local must have exactly the declared type; a converted
    // temporary would be gone once the function returns.
    return spec;
}

const records::RecordSpec<DashboardStats>& DashboardStats::json_spec() {
    using S = DashboardStats;
    // The string is the key in the output and the pointer picks the value. Renaming a member
    // leaves the JSON as it was, while changing a string changes what consumers of the reply see.
    static const auto spec = records::record_spec<S>(                    //
        "DashboardStats",                                                //
        records::field("issued_this_month", &S::issued_this_month),      //
        records::field("received_this_month", &S::received_this_month),  //
        records::field("drafts", &S::drafts),                            //
        records::field("ready_to_send", &S::ready_to_send));
    return spec;
}

const records::RecordSpec<CurrencyBreakdown>& CurrencyBreakdown::json_spec() {
    using C = CurrencyBreakdown;
    // gross_pln is the one optional member here. Its null stands for a sum that cannot be given,
    // which differs from 0.0, and missing_rate_count goes out beside it so that a reader can tell
    // how many invoices lack a rate.
    static const auto spec = records::record_spec<C>(        //
        "CurrencyBreakdown",                                 //
        records::field("currency_code", &C::currency_code),  //
        records::field("net_total", &C::net_total),          //
        records::field("vat_total", &C::vat_total),          //
        records::field("gross_total", &C::gross_total),      //
        records::field("gross_pln", &C::gross_pln),          //
        records::field("missing_rate_count", &C::missing_rate_count));
    return spec;
}

const records::RecordSpec<MonthlyAmountSummary>& MonthlyAmountSummary::json_spec() {
    using M = MonthlyAmountSummary;
    // The two lists hold CurrencyBreakdown records, so a key changed in that table changes this
    // output too. The totals in PLN and their missing-rate counts are kept apart for issued and
    // received invoices and are never netted here.
    static const auto spec =
        records::record_spec<M>("MonthlyAmountSummary",                                                          //
                                records::field("issued_gross_pln", &M::issued_gross_pln),                        //
                                records::field("received_gross_pln", &M::received_gross_pln),                    //
                                records::field("issued_missing_rate_count", &M::issued_missing_rate_count),      //
                                records::field("received_missing_rate_count", &M::received_missing_rate_count),  //
                                records::field("issued_by_currency", &M::issued_by_currency),                    //
                                records::field("received_by_currency", &M::received_by_currency));
    return spec;
}

}  // namespace fakton::db::models
