#pragma once

// invoice_pdf/ holds the invoice PDF (QR codes, formatting, the page's data object, layout and
// drawing with the built-in faces), the logo store it prints from, and the preview files.
//
// One stored invoice as the bytes of a PDF document, made in memory: the QR codes are
// settled, the data object of the page is built and written as "data.json" into the engine's
// file set with the images, and the engine lays the page out and exports it. Nothing is kept
// between calls.

#include <cstdint>
#include <optional>
#include <vector>

#include "invoice_pdf/engine.hpp"
#include "invoice_pdf/inputs.hpp"
#include "util/error.hpp"

namespace fakton::db::models {
struct InvoiceWithDetails;
struct CompanyConfig;
struct BankAccount;
}  // namespace fakton::db::models

namespace fakton::invoice_pdf {

// The files handed to the engine, in this order: "data.json"; the verification image as
// "qr.png", or as "qr_offline.png" beside "qr_certificate.png"; "qr_payment.png"; the logo
// as "logo.svg" or "logo.png". Only the files that exist are listed.
FileSet build_file_set(std::vector<std::uint8_t> data_json,
                       const std::optional<std::vector<std::uint8_t>>& verification,
                       const std::optional<std::vector<std::uint8_t>>& certificate,
                       const std::optional<PaymentQr>& payment_qr,
                       const std::optional<Personalisation>& personalisation);

// The PDF, or a Polish sentence that goes to the user unchanged; never a partial document.
// `bank_account` is the company account chosen for the document, if any; the page itself
// shows the invoice's own account snapshots. The verification links use the company's KSeF
// environment.
util::Result<std::vector<std::uint8_t>> generate_invoice_pdf(const db::models::InvoiceWithDetails& details,
                                                             const db::models::CompanyConfig& company,
                                                             const std::optional<db::models::BankAccount>& bank_account,
                                                             PdfLanguage language,
                                                             const std::optional<OfflineCertificateData>& certificate,
                                                             const std::optional<Personalisation>& personalisation,
                                                             bool payment_qr_wanted);

}  // namespace fakton::invoice_pdf
