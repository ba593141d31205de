#pragma once

// The PDF renderer as a module that fakton-cli opens on first use ("fakton-pdf.so" beside the
// program): the drawing libraries (cairo, pango, librsvg, fontconfig, ...) are mapped only by
// a command that makes a PDF, not by every start. The module exports these two C names; their
// arguments are the library's own types, built by the same compiler in the same build.

#include <memory>

#include <spdlog/sinks/sink.h>

#include "invoice_pdf/generator.hpp"

extern "C" {

// Sends every log line of the module to `sink` (the program passes it on to its own loggers,
// which filter by their level).
void fakton_pdf_attach_log(const std::shared_ptr<spdlog::sinks::sink>* sink);

// invoice_pdf::generate_invoice_pdf, run in the module; the result goes to `out`.
void fakton_pdf_generate(fakton::util::Result<std::vector<std::uint8_t>>* out,
                         const fakton::db::models::InvoiceWithDetails* details,
                         const fakton::db::models::CompanyConfig* company,
                         const std::optional<fakton::db::models::BankAccount>* bank_account,
                         fakton::invoice_pdf::PdfLanguage language,
                         const std::optional<fakton::invoice_pdf::OfflineCertificateData>* certificate,
                         const std::optional<fakton::invoice_pdf::Personalisation>* personalisation,
                         bool payment_qr_wanted);
}
