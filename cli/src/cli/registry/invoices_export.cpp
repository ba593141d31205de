// The export_invoice entry: the invoice's PDF and FA(3) document written to files.

#include "cli/registry/invoices_read.hpp"

#include <sys/stat.h>

#include "cli/output.hpp"
#include "commands/companies.hpp"
#include "commands/invoices/documents.hpp"
#include "commands/invoices/read.hpp"
#include "db/pool.hpp"
#include "util/filename_pattern.hpp"
#include "util/util.hpp"

namespace fakton::cli::registry::invoices_read {

namespace {

// The exported name is predictable: write_atomic never follows a link planted there and
// replaces the name as a whole. An invoice names the buyer and the amounts, so it is readable
// by its owner alone whatever the folder; sharing it is the user's explicit step.
util::Result<void> write_file(const std::string& path, std::string_view bytes) {
    // The error code becomes plain text here, without saying which file failed; export_invoice
    // puts the PDF or XML wording in front.
    if (auto written = util::write_atomic(path, bytes, /*owner_only=*/true); !written)
        return std::unexpected(written.error().message());
    return {};
}

}  // namespace

// Inputs, invoice, company settings and target folder are settled first, then the formats are
// handled in the order given. The first failure ends the call, and files written for earlier
// formats stay on disk. A format without a document is recorded as skipped, which is an error only
// if nothing at all was written.
util::Result<nlohmann::json> export_invoice(Ctx& ctx, const ExportInvoiceParams& p) {
    std::string dir;
    if (p.output_dir) {
        dir = *p.output_dir;
    } else {
        auto chosen = ctx.default_output_dir();
        if (!chosen) return std::unexpected(std::move(chosen.error()));
        dir = std::move(*chosen);
    }
    // Language and variant must change together: the first selects the language of the PDF, the
    // second marks its file name. Polish keeps these starting values, and "pl" is tested last just
    // to tell it from an unknown language.
    invoice_pdf::PdfLanguage language = invoice_pdf::PdfLanguage::pl;
    util::filename_pattern::PdfVariant variant = util::filename_pattern::PdfVariant::none;
    if (p.language == "en") {
        language = invoice_pdf::PdfLanguage::en;
        variant = util::filename_pattern::PdfVariant::english;
    } else if (p.language == "de") {
        language = invoice_pdf::PdfLanguage::de;
        variant = util::filename_pattern::PdfVariant::german;
    } else if (p.language != "pl") {
        return std::unexpected("Nieznany język '" + p.language + "'. Dostępne: pl, en, de");
    }
    // An empty list would pass through the loop untouched and end in the "all skipped" error with
    // no reasons, so it gets its own message.
    if (p.format.empty()) return std::unexpected(std::string("Nie podano formatu eksportu. Dostępne: pdf, xml"));

    // Goes through the text form even for a numeric id, because InvoiceRef::resolve() would return
    // that id without a query. Id 42 becomes "42" and is looked up within the company; if no
    // invoice has that id, an invoice numbered "42" is accepted.
    auto id = resolve_invoice_id(ctx.pool, p.id.as_text(), ctx.company_id);
    if (!id) return std::unexpected(std::move(id.error()));
    auto details = commands::invoices::fetch_invoice_details(ctx.pool, *id, ctx.company_id);
    if (!details) return std::unexpected(std::move(details.error()));
    auto company = commands::get_company_config_core(ctx.pool, ctx.company_id);
    if (!company) return std::unexpected(std::move(company.error()));
    // The environment of the database worked on: the company row's own column only says
    // where its token was last stored, so the same invoice would change its name on authorising.
    const std::string prefix(commands::invoices::environment_file_prefix(ctx.env));
    struct stat st {};
    // The folder must already exist; it is not created here. stat follows links, so a link to a
    // folder is accepted, while an empty path fails. The check precedes the loop so that a
    // mistyped folder is reported before a PDF is generated or a queued document stored.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected("Ścieżka '" + dir + "' nie jest katalogiem lub nie istnieje");

    const auto& invoice = details->invoice;
    const auto& contractor = details->contractor_snapshot;
    // Values for the company's file name pattern, shared by both formats. An invoice without a
    // contractor snapshot supplies an empty name, not a missing one.
    util::filename_pattern::InvoiceNameFields fields{
        .issue_date = invoice.issue_date,
        .invoice_number = invoice.invoice_number,
        .contractor_name = contractor ? std::optional(contractor->name) : std::optional<std::string>(std::string()),
        .ksef_number = invoice.ksef_number,
        .direction = std::string(records::to_code(invoice.direction)),
    };
    const std::filesystem::path folder(dir);
    // Holds one object per handled format: saved entries have "path", skipped ones have "skipped"
    // and "reason". The code after the loop tells them apart by these keys.
    nlohmann::json files = nlohmann::json::array();
    bool wrote = false;
    for (const std::string& format : p.format) {
        if (format == "pdf") {
            auto pdf = commands::invoices::generate_invoice_pdf_core(ctx.pool, ctx.data_dir, ctx.company_id, *id, language);
            if (!pdf) return std::unexpected(std::move(pdf.error()));
            // The variant goes into the PDF name only; the XML name further down does not depend
            // on the chosen language.
            const std::string path = (folder / util::filename_pattern::format_pdf_download_filename(
                                                   company->download_filename_pattern, fields, prefix, variant))
                                         .string();
            // The view covers the PDF buffer without copying it, and the explicit length keeps
            // zero bytes inside the file.
            auto written = write_file(path, std::string_view(reinterpret_cast<const char*>(pdf->data()), pdf->size()));
            if (!written) return std::unexpected("Nie udało się zapisać PDF: " + written.error());
            files.push_back({{"format", "pdf"}, {"path", path}});
            wrote = true;
        } else if (format == "xml") {
            std::optional<std::string> xml;
            {
                // The connection is confined to this block, so it is not held here while
                // store_queued_document works with the same pool.
                auto conn = ctx.pool.acquire();
                if (!conn) return std::unexpected("Błąd odczytu xml_content: " + conn.error());
                try {
                    auto st_xml = (*conn)->prepare("SELECT xml_content FROM invoices WHERE id = ? AND company_id = ?");
                    st_xml->bind(1, *id);
                    st_xml->bind(2, ctx.company_id);
                    if (!st_xml->executeStep()) return std::unexpected("Faktura o id " + std::to_string(*id) + " nie istnieje");
                    const SQLite::Column column = st_xml->getColumn(0);
                    // Null leaves xml unset, which leads to the queued or skipped handling below.
                    // A stored value of another type is an error and is not converted to text.
                    if (!column.isNull()) {
                        if (!column.isText())
                            return std::unexpected("Błąd deserializacji xml_content dla faktury " + std::to_string(*id) +
                                                   ": wartość nie jest tekstem");
                        xml = column.getString();
                    }
                } catch (const std::exception& e) {
                    return std::unexpected("Błąd odczytu xml_content: " + std::string(e.what()));
                }
            }
            // A queued invoice gets the document its send will carry, as its PDF does.
            if (!xml && invoice.ksef_status == records::KsefStatus::ready_to_send) {
                auto stored = commands::invoices::store_queued_document(ctx.pool, ctx.company_id, *id);
                if (!stored) return std::unexpected("Nie udało się zapisać XML: " + stored.error());
                xml = std::move(*stored);
            }
            // A draft exported as pdf and xml yields the PDF plus this skipped entry; exported as
            // xml alone it ends in the error after the loop.
            if (!xml) {
                files.push_back({{"format", "xml"},
                                 {"skipped", true},
                                 {"reason", "Faktura " + invoice.invoice_number + " nie ma wygenerowanego XML (draft?)"}});
                continue;
            }
            const std::string path = (folder / util::filename_pattern::format_download_filename(
                                                   company->download_filename_pattern, fields, "xml", prefix))
                                         .string();
            if (auto written = write_file(path, *xml); !written)
                return std::unexpected("Nie udało się zapisać XML: " + written.error());
            files.push_back({{"format", "xml"}, {"path", path}});
            wrote = true;
        } else {
            return std::unexpected("Nieznany format '" + format + "'. Dostępne: pdf, xml");
        }
    }
    // The PDF branch either writes or returns, so the entries present at this point are skipped
    // ones, and their reasons are joined with "; ".
    if (!wrote) {
        std::string reasons;
        for (const auto& file : files) reasons += (reasons.empty() ? "" : "; ") + file.value("reason", std::string());
        return std::unexpected("Nie wyeksportowano żadnego pliku — wszystkie formaty pominięte: " + reasons);
    }
    // An MCP caller finds the same paths and reasons in the returned JSON.
    if (!ctx.via_mcp) {
        for (const auto& file : files) {
            if (file.contains("path"))
                write_stderr_line("Zapisano: " + file["path"].get<std::string>());
            else
                write_stderr_line("Pominięto " + file["format"].get<std::string>() + ": " +
                                  file.value("reason", std::string("nieznany powód")));
        }
    }
    return nlohmann::json{{"status", "exported"}, {"files", files}};
}

namespace {

// The queued branch can store a document in the database, which goes with stores_documents being
// set. Repeating an export replaces files of the same name, in line with idempotent.
const Spec<ExportInvoiceParams> kExportInvoice(
    {.name = "export_invoice",
     .aliases = {"export"},
     .description = "Export invoice to PDF and/or XML files (Eksportuj fakturę do PDF/XML).",
     .description_extra = "\nReturns JSON with list of saved file paths. Formats: \"pdf\", \"xml\".\nPDF includes QR "
                          "code automatically when invoice has KSeF number or offline certificate.",
     .exposure = Exposure::both,
     .idempotent = true,
     .stores_documents = true},
    &export_invoice);

}  // namespace

// Refers to an object that lives until the program ends.
const Entry& export_entry() { return kExportInvoice; }

}  // namespace fakton::cli::registry::invoices_read
