/*
 * Lets a caller reach the PDF generator and this module's log through two C-named functions.
 * Results, options and errors pass through pointers that are dereferenced unchecked, so each must
 * be non-null; a missing bank account is an empty optional, not a null pointer.
 */
#include "pdf_module.hpp"

#include "db/models/bank_account.hpp"
#include "db/models/company.hpp"
#include "db/models/invoice_details.hpp"
#include "invoice_pdf/generator.hpp"
#include "util/log.hpp"

extern "C" void fakton_pdf_attach_log(const std::shared_ptr<spdlog::sinks::sink>* sink) {
    fakton::util::log::add_sink(*sink);
    // Trace lets every line through to the sink, so filtering is left to the receiver.
    fakton::util::log::set_level(spdlog::level::trace);
}

extern "C" void fakton_pdf_generate(fakton::util::Result<std::vector<std::uint8_t>>* out,
                                    const fakton::db::models::InvoiceWithDetails* details,
                                    const fakton::db::models::CompanyConfig* company,
                                    const std::optional<fakton::db::models::BankAccount>* bank_account,
                                    fakton::invoice_pdf::PdfLanguage language,
                                    const std::optional<fakton::invoice_pdf::OfflineCertificateData>* certificate,
                                    const std::optional<fakton::invoice_pdf::Personalisation>* personalisation,
                                    bool payment_qr_wanted) {
    // A std::exception becomes the error text in *out, so it does not cross the C boundary into
    // the caller.
    try {
        *out = fakton::invoice_pdf::generate_invoice_pdf(*details, *company, *bank_account, language, *certificate,
                                                          *personalisation, payment_qr_wanted);
    } catch (const std::exception& e) {
        *out = std::unexpected(std::string("Nie udało się wygenerować PDF: ") + e.what());
    }
}
