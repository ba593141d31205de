/*
 * Runs one invoice through a chain of steps in which the first failure ends the call and its text
 * becomes the result. The QR codes are settled before the page data, because the data object
 * records which codes the page carries while their images travel separately in the file set.
 * `build_file_set` joins both halves, so its conditions and the data must describe the same codes.
 * The engine then compiles the set and exports the document.
 */
#include "invoice_pdf/generator.hpp"

#include <spdlog/fmt/fmt.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "db/models/bank_account.hpp"
#include "db/models/company.hpp"
#include "db/models/invoice_details.hpp"
#include "invoice_pdf/payment_qr.hpp"
#include "invoice_pdf/qr.hpp"
#include "invoice_pdf/template_data.hpp"
#include "util/log.hpp"

namespace fakton::invoice_pdf {

namespace {

auto logger() { return util::log::get("app_lib::invoice_pdf::generator"); }

// Compact JSON; a text that is not valid UTF-8 is written with replacement characters, as
// everywhere else the program writes JSON.
util::Result<std::vector<std::uint8_t>> serialise(const nlohmann::json& data) {
    try {
        // The `replace` handler matters: under the library's default strict handling one bad byte
        // in a stored name would throw and cost the user the whole PDF.
        const std::string text = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return std::vector<std::uint8_t>(text.begin(), text.end());
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Błąd serializacji JSON: {}", e.what()));
    }
}

}  // namespace

FileSet build_file_set(std::vector<std::uint8_t> data_json,
                       const std::optional<std::vector<std::uint8_t>>& verification,
                       const std::optional<std::vector<std::uint8_t>>& certificate,
                       const std::optional<PaymentQr>& payment_qr,
                       const std::optional<Personalisation>& personalisation) {
    FileSet files;
    files.emplace_back("data.json", std::move(data_json));
    // The presence of a certificate image decides the name of the verification image, so an
    // offline invoice without one still gets "qr.png".
    if (verification) files.emplace_back(certificate ? "qr_offline.png" : "qr.png", *verification);
    if (certificate) files.emplace_back("qr_certificate.png", *certificate);
    if (payment_qr) files.emplace_back("qr_payment.png", payment_qr->png);
    if (personalisation && personalisation->logo) {
        const Logo& logo = *personalisation->logo;
        files.emplace_back(logo.format == invoice_pdf::logo::LogoFormat::Svg ? "logo.svg" : "logo.png", logo.bytes);
    }
    return files;
}

util::Result<std::vector<std::uint8_t>> generate_invoice_pdf(
    const db::models::InvoiceWithDetails& details, const db::models::CompanyConfig& company,
    const std::optional<db::models::BankAccount>& /*bank_account*/, PdfLanguage language,
    const std::optional<OfflineCertificateData>& certificate, const std::optional<Personalisation>& personalisation,
    bool payment_qr_wanted) {
    const db::models::Invoice& invoice = details.invoice;

    // The result feeds two places: `mode` goes into the page data, the PNG bytes into the file
    // set.
    auto codes = resolve_verification_codes(details, company, company.ksef_environment, certificate);
    if (!codes) return std::unexpected(std::move(codes.error()));

    std::optional<PaymentQr> payment_qr;
    // Left empty when not wanted, and then "qr_payment.png" is not listed either.
    if (payment_qr_wanted) payment_qr = resolve_payment_qr(invoice, company, details.bank_accounts);

    // The contractor snapshot is passed as a pointer into `details`, or null when the invoice has
    // none.
    auto data = build_template_data(invoice, details.line_items, details.vat_summary, company,
                                    details.contractor_snapshot ? &*details.contractor_snapshot : nullptr,
                                    details.bank_accounts, details.correction_links, details.additional_subjects,
                                    codes->mode, personalisation, payment_qr, language, details.payment_adjustments);
    if (!data) return std::unexpected(std::move(data.error()));

    auto json = serialise(*data);
    if (!json) return std::unexpected(std::move(json.error()));

    // The JSON bytes are moved in and `*json` is not read again; the images are copied.
    const FileSet files =
        build_file_set(std::move(*json), codes->verification_png, codes->certificate_png, payment_qr, personalisation);

    auto compiled = compile(files);
    if (!compiled)
        return std::unexpected(fmt::format("Błąd kompilacji szablonu {}: {}", engine_name, compiled.error()));
    // Warnings do not stop the document; they reach the log under the invoice's id, not the user.
    for (const std::string& warning : compiled->warnings)
        logger()->warn("Invoice {}: ostrzeżenie szablonu PDF: {}", invoice.id, warning);

    auto pdf = export_pdf(compiled->document);
    if (!pdf) return std::unexpected(fmt::format("Błąd generowania PDF: {}", pdf.error()));
    return pdf;
}

}  // namespace fakton::invoice_pdf
