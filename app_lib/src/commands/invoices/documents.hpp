#pragma once

// What the documents of an invoice need besides the invoice itself: the company profile and
// an account of it, the company logo, the payment-QR choice and, for a finalised invoice not
// yet sent, the offline certificate; and everything the PDF of one invoice shows, gathered
// in the order the renderer takes it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/enums.hpp"
#include "db/models/bank_account.hpp"
#include "db/models/company.hpp"
#include "db/models/invoice_details.hpp"
#include "invoice_pdf/inputs.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}

namespace fakton::db {
class Pool;
}

namespace fakton::commands::files {
class FileOpener;
}

namespace fakton::commands::invoices {

// The company profile and, when an id is given, that account of the company.
util::Result<std::pair<db::models::CompanyConfig, std::optional<db::models::BankAccount>>> fetch_company_and_bank_core(
    const db::Pool& pool, std::int64_t company_id, std::optional<std::int64_t> bank_account_id);

// The logo named by `logo_filename` in the "logos" folder of the data directory. A name that
// is not a plain file name, an unknown extension, or a missing or unreadable file gives no
// logo (logged). Never fails.
std::optional<invoice_pdf::Logo> resolve_white_label(const db::models::CompanyConfig& config,
                                                     const std::filesystem::path& data_dir);

bool resolve_payment_qr_enabled(const db::models::CompanyConfig& config);

// The company's active, unexpired offline certificate with its key decoded to DER; none
// (logged where something failed) when there is no such certificate or it cannot be used.
std::optional<invoice_pdf::OfflineCertificateData> load_offline_certificate(const db::Pool& pool,
                                                                            std::int64_t company_id);

// Everything the PDF of one invoice shows: the invoice with its lines, VAT summary, contractor
// snapshot, bank-account snapshots, links, subjects and adjustments (all from the full read),
// the company profile, the language, the offline certificate (only for an invoice in
// ready_to_send), the logo and the payment-QR switch.
struct InvoicePdfInputs {
    db::models::InvoiceWithDetails details;
    db::models::CompanyConfig company;
    invoice_pdf::PdfLanguage language = invoice_pdf::PdfLanguage::pl;
    std::optional<invoice_pdf::OfflineCertificateData> offline_certificate;
    std::optional<invoice_pdf::Logo> logo;
    bool payment_qr = false;
};

// The FA(3) document of an invoice in ready_to_send that has none stored yet, built and stored
// as its send would store it, so that a print or an export shows the bytes the send will carry.
// None when the writer or the seller check refuses it (the refusal is the send's to report);
// fails on a database failure.
util::Result<std::optional<std::string>> store_queued_document(const db::Pool& pool, std::int64_t company_id,
                                                               std::int64_t invoice_id);

// Reads, but for one write: an invoice in ready_to_send without a stored FA(3) document gets it
// built and stored, as its send would, so that the offline code hashes the bytes the send will
// carry. Fails when the invoice cannot be read, when it names a contractor but has no snapshot
// of it, when the company profile cannot be read, or when that document cannot be stored for a
// database failure (a refusal of the document only leaves the offline code out).
util::Result<InvoicePdfInputs> collect_invoice_pdf_inputs(const db::Pool& pool, const std::filesystem::path& data_dir,
                                                          std::int64_t company_id, std::int64_t invoice_id,
                                                          invoice_pdf::PdfLanguage language);

// The PDF of one invoice of the company in that language: the inputs above handed to the
// renderer with the company's personalisation (its logo, when one can be read) and without a
// company account (the page shows the invoice's own account snapshots). Writes only what
// `collect_invoice_pdf_inputs` writes.
util::Result<std::vector<std::uint8_t>> generate_invoice_pdf_core(const db::Pool& pool,
                                                                  const std::filesystem::path& data_dir,
                                                                  std::int64_t company_id, std::int64_t invoice_id,
                                                                  invoice_pdf::PdfLanguage language);

// "test-", "demo-" or nothing (production): the start of every file name offered for download.
std::string_view environment_file_prefix(records::KsefEnvironment environment);

// The FA(3) document of a draft, queued or rejected invoice (not a pro-forma) that has a
// contractor snapshot, stored and answered. A queued invoice keeps the document its send and
// offline code cover: one already stored is answered as it is, and one built now is stored
// only while none is. A draft or rejected one is rebuilt and stored only while its status is
// still the one checked.
util::Result<std::string> generate_invoice_xml_core(const db::Pool& pool, std::int64_t company_id,
                                                    std::int64_t invoice_id);

// The name a PDF of the invoice is offered under: the environment prefix of the company's
// configuration, its download pattern, the language suffix.
util::Result<std::string> pdf_download_name_core(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id,
                                                 invoice_pdf::PdfLanguage language);

// The PDF written as a preview file under the preview root (a fresh folder each time); its path.
util::Result<std::filesystem::path> preview_invoice_pdf_core(const db::Pool& pool,
                                                             const std::filesystem::path& data_dir,
                                                             std::int64_t company_id, std::int64_t invoice_id,
                                                             invoice_pdf::PdfLanguage language);

// ---------------------------------------------------------------- window commands
// Errors are plain sentences; arguments were checked by the router.

// "id": the stored FA(3) text, or null when none is stored.
util::Result<nlohmann::ordered_json> get_xml_content(const app_state::AppState& state, const nlohmann::json& args);
// "id": `generate_invoice_xml_core`'s text.
util::Result<nlohmann::ordered_json> generate_invoice_xml(const app_state::AppState& state, const nlohmann::json& args);
// "id", "language": the PDF as Base64 text.
util::Result<nlohmann::ordered_json> generate_invoice_pdf(const app_state::AppState& state, const nlohmann::json& args);
// "id", "language": the preview written and handed to the viewer; its path.
util::Result<nlohmann::ordered_json> preview_invoice_pdf(const app_state::AppState& state, files::FileOpener& opener,
                                                         const nlohmann::json& args);

}  // namespace fakton::commands::invoices
