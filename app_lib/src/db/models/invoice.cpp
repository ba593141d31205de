/*
 * Defines the table that ties each JSON key of an invoice to the field it fills, covering the
 * document's identity, dates, totals, payment state, KSeF state, correction data and proforma
 * links. The table is built once and then shared by every caller, so reading and writing JSON
 * follow the same list. Most keys carry no default of their own; a few have one so that older
 * backups can still be read.
 */
#include "db/models/invoice.hpp"

namespace fakton::db::models {

// The first call builds the table and later calls return the same object, so callers may keep the
// reference for the life of the program. The language makes the initialisation of a local static
// run once even when several threads arrive together. The table is const, so nothing can be added
// to it after that.
const records::RecordSpec<Invoice>& Invoice::json_spec() {
    using I = Invoice;
    // Each entry joins a key to a member of `Invoice`. The key text is what backups contain, so
    // renaming a C++ field is harmless as long as its key stays, whereas changing a key cuts the
    // link to data already written. A pointer to a wrong member of the same type still compiles,
    // so check the pairs by eye when adding one. The keys that older backups may lack are those
    // marked `or_default`, and they are not adjacent: `has_upo_xml`, `contractor_is_jst`,
    // `contractor_is_gv` and `document_kind`. A field added later needs the same mark if backups
    // without it must stay readable.
    static const auto spec = records::record_spec<I>(
        "Invoice",                                                               //
        records::field("id", &I::id),                                            //
        records::field("ksef_number", &I::ksef_number),                          //
        records::field("ksef_reference_number", &I::ksef_reference_number),      //
        records::field("direction", &I::direction),                              //
        records::field("invoice_type", &I::invoice_type),                        //
        records::field("invoice_number", &I::invoice_number),                    //
        records::field("issue_date", &I::issue_date),                            //
        records::field("sale_date", &I::sale_date),                              //
        records::field("period_start", &I::period_start),                        //
        records::field("period_end", &I::period_end),                            //
        records::field("due_date", &I::due_date),                                //
        records::field("contractor_id", &I::contractor_id),                      //
        records::field("currency_code", &I::currency_code),                      //
        records::field("exchange_rate_info", &I::exchange_rate_info),            //
        records::field("vat_exchange_rate", &I::vat_exchange_rate),              //
        records::field("net_total", &I::net_total),                              //
        records::field("vat_total", &I::vat_total),                              //
        records::field("gross_total", &I::gross_total),                          //
        records::field("amount_due", &I::amount_due),                            //
        records::field("payment_method", &I::payment_method),                    //
        records::field("is_paid", &I::is_paid),                                  //
        records::field("internal_is_paid", &I::internal_is_paid),                //
        records::field("payment_date", &I::payment_date),                        //
        records::field("payment_description", &I::payment_description),          //
        records::field("system_info", &I::system_info),                          //
        records::field("client_number", &I::client_number),                      //
        records::field("additional_descriptions", &I::additional_descriptions),  //
        records::field("order_number", &I::order_number),                        //
        records::field("order_date", &I::order_date),                            //
        records::field("is_split_payment", &I::is_split_payment),                //
        records::field("is_cash_accounting", &I::is_cash_accounting),            //
        records::field("is_self_billing", &I::is_self_billing),                  //
        records::field("is_reverse_charge", &I::is_reverse_charge),              //
        records::field("margin_procedure_type", &I::margin_procedure_type),      //
        records::field("is_read", &I::is_read),                                  //
        records::field("issue_place", &I::issue_place),                          //
        records::field("xml_creation_timestamp", &I::xml_creation_timestamp),    //
        records::field("ksef_status", &I::ksef_status),                          //
        records::field("ksef_send_error", &I::ksef_send_error),                  //
        records::field("qr_code_url", &I::qr_code_url),                          //
        records::field("verification_code", &I::verification_code),              //
        records::field("upo_timestamp", &I::upo_timestamp),                      //
        // Older backups lack the next four; they read as an invoice with the marks off.
        records::field("has_upo_xml", &I::has_upo_xml).or_default(),                                    //
        records::field("use_iban", &I::use_iban),                                                       //
        records::field("nbp_rate", &I::nbp_rate),                                                       //
        records::field("nbp_rate_date", &I::nbp_rate_date),                                             //
        records::field("nbp_rate_table_no", &I::nbp_rate_table_no),                                     //
        records::field("notes", &I::notes),                                                             //
        records::field("correction_reason", &I::correction_reason),                                     //
        records::field("correction_type", &I::correction_type),                                         //
        records::field("correction_period", &I::correction_period),                                     //
        records::field("contractor_is_jst", &I::contractor_is_jst).or_default(),                        //
        records::field("contractor_is_gv", &I::contractor_is_gv).or_default(),                          //
        records::field("document_kind", &I::document_kind).or_default(records::DocumentKind::invoice),  //
        records::field("parent_proforma_id", &I::parent_proforma_id),                                   //
        records::field("proforma_status", &I::proforma_status),                                         //
        records::field("realized_as_invoice_id", &I::realized_as_invoice_id),                           //
        records::field("company_id", &I::company_id),                                                   //
        records::field("created_at", &I::created_at),                                                   //
        records::field("updated_at", &I::updated_at));
    // Returned by reference, so no call copies the long field list. For example, a backup object
    // without `document_kind` and `contractor_is_gv` reads through this table as
    // `DocumentKind::invoice` with the second mark false.
    return spec;
}

}  // namespace fakton::db::models
