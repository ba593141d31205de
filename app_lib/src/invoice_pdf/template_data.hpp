#pragma once

// The data object the invoice page is laid out from: every text, label and visibility flag of
// the page, decided here so that the layout computes and translates nothing.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>

#include "invoice_pdf/inputs.hpp"
#include "util/error.hpp"

namespace fakton::db::models {
struct Invoice;
struct InvoiceLineItem;
struct InvoiceVatSummary;
struct CompanyConfig;
struct ContractorSnapshot;
struct BankAccountSnapshot;
struct InvoiceCorrectionLink;
struct AdditionalSubject;
struct PaymentAdjustment;
}  // namespace fakton::db::models

namespace fakton::invoice_pdf {

// `qr_mode` must already be reduced to the codes whose images exist. `contractor` may be
// null (not for a received invoice). Fails with a Polish sentence: a received invoice
// without contractor, a VAT amount in PLN or any printed amount or rate that is not finite.
util::Result<nlohmann::json> build_template_data(
    const db::models::Invoice& invoice, std::span<const db::models::InvoiceLineItem> lines,
    std::span<const db::models::InvoiceVatSummary> vat_summary, const db::models::CompanyConfig& company,
    const db::models::ContractorSnapshot* contractor, std::span<const db::models::BankAccountSnapshot> bank_accounts,
    std::span<const db::models::InvoiceCorrectionLink> corrections,
    std::span<const db::models::AdditionalSubject> subjects, const QrMode& qr_mode,
    const std::optional<Personalisation>& personalisation, const std::optional<PaymentQr>& payment_qr,
    PdfLanguage language, std::span<const db::models::PaymentAdjustment> adjustments);

}  // namespace fakton::invoice_pdf
