/*
 * Lists, reads, creates, converts and cancels pro-formas for the command line and for MCP calls.
 * Handlers that name a pro-forma first resolve its ID through the Ctx, then call a core function
 * and hand any failure on unchanged. Create takes its document from a different place depending on
 * ctx.via_mcp, and only afterwards do both routes join. Create and convert share one reply step,
 * which also deals with an exchange rate that could not be stored. The Spec objects at the end
 * bind the handlers to tool names, texts and behaviour flags.
 */
#include "cli/registry/proformas.hpp"

#include "cli/line_items.hpp"
#include "cli/registry/created_document.hpp"
#include "cli/registry/invoices_write.hpp"
#include "cli/registry/replies.hpp"
#include "commands/invoices/list.hpp"
#include "commands/proformas.hpp"
#include "db/models/proforma.hpp"
#include "db/pool.hpp"

namespace fakton::cli::registry::proformas {

// The return type is deduced, so each params() here must be defined above the json_spec() that
// calls it. The choices repeat the status names that list_proformas parses, so a new status has to
// be added to this list too.
const auto& ListProformasParams::params() {
    using P = ListProformasParams;
    static const auto table = param_table<P>(
        "ListProformasParams", "",
        param("status", &P::status)
            .option("STATUS")
            .choices({"pending", "realized", "cancelled"})
            .help("Filter by pro-forma status: \"pending\", \"realized\", \"cancelled\" (Filtruj po statusie "
                  "pro-formy)"),
        param("limit", &P::limit)
            .option("LIMIT")
            .reader(&read_usize)
            .help("Maximum number of results (Maksymalna liczba wyników)"));
    return table;
}
const auto& ListProformasParams::json_spec() { return params().json(); }

const auto& GetProformaParams::params() {
    using P = GetProformaParams;
    static const auto table = param_table<P>(
        "GetProformaParams", "", param("id", &P::id).positional("ID").required().help("Pro-forma ID (ID pro-formy)"));
    return table;
}
const auto& GetProformaParams::json_spec() { return params().json(); }

// The document arrives in one of two ways: as the proforma object for MCP, or as a file path or
// "-" in from_json on the command line. Each is hidden from the other side, so create_proforma has
// to look at ctx.via_mcp to know which one is filled.
const auto& CreateProformaParams::params() {
    using P = CreateProformaParams;
    static const auto table = param_table<P>(
        "CreateProformaParams", "",
        param("proforma", &P::proforma)
            .mcp_only()
            .json_required()
            .help("A single JSON object with the pro-forma data. Same shape as `create_invoice`'s\n"
                  "`invoice` param (issue_date, line_items, contractor fields, currency, etc.), EXCEPT\n"
                  "that `direction`, `invoice_type` and `document_kind` are ignored — the server forces\n"
                  "the pro-forma sentinels and allocates a `PF/<seq>/<year>` number itself. A pro-forma\n"
                  "is NOT a tax document: it never reaches KSeF, JPK, or reports."),
        param("allow_duplicate", &P::allow_duplicate)
            .flag()
            .or_default(false)
            .help("Allow creating a duplicate pro-forma (domyślnie false)")
            .schema_help("Allow creating a duplicate pro-forma (domyślnie false)."),
        param("from_json", &P::from_json)
            .option("PLIK")
            .cli_only()
            .help("Ścieżka do pliku JSON z danymi pro-formy (lub \"-\" dla stdin). Ten sam format co create-invoice; "
                  "pola direction/invoice_type/document_kind oraz invoice_number są ignorowane: rdzeń wymusza "
                  "sentinele pro-formy i nadaje numer z serii PF/<nr>/<rok>"));
    return table;
}
const auto& CreateProformaParams::json_spec() { return params().json(); }

// target_type stays text here and becomes an enum in the handler, so the choices must match what
// parse_proforma_convert_target accepts.
const auto& ConvertProformaParams::params() {
    using P = ConvertProformaParams;
    static const auto table = param_table<P>(
        "ConvertProformaParams", "",
        param("id", &P::id).positional("ID").required().help("Pro-forma ID to convert (ID pro-formy do przekształcenia)"),
        param("target_type", &P::target_type)
            .option("TARGET_TYPE")
            .required()
            .choices({"vat", "advance"})
            .hidden_alias("--target")
            .help("Target invoice type: \"vat\" (standard) or \"advance\" (zaliczkowa) (Typ docelowy)"),
        param("payment_date", &P::payment_date)
            .option("PAYMENT_DATE")
            .help("Payment date YYYY-MM-DD; when omitted the new invoice is left unpaid (Data otrzymania wpłaty)"));
    return table;
}
const auto& ConvertProformaParams::json_spec() { return params().json(); }

const auto& CancelProformaParams::params() {
    using P = CancelProformaParams;
    static const auto table = param_table<P>(
        "CancelProformaParams", "",
        param("id", &P::id).positional("ID").required().help("Pro-forma ID to cancel (ID pro-formy do anulowania)"));
    return table;
}
const auto& CancelProformaParams::json_spec() { return params().json(); }

namespace {

// The reply of a created document; on the command line a rate that could not be stored is
// also told on standard error, where the person sees it.
util::Result<nlohmann::json> created_reply(const Ctx& ctx, const commands::invoices::CreateInvoiceResult& created) {
    // The document exists even when the rate is missing, so this is a warning and not an error. An
    // MCP caller gets no message on standard error and has to rely on the reply.
    if (created.nbp_rate_error && !ctx.via_mcp)
        invoices_write::warn_nbp_rate_missing(created.invoice.invoice, *created.nbp_rate_error);
    return created_document_json(ctx.pool, created);
}

}  // namespace

// Parses the status first, so a bad one fails before the database is read. It then loads the
// issued pro-formas of the company, drops those with another status, and cuts the list to the
// limit.
util::Result<nlohmann::json> list_proformas(Ctx& ctx, const ListProformasParams& p) {
    std::optional<records::ProformaStatus> status;
    if (p.status) {
        auto parsed = records::parse_enum<records::ProformaStatus>(*p.status);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        status = *parsed;
    }
    // All of them: the status filter and the limit count matching pro-formas, not rows.
    commands::invoices::InvoiceListFilter filter;
    // Together with the direction below, narrows the general invoice list to issued pro-formas,
    // since both kinds of document come from the same core function.
    filter.proformas = true;
    filter.direction = records::Direction::issued;
    auto rows = commands::invoices::list_invoices_core(ctx.pool, ctx.company_id, filter);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Has to run before the cut below. With ten pro-formas of which the last three are pending, a
    // limit of 2 gives two pending ones; cutting first would give none.
    if (status) line_items::retain_proformas_with_status(*rows, *status);
    // The size test matters because resize also grows a list: with 3 rows and a limit of 50 it
    // would add 47 blank ones. A limit of 0 gives an empty list, and no limit keeps all rows.
    if (p.limit && rows->size() > *p.limit) rows->resize(static_cast<std::size_t>(*p.limit));
    return reply_json(*rows);
}

// The core call returns the pro-forma together with the invoice it was realized into, so one reply
// shows both ends of a conversion.
util::Result<nlohmann::json> get_proforma(Ctx& ctx, const GetProformaParams& p) {
    // The ID is not a bare number but a value that is resolved against the Ctx, and that can fail.
    // Use the resolved *id from here on, not p.id.
    auto id = p.id.resolve(ctx);
    if (!id) return std::unexpected(std::move(id.error()));
    auto read = commands::proformas::get_proforma_with_realized_invoice_core(ctx.pool, ctx.company_id, *id);
    if (!read) return std::unexpected(std::move(read.error()));
    return reply_json(*read);
}

// Gets the JSON document, turns it into a payload, creates the pro-forma and builds the reply.
// Each step returns early on failure, so the core is not reached with an unreadable document.
util::Result<nlohmann::json> create_proforma(Ctx& ctx, const CreateProformaParams& p) {
    nlohmann::json document;
    if (ctx.via_mcp) {
        document = p.proforma;
    } else {
        // The table cannot mark from_json as required, because MCP callers never have it. The
        // check is therefore made here, for the command line only.
        if (!p.from_json) return std::unexpected(std::string("Brak --from-json"));
        auto read = read_json(*p.from_json);
        if (!read) return std::unexpected(std::move(read.error()));
        document = std::move(*read);
    }
    // Both sources go through the same conversion. The PayloadTool value tells it which tool is
    // asking, and allow_duplicate travels along with the payload.
    auto payload = invoice_create::document_payload(ctx, document, db::models::PayloadTool::create_proforma,
                                                    p.allow_duplicate);
    if (!payload) return std::unexpected(std::move(payload.error()));
    // The payload is moved into the core and must not be used after this call. The NBP client goes
    // with it, as a foreign-currency document needs a rate.
    auto created = commands::proformas::create_proforma_core(ctx.pool, ctx.nbp, ctx.company_id, std::move(*payload));
    // The error may gain a hint about duplicates. ctx.via_mcp is passed so that the hint can suit
    // the caller, who sets allow_duplicate either as an argument or as a flag.
    if (!created) return std::unexpected(invoice_create::with_duplicate_hint(std::move(created.error()), ctx.via_mcp, false));
    return created_reply(ctx, *created);
}

// The target is parsed before the ID is resolved, so with both wrong the caller hears about the
// target. The reply describes the new invoice, not the pro-forma it came from.
util::Result<nlohmann::json> convert_proforma(Ctx& ctx, const ConvertProformaParams& p) {
    auto target = db::models::parse_proforma_convert_target(p.target_type);
    if (!target) return std::unexpected(std::move(target.error()));
    auto id = p.id.resolve(ctx);
    if (!id) return std::unexpected(std::move(id.error()));
    // payment_date is passed on as the optional text it arrived as; nothing here checks its format
    // or fills in today's date when it is absent.
    auto created = commands::proformas::convert_proforma_to_invoice_core(
        ctx.pool, ctx.nbp, ctx.company_id, *id,
        db::models::ConvertProformaRequest{.target_type = *target, .payment_date = p.payment_date});
    if (!created) return std::unexpected(std::move(created.error()));
    return created_reply(ctx, *created);
}

util::Result<nlohmann::json> cancel_proforma(Ctx& ctx, const CancelProformaParams& p) {
    auto id = p.id.resolve(ctx);
    if (!id) return std::unexpected(std::move(id.error()));
    if (auto cancelled = commands::proformas::cancel_proforma_core(ctx.pool, ctx.company_id, *id); !cancelled)
        return std::unexpected(std::move(cancelled.error()));
    // Built from the resolved ID and a fixed status, as the core's result is only tested for
    // success. For ID 12 this gives {"proforma_id": 12, "status": "cancelled"}.
    return nlohmann::json{{"proforma_id", *id}, {"status", "cancelled"}};
}

namespace {

// Shared by the create, convert and cancel texts, so the wording is changed in one place. It has
// no leading space; the texts that use it supply their own.
constexpr std::string_view kConfirmAction =
    "⚠️ When the current environment is `production`, you MUST confirm the action with the user before calling this "
    "tool.";

// This and the next three strings stand above the Spec objects that use them, because objects in
// one source file are initialized from top to bottom. Moving one below its Spec would hand over a
// string that is not yet built.
const std::string kListExtra =
    " A pro-forma is NOT a tax document: it never reaches KSeF, JPK, or the reports. Read-only.\n"
    "Note: A dictionary field (direction, invoice_type, ksef_status, document_kind, proforma_status) may arrive as "
    "`{\"unreadable\": \"<raw value>\"}` instead of a plain string when this build cannot decode the stored value — "
    "treat it as unknown, not as an error, and quote the raw value if you report it (#1181).";

// The std::string conversion around kConfirmAction is needed for the + to work, as a literal and a
// string_view cannot be joined directly.
const std::string kCreateExtra =
    " Reuses the invoice form but forces the pro-forma sentinels and allocates a PF/<seq>/<year> number, so the "
    "document can never be sent to KSeF. For foreign currency the NBP rate is auto-fetched and `nbp_rate` stored like "
    "create_invoice (with `{ invoice, nbp_rate_error }` as the response when fetching or storing it fails). The "
    "document exists; the rate is filled at the next launch of the Fakton app or manually from the invoice view. " +
    std::string(kConfirmAction) +
    " Call `get_environment` first if unsure which environment is active or which company is selected.";

const std::string kConvertExtra =
    " Copies the pro-forma 1:1 (full amount, all line items) into a new draft invoice that enters the normal KSeF "
    "flow; the pro-forma is preserved as \"realized\" with a link to the invoice. For foreign currency the "
    "contractual rate is auto-fetched for the conversion day and `nbp_rate` stored; when fetching or storing it fails "
    "the response is `{ invoice, nbp_rate_error }` instead of the bare invoice. The document exists; the rate is "
    "filled at the next launch of the Fakton app or manually from the invoice view. " +
    std::string(kConfirmAction);

const std::string kCancelExtra =
    " No correction document is produced; a pro-forma is not an accounting document. " + std::string(kConfirmAction);

// read_only and idempotent go together here and in the next entry: neither handler changes a
// document, so a call can be repeated freely.
const Spec<ListProformasParams> kList({.name = "list_proformas",
                                       .description = "List pro-forma documents with an optional status filter (Lista "
                                                      "pro-form — dokumenty handlowe poza KSeF, wezwania do zapłaty, "
                                                      "oferty).",
                                       .description_extra = kListExtra,
                                       .exposure = Exposure::both,
                                       .read_only = true,
                                       .idempotent = true},
                                      &list_proformas);

const Spec<GetProformaParams> kGet({.name = "get_proforma",
                                    .description = "Get pro-forma details together with the invoice it was realized "
                                                   "into, if any (Szczegóły pro-formy wraz z fakturą zrealizowaną).",
                                    .description_extra = " Read-only.",
                                    .exposure = Exposure::both,
                                    .read_only = true,
                                    .idempotent = true},
                                   &get_proforma);

// Has one handler, unlike create_product: the JSON document is itself a param, so the choice of
// source happens inside create_proforma. It is not idempotent, since a repeated call may produce
// another document with a new number.
const Spec<CreateProformaParams> kCreate({.name = "create_proforma",
                                          .description = "Create a new pro-forma document outside KSeF (Utwórz "
                                                         "pro-formę — wezwanie do zapłaty, oferta B2B; poza KSeF).",
                                          .description_extra = kCreateExtra,
                                          .exposure = Exposure::both,
                                          .writes = true},
                                         &create_proforma);

// Marked destructive although the pro-forma is kept, since the conversion creates an invoice and
// moves the pro-forma out of its pending state.
const Spec<ConvertProformaParams> kConvert({.name = "convert_proforma",
                                            .description = "Convert a pending pro-forma into a VAT or advance invoice "
                                                           "(Przekształć pro-formę w fakturę VAT lub zaliczkową — po "
                                                           "otrzymaniu wpłaty).",
                                            .description_extra = kConvertExtra,
                                            .exposure = Exposure::both,
                                            .destructive = true,
                                            .writes = true},
                                           &convert_proforma);

// Both destructive and idempotent: the step takes a pro-forma out of use, and asking for it again
// aims at the same final status.
const Spec<CancelProformaParams> kCancel({.name = "cancel_proforma",
                                          .description = "Cancel a pending pro-forma (Anuluj pro-formę — tylko w "
                                                         "statusie oczekującym).",
                                          .description_extra = kCancelExtra,
                                          .exposure = Exposure::both,
                                          .destructive = true,
                                          .idempotent = true,
                                          .writes = true},
                                         &cancel_proforma);

}  // namespace

// Hands out pointers to the objects above, which have static storage and outlive the callers. The
// order follows the definitions: list, get, create, convert, cancel.
std::array<const Entry*, 5> entries() { return {&kList, &kGet, &kCreate, &kConvert, &kCancel}; }

}  // namespace fakton::cli::registry::proformas
