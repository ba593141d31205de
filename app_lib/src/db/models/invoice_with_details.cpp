/*
 * Defines the JSON form of an invoice together with everything shown around it: its lines, VAT
 * summary, parties, payment data, attachments and links to other invoices. The list is built on
 * the first call and shared by later ones.
 */
#include "db/models/invoice_details.hpp"

namespace fakton::db::models {

const records::RecordSpec<InvoiceWithDetails>& InvoiceWithDetails::json_spec() {
    using D = InvoiceWithDetails;
    // This list decides what the JSON contains: a member added to the struct alone would not
    // appear in it. The contractor and its snapshot have separate keys, so neither stands in for
    // the other.
    static const auto spec =
        records::record_spec<D>("InvoiceWithDetails",                                            //
                                records::field("invoice", &D::invoice),                          //
                                records::field("line_items", &D::line_items),                    //
                                records::field("vat_summary", &D::vat_summary),                  //
                                records::field("contractor", &D::contractor),                    //
                                records::field("contractor_snapshot", &D::contractor_snapshot),  //
                                records::field("bank_accounts", &D::bank_accounts),              //
                                records::field("payment_adjustments", &D::payment_adjustments),  //
                                records::field("xml_content", &D::xml_content),                  //
                                records::field("attachments", &D::attachments),                  //
                                records::field("advance_links", &D::advance_links),              //
                                records::field("settlement_links", &D::settlement_links),        //
                                records::field("correction_links", &D::correction_links),        //
                                records::field("additional_subjects", &D::additional_subjects));
    return spec;
}

}  // namespace fakton::db::models
