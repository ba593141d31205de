/*
 * Looks up stored invoices for a user or an agent and brings one up in the desktop program. Raw
 * parameters become a typed filter or a numeric ID, the commands layer reads the rows of the
 * active company, and they go back as JSON; a step that fails ends the call with its error text.
 * Listing has two forms built on one filter, a whole reply and a row by row writer. Opening stores
 * a pending action first and starts the program second.
 */
#include "cli/registry/invoices_read.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "cli/output.hpp"
#include "cli/registry/replies.hpp"
#include "commands/invoices/list.hpp"
#include "commands/invoices/read.hpp"
#include "daemon_link/spawn.hpp"
#include "db/pool.hpp"
#include "startup/pending_action.hpp"

namespace fakton::cli::registry::invoices_read {

namespace {

// The shortest decimal text that reads back as the same number (100, 99.5).
std::string shortest(double value) {
    char buffer[64];
    // std::to_chars picks the shorter of fixed and scientific notation, so 99.5 stays 99.5 while
    // 1000000 gives 1e+06. A double needs far fewer than 64 characters in this form, so to_string
    // is a mere fallback.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

// Runs the URL opener on "fakton://" and waits for it; the reason it failed, if it did.
std::optional<std::string> open_app_url() {
    // Through the process seam (posix_spawn): a forked child of the MCP server, whose other
    // threads may hold the allocator's lock, must not allocate before exec; the seam reaps it.
    auto child = daemon_link::spawn_child("xdg-open", {"fakton://"},
                                          {.new_session = true, .search_path = true, .keep_stderr = true});
    if (!child) return "Nie udało się uruchomić Fakton: " + child.error().message();
    // Blocks until the child ends. Code 0 is success, code 3 is reported as "kodem 3", and an
    // empty result is told as an end by signal.
    const std::optional<int> code = child->exit.get();
    if (code && *code == 0) return std::nullopt;
    return "Nie udało się otworzyć Fakton: xdg-open zakończył się " +
           (code ? "kodem " + std::to_string(*code) : std::string("sygnałem"));
}

}  // namespace

std::vector<std::string> default_export_formats() { return {"pdf"}; }

namespace {

// Both list forms build their filter here, so they refuse the same input with the same text. The
// checks run in the order direction, status, month, amounts, and the first that fails decides the
// message.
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
    // Compared just when both ends are given, and equal ends pass. A range from 100 to 99.5 is
    // refused with both numbers in the message, before a query is made.
    if (p.value_from && p.value_to && *p.value_from > *p.value_to)
        return std::unexpected("value_from (" + shortest(*p.value_from) + ") nie może być większe niż value_to (" +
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
    // The filter is checked now, but the query runs when the writer is called. The writer
    // therefore keeps its own filter and company ID and no longer needs p, while the pool is held
    // by reference and must outlive it.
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
    // A number is taken as it stands; a text is first looked up with the company ID and can fail
    // right here. The fetch below passes the company ID as well, so a bare number is also read
    // within the active company.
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
    // Read just to learn that the invoice can be fetched for this company; the details are
    // dropped. Without this a wrong ID would leave a pending action for an invoice that cannot be
    // opened.
    auto details = commands::invoices::fetch_invoice_details(ctx.pool, p.id, ctx.company_id);
    if (!details) return std::unexpected(std::move(details.error()));
    // Written before the program is started, so that it is there when the program comes up. It is
    // not taken back when the start fails, which is why both failure messages below say that the
    // invoice opens at the next start.
    if (auto written = startup::write_pending_action(ctx.data_dir, startup::EditInvoice{p.id}); !written)
        return std::unexpected(std::move(written.error()));
    const std::string id_text = std::to_string(p.id);
    if (ctx.via_mcp) {
        if (auto reason = open_app_url())
            return std::unexpected(*reason + ". Faktura #" + id_text + " otworzy się przy następnym uruchomieniu aplikacji.");
        return nlohmann::json("Otwieram fakturę #" + id_text + " w Fakton");
    }
    if (auto launched = launch_app(); !launched) {
        std::string reason = std::move(launched.error());
        // Gives the reason one full stop before the next sentence: "x" and "x." both become "x.".
        if (!reason.ends_with('.')) reason += '.';
        return std::unexpected(reason + " Faktura #" + id_text + " otworzy się przy następnym uruchomieniu aplikacji.");
    }
    write_stderr_line("Otwieram fakturę #" + id_text + " w Fakton...");
    return nlohmann::json{{"invoice_id", p.id}};
}

namespace {

// The last argument is the streamed form of the same list. The parameters marked cli_only are not
// offered to an agent, so the description sends it to the command line for invoice_type.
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
     .description = "Get invoice details by ID, including line items and contractor data (Szczegóły faktury).",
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

// Not marked read_only, since a call leaves a pending action behind.
const Spec<OpenInvoiceParams> kOpenInvoice(
    {.name = "open_invoice",
     .description = "Open invoice in the Fakton desktop app editor (Otwórz fakturę w edytorze)",
     .exposure = Exposure::both,
     .idempotent = true},
    &open_invoice);

}  // namespace

std::array<const Entry*, 4> entries() { return {&kListInvoices, &kGetInvoice, &kOpenInvoice, &export_entry()}; }

}  // namespace fakton::cli::registry::invoices_read
