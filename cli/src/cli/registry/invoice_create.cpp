/*
 * Turns the invoice JSON of an agent's tool call into a stored invoice. The JSON is first copied
 * node by node into a plain value, then document_payload checks it and completes its lines, and
 * create_invoice_core saves it; a refusal for a repeated number gets a hint on what to do next.
 * The payload reading, the issued-invoice test and the hint are shared with the subcommand, which
 * has its own source file and joins the agent's tool in entries().
 */
#include "cli/registry/invoice_create.hpp"

#include <chrono>
#include <ctime>
#include <iostream>

#include "cli/line_items.hpp"
#include "cli/output.hpp"
#include "cli/registry/created_document.hpp"
#include "cli/registry/invoices_write.hpp"
#include "commands/invoices/create.hpp"
#include "commands/invoices/finalize.hpp"
#include "commands/templates.hpp"
#include "db/models/invoice_payload_boundary.hpp"
#include "db/models/template_line.hpp"
#include "startup/pending_action.hpp"
#include "util/log.hpp"

// Copies the node tree into `out` by recursion, so nested arrays and objects are read by the same
// rules at any depth. A false from an inner element stops the whole read at once, and `out` may
// then hold a partly filled value that must not be used.
bool fakton::records::JsonCodec<nlohmann::json>::read(nlohmann::json& out, const JsonNode& node, JsonReadContext& ctx) {
    switch (node.kind()) {
        case JsonKind::null: out = nullptr; break;
        case JsonKind::boolean: out = node.boolean(); break;
        // Signed, unsigned and floating numbers are stored through separate cases so that each
        // keeps its kind: 5 stays an integer and 5.0 a floating value, which later type checks can
        // tell apart.
        case JsonKind::integer: out = node.integer(); break;
        case JsonKind::unsigned_integer: out = node.unsigned_integer(); break;
        case JsonKind::floating: out = node.floating(); break;
        case JsonKind::string: out = node.string(); break;
        case JsonKind::array:
            out = nlohmann::json::array();
            for (const JsonNode& child : node.children()) {
                nlohmann::json element;
                if (!read(element, child, ctx)) return false;
                out.push_back(std::move(element));
            }
            break;
        case JsonKind::object:
            out = nlohmann::json::object();
            // A value parsed already kept one of a repeated key; in text (an agent's call) it
            // is refused, as every record reader refuses it, rather than one copy dropped.
            for (const JsonNode& child : node.children()) {
                // For the text {"a":1,"a":2} the second "a" is already in `out`, so the read fails
                // at the end of that second key. The check has to come before the assignment
                // below, which would silently replace the 1 with the 2.
                if (ctx.from_text() && out.contains(child.key()))
                    return ctx.fail_at(child.key_end_offset(), "duplicate field `" + child.key() + "`");
                nlohmann::json element;
                if (!read(element, child, ctx)) return false;
                out[child.key()] = std::move(element);
            }
            break;
    }
    return true;
}

namespace fakton::cli::registry::invoice_create {

// A missing direction counts as issued. So a payload with no direction that is not a pro-forma
// gives true, while a received invoice or any pro-forma gives false.
bool is_issued_invoice(const db::models::CreateInvoicePayload& p) {
    return p.direction.value_or(records::Direction::issued) == records::Direction::issued && !p.is_proforma;
}

namespace {

using db::models::CreateInvoicePayload;
using db::models::PayloadTool;
using db::models::ToolPayloadInput;

}  // namespace

// One reader serves both callers; `via_mcp` decides whether the value is read by the agent's
// rules. An error comes back as the reason the payload was refused, before anything is saved.
util::Result<CreateInvoicePayload> document_payload(Ctx& ctx, const nlohmann::json& value, PayloadTool tool,
                                                    bool allow_duplicate) {
    return db::models::tool_payload(
        ToolPayloadInput{.tool = tool,
                         .from_agent = ctx.via_mcp,
                         .allow_duplicate = allow_duplicate,
                         .complete_lines =
                             [&ctx](nlohmann::json& v, const db::models::PayloadReading& reading) {
                                 // The callback holds `ctx` by reference and looks products up for
                                 // the company of this call, so it must not be kept beyond the
                                 // call.
                                 return line_items::preprocess_invoice_line_items(ctx.pool, ctx.company_id, v,
                                                                                  reading);
                             }},
        value);
}

// The duplicate is recognised only by the opening words of the error text. If the code that
// creates invoices words that message differently, the hint disappears without any other sign, so
// the two texts must change together.
std::string with_duplicate_hint(std::string error, bool via_mcp, bool issued_invoice) {
    if (!error.starts_with("Faktura o numerze ")) return error;
    // Two issued invoices never share a number: no flag makes it so.
    if (issued_invoice)
        return error + (via_mcp ? " Numer faktury wystawionej nie może się powtórzyć — pomiń invoice_number, a numer "
                                  "zostanie nadany automatycznie."
                                : "\nNumer faktury wystawionej nie może się powtórzyć — pomiń numer, a zostanie nadany "
                                  "automatycznie.");
    // Reached for received invoices and pro-formas, where the repeat can be allowed. The agent is
    // told the parameter and the command-line user the flag; the agent's text continues on the
    // same line, the other starts a new one.
    return error + (via_mcp ? " Ustaw allow_duplicate na true, żeby mimo to utworzyć."
                            : "\nUżyj --allow-duplicate żeby mimo to zapisać.");
}

util::Result<nlohmann::json> create_invoice_mcp(Ctx& ctx, const CreateInvoiceParams& params) {
    auto payload = document_payload(ctx, params.invoice, PayloadTool::create_invoice, params.allow_duplicate);
    if (!payload) return std::unexpected(std::move(payload.error()));
    // Taken before the payload is moved into the call below, since the error path still needs the
    // answer after the payload has been given away.
    const bool issued_invoice = is_issued_invoice(*payload);
    auto created = commands::invoices::create_invoice_core(ctx.pool, ctx.nbp, ctx.company_id, std::move(*payload));
    // The constant true selects the agent's wording; this handler is registered only for the MCP
    // entry.
    if (!created) return std::unexpected(with_duplicate_hint(std::move(created.error()), true, issued_invoice));
    return created_document_json(ctx.pool, *created);
}

// The return type is deduced, so the definition must stand above its first use here, and other
// source files cannot call it. That is why the subcommand's table and entry live together in their
// own file and are reached through cli_entry().
const auto& CreateInvoiceParams::params() {
    using P = CreateInvoiceParams;
    // Static like the table below, so the text lives as long as the table that was given it.
    static const std::string invoice_help(invoice_schema_text());
    static const auto table = param_table<P>(
        "CreateInvoiceParams", "",
        param("invoice", &P::invoice).mcp_only().json_required().help(invoice_help),
        param("allow_duplicate", &P::allow_duplicate)
            .flag()
            .or_default(false)
            .help("Allow creating a duplicate invoice (domyślnie false). Without this flag, creating an invoice with "
                  "a number that already exists returns an error. Set to true to bypass the duplicate check")
            .schema_help("Allow creating a duplicate invoice (domyślnie false).\nWithout this flag, creating an "
                         "invoice with a number that already exists returns an error.\nSet to true to bypass the "
                         "duplicate check."));
    return table;
}
const auto& CreateInvoiceParams::json_spec() { return params().json(); }

namespace {

// Agents act on this text, so it is part of the tool's behaviour. It names other tools, payload
// fields and the shape of the reply when the exchange rate fails; renaming any of them means
// changing it here too.
constexpr std::string_view kMcpExtra =
    " Only saves the invoice and returns its data; it does NOT open the Fakton desktop app. Call `open_invoice` with "
    "the returned id afterwards when the user wants to see the invoice in the app. For foreign currency invoices "
    "(currency_code != \"PLN\"), the NBP exchange rate is auto-fetched if exchange_rate_info is not provided, and "
    "`nbp_rate` (mid rate from the last business day before issue_date) is stored for PLN totals; when fetching or "
    "storing it fails the invoice is still created and the response is `{ invoice, nbp_rate_error }`. The document "
    "exists; the rate is filled when the Fakton app next starts (nothing here starts it: call `open_invoice` or ask "
    "the user to open the app) or manually from the invoice view. Payment fields captured at issue time: `is_paid` "
    "(bool, default false) writes the KSeF/XML `Zaplacono=1` flag — a seller assertion that the invoice was already "
    "paid when issued (e.g. receipt-backed invoice, prepaid advance). For the local \"I paid this\" annotation on a "
    "received invoice, call `mark_invoice_paid(id, is_paid: true)` AFTER creating the invoice — that tool sets "
    "`internal_is_paid`, not the XML flag. Optional `payment_date` (YYYY-MM-DD): when `is_paid=true` and it is None, "
    "the XML builder falls back to `issue_date`. `payment_description` (free text, e.g. \"PayU\") becomes FA(3) "
    "`OpisPlatnosci`; REQUIRED when `payment_method` is \"other\" UNLESS the invoice carries a `kind = \"other\"` "
    "bank-account position — then the description is derived from the first such position (\"name: identifier\") "
    "and persisted (issue #1160). Ignored for every other method. Templates and recurring schedules carry their own "
    "`payment_description` (issue #1220): an invoice created from a template (CLI `create-invoice --from-template`) "
    "or generated from a schedule inherits it, and when it is empty the description is derived from the first "
    "`kind = \"other\"` position at create time. ⚠️ When the current environment is `production`, you MUST confirm "
    "the action with the user before calling this tool. Call `get_environment` first if unsure which environment is "
    "active or which company is selected (the active company can change mid-session via `switch_company`).";

const Spec<CreateInvoiceParams> kCreateMcp({.name = "create_invoice",
                                            .description = "Create a new draft invoice (Utwórz fakturę-szkic).",
                                            .description_extra = kMcpExtra,
                                            .exposure = Exposure::mcp_only,
                                            .writes = true},
                                           &create_invoice_mcp);

}  // namespace

// Both entries carry the name create_invoice and differ in exposure, one for MCP and one for the
// command line. The pointers stay valid for the whole run because both objects have static
// storage.
std::array<const Entry*, 2> entries() { return {&kCreateMcp, &cli_entry()}; }

}  // namespace fakton::cli::registry::invoice_create
