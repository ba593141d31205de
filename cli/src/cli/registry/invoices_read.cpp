#include "cli/registry/invoices_read.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "cli/output.hpp"
#include "cli/registry/replies.hpp"
#include "commands/companies.hpp"
#include "commands/invoices/documents.hpp"
#include "commands/invoices/list.hpp"
#include "commands/invoices/read.hpp"
#include "daemon_link/spawn.hpp"
#include "db/pool.hpp"
#include "startup/pending_action.hpp"
#include "util/filename_pattern.hpp"
#include "util/util.hpp"

namespace fakton::cli::registry::invoices_read {

namespace {

// The shortest decimal text that reads back as the same number (100, 99.5).
std::string shortest(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

// Runs the URL opener on "fakton://" and waits for it; the reason it failed, if it did.
std::optional<std::string> open_app_url() {
    // Through the process seam (posix_spawn): a forked child of the MCP server, whose other
    // threads may hold the allocator's lock, must not allocate before exec; the seam reaps it.
    auto child = daemon_link::spawn_child("xdg-open", {"fakton://"},
                                          {.new_session = true, .search_path = true, .keep_stderr = true});
    if (!child) return "Nie udalo sie uruchomic Fakton: " + child.error().message();
    const std::optional<int> code = child->exit.get();
    if (code && *code == 0) return std::nullopt;
    return "Nie udało się otworzyć Fakton: xdg-open zakończył się " +
           (code ? "kodem " + std::to_string(*code) : std::string("sygnałem"));
}

// The exported name is predictable: write_atomic never follows a link planted there and
// replaces the name as a whole. An invoice names the buyer and the amounts, so it is readable
// by its owner alone whatever the folder; sharing it is the user's explicit step.
util::Result<void> write_file(const std::string& path, std::string_view bytes) {
    if (auto written = util::write_atomic(path, bytes, /*owner_only=*/true); !written)
        return std::unexpected(written.error().message());
    return {};
}

}  // namespace

std::vector<std::string> default_export_formats() { return {"pdf"}; }

namespace {

util::Result<commands::invoices::InvoiceListFilter> list_filter(const ListInvoicesParams& p) {
    commands::invoices::InvoiceListFilter filter;
    if (p.direction) {
        auto direction = records::parse_enum<records::Direction>(*p.direction);
        if (!direction) return std::unexpected(std::move(direction.error()));
        filter.direction = *direction;
    }
    if (p.status) {
        auto status = records::parse_enum<records::KsefStatus>(*p.status);
        if (!status) return std::unexpected(std::move(status.error()));
        filter.ksef_statuses = std::vector<records::KsefStatus>{*status};
    }
    if (p.month) {
        auto range = month_to_date_range(*p.month);
        if (!range) return std::unexpected(std::move(range.error()));
        filter.date_from = range->first;
        filter.date_to = range->second;
    }
    if (p.value_from && p.value_to && *p.value_from > *p.value_to)
        return std::unexpected("value_from (" + shortest(*p.value_from) + ") nie moze byc wieksze niz value_to (" +
                               shortest(*p.value_to) + ")");
    filter.contractor_id = p.contractor_id;
    filter.invoice_number_search = p.invoice_number;
    filter.contractor_search = p.contractor_search;
    filter.value_from = p.value_from;
    filter.value_to = p.value_to;
    filter.invoice_type = p.invoice_type;
    filter.only_outside_ksef = p.only_outside_ksef;
    filter.limit = p.limit;
    return filter;
}

}  // namespace

util::Result<nlohmann::json> list_invoices(Ctx& ctx, const ListInvoicesParams& p) {
    auto filter = list_filter(p);
    if (!filter) return std::unexpected(std::move(filter.error()));
    auto rows = commands::invoices::list_invoices_core(ctx.pool, ctx.company_id, *filter);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return reply_json(*rows);
}

// The rows go out as the statement gives them: a long list is never held whole.
util::Result<ListWriter> list_invoices_streamed(Ctx& ctx, const ListInvoicesParams& p) {
    auto filter = list_filter(p);
    if (!filter) return std::unexpected(std::move(filter.error()));
    return ListWriter([&pool = ctx.pool, company_id = ctx.company_id,
                       filter = std::move(*filter)](const ElementSink& sink) -> util::Result<void> {
        return commands::invoices::for_each_invoice_list_item(
            pool, company_id, filter, [&](const db::models::InvoiceListItem& row) -> util::Result<void> {
                auto element = reply_json(row);
                if (!element) return std::unexpected(std::move(element.error()));
                return sink(*element);
            });
    });
}

util::Result<nlohmann::json> get_invoice(Ctx& ctx, const GetInvoiceParams& p) {
    std::int64_t id = 0;
    if (p.id.is_id()) {
        id = p.id.id();
    } else {
        auto resolved = resolve_invoice_id(ctx.pool, p.id.as_text(), ctx.company_id);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        id = *resolved;
    }
    auto details = commands::invoices::fetch_invoice_details(ctx.pool, id, ctx.company_id);
    if (!details) return std::unexpected(std::move(details.error()));
    return reply_json(*details);
}

util::Result<nlohmann::json> open_invoice(Ctx& ctx, const OpenInvoiceParams& p) {
    auto details = commands::invoices::fetch_invoice_details(ctx.pool, p.id, ctx.company_id);
    if (!details) return std::unexpected(std::move(details.error()));
    if (auto written = startup::write_pending_action(ctx.data_dir, startup::EditInvoice{p.id}); !written)
        return std::unexpected(std::move(written.error()));
    const std::string id_text = std::to_string(p.id);
    if (ctx.via_mcp) {
        if (auto reason = open_app_url())
            return std::unexpected(*reason + ". Faktura #" + id_text + " otworzy sie przy nastepnym uruchomieniu aplikacji.");
        return nlohmann::json("Otwieram fakture #" + id_text + " w Fakton");
    }
    if (auto launched = launch_app(); !launched) return std::unexpected(std::move(launched.error()));
    write_stderr_line("Otwieram fakture #" + id_text + " w Fakton...");
    return nlohmann::json{{"invoice_id", p.id}};
}

util::Result<nlohmann::json> export_invoice(Ctx& ctx, const ExportInvoiceParams& p) {
    std::string dir;
    if (p.output_dir) {
        dir = *p.output_dir;
    } else {
        auto chosen = ctx.default_output_dir();
        if (!chosen) return std::unexpected(std::move(chosen.error()));
        dir = std::move(*chosen);
    }
    invoice_pdf::PdfLanguage language = invoice_pdf::PdfLanguage::pl;
    util::filename_pattern::PdfVariant variant = util::filename_pattern::PdfVariant::none;
    if (p.language == "en") {
        language = invoice_pdf::PdfLanguage::en;
        variant = util::filename_pattern::PdfVariant::english;
    } else if (p.language == "de") {
        language = invoice_pdf::PdfLanguage::de;
        variant = util::filename_pattern::PdfVariant::german;
    } else if (p.language != "pl") {
        return std::unexpected("Nieznany jezyk '" + p.language + "'. Dostepne: pl, en, de");
    }
    if (p.format.empty()) return std::unexpected(std::string("Nie podano formatu eksportu. Dostepne: pdf, xml"));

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
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected("Sciezka '" + dir + "' nie jest katalogiem lub nie istnieje");

    const auto& invoice = details->invoice;
    const auto& contractor = details->contractor_snapshot;
    util::filename_pattern::InvoiceNameFields fields{
        .issue_date = invoice.issue_date,
        .invoice_number = invoice.invoice_number,
        .contractor_name = contractor ? std::optional(contractor->name) : std::optional<std::string>(std::string()),
        .ksef_number = invoice.ksef_number,
        .direction = std::string(records::to_code(invoice.direction)),
    };
    const std::filesystem::path folder(dir);
    nlohmann::json files = nlohmann::json::array();
    bool wrote = false;
    for (const std::string& format : p.format) {
        if (format == "pdf") {
            auto pdf = commands::invoices::generate_invoice_pdf_core(ctx.pool, ctx.data_dir, ctx.company_id, *id, language);
            if (!pdf) return std::unexpected(std::move(pdf.error()));
            const std::string path = (folder / util::filename_pattern::format_pdf_download_filename(
                                                   company->download_filename_pattern, fields, prefix, variant))
                                         .string();
            auto written = write_file(path, std::string_view(reinterpret_cast<const char*>(pdf->data()), pdf->size()));
            if (!written) return std::unexpected("Nie udalo sie zapisac PDF: " + written.error());
            files.push_back({{"format", "pdf"}, {"path", path}});
            wrote = true;
        } else if (format == "xml") {
            std::optional<std::string> xml;
            {
                auto conn = ctx.pool.acquire();
                if (!conn) return std::unexpected("Błąd odczytu xml_content: " + conn.error());
                try {
                    auto st_xml = (*conn)->prepare("SELECT xml_content FROM invoices WHERE id = ? AND company_id = ?");
                    st_xml->bind(1, *id);
                    st_xml->bind(2, ctx.company_id);
                    if (!st_xml->executeStep()) return std::unexpected("Faktura o id " + std::to_string(*id) + " nie istnieje");
                    const SQLite::Column column = st_xml->getColumn(0);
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
                if (!stored) return std::unexpected("Nie udalo sie zapisac XML: " + stored.error());
                xml = std::move(*stored);
            }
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
                return std::unexpected("Nie udalo sie zapisac XML: " + written.error());
            files.push_back({{"format", "xml"}, {"path", path}});
            wrote = true;
        } else {
            return std::unexpected("Nieznany format '" + format + "'. Dostepne: pdf, xml");
        }
    }
    if (!wrote) {
        std::string reasons;
        for (const auto& file : files) reasons += (reasons.empty() ? "" : "; ") + file.value("reason", std::string());
        return std::unexpected("Nie wyeksportowano zadnego pliku — wszystkie formaty pominiete: " + reasons);
    }
    if (!ctx.via_mcp) {
        for (const auto& file : files) {
            if (file.contains("path"))
                write_stderr_line("Zapisano: " + file["path"].get<std::string>());
            else
                write_stderr_line("Pominieto " + file["format"].get<std::string>() + ": " +
                                  file.value("reason", std::string("nieznany powod")));
        }
    }
    return nlohmann::json{{"status", "exported"}, {"files", files}};
}

namespace {

const Spec<ListInvoicesParams> kListInvoices(
    {.name = "list_invoices",
     .description = "List invoices with optional filtering (Lista faktur z filtrowaniem).",
     .description_extra =
         "\nNote: filtering by invoice_type (VAT, VAT_CORRECTING, etc.) is not available via MCP —\n"
         "use the CLI `list-invoices --invoice-type` flag instead, or filter results client-side.\n"
         "Note: the desktop app's internal-unit filter (IDWew Podmiot3, set per company) does NOT\n"
         "apply here — this returns invoices for the whole company NIP, not just the selected unit.\n"
         "Note: A dictionary field (direction, invoice_type, ksef_status, document_kind, proforma_status) may arrive "
         "as `{\"unreadable\": \"<raw value>\"}` instead of a plain string when this build cannot decode the stored "
         "value — treat it as unknown, not as an error, and quote the raw value if you report it (#1181).",
     .exposure = Exposure::both,
     .read_only = true,
     .idempotent = true},
    &list_invoices, nullptr, &list_invoices_streamed);

const Spec<GetInvoiceParams> kGetInvoice(
    {.name = "get_invoice",
     .description = "Get invoice details by ID, including line items and contractor data (Szczegoly faktury).",
     .description_extra =
         " Bank-account snapshots are returned as an ordered `bank_accounts: BankAccountSnapshot[]` array (ascending "
         "by `display_order`); read the array for round-trip — there is no top-level scalar bank-account field on the "
         "response.\nAmount to pay: `invoice.amount_due` is the amount to pay from the FA(3) `Rozliczenie` section "
         "(e.g. bottle deposits / kaucja): `DoZaplaty` from the document (`-DoRozliczenia` for an overpayment), "
         "otherwise P_15 (`gross_total`) plus charges minus deductions; `null` means no such section, so the amount "
         "to pay equals `gross_total`. A negative value is an overpayment (`DoRozliczenia`). The items are in "
         "`payment_adjustments: [{kind: \"charge\"|\"deduction\", amount, reason, origin}]` — amounts are always "
         "positive, `kind` gives the sign. Revenue totals use `gross_total`, never `amount_due`.",
     .exposure = Exposure::both,
     .read_only = true,
     .idempotent = true},
    &get_invoice);

const Spec<OpenInvoiceParams> kOpenInvoice(
    {.name = "open_invoice",
     .description = "Open invoice in the Fakton desktop app editor (Otworz fakture w edytorze)",
     .exposure = Exposure::both,
     .idempotent = true},
    &open_invoice);

const Spec<ExportInvoiceParams> kExportInvoice(
    {.name = "export_invoice",
     .aliases = {"export"},
     .description = "Export invoice to PDF and/or XML files (Eksportuj fakture do PDF/XML).",
     .description_extra = "\nReturns JSON with list of saved file paths. Formats: \"pdf\", \"xml\".\nPDF includes QR "
                          "code automatically when invoice has KSeF number or offline certificate.",
     .exposure = Exposure::both,
     .idempotent = true,
     .stores_documents = true},
    &export_invoice);

}  // namespace

std::array<const Entry*, 4> entries() { return {&kListInvoices, &kGetInvoice, &kOpenInvoice, &kExportInvoice}; }

}  // namespace fakton::cli::registry::invoices_read
