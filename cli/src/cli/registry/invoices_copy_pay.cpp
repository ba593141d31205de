/*
 * Copies an issued invoice into a new draft and writes bank payment files for received invoices.
 * For both operations a parameter table describes the input, a function does the work against the
 * Ctx, and a Spec joins the two under a command name and is handed out through an accessor. A
 * payment file is first built in memory, then passes the confirmation step when an agent works in
 * production, and is put on disk last. Failures return as std::unexpected, and notes for a person
 * at the terminal are left out when the call came via MCP.
 */
#include "cli/registry/invoices_write.hpp"

#include <filesystem>
#include <iostream>
#include <string>

#include "cli/registry/created_document.hpp"
#include "cli/registry/gate.hpp"
#include "commands/invoices/copy.hpp"
#include "commands/payment_file.hpp"
#include "db/pool.hpp"
#include "payment_file/format.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton::cli::registry::invoices_write {

// The return type is deduced, so this definition has to stay above json_spec() and whatever else
// in the file calls it.
const auto& CopyInvoiceParams::params() {
    using P = CopyInvoiceParams;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The member pointers tie an input name to its field: renaming a string here changes
    // what callers must send, while renaming the field does not.
    static const auto table = param_table<P>(
        "CopyInvoiceParams", "",
        param("id", &P::id)
            .positional("ID")
            .required()
            .help("Invoice ID to copy (ID faktury do skopiowania). Use list_invoices to find the ID")
            .schema_help("Invoice ID to copy (ID faktury do skopiowania). Use list_invoices to find the ID."),
        param("issue_date", &P::issue_date)
            .option("ISSUE_DATE")
            .help("New issue date YYYY-MM-DD (Data wystawienia, domyślnie dziś)"),
        param("sale_date", &P::sale_date)
            .option("SALE_DATE")
            .help("New sale date YYYY-MM-DD (Data sprzedaży, domyślnie dziś)"),
        param("due_date", &P::due_date)
            .option("DUE_DATE")
            .help("New due date YYYY-MM-DD (Termin płatności, domyślnie brak)"));
    return table;
}
const auto& CopyInvoiceParams::json_spec() { return params().json(); }

const auto& GeneratePaymentFileParams::params() {
    using P = GeneratePaymentFileParams;
    // The confirmation token is the one input marked for MCP alone; generate_payment_file reads it
    // just in the agent-in-production branch. The default "elixir" must remain one of the names
    // that function compares against, or a call without a format would be refused.
    static const auto table = param_table<P>(
        "GeneratePaymentFileParams", "",
        param("invoice_ids", &P::invoice_ids)
            .positional("INVOICE_IDS")
            .required()
            .help("Received invoice IDs to pay (ID faktur otrzymanych do zapłaty)"),
        param("format", &P::format)
            .option("FORMAT")
            .or_default("elixir")
            .help("Payment file format: \"elixir\" (zwykły), \"elixir-mpp\" (split payment / MPP) or \"sepa\" (EUR) "
                  "(Format pliku płatności). Default: \"elixir\""),
        param("output_dir", &P::output_dir)
            .option("OUTPUT_DIR")
            .help("Output directory (Katalog docelowy). Default: the current directory (command line), a "
                  "private folder in the system temp dir (MCP)"),
        param("confirmation_token", &P::confirmation_token)
            .mcp_only()
            .schema_extra({{"default", nullptr}})
            .help("Confirmation token from the previous `generate_payment_file` call (Token potwierdzenia z "
                  "poprzedniego wywołania). Required only in the `production` environment when at least one transfer "
                  "would be written: the first call without it returns a preview and a token valid for 300 s; the "
                  "second call with the token writes the file. With no eligible invoices the call returns "
                  "`no_eligible_invoices` without a token. Ignored in `test` and `demo`."));
    return table;
}
const auto& GeneratePaymentFileParams::json_spec() { return params().json(); }

// A copy that was made but lacks its exchange rate still counts as success: the rate error travels
// beside the created invoice and does not turn the result into a failure. Retrying on a missing
// rate would therefore create a second draft.
util::Result<nlohmann::json> copy_invoice(Ctx& ctx, const CopyInvoiceParams& p) {
    // A numeric id passes through resolve() without a query, so the copy routine is the first to
    // look it up, and it gets the company id along with it.
    auto id = p.id.resolve(ctx);
    if (!id) return std::unexpected(std::move(id.error()));
    // The three dates are handed on as given; the defaults named in the parameter help are not
    // filled in at this point.
    auto created = commands::invoices::copy_invoice_core_inner(
        ctx.pool, ctx.nbp, ctx.company_id, *id,
        commands::invoices::CopyDates{.issue_date = p.issue_date, .sale_date = p.sale_date, .due_date = p.due_date},
        false);
    if (!created) return std::unexpected(std::move(created.error()));
    const auto& inv = created->invoice.invoice;
    // An MCP caller gets no separate warning and has to read the rate error from the returned
    // document.
    if (const auto& rate_error = created->nbp_rate_error; rate_error && !ctx.via_mcp)
        warn_nbp_rate_missing(inv, *rate_error);
    return created_document_json(ctx.pool, *created);
}

// The order of steps matters. Refusal and format check come before any invoice is read, building
// comes before the confirmation because the preview needs its counts, and the file is written
// after the confirmation so that an unconfirmed call leaves nothing in the output folder.
util::Result<nlohmann::json> generate_payment_file(Ctx& ctx, const GeneratePaymentFileParams& p) {
    namespace pf = ::fakton::payment_file;
    if (auto refused = gate::production_refusal(ctx)) return std::unexpected(std::move(*refused));
    pf::PaymentFormat format{};
    // The match is exact and case-sensitive: "sepa" is accepted, "SEPA" ends in the error below. A
    // new format has to be added to this chain, to the error text, to the parameter help and to
    // the long description.
    if (p.format == "elixir") {
        format = pf::PaymentFormat::Elixir;
    } else if (p.format == "elixir-mpp") {
        format = pf::PaymentFormat::ElixirMpp;
    } else if (p.format == "sepa") {
        format = pf::PaymentFormat::Sepa;
    } else {
        return std::unexpected("Nieznany format pliku płatności: '" + p.format +
                               "'. Dostępne: elixir, elixir-mpp, sepa");
    }
    // The whitelist journal the check reads is the one of this environment's database.
    auto built = commands::payment_file::build_payment_file(ctx.pool, ctx.company_id, p.invoice_ids, format, {},
                                                            ctx.env == records::KsefEnvironment::production);
    if (!built) return std::unexpected(std::move(built.error()));
    // A reference into built, which must therefore stay alive and unmoved until the function
    // returns.
    const auto& summary = built->summary;
    if (!ctx.via_mcp)
        for (const auto& s : summary.skipped)
            std::cerr << "Pominięto fakturę " << s.invoice_id << " (" << s.invoice_number << "): " << s.reason << "\n";
    // Converted once because the preview and both final answers carry the same list. The
    // confirmation subject takes the original records instead.
    const nlohmann::json skipped = records::to_json_value(summary.skipped);

    // With zero transfers there is nothing to approve, so an agent in production falls through to
    // the "no_eligible_invoices" answer and gets no token.
    if (gate::agent_in_production(ctx) && summary.transfers_count > 0) {
        // The subject is computed afresh from this call's build. The second call, the one with the
        // token, thus presents what it would write now and not what the earlier preview showed.
        // Format, requested ids, transfer count and skipped invoices all go into it, so a change
        // in what the user was shown should be added here too.
        auto hash = agent_confirmations::payment_file_subject(ctx.pool, ctx.company_id, p.format, p.invoice_ids,
                                                              summary.transfers_count, summary.skipped);
        if (!hash) return std::unexpected(std::move(hash.error()));
        const nlohmann::json preview{{"file_name", built->file_name},
                                     {"format", p.format},
                                     {"skipped", skipped},
                                     {"transfers_count", summary.transfers_count}};
        // The preview is what the user gets to see before agreeing, so it names the file and the
        // skipped invoices as well as the count.
        auto confirmed = gate::confirm(ctx, p.confirmation_token, preview,
                                       {.kind = agent_confirmations::ConfirmationKind::payment_file,
                                        .invoice_id = std::nullopt,
                                        .content_hash = std::move(*hash)});
        if (!confirmed) return std::unexpected(std::move(confirmed.error()));
        // Three outcomes are possible: an error, a reply to send back in place of writing, or an
        // empty optional, which alone lets the call go on to the file.
        if (auto& reply = *confirmed) return std::move(*reply);
    }

    // Having no eligible invoice is a normal answer with a null path, not an error. It returns
    // before an output folder is chosen, so default_output_dir() is not called for nothing.
    if (summary.transfers_count == 0) {
        if (!ctx.via_mcp) std::cerr << "Brak kwalifikujących się faktur do przelewu — plik nie został utworzony.\n";
        return nlohmann::json{
            {"path", nullptr}, {"skipped", skipped}, {"status", "no_eligible_invoices"}, {"transfers_count", 0}};
    }
    std::string dir;
    if (p.output_dir) {
        dir = *p.output_dir;
    } else {
        // Asked for only when the caller named no folder; its failure ends the call before
        // anything is written.
        auto fallback = ctx.default_output_dir();
        if (!fallback) return std::unexpected(std::move(fallback.error()));
        dir = std::move(*fallback);
    }
    const std::filesystem::path path = std::filesystem::path(dir) / built->file_name;
    // The name is predictable and the folder may be shared: the file is made beside it under a
    // fresh name and renamed over it, so a link planted at the name is replaced, never followed.
    if (auto written = util::write_atomic(path, built->bytes, false); !written)
        return std::unexpected("Nie udało się zapisać pliku: " + written.error().message());
    // A path may hold bytes that are not UTF-8, and nlohmann::json throws when it serialises such
    // a string. The cleaned text is for display and the answer; the write above used the real
    // path.
    const std::string shown = util::text_util::to_valid_utf8(path.string());
    if (!ctx.via_mcp) std::cerr << "Zapisano: " << shown << "\n";
    return nlohmann::json{
        {"path", shown}, {"skipped", skipped}, {"status", "generated"}, {"transfers_count", summary.transfers_count}};
}

namespace {

// Must stay above kCopy: objects at namespace scope in one source file are initialised in order of
// definition, and kCopy reads this string while it is being built.
const std::string kCopyExtra =
    "\nUse list_invoices to find the invoice ID first.\nFor foreign currency invoices the contractual rate is "
    "auto-fetched for the new sale_date (default: today; issue_date is NOT a fallback) and `nbp_rate` for the new "
    "issue_date is stored; the response is `{ invoice, nbp_rate_error }` when fetching or storing it fails. The "
    "document exists; the rate is filled at the next launch of the Fakton app or manually from the invoice view.\n⚠️ "
    "When the current environment is `production`, you MUST confirm the action with the user before calling this "
    "tool. Call `get_environment` first if unsure which environment is active or which company is selected (the "
    "active company can change mid-session via `switch_company`).";

const Spec<CopyInvoiceParams> kCopy(
    {.name = "copy_invoice",
     .description = "Copy an issued invoice as a new draft with updated dates (Skopiuj fakturę wystawioną jako nowy "
                    "szkic).",
     .description_extra = kCopyExtra,
     .exposure = Exposure::both,
     .writes = true},
    &copy_invoice);

// Also has to precede the Spec that reads it. The text promises callers the accepted formats, the
// status names and the two-step confirmation, so a change in generate_payment_file must be carried
// over here.
const std::string kPaymentFileExtra =
    "\nReturns JSON with file path and summary (transfers count, skipped invoices with reasons).\nFormat: \"elixir\" "
    "(Elixir-0, przelew krajowy PLN), \"elixir-mpp\" (split payment / MPP — tytuł z kwotą VAT i NIP dostawcy) or "
    "\"sepa\" (SEPA pain.001.001.03, faktury w EUR). Elixir/MPP: tylko PLN; SEPA: tylko EUR. All require received, "
    "unpaid invoices; MPP additionally requires VAT > 0 and a valid supplier NIP.\nFormat \"elixir\" in production: an "
    "invoice whose recipient account is \"not listed\" on the VAT whitelist (biała lista VAT, last check in the app) is "
    "skipped with reason \"rachunek spoza białej listy VAT\"; pay it in MPP (\"elixir-mpp\") or decide in the desktop "
    "app.\n⚠️ When the current environment is `production`, you MUST confirm with the user before calling this tool — "
    "the file is meant to be imported into a bank. In `production` the server also enforces two steps: the first call "
    "without `confirmation_token` writes no file and returns `status: \"confirmation_required\"` with a preview "
    "(transfer count, skipped invoices, file name) and a single-use token valid for 300 s; show it to the user, get an "
    "explicit yes, then call again with the same arguments plus `confirmation_token`. Error codes (JSON `{code, "
    "message}`): `PRODUCTION_WRITES_DISABLED` — AI writes in production are not enabled in Fakton (Ustawienia → CLI → "
    "Integracja AI); `CONFIRMATION_INVALID` — token expired, already used, or the invoices changed since the preview "
    "(call again without a token). In `test` and `demo` the token is not needed.";

// Unlike the copy entry this one is marked destructive as well as writing.
const Spec<GeneratePaymentFileParams> kPaymentFile(
    {.name = "generate_payment_file",
     .aliases = {"payment-file"},
     .description = "Generate bank payment file for received invoices (Wygeneruj plik płatności/przelewów dla faktur "
                    "otrzymanych — przelewy do zapłaty, plik do banku, split payment / MPP, SEPA EUR).",
     .description_extra = kPaymentFileExtra,
     .exposure = Exposure::both,
     .destructive = true,
     .writes = true},
    &generate_payment_file);

}  // namespace

// The Spec objects are local to this source file, and these accessors are how other code reaches
// them. They live until the program ends, so the references may be kept.
const Entry& copy_entry() { return kCopy; }
const Entry& payment_file_entry() { return kPaymentFile; }

}  // namespace fakton::cli::registry::invoices_write
