// The JSON forms of the archive's invoice members ("invoices.json", "invoice_links.json"), in a
// source of their own: the invoice's form is the largest of the archive's records to compile.

#include "backup/backup_archive.hpp"

namespace fakton::backup {

const records::RecordSpec<InvoiceExport>& InvoiceExport::json_spec() {
    using records::field;
    using E = InvoiceExport;
    static const auto spec = records::record_spec<E>(
        "InvoiceExport", records::flatten(&E::invoice), field("contractor_snapshot", &E::contractor_snapshot),
        field("bank_account_snapshot", &E::bank_account_snapshot),
        field("bank_accounts", &E::bank_accounts).or_default(),
        field("payment_adjustments", &E::payment_adjustments).or_default(), field("line_items", &E::line_items),
        field("vat_summary", &E::vat_summary), field("attachments", &E::attachments),
        field("additional_subjects", &E::additional_subjects), field("xml_content", &E::xml_content),
        field("upo_xml", &E::upo_xml), field("ksef_session_reference_number", &E::ksef_session_reference_number),
        field("ksef_document_hash", &E::ksef_document_hash),
        field("ksef_sent_document_hashes", &E::ksef_sent_document_hashes).or_default());
    return spec;
}

const records::RecordSpec<InvoiceLinkExport>& InvoiceLinkExport::json_spec() {
    using records::field;
    using L = InvoiceLinkExport;
    static const auto spec = records::record_spec<L>("InvoiceLinkExport", field("advance_links", &L::advance_links),
                                                     field("correction_links", &L::correction_links));
    return spec;
}

}  // namespace fakton::backup
