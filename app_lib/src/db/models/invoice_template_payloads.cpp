/*
 * Describes how the create and update requests for invoice templates are read from JSON. Both
 * specs take part of their fields from invoice_terms_fields, the helper the stored template's spec
 * also uses, so a change to that helper reaches all three records. The requests differ in how they
 * treat absence: create holds plain optionals and lists, while update must also tell a missing key
 * from an explicit null.
 */
#include "db/models/invoice_template.hpp"

namespace fakton::db::models {

// The template's id, company, active flag and timestamps have no place in this request, so a
// client cannot set them through it.
const records::RecordSpec<CreateInvoiceTemplatePayload>& CreateInvoiceTemplatePayload::json_spec() {
    using P = CreateInvoiceTemplatePayload;
    // The two lists are plain vectors, which cannot express absence themselves; or_default lets a
    // request leave them out and yields empty lists. The source invoice id may be left out
    // likewise and is then an empty optional.
    static const auto spec = records::record_spec<P>(
        "CreateInvoiceTemplatePayload",                                               //
        records::field("name", &P::name),                                             //
        records::field("currency_code", &P::currency_code),                           //
        records::field("contractor_id", &P::contractor_id),                           //
        records::field("bank_accounts", &P::bank_accounts).or_default(),              //
        records::field("payment_method", &P::payment_method),                         //
        records::field("payment_description", &P::payment_description),               //
        records::field("payment_days", &P::payment_days),                             //
        records::field("is_split_payment", &P::is_split_payment),                     //
        records::field("is_paid", &P::is_paid),                                       //
        invoice_terms_fields<P>(),                                                    //
        records::field("additional_subjects", &P::additional_subjects).or_default(),  //
        records::field("derived_from_invoice_id", &P::derived_from_invoice_id).or_default());
    return spec;
}

const records::RecordSpec<UpdateInvoiceTemplatePayload>& UpdateInvoiceTemplatePayload::json_spec() {
    using P = UpdateInvoiceTemplatePayload;
    // Fields that can be cleared are nested optionals. With payment_days, a missing key leaves the
    // outer optional empty and the stored value stays; null fills the outer one with an empty
    // inner one and clears it; 14 fills both and replaces it. The lists are optional here, unlike
    // in the create request, so that an empty list, which is a value, differs from no list.
    static const auto spec =
        records::record_spec<P>("UpdateInvoiceTemplatePayload",                                               //
                                records::field("name", &P::name),                                             //
                                records::field("currency_code", &P::currency_code),                           //
                                records::field("contractor_id", &P::contractor_id),                           //
                                records::field("bank_accounts", &P::bank_accounts),                           //
                                records::field("payment_method", &P::payment_method),                         //
                                records::field("payment_description", &P::payment_description).or_default(),  //
                                records::field("payment_days", &P::payment_days).or_default(),                //
                                records::field("is_split_payment", &P::is_split_payment),                     //
                                records::field("is_paid", &P::is_paid),                                       //
                                invoice_terms_fields<P>(),                                                    //
                                records::field("additional_subjects", &P::additional_subjects));
    return spec;
}

}  // namespace fakton::db::models
