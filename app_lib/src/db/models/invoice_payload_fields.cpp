/*
 * Holds the one table that ties the JSON keys of an invoice request to the members of
 * CreateInvoicePayload. The codec's write goes through json_spec, so the order of rows here
 * decides the order of keys in the written text. The table maps names and says which keys may be
 * missing or left out; it judges no values, which is the work of the payload's validate methods. A
 * member without a row is invisible to JSON: it is not written, and reading leaves it at its
 * default.
 */
#include "db/models/invoice_payload.hpp"

namespace fakton::db::models {

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. A new member needs a row here at the place that matches its declaration. The
// defaulted operator== compares members that have no row as well: a payload with `is_proforma`
// true, written and read back, comes back with false and is not equal to the first.
const records::RecordSpec<CreateInvoicePayload>& CreateInvoicePayload::json_spec() {
    using P = CreateInvoicePayload;
    // Looks at the outer optional only, which keeps the three states apart in the written text.
    // Not given: the predicate is true and the key is left out. Given as null: the outer optional
    // holds a value, so the key is written with null. Given as []: the key is written with an
    // empty array. Were null skipped too, an update that asks to remove all links would read back
    // as one that keeps them. The unary plus turns the lambda into a plain function pointer.
    constexpr auto not_given = +[](const ThreeStateList<std::int64_t>& list) { return !list.has_value(); };
    // The same test for the list of outside references. It needs its own function because the
    // element type is part of the list's type; the two id lists share the one above.
    constexpr auto refs_not_given =
        +[](const ThreeStateList<CorrectedInvoiceRefPayload>& list) { return !list.has_value(); };
    // The key texts are the contract with stored and incoming JSON: renaming a member is harmless
    // as long as its text stays. A row with or_default accepts a request without that key and
    // leaves the member at its default, so a request that omits `is_paid` is unpaid and one that
    // omits `bank_accounts` has an empty list. `issue_date` and `line_items` carry no such
    // allowance. The three link lists need both marks: skip_if leaves the key out on writing, and
    // or_default accepts its absence on reading.
    static const auto spec = records::record_spec<P>(
        "CreateInvoicePayload",                                                                            //
        records::field("direction", &P::direction),                                                        //
        records::field("invoice_type", &P::invoice_type),                                                  //
        records::field("invoice_number", &P::invoice_number),                                              //
        records::field("issue_date", &P::issue_date),                                                      //
        records::field("sale_date", &P::sale_date),                                                        //
        records::field("period_start", &P::period_start).or_default(),                                     //
        records::field("period_end", &P::period_end).or_default(),                                         //
        records::field("due_date", &P::due_date),                                                          //
        records::field("contractor_id", &P::contractor_id),                                                //
        records::field("contractor_name", &P::contractor_name),                                            //
        records::field("contractor_short_name", &P::contractor_short_name),                                //
        records::field("contractor_nip", &P::contractor_nip),                                              //
        records::field("contractor_tax_id_type", &P::contractor_tax_id_type),                              //
        records::field("contractor_tax_id_value", &P::contractor_tax_id_value),                            //
        records::field("contractor_street", &P::contractor_street),                                        //
        records::field("contractor_building_number", &P::contractor_building_number),                      //
        records::field("contractor_apartment_number", &P::contractor_apartment_number),                    //
        records::field("contractor_postal_code", &P::contractor_postal_code),                              //
        records::field("contractor_city", &P::contractor_city),                                            //
        records::field("contractor_country_code", &P::contractor_country_code),                            //
        records::field("contractor_is_jst", &P::contractor_is_jst).or_default(),                           //
        records::field("contractor_is_gv", &P::contractor_is_gv).or_default(),                             //
        records::field("contractor_address_line1", &P::contractor_address_line1).or_default(),             //
        records::field("contractor_address_line2", &P::contractor_address_line2).or_default(),             //
        records::field("save_contractor", &P::save_contractor).or_default(),                               //
        records::field("currency_code", &P::currency_code),                                                //
        records::field("exchange_rate_info", &P::exchange_rate_info),                                      //
        records::field("vat_exchange_rate", &P::vat_exchange_rate),                                        //
        records::field("payment_method", &P::payment_method),                                              //
        records::field("bank_account_id", &P::bank_account_id),                                            //
        records::field("bank_accounts", &P::bank_accounts).or_default(),                                   //
        records::field("is_paid", &P::is_paid).or_default(),                                               //
        records::field("payment_date", &P::payment_date),                                                  //
        records::field("payment_description", &P::payment_description),                                    //
        records::field("is_split_payment", &P::is_split_payment),                                          //
        records::field("use_iban", &P::use_iban),                                                          //
        records::field("is_cash_accounting", &P::is_cash_accounting).or_default(),                         //
        records::field("is_self_billing", &P::is_self_billing).or_default(),                               //
        records::field("is_reverse_charge", &P::is_reverse_charge).or_default(),                           //
        records::field("issue_place", &P::issue_place),                                                    //
        records::field("margin_procedure_type", &P::margin_procedure_type),                                //
        records::field("notes", &P::notes),                                                                //
        records::field("correction_reason", &P::correction_reason),                                        //
        records::field("correction_type", &P::correction_type),                                            //
        records::field("correction_period", &P::correction_period),                                        //
        records::field("line_items", &P::line_items),                                                      //
        records::field("advance_invoice_ids", &P::advance_invoice_ids).or_default().skip_if(not_given),    //
        records::field("original_invoice_ids", &P::original_invoice_ids).or_default().skip_if(not_given),  //
        records::field("corrected_invoice_refs", &P::corrected_invoice_refs).or_default().skip_if(refs_not_given),
        records::field("allow_duplicate", &P::allow_duplicate).or_default(),                  //
        records::field("additional_subjects", &P::additional_subjects).or_default(),          //
        records::field("payment_adjustments", &P::payment_adjustments).or_default(),          //
        records::field("derived_from_invoice_id", &P::derived_from_invoice_id).or_default(),  //
        records::field("derived_from_template_id", &P::derived_from_template_id).or_default());
    return spec;
}

}  // namespace fakton::db::models
