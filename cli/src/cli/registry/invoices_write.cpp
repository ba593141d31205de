/*
 * Changes invoices and the KSeF token on request: finalizing and its reversal, the paid mark and
 * the saving of a token. An invoice handler resolves the reference to an ID, does the database
 * work for the active company and answers with a small JSON status. Finalizing by an agent in
 * production takes a preview first and then a second call with the token from it. Notes meant for
 * a person go to stderr. The Spec constants near the end bind names, texts and flags to the
 * handlers, and entries() lists them.
 */
#include "cli/registry/invoices_write.hpp"

#include <algorithm>
#include <iostream>
#include <string>

#include "commands/invoices/bank_accounts.hpp"
#include "commands/invoices/finalize.hpp"
#include "cli/registry/daemon_ops.hpp"
#include "cli/registry/gate.hpp"
#include "db/models/invoice_details.hpp"
#include "db/pool.hpp"
#include "ksef/token_store.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"

namespace fakton::cli::registry::invoices_write {

namespace {

constexpr std::string_view kNotFound = "Faktura nie istnieje lub nie należy do aktywnej firmy";

}  // namespace

const auto& FinalizeInvoiceParams::params() {
    using P = FinalizeInvoiceParams;
    // The token and send_now are offered over MCP alone, so a command line call leaves them at
    // their defaults. schema_extra writes null and false into the schema, which shows an agent
    // that both may be left out.
    static const auto table = param_table<P>(
        kFinalizeName, "", param("id", &P::id).positional("ID").required().help(kFinalizeHelp),
        param("confirmation_token", &P::confirmation_token)
            .mcp_only()
            .schema_extra({{"default", nullptr}})
            .help("Confirmation token from the previous `finalize_invoice` call (Token potwierdzenia z poprzedniego "
                  "wywołania). Required only in the `production` environment: the first call without it returns a "
                  "preview and a token valid for 300 s; the second call with the token finalizes. Ignored in `test` "
                  "and `demo`."),
        param("send_now", &P::send_now)
            .mcp_only()
            .schema_extra({{"default", false}})
            .help("Send to KSeF right after finalizing (Wyślij od razu do KSeF) through the background daemon, waiting "
                  "up to 120 s; the reply then carries `send` with the final KSeF status. In `production` it takes "
                  "effect on the call that finalizes (the one with `confirmation_token`)."));
    return table;
}
// params() has a deduced return type, so its definition has to stand above this use of it.
// Swapping the two would not compile.
const auto& FinalizeInvoiceParams::json_spec() { return params().json(); }

const auto& MarkInvoicePaidParams::params() {
    using P = MarkInvoicePaidParams;
    static const auto table = param_table<P>(
        "MarkInvoicePaidParams", "",
        param("id", &P::id).option("ID").json_required().help("Invoice ID (ID faktury)"),
        param("is_paid", &P::is_paid)
            .option("IS_PAID")
            .json_required()
            .help("true = mark as paid, false = mark as unpaid (Oznacz jako zapłaconą/niezapłaconą)"));
    return table;
}
const auto& MarkInvoicePaidParams::json_spec() { return params().json(); }

const auto& KsefAuthorizeParams::params() {
    using P = KsefAuthorizeParams;
    static const auto table = param_table<P>(
        "KsefAuthorizeParams", "",
        param("token", &P::token)
            .positional("TOKEN")
            .required()
            .help("KSeF authorization token (Token autoryzacyjny KSeF z portalu)"));
    return table;
}
const auto& KsefAuthorizeParams::json_spec() { return params().json(); }

// Reports and returns nothing: the document is already saved, so a missing rate is a note and not
// an error.
void warn_nbp_rate_missing(const db::models::Invoice& inv, const std::string& error) {
    // The reason is a sentence of its own; the note goes on after its one full stop.
    std::string_view reason = error;
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.remove_suffix(1);
    std::cerr << "Uwaga: nie udało się zapisać kursu NBP dla dokumentu " << inv.invoice_number << " (ID " << inv.id
              << ", " << inv.currency_code << " " << inv.issue_date << "): " << reason
              << ". Dokument jest zapisany, kurs uzupełni się przy następnym uruchomieniu aplikacji Fakton albo "
                 "ręcznie z poziomu faktury.\n";
}

void warn_accounts_without_iban(const db::models::InvoiceWithDetails& document) {
    const auto& inv = document.invoice;
    // The note concerns a buyer who pays the user from abroad, so a received invoice is passed
    // over. Without the contractor snapshot there is no country to judge by.
    if (inv.direction != records::Direction::issued || !document.contractor_snapshot) return;
    const auto names = commands::invoices::accounts_without_iban_for_buyer_abroad(
        inv.currency_code, document.contractor_snapshot->country_code, document.bank_accounts);
    if (names.empty()) return;
    std::string listed;
    for (const auto& name : names) listed += (listed.empty() ? "\"" : ", \"") + name + "\"";
    std::cerr << "Uwaga: faktura " << inv.invoice_number << " w " << inv.currency_code
              << " dla nabywcy z zagranicy wskazuje " << (names.size() == 1 ? "rachunek " : "rachunki ") << listed
              << " podany krajowym numerem NRB bez IBAN - przelew z zagranicy na rachunek w Polsce wymaga "
                 "IBAN (i kodu SWIFT). Dodaj IBAN w ustawieniach rachunku albo wskaż inny rachunek.\n";
}

util::Result<nlohmann::json> finalize_invoice(Ctx& ctx, const FinalizeInvoiceParams& p) {
    auto id = p.id.resolve(ctx);
    if (!id) return std::unexpected(std::move(id.error()));
    // When this does not hold, the block is skipped and the invoice is finalized in one call. When
    // it does, the steps run in order: the user's switch, the lookup of the invoice, the
    // finalisation checks, the token. A refusal by the switch comes before the invoice is read.
    if (gate::agent_in_production(ctx)) {
        if (auto refused = gate::production_refusal(ctx)) return std::unexpected(std::move(*refused));
        auto subject = agent_confirmations::finalize_subject(ctx.pool, ctx.company_id, *id);
        if (!subject) return std::unexpected(std::move(subject.error()));
        const auto& found = *subject;
        if (!found) return std::unexpected(std::string(kNotFound));
        // A token of blanks counts as none, so "  " asks for a preview and is not treated as a
        // wrong token.
        const bool has_token = p.confirmation_token && !util::text_util::trim(*p.confirmation_token).empty();
        // A preview is issued only for a document that would pass finalisation's checks now: a
        // user is not asked to approve what then fails. The refusal tells the agent why.
        if (!has_token) {
            if (auto finalizable = commands::invoices::check_finalizable(ctx.pool, ctx.company_id, *id, &ctx.nbp); !finalizable)
                return std::unexpected(std::move(finalizable.error()));
        }
        // With a token the call goes to confirm whatever state the document is in now; without
        // one, a preview is made for a finalizable draft alone.
        if (has_token || found->preview.is_finalizable_draft()) {
            // The request names the action, the invoice and the hash of its content, so that
            // consent to one preview does not carry over to a document changed since.
            auto confirmed = gate::confirm(
                ctx, p.confirmation_token, found->preview.to_json(),
                {.kind = agent_confirmations::ConfirmationKind::finalize_invoice,
                 .invoice_id = *id,
                 .content_hash = found->content_hash});
            if (!confirmed) return std::unexpected(std::move(confirmed.error()));
            // A reply inside means that the caller still has to confirm: it is returned and
            // nothing is finalized. An empty value lets the call go on to the finalizing below.
            if (auto& reply = *confirmed) return std::move(*reply);
        }
    }
    if (auto done = commands::invoices::finalize_invoice_core(ctx.pool, ctx.nbp, ctx.company_id, *id); !done)
        return std::unexpected(std::move(done.error()));
    nlohmann::json reply{{"invoice_id", *id}, {"ksef_status", "ready_to_send"}, {"status", "finalized"}};
    // send_now counts over MCP alone. From here on the call answers with success, since the
    // finalizing is already done and a failed send does not undo it.
    if (!p.send_now || !ctx.via_mcp) return reply;
    // The invoice stays finalized whatever the daemon does; its answer is told inside `send`.
    const daemon_ops::SendOutcome outcome = daemon_ops::send_through_daemon(ctx, *id);
    // The status is replaced just when the daemon gave a send result. In other outcomes it stays
    // ready_to_send, and `send` tells what happened.
    if (const auto* sent = std::get_if<ksef_send::SendInvoiceResult>(&outcome.value))
        reply["ksef_status"] = sent->ksef_status;
    reply["send"] = outcome.to_json();
    return reply;
}

util::Result<nlohmann::json> unfinalize_invoice(Ctx& ctx, const UnfinalizeInvoiceParams& p) {
    auto id = p.id.resolve(ctx);
    if (!id) return std::unexpected(std::move(id.error()));
    if (auto done = commands::invoices::unfinalize_invoice_core(ctx.pool, ctx.company_id, *id); !done)
        return std::unexpected(std::move(done.error()));
    return nlohmann::json{{"invoice_id", *id}, {"ksef_status", "draft"}, {"status", "unfinalized"}};
}

util::Result<nlohmann::json> mark_paid(Ctx& ctx, const InvoiceRef& ref, bool is_paid) {
    auto id = ref.resolve(ctx);
    if (!id) return std::unexpected(std::move(id.error()));
    // Puts one prefix before the cause and logs the same text that the caller gets. An invoice
    // that is not found does not pass through here: that is an answer, not a malfunction.
    auto failed = [](const std::string& why) {
        std::string text = "Nie udało się zmienić statusu płatności faktury: " + why;
        util::log::get("fakton_cli::cli::registry::invoices_write")->error("{}", text);
        return std::unexpected(std::move(text));
    };
    auto conn = ctx.pool.acquire();
    if (!conn) return failed(conn.error());
    try {
        // The company in the WHERE clause keeps an ID that belongs to another company from being
        // changed. Placeholders are numbered from 1 in the order of the text, so the three binds
        // must follow it.
        auto st = (*conn)->prepare(
            "UPDATE invoices SET internal_is_paid = ?, updated_at = datetime('now') WHERE id = ? AND company_id = ?");
        st->bind(1, is_paid ? 1 : 0);
        st->bind(2, *id);
        st->bind(3, ctx.company_id);
        // No row changed means no such invoice in this company. SQLite also counts a row set to
        // the value it already had, so marking a paid invoice as paid again succeeds and renews
        // updated_at.
        if (st->exec() == 0) return std::unexpected(std::string(kNotFound));
    } catch (const std::exception& e) {
        return failed(e.what());
    }
    return nlohmann::json{{"invoice_id", *id}, {"status", is_paid ? "paid" : "unpaid"}};
}

util::Result<nlohmann::json> ksef_authorize(Ctx& ctx, const KsefAuthorizeParams& p) {
    // The agent replaces the credential that reaches the real KSeF: the user's switch decides.
    if (auto refused = gate::production_refusal(ctx)) return std::unexpected(std::move(*refused));
    // A "-" stands for standard input on the command line alone; over MCP it is taken as the
    // token's own text.
    const bool from_input = !ctx.via_mcp && p.token == "-";
    std::string from_stdin;
    if (from_input) {
        // Takes one line without its newline. Input that ends at once leaves the string empty and
        // does not set the bad bit, so the empty text goes on to the save.
        std::getline(std::cin, from_stdin);
        if (std::cin.bad()) return std::unexpected(std::string("Nie udało się odczytać tokenu ze stdin"));
    }
    // A reference, so the token is not copied a second time here. When it came from stdin it names
    // the same buffer that is overwritten after the save, and must not be read past that point.
    const std::string& token = from_input ? from_stdin : p.token;
    // The positional form stays for the scripts that use it. The frame wipes the token from the
    // process's arguments once parsed, but until then every user of the machine can read it,
    // and the shell keeps it in its history.
    if (!ctx.via_mcp && !from_input)
        std::cerr << "Uwaga: token podany jako argument zostaje w historii powłoki, a zanim program go ukryje, "
                     "widać go na liście procesów (np. w ps); następnym razem użyj `ksef-authorize -` i podaj "
                     "token na standardowym wejściu.\n";
    auto saved = ksef::save_ksef_token_core(ctx.pool, ctx.company_id, ctx.env, token);
    std::fill(from_stdin.begin(), from_stdin.end(), '\0');
    if (!saved) return std::unexpected(std::move(saved.error()));
    return nlohmann::json{{"environment", std::string(records::to_code(ctx.env))},
                          {"message", "Token KSeF zapisany"},
                          {"status", "saved"}};
}

namespace {

constexpr std::string_view kConfirmNote =
    "⚠️ When the current environment is `production`, you MUST confirm with the user before calling this tool. Call "
    "`get_environment` first if unsure which environment is active or which company is selected (the active company "
    "can change mid-session via `switch_company`).";

// Strings at namespace level are built in the order they stand in the file, so these texts have to
// come before the Spec constants that use them. kConfirmNote is constexpr and is ready earlier.
const std::string kFinalizeExtra =
    " ⚠️ When the current environment is `production`, you MUST confirm with the user before calling this tool — "
    "finalized invoices are queued for KSeF submission. Call `get_environment` first if unsure which environment is "
    "active or which company is selected (the active company can change mid-session via `switch_company`).\n"
    "In `production` the server enforces two steps regardless of the instruction above: the first call without "
    "`confirmation_token` changes nothing and returns `status: \"confirmation_required\"` with a preview (invoice "
    "number, contractor, gross amount) and a single-use token valid for 300 s; show the preview to the user, get an "
    "explicit yes, then call again with the same `id` plus `confirmation_token`. Error codes (JSON `{code, "
    "message}`): `PRODUCTION_WRITES_DISABLED` — the user has not enabled AI writes in production (Fakton → "
    "Ustawienia → CLI → Integracja AI); `CONFIRMATION_INVALID` — token expired, already used, or the invoice changed "
    "since the preview (call again without a token). In `test` and `demo` the token is not needed.";
const std::string kUnfinalizeExtra = " " + std::string(kConfirmNote);
const std::string kMarkPaidExtra =
    " This sets the internal_is_paid field (local user annotation), not the KSeF/XML is_paid field. " +
    std::string(kConfirmNote);

// Adapters from two parameter structs to mark_paid. The MCP form carries a number and the flag;
// the command line form carries a reference, and the command chosen fixes the flag.
util::Result<nlohmann::json> mark_paid_mcp(Ctx& ctx, const MarkInvoicePaidParams& p) {
    return mark_paid(ctx, InvoiceRef(p.id), p.is_paid);
}
util::Result<nlohmann::json> mark_paid_cli(Ctx& ctx, const MarkByNumberParams& p) { return mark_paid(ctx, p.id, true); }
util::Result<nlohmann::json> mark_unpaid_cli(Ctx& ctx, const MarkByNumberParams& p) {
    return mark_paid(ctx, p.id, false);
}

const Spec<FinalizeInvoiceParams> kFinalize(
    {.name = "finalize_invoice",
     .description = "Finalize a draft invoice — moves it to ready_to_send for automatic KSeF submission (Zatwierdź "
                    "fakturę do wysyłki).",
     .description_extra = kFinalizeExtra,
     .exposure = Exposure::both,
     .destructive = true,
     .writes = true},
    &finalize_invoice);

const Spec<UnfinalizeInvoiceParams> kUnfinalize(
    {.name = "unfinalize_invoice",
     .description = "Unfinalize an invoice — moves it from ready_to_send back to draft (Cofnij fakturę do szkicu).",
     .description_extra = kUnfinalizeExtra,
     .exposure = Exposure::both,
     .idempotent = true,
     .writes = true},
    &unfinalize_invoice);

// Shares its name with the entry below. The exposures mcp_only and cli_only keep the two apart, so
// widening either one would put two tools under one name.
const Spec<MarkInvoicePaidParams> kMarkPaidMcp(
    {.name = "mark_invoice_paid",
     .description = "Mark an invoice as paid or unpaid (Oznacz fakturę jako zapłaconą/niezapłaconą).",
     .description_extra = kMarkPaidExtra,
     .exposure = Exposure::mcp_only,
     .idempotent = true,
     .writes = true},
    &mark_paid_mcp);

const Spec<MarkByNumberParams> kMarkPaidCli({.name = "mark_invoice_paid",
                                             .aliases = {"mark-paid"},
                                             .description = "Mark an invoice as paid (Oznacz fakturę jako zapłaconą).",
                                             .exposure = Exposure::cli_only,
                                             .writes = true},
                                            &mark_paid_cli);

const Spec<MarkByNumberParams> kMarkUnpaidCli(
    {.name = "mark_unpaid",
     .description = "Mark an invoice as unpaid (Oznacz fakturę jako niezapłaconą).",
     .exposure = Exposure::cli_only,
     .writes = true},
    &mark_unpaid_cli);

const std::string kKsefAuthorizeExtra =
    " ⚠️ When the current environment is `production`, you MUST confirm the action with the user before calling this "
    "tool — a production token grants real KSeF access. Call `get_environment` first if unsure which environment is "
    "active or which company is selected (the active company can change mid-session via `switch_company`).";

// The name in secret_args has to match the one given to param() in KsefAuthorizeParams.
const Spec<KsefAuthorizeParams> kKsefAuthorize(
    {.name = "ksef_authorize",
     .description = "Save a KSeF authorization token for the active company (Zapisz token autoryzacyjny KSeF).",
     .description_extra = kKsefAuthorizeExtra,
     .exposure = Exposure::both,
     .destructive = true,
     .idempotent = true,
     .writes = true,
     .secret_args = {"token"}},
    &ksef_authorize);

}  // namespace

// A new Spec needs its address in this list and a higher count in the return type, here and in the
// declaration.
std::array<const Entry*, 8> entries() {
    return {&kFinalize,      &kUnfinalize,  &kMarkPaidMcp,         &kMarkPaidCli,
            &kMarkUnpaidCli, &copy_entry(), &payment_file_entry(), &kKsefAuthorize};
}

}  // namespace fakton::cli::registry::invoices_write
