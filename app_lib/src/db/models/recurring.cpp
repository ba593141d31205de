/*
 * Pairs the JSON keys of a stored recurring schedule and of its list row with the struct members
 * that hold them. Both functions build their table on the first call and hand out the same object
 * from then on. The stored schedule takes its run of invoice terms from invoice_terms_fields,
 * while the list row names its few keys itself. Entries stand in the order in which a record
 * writes them, so moving one changes the output although no key changes.
 */
#include "db/models/recurring.hpp"

namespace fakton::db::models {

// A member added to RecurringInvoice stays out of the JSON until it is listed here, while the
// defaulted operator== compares it at once. Each key is spelled like its member, so renaming a
// member should not by itself rename the key that stored or sent JSON uses.
const records::RecordSpec<RecurringInvoice>& RecurringInvoice::json_spec() {
    using R = RecurringInvoice;
    // invoice_terms_fields<R>() puts nine keys, use_iban to line_items, between is_split_payment
    // and is_active. A key added to that helper appears here and in the create and update requests
    // together, and each of those structs then needs a member of that name to compile.
    static const auto spec =
        records::record_spec<R>("RecurringInvoice",                                                          //
                                records::field("id", &R::id),                                                //
                                records::field("company_id", &R::company_id),                                //
                                records::field("name", &R::name),                                            //
                                records::field("interval_type", &R::interval_type),                          //
                                records::field("interval_value", &R::interval_value),                        //
                                records::field("day_of_month", &R::day_of_month),                            //
                                records::field("day_of_week", &R::day_of_week),                              //
                                records::field("prefer_business_day", &R::prefer_business_day),              //
                                records::field("end_date", &R::end_date),                                    //
                                records::field("max_occurrences", &R::max_occurrences),                      //
                                records::field("occurrences_generated", &R::occurrences_generated),          //
                                records::field("next_occurrence_date", &R::next_occurrence_date),            //
                                records::field("last_generated_at", &R::last_generated_at),                  //
                                records::field("last_generated_invoice_id", &R::last_generated_invoice_id),  //
                                records::field("status", &R::status),                                        //
                                records::field("mode", &R::mode),                                            //
                                records::field("contractor_id", &R::contractor_id),                          //
                                records::field("bank_account_id", &R::bank_account_id),                      //
                                records::field("currency_code", &R::currency_code),                          //
                                records::field("payment_method", &R::payment_method),                        //
                                records::field("payment_description", &R::payment_description),              //
                                records::field("payment_days", &R::payment_days),                            //
                                records::field("is_split_payment", &R::is_split_payment),                    //
                                invoice_terms_fields<R>(),                                                   //
                                records::field("is_active", &R::is_active),                                  //
                                records::field("created_at", &R::created_at),                                //
                                records::field("updated_at", &R::updated_at));
    // The static local is initialised once, even when several threads make the first call
    // together, so the reference stays valid for callers that keep it.
    return spec;
}

// This table is of the written kind, unlike the one above. The four coded members are Decoded
// values, so a row whose stored code is unknown still goes out with that code's raw text.
const records::WrittenRecordSpec<RecurringInvoiceListItem>& RecurringInvoiceListItem::json_spec() {
    using R = RecurringInvoiceListItem;
    // Line items, payment settings and timestamps are not among the keys, so code that needs them
    // has to work from a full RecurringInvoice.
    static const auto spec =
        records::written_record_spec<R>("RecurringInvoiceListItem",                                          //
                                records::field("id", &R::id),                                        //
                                records::field("name", &R::name),                                    //
                                records::field("status", &R::status),                                //
                                records::field("mode", &R::mode),                                    //
                                records::field("interval_type", &R::interval_type),                  //
                                records::field("invoice_type", &R::invoice_type),                    //
                                records::field("next_occurrence_date", &R::next_occurrence_date),    //
                                records::field("contractor_id", &R::contractor_id),                  //
                                records::field("occurrences_generated", &R::occurrences_generated),  //
                                records::field("max_occurrences", &R::max_occurrences),              //
                                records::field("end_date", &R::end_date));
    return spec;
}

}  // namespace fakton::db::models
