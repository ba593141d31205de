/*
 * Carries out the create-invoice subcommand. The input is either a JSON file or a stored template;
 * each path builds the same kind of create payload and ends in complete_create_invoice. There the
 * payload is either written as a pending draft for the desktop app, with no invoice saved, or
 * saved to the database and, on request, finalised. Problems that need not stop the work, such as
 * an unknown key, a missing exchange rate or an app that fails to start, become warnings, while
 * the others end the call with an error.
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

namespace fakton::cli::registry::invoice_create {

namespace {

using db::models::CreateInvoicePayload;
using db::models::PayloadTool;
using db::models::ToolPayloadInput;

// A strict YYYY-MM-DD (four-digit year, two-digit month and day), else the reason in the
// user's words.
util::Result<std::chrono::year_month_day> parse_ymd(std::string_view text) {
    // Reads `count` digits starting at `from` into `out`, and fails on the first character that is
    // not a digit. On "2024-03-09", digits(5, 2, m) reads '0' and '3' and leaves 3 in `m`.
    auto digits = [&](std::size_t from, std::size_t count, int& out) {
        out = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (i >= text.size()) return false;
            if (text[i] < '0' || text[i] > '9') return false;
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    int y = 0, m = 0, d = 0;
    // Must come first: the next test indexes positions 4 and 7 directly, which is valid only once
    // the text has at least ten characters.
    if (text.size() < 10) return std::unexpected(std::string("za krótka data"));
    if (!digits(0, 4, y) || text[4] != '-' || !digits(5, 2, m) || text[7] != '-' || !digits(8, 2, d))
        return std::unexpected(std::string("oczekiwano cyfr w układzie RRRR-MM-DD"));
    // Checked after the layout, so "2024-03-09T10:00" is reported as having characters after the
    // date, while a long text of another shape is reported as badly laid out.
    if (text.size() > 10) return std::unexpected(std::string("znaki po dacie"));
    const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                          std::chrono::day(static_cast<unsigned>(d))};
    // The digits alone do not make a date: 2023-02-29 and 2024-13-01 get this far and are refused
    // here.
    if (!ymd.ok()) return std::unexpected(std::string("nie ma takiego dnia"));
    return ymd;
}

// Expects a year from 0 to 9999, which gives exactly ten characters and fits the buffer. Both
// limits hold for the dates due_date_of passes in. The zero padding keeps the result readable by
// parse_ymd.
std::string format_ymd(std::chrono::year_month_day ymd) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buffer;
}

// The day is taken in the machine's local time zone, not in UTC, so shortly after midnight the
// invoice gets the date the user sees on the clock.
std::string today_local() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
    return buffer;
}

// Gives the issue date plus `days` calendar days, or nothing when no usable date results. Failure
// is only logged, so the invoice is still made, without a due date.
std::optional<std::string> due_date_of(const std::string& issue_date, std::int32_t days) {
    auto log = util::log::get("fakton_cli::cli::registry::invoice_create");
    auto issued = parse_ymd(issue_date);
    if (!issued) {
        log->warn("Nie udało się sparsować daty wystawienia '{}' do wyliczenia terminu płatności: {}", issue_date,
                  issued.error());
        return std::nullopt;
    }
    // Counting through sys_days carries over month ends and leap years: 2024-01-31 plus 30 days
    // gives 2024-03-01.
    const auto due = std::chrono::year_month_day(std::chrono::sys_days(*issued) + std::chrono::days(days));
    // A fifth year digit would break the YYYY-MM-DD layout. An issue date of 9999-12-20 with 14
    // days falls in January 10000 and so yields no due date.
    if (!due.ok() || static_cast<int>(due.year()) >= 10000 || static_cast<int>(due.year()) < 0) {
        log->warn("Termin {} dni od {} wychodzi poza rok 9999 — faktura bez terminu", days, issue_date);
        return std::nullopt;
    }
    return format_ymd(due);
}

// The common end of both input paths. It takes the payload by value and gives it away in whichever
// branch runs. With `draft` set it returns before `finalize` is looked at; the parameter table
// keeps the two flags from being given together.
util::Result<nlohmann::json> complete_create_invoice(Ctx& ctx, CreateInvoicePayload payload, bool draft,
                                                     bool finalize) {
    if (draft) {
        // The draft is stored without permission for a repeated number, whatever flag the command
        // line carried.
        payload.allow_duplicate = false;
        // The draft is stored before the app is launched, so a failed launch does not lose it, and
        // a failed write ends the call without starting the app.
        if (auto written = startup::write_pending_action(ctx.data_dir, startup::DraftInvoice{std::move(payload)});
            !written)
            return std::unexpected(std::move(written.error()));
        ctx.no_change = true;
        nlohmann::json reply = {{"message", "Draft zapisany"}, {"status", "draft"}};
        // A failed launch is not an error, as the draft is already stored. The user is told on
        // stderr, and the reply repeats it in `warning` for a script that reads only the JSON.
        if (auto launched = launch_app(); !launched) {
            std::cerr << "Uwaga: nie udało się uruchomić Fakton: " << launched.error() << "\n"
                      << "Draft zapisany - zostanie otwarty przy następnym uruchomieniu aplikacji.\n";
            reply["warning"] = "Nie udało się uruchomić aplikacji: " + launched.error() +
                               ". Draft zostanie otwarty przy następnym uruchomieniu.";
        }
        return reply;
    }
    // Has to be read before the payload is moved into the next call.
    const bool issued_invoice = is_issued_invoice(payload);
    auto created = commands::invoices::create_invoice_core(ctx.pool, ctx.nbp, ctx.company_id, std::move(payload));
    if (!created) return std::unexpected(with_duplicate_hint(std::move(created.error()), false, issued_invoice));
    // A reference into `created`, not a copy, so `created` must stay in place while the warnings
    // and the finalising below use it.
    const auto& inv = created->invoice.invoice;
    if (const auto& rate_error = created->nbp_rate_error) invoices_write::warn_nbp_rate_missing(inv, *rate_error);
    invoices_write::warn_accounts_without_iban(created->invoice);
    if (finalize) {
        // The invoice is already stored at this point, and a failure here does not remove it. The
        // error therefore gives its ID, so that the user can finalise that invoice later instead
        // of creating a second one.
        if (auto done = commands::invoices::finalize_invoice_core(ctx.pool, ctx.nbp, ctx.company_id, inv.id); !done) {
            std::cerr << "Utworzona faktura ID " << inv.id << " — status: szkic\n";
            return std::unexpected("Faktura utworzona (ID " + std::to_string(inv.id) +
                                   "), ale finalizacja nie powiodła się: " + done.error() +
                                   ". Faktura pozostaje jako szkic — możesz ją sfinalizować później.");
        }
        // `created` was filled before finalising and still holds the earlier status. It is set
        // here by hand so that the reply shows the state after finalising.
        created->invoice.invoice.ksef_status = records::KsefStatus::ready_to_send;
    }
    return created_document_json(ctx.pool, *created, false);
}

// Keys the invoice reader would skip unread, each named in a warning: a misspelt field must
// not vanish unnoticed.
void warn_unknown_keys(const nlohmann::json& value) {
    // A value that is not an object has no keys to compare; document_payload, called next, is left
    // to judge it.
    if (!value.is_object()) return;
    auto warn = [](const std::string& key) {
        write_stderr_line("Uwaga: nieznane pole '" + key + "' w --from-json zostało pominięte");
    };
    const auto& invoice = db::models::create_invoice_payload_shape();
    for (const auto& [key, _] : value.items())
        if (invoice.find(key) == records::RecordShape::npos) warn(key);
    const auto lines = value.find("line_items");
    if (lines == value.end() || !lines->is_array()) return;
    // A line is a full line or the short form naming a product.
    const auto& full = db::models::create_invoice_line_payload_shape();
    // A key passes if either line shape knows it, so a field of the full form is not reported even
    // in a line that uses the short form.
    const auto& short_form = line_items::CliLineItemInput::json_spec().shape();
    // The index counts from 0 and includes elements that are skipped, so it matches the position
    // in the file: an unknown key `foo` in the third line is named line_items[2].foo.
    for (std::size_t i = 0; i < lines->size(); ++i) {
        if (!(*lines)[i].is_object()) continue;
        for (const auto& [key, _] : (*lines)[i].items())
            if (full.find(key) == records::RecordShape::npos && short_form.find(key) == records::RecordShape::npos)
                warn("line_items[" + std::to_string(i) + "]." + key);
    }
}

util::Result<nlohmann::json> create_invoice_from_json(Ctx& ctx, const std::string& path, bool draft, bool finalize,
                                                      bool allow_duplicate) {
    auto value = read_json(path);
    if (!value) return std::unexpected(std::move(value.error()));
    // Done before the payload is read, so a misspelt key is named even when the reading then
    // fails, perhaps because of that very key.
    warn_unknown_keys(*value);
    auto payload = document_payload(ctx, *value, PayloadTool::create_invoice, allow_duplicate);
    if (!payload) return std::unexpected(std::move(payload.error()));
    return complete_create_invoice(ctx, std::move(*payload), draft, finalize);
}

// The date is checked before the template is fetched, so a mistyped date is refused without
// touching the database, and due_date_of later receives a date it can parse.
util::Result<nlohmann::json> create_invoice_from_template(Ctx& ctx, std::int64_t template_id,
                                                          std::optional<std::int64_t> contractor_id,
                                                          const std::optional<std::string>& issue_date, bool draft,
                                                          bool finalize, bool allow_duplicate) {
    if (issue_date)
        if (auto parsed = parse_ymd(*issue_date); !parsed)
            return std::unexpected("Niepoprawny format daty: '" + *issue_date + "'. Oczekiwany: YYYY-MM-DD (" +
                                   parsed.error() + ")");
    auto tpl = commands::get_invoice_template_core(ctx.pool, template_id, ctx.company_id);
    if (!tpl) return std::unexpected(std::move(tpl.error()));
    using records::InvoiceType;
    const InvoiceType type = tpl->invoice_type;
    // These types must point at other documents, which no argument of the template path can
    // supply. With --draft the user picks them in the app, so only a direct save is refused.
    const bool needs_documents = type == InvoiceType::VAT_CORRECTING || type == InvoiceType::ADVANCE_CORRECTING ||
                                 type == InvoiceType::SETTLEMENT || type == InvoiceType::SETTLEMENT_CORRECTING;
    if (needs_documents && !draft)
        return std::unexpected("Szablon " + std::to_string(template_id) + " ma typ " +
                               std::string(records::to_code(type)) +
                               ", który wymaga wskazania powiązanych dokumentów (faktury korygowanej albo faktur "
                               "zaliczkowych). Użyj --draft, żeby wskazać je w aplikacji, albo zmień typ szablonu.");
    return complete_create_invoice(ctx, template_to_payload(*tpl, issue_date, contractor_id, allow_duplicate), draft,
                                   finalize);
}

}  // namespace


// Copies the template's settings into a fresh payload, with the issue date and the contractor open
// to change by the caller. It reports no errors: an `issue_date` that cannot be parsed is still
// copied in, and only the due date is dropped.
CreateInvoicePayload template_to_payload(const db::models::InvoiceTemplate& tpl,
                                         const std::optional<std::string>& issue_date,
                                         std::optional<std::int64_t> contractor_id, bool allow_duplicate) {
    CreateInvoicePayload p;
    p.direction = records::Direction::issued;
    p.invoice_type = tpl.invoice_type;
    p.issue_date = issue_date.value_or(today_local());
    // Depends on `issue_date` set just above, so the two lines cannot change places. A template
    // without payment days leaves the due date unset.
    if (tpl.payment_days) p.due_date = due_date_of(p.issue_date, *tpl.payment_days);
    // A contractor named by the caller wins over the template's own; when neither is given the
    // field stays empty.
    p.contractor_id = contractor_id ? contractor_id : tpl.contractor_id;
    p.save_contractor = false;
    p.currency_code = tpl.currency_code;
    p.payment_method = tpl.payment_method;
    for (const auto& row : tpl.bank_accounts) {
        db::models::CreateInvoiceBankAccountPayload account;
        account.bank_account_id = row.bank_account_id;
        account.opis_rachunku = row.opis_rachunku;
        p.bank_accounts.push_back(std::move(account));
    }
    p.is_paid = tpl.is_paid;
    // An invoice marked as paid is taken as paid on its issue date, so one issued on 2024-03-09
    // gets that same payment date.
    if (tpl.is_paid) p.payment_date = p.issue_date;
    p.payment_description = tpl.payment_description;
    p.is_split_payment = tpl.is_split_payment;
    p.use_iban = tpl.use_iban;
    p.is_cash_accounting = tpl.is_cash_accounting;
    p.is_self_billing = tpl.is_self_billing;
    p.is_reverse_charge = tpl.is_reverse_charge;
    p.issue_place = tpl.issue_place;
    p.margin_procedure_type = tpl.margin_procedure_type;
    p.notes = tpl.notes;
    p.line_items = db::models::invoice_line_requests(tpl.line_items);
    p.allow_duplicate = allow_duplicate;
    return p;
}

util::Result<nlohmann::json> create_invoice_cli(Ctx& ctx, const CreateInvoiceCliParams& p) {
    // The two sides are equal both when neither source is given and when both are, so a single
    // test refuses either case. Past it exactly one is set, which makes the dereferences below
    // valid.
    if (p.from_json.has_value() == p.from_template.has_value())
        return std::unexpected(
            std::string("Podaj --from-json <ścieżka|-> lub --from-template <id>. Jedna opcja jest wymagana."));
    // The contractor and the issue date are not passed on here; the parameter table accepts them
    // only together with --from-template.
    if (p.from_json) return create_invoice_from_json(ctx, *p.from_json, p.draft, p.finalize, p.allow_duplicate);
    return create_invoice_from_template(ctx, *p.from_template, p.contractor_id, p.issue_date, p.draft, p.finalize,
                                        p.allow_duplicate);
}

const auto& CreateInvoiceCliParams::params() {
    using P = CreateInvoiceCliParams;
    // The relations between options are declared here and not repeated in full by the handler: it
    // relies on `needs` for the two template-only options and on `excludes` to keep --draft and
    // --finalize apart.
    static const auto table = param_table<P>(
        "CreateInvoiceCliParams", "Parametry `create-invoice` w CLI (osobny wpis od narzędzia MCP).",
        param("from_json", &P::from_json)
            .option("FROM_JSON")
            .excludes("from_template")
            .help("Ścieżka do pliku JSON z danymi faktury (lub \"-\" dla stdin). JSON może zawierać pola faktur "
                  "korygujących: correction_reason, correction_type (TypKorekty: 1 = skutek w dacie faktury "
                  "pierwotnej, 2 = w dacie faktury korygującej, 3 = w innej dacie), "
                  "correction_period, original_invoice_ids (wymagane dla korekty wystawianej). Korekta otrzymana "
                  "(direction \"received\") zamiast tego może podać corrected_invoice_refs: [{invoice_number, "
                  "issue_date, ksef_number?}] — fakturę korygowaną spoza aplikacji. Kwoty korekty to suma pozycji, w "
                  "której pozycje z \"is_before_correction\": true (stan przed korektą) liczą się ze znakiem minus, "
                  "a pozostałe ze znakiem plus: zmienianą pozycję podaj dwa razy (przed korektą, dokładnie jak na "
                  "fakturze korygowanej, i zaraz po niej po korekcie), usuwaną tylko przed korektą, a dodawaną albo "
                  "różnicę (np. rabat w ujemnej cenie) tylko jako pozycję bez stanu przed korektą — zob. CORRECTION "
                  "LINES niżej"),
        param("from_template", &P::from_template)
            .option("FROM_TEMPLATE")
            .help("ID szablonu do użycia. Starszy szablon korekty (VAT, zaliczkowej, rozliczeniowej) albo faktury "
                  "rozliczeniowej działa tylko z --draft: fakturę korygowaną albo zaliczki wskazuje się w aplikacji"),
        param("contractor_id", &P::contractor_id)
            .option("CONTRACTOR_ID")
            .needs("from_template")
            .help("ID kontrahenta (nadpisuje wartość z szablonu)"),
        param("issue_date", &P::issue_date)
            .option("ISSUE_DATE")
            .needs("from_template")
            .help("Data wystawienia YYYY-MM-DD (domyślnie dziś)"),
        param("draft", &P::draft)
            .flag()
            .or_default(false)
            .excludes("finalize")
            .help("Otwórz formularz w aplikacji bez zapisu (do ręcznego przejrzenia)"),
        param("finalize", &P::finalize)
            .flag()
            .or_default(false)
            .help("Zatwierdź fakturę do wysyłki (draft -> ready_to_send)"),
        param("allow_duplicate", &P::allow_duplicate)
            .flag()
            .or_default(false)
            .help("Zezwól na duplikat faktury (bez tej flagi duplikat skutkuje błędem)"));
    return table;
}
const auto& CreateInvoiceCliParams::json_spec() { return params().json(); }

namespace {

// The file format, where a user of the command line looks: the text agents get for the same
// object.
const std::string kCliFormatHelp =
    "\nFormat pliku --from-json (ten sam obiekt co argument `invoice` narzędzia MCP create_invoice):\n\n" +
    std::string(invoice_schema_text());

// Must stay below kCliFormatHelp: objects in one source file are initialised in order of
// definition, and this one reads that string while it is being built.
const Spec<CreateInvoiceCliParams> kCreateCli(
    {.name = "create_invoice",
     .description = "Create an invoice from a JSON file or a template: save it to the database or open the draft form "
                    "in the app (Utwórz fakturę z pliku JSON albo szablonu — zapis do bazy lub formularz w aplikacji "
                    "z --draft).",
     .exposure = Exposure::cli_only,
     .writes = true,
     .cli_footer = kCliFormatHelp},
    &create_invoice_cli);

}  // namespace

// The entry itself is private to this file, so this accessor is how entries() in the other source
// file reaches it.
const Entry& cli_entry() { return kCreateCli; }

}  // namespace fakton::cli::registry::invoice_create
