/*
 * Offers seven operations on recurring invoice schedules to the tool registry. A handler takes a
 * parsed parameter record, calls the matching function in commands::recurring with the pool and
 * the current company, and returns JSON or an error text. Resume, generate and create can lead to
 * invoices queued for KSeF, so they ask the production gate before the core call. The Spec
 * constants further down tie the handlers to names, help texts and hints, and entries() hands out
 * pointers to them. Because the constants are namespace-scope objects, those pointers stay valid
 * while the program runs.
 */
#include "cli/registry/recurring.hpp"

#include <span>
#include <string_view>
#include <variant>

#include <spdlog/fmt/fmt.h>

#include "cli/output.hpp"
#include "cli/registry/gate.hpp"
#include "commands/recurring.hpp"
#include "commands/recurring_schedules.hpp"
#include "db/pool.hpp"

namespace fakton::cli::registry::recurring {

namespace core = commands::recurring;

// The return type is deduced from this body, so the definition has to come before the code that
// calls it, such as json_spec() below. Moving it under its first use would not compile.
const auto& RecurringIdParams::params() {
    using P = RecurringIdParams;
    // Built on the first call and kept for the rest of the run, which is what makes returning a
    // reference to it valid.
    static const auto table = param_table<P>(
        "RecurringIdParams", "",
        param("id", &P::id).positional("ID").required().help("Recurring invoice ID (ID faktury cyklicznej)"));
    return table;
}
// Taken from the same table, so an argument added above needs no second edit here.
const auto& RecurringIdParams::json_spec() { return params().json(); }

// Describes the arguments of a tool that has no subcommand, hence no positional entry. The ranges
// in the help texts are only told to the agent here; create_recurring_from_invoice enforces them.
const auto& CreateRecurringFromInvoiceMcpParams::params() {
    using P = CreateRecurringFromInvoiceMcpParams;
    static const auto table = param_table<P>(
        "CreateRecurringFromInvoiceMcpParams", "",
        param("invoice_id", &P::invoice_id)
            .help("Source invoice ID to base the recurring schedule on (ID faktury źródłowej)"),
        param("name", &P::name).help("Name for the recurring schedule, e.g. \"Hosting miesięczny\" (Nazwa harmonogramu)"),
        param("interval_type", &P::interval_type)
            .help("Interval type: \"monthly\" (default), \"quarterly\", \"yearly\", \"weekly\", \"custom\""),
        param("interval_value", &P::interval_value)
            .help("Interval multiplier, e.g. 2 for \"every 2 months\" (default: 1)"),
        param("day_of_month", &P::day_of_month)
            .help("Day of month for monthly/quarterly/yearly schedules, 1-31 (Dzień miesiąca)"),
        param("day_of_week", &P::day_of_week).help("Day of week for weekly schedules, 1=Mon..7=Sun (Dzień tygodnia)"),
        param("prefer_business_day", &P::prefer_business_day)
            .help("If true, shift to nearest business day when occurrence falls on weekend/holiday (Preferuj dzień "
                  "roboczy)"),
        param("end_date", &P::end_date)
            .help("End date YYYY-MM-DD — stop generating after this date (Data zakończenia)"),
        param("max_occurrences", &P::max_occurrences)
            .help("Maximum number of occurrences to generate (Maksymalna liczba wystąpień)"),
        param("mode", &P::mode).help("Mode: \"draft\" (default) or \"ready_to_send\" (auto-finalize for KSeF)"),
        param("payment_days", &P::payment_days).help("Payment due days from issue date (Dni na płatność)"));
    return table;
}
const auto& CreateRecurringFromInvoiceMcpParams::json_spec() { return params().json(); }

namespace {

// Error text of generate_recurring for a skipped occurrence. The caller asked for an invoice and
// got none, so the skip is reported as a failure and not as an empty success.
constexpr std::string_view kTakenMeanwhile =
    "Termin faktury cyklicznej zajął w tej chwili inny proces albo harmonogram zmienił się w trakcie";

// A schedule in "ready_to_send" queues every invoice it makes for KSeF, which an agent in
// production may cause only when the user allowed agent writes there.
std::optional<std::string> queued_schedule_refusal(const Ctx& ctx, std::int64_t schedule_id) {
    // Tested first, so calls the gate does not concern are spared the extra read of the schedule.
    if (!gate::agent_in_production(ctx)) return std::nullopt;
    auto stored = core::get_recurring_invoice_core(ctx.pool, schedule_id, ctx.company_id);
    // A missing schedule is refused by the operation itself, in its own words.
    if (!stored || stored->mode != records::RecurringMode::ready_to_send) return std::nullopt;
    // This too may be empty: the gate then allows the write, and the caller goes on as it does
    // after the early returns above.
    return gate::production_refusal(ctx);
}

// Ends most handlers: an error text passes through unchanged, a value goes through reply_json,
// which turns an exception during conversion into an error as well. The operation has already run
// when the conversion starts.
template <class T>
util::Result<nlohmann::json> reply_of(util::Result<T> value) {
    if (!value) return std::unexpected(std::move(value.error()));
    return reply_json(*value);
}

// Gives a message only for a value that is present and outside the closed range; an absent one
// passes, since its default is not chosen here. With "day_of_month", 32 and the range 1 to 31 the
// text is "day_of_month musi być w zakresie 1-31, podano: 32".
std::optional<std::string> out_of_range(std::string_view what, std::optional<std::int64_t> value, std::int64_t low,
                                        std::int64_t high, std::string_view rule) {
    if (!value || (*value >= low && *value <= high)) return std::nullopt;
    return fmt::format("{} {}, podano: {}", what, rule, *value);
}

}  // namespace

util::Result<nlohmann::json> list_recurring(Ctx& ctx, const NoParams&) {
    return reply_of(core::list_recurring_invoices_core(ctx.pool, ctx.company_id));
}

// The core call takes the schedule ID before the company ID, while pause, resume and delete take
// the company first. Check the order when copying one of these calls.
util::Result<nlohmann::json> get_recurring(Ctx& ctx, const RecurringIdParams& p) {
    return reply_of(core::get_recurring_invoice_core(ctx.pool, p.id, ctx.company_id));
}

// Does not call queued_schedule_refusal, unlike resume: that check concerns calls that let a
// schedule queue invoices for KSeF.
util::Result<nlohmann::json> pause_recurring(Ctx& ctx, const RecurringIdParams& p) {
    return reply_of(core::pause_recurring_invoice_core(ctx.pool, ctx.company_id, p.id));
}

util::Result<nlohmann::json> resume_recurring(Ctx& ctx, const RecurringIdParams& p) {
    // Has to come before the core call. Once a "ready_to_send" schedule is running again, its
    // later invoices are queued without a further tool call at which to refuse.
    if (auto refused = queued_schedule_refusal(ctx, p.id)) return std::unexpected(std::move(*refused));
    return reply_of(core::resume_recurring_invoice_core(ctx.pool, ctx.company_id, p.id));
}

util::Result<nlohmann::json> delete_recurring(Ctx& ctx, const RecurringIdParams& p) {
    // Only success or failure matters here; the value of a successful result is not read.
    if (auto deleted = core::delete_recurring_invoice_core(ctx.pool, ctx.company_id, p.id); !deleted)
        return std::unexpected(std::move(deleted.error()));
    // With the schedule gone, the reply is built by hand and repeats the requested ID, for example
    // {"deleted": true, "id": 12}.
    return nlohmann::json{{"deleted", true}, {"id", p.id}};
}

// Makes one invoice and sorts the three possible outcomes: a failure passes on its own error, a
// skip becomes kTakenMeanwhile, and a result becomes the JSON reply.
util::Result<nlohmann::json> generate_recurring(Ctx& ctx, const RecurringIdParams& p) {
    if (auto refused = queued_schedule_refusal(ctx, p.id)) return std::unexpected(std::move(*refused));
    auto outcome = core::generate_occurrence(ctx.pool, ctx.nbp, p.id, ctx.company_id, std::nullopt);
    // get_if yields a pointer into the outcome, so the error text can be moved out instead of
    // copied.
    if (auto* failed = std::get_if<core::OccurrenceFailed>(&outcome)) return std::unexpected(std::move(failed->error));
    if (std::holds_alternative<core::OccurrenceSkipped>(outcome)) return std::unexpected(std::string(kTakenMeanwhile));
    // Relies on the two returns above having dealt with the other outcomes. If the variant gains
    // another alternative, it needs its own branch before this line, or std::get throws.
    const auto& result = std::get<core::RecurringGenerationResult>(outcome);
    // A person at the terminal gets the warnings printed. An agent has to find them in the JSON
    // reply, which is why kGenerateExtra tells it to relay them.
    if (!ctx.via_mcp) {
        warn_recurring_nbp_missing(result);
        // The function takes a batch of results, so the single one is passed as a span of length
        // one over the local value.
        warn_recurring_post_create(std::span(&result, 1));
    }
    return reply_json(result);
}

// Turns the agent's loose arguments into the core record in a fixed order: codes to enums, range
// checks, weekday shift, production gate, then the core call. A bad argument is therefore reported
// before the gate is asked.
util::Result<nlohmann::json> create_recurring_from_invoice(Ctx& ctx, const CreateRecurringFromInvoiceMcpParams& p) {
    // Holds the fields that need no conversion. Interval type, mode and weekday are filled in
    // below, and stay at the record's own defaults when the agent leaves them out.
    core::CreateRecurringFromInvoiceParams params{.name = p.name,
                                                  .interval_value = p.interval_value,
                                                  .day_of_month = p.day_of_month,
                                                  .prefer_business_day = p.prefer_business_day,
                                                  .end_date = p.end_date,
                                                  .max_occurrences = p.max_occurrences,
                                                  .payment_days = p.payment_days};
    if (p.interval_type) {
        const auto interval = records::from_code<records::RecurrenceIntervalType>(*p.interval_type);
        if (!interval)
            return std::unexpected("Nieprawidłowy interval_type: '" + *p.interval_type +
                                   "'. Dozwolone: monthly, quarterly, yearly, weekly, custom");
        params.interval_type = interval;
    }
    if (p.mode) {
        // The match is exact, so "Draft" is refused. After this test the next line may treat
        // whatever is not "draft" as "ready_to_send".
        if (*p.mode != "draft" && *p.mode != "ready_to_send")
            return std::unexpected("Nieprawidłowy mode: '" + *p.mode + "'. Dozwolone: draft, ready_to_send");
        params.mode = *p.mode == "draft" ? records::RecurringMode::draft : records::RecurringMode::ready_to_send;
    }
    // All five messages are prepared first and the earliest in the list is returned, so a
    // day_of_month of 40 together with payment_days of -1 reports only the day. INT64_MAX stands
    // for no upper limit. The checks precede the weekday shift, which then maps 1..7 to 0..6 and
    // cannot produce -1 from a 0.
    for (const auto& refusal :
         {out_of_range("day_of_month", p.day_of_month, 1, 31, "musi być w zakresie 1-31"),
          out_of_range("day_of_week", p.day_of_week, 1, 7, "musi być w zakresie 1-7 (1=Pon..7=Ndz)"),
          out_of_range("interval_value", p.interval_value, 1, INT64_MAX, "musi być >= 1"),
          out_of_range("max_occurrences", p.max_occurrences, 1, INT64_MAX, "musi być >= 1"),
          out_of_range("payment_days", p.payment_days, 0, INT64_MAX, "musi być >= 0")})
        if (refusal) return std::unexpected(*refusal);
    // The stored weekday and the date rules count from 0 = Monday.
    if (p.day_of_week) params.day_of_week = *p.day_of_week - 1;
    // Looks at the finished record and not at the agent's argument, so a default mode counts as
    // well. No schedule is stored yet, so queued_schedule_refusal has nothing to look up and the
    // gate is asked directly.
    if (params.mode == records::RecurringMode::ready_to_send)
        if (auto refused = gate::production_refusal(ctx)) return std::unexpected(std::move(*refused));
    return reply_of(core::create_recurring_from_invoice_core(ctx.pool, ctx.company_id, p.invoice_id, params));
}

namespace {

// Starts with a space because tool_definition appends it directly to the description. Only the MCP
// definition uses it; the subcommand's help shows the description alone.
constexpr std::string_view kConfirmNote =
    " ⚠️ When the current environment is `production`, you MUST confirm with the user before calling this tool. Call "
    "`get_environment` first if unsure which environment is active or which company is selected (the active company "
    "can change mid-session via `switch_company`).";

// Like the other entries here it passes no JSON handler, so its subcommand gets no --from-json
// option.
const Spec<NoParams> kList({.name = "list_recurring",
                            .description = "List all recurring invoice schedules (Lista faktur cyklicznych)",
                            .description_extra =
                                "\nNote: a dictionary field (status, mode, interval_type) may arrive as\n"
                                "`{\"unreadable\": \"<raw value>\"}` instead of a plain string when this build cannot\n"
                                "decode the stored value — treat it as unknown, not as an error (#1181).",
                            .exposure = Exposure::both,
                            .read_only = true,
                            .idempotent = true},
                           &list_recurring);

const Spec<RecurringIdParams> kGet(
    {.name = "get_recurring",
     .description = "Get details of a recurring invoice schedule (Szczegóły faktury cyklicznej)",
     .exposure = Exposure::both,
     .read_only = true,
     .idempotent = true},
    &get_recurring);

const Spec<RecurringIdParams> kPause({.name = "pause_recurring",
                                      .description = "Pause a recurring invoice schedule (Wstrzymaj fakturę cykliczną).",
                                      .description_extra = kConfirmNote,
                                      .exposure = Exposure::both,
                                      .idempotent = true,
                                      .writes = true},
                                     &pause_recurring);

const Spec<RecurringIdParams> kResume(
    {.name = "resume_recurring",
     .description = "Resume a paused recurring invoice schedule (Wznów fakturę cykliczną).",
     .description_extra = kConfirmNote,
     .exposure = Exposure::both,
     .idempotent = true,
     .writes = true},
    &resume_recurring);

// Both hints hold together: the deletion cannot be undone through these tools, yet repeating it
// removes nothing further.
const Spec<RecurringIdParams> kDelete({.name = "delete_recurring",
                                       .description = "Delete a recurring invoice schedule (Usuń fakturę cykliczną).",
                                       .description_extra = kConfirmNote,
                                       .exposure = Exposure::both,
                                       .destructive = true,
                                       .idempotent = true,
                                       .writes = true},
                                      &delete_recurring);

// SpecInfo keeps only a string_view of this text, so it must be a lasting object and must stand
// above kGenerate: objects in one file are initialized in the order they are written.
const std::string kGenerateExtra =
    " For a foreign-currency schedule the NBP rate is auto-fetched; the result may carry `nbp_rate_missing` (invoice "
    "saved without the NBP rate for PLN totals, #994) — mention it to the user, the invoice itself exists. The result "
    "may also carry `warnings` (#1379): the invoice exists, but a write after creating it failed (e.g. it stayed a "
    "draft and will not be sent to KSeF on its own) — relay every warning to the user and do not generate the invoice "
    "again." +
    std::string(kConfirmNote);

// Left non-idempotent on purpose of the hint: a repeated call can make a further invoice, so a
// client should not simply retry it.
const Spec<RecurringIdParams> kGenerate(
    {.name = "generate_recurring",
     .description = "Generate the next occurrence of a recurring invoice now (Wygeneruj następne wystąpienie).",
     .description_extra = kGenerateExtra,
     .exposure = Exposure::both,
     .destructive = true,
     .writes = true},
    &generate_recurring);

// Being mcp_only, this entry is passed over by find_cli and find_cli_typed. Its note on production
// is written out because the wording differs from kConfirmNote.
const Spec<CreateRecurringFromInvoiceMcpParams> kCreateFromInvoice(
    {.name = "create_recurring_from_invoice",
     .description = "Create a recurring invoice schedule from an existing invoice (Utwórz fakturę cykliczną na "
                    "podstawie istniejącej faktury).",
     .description_extra =
         " Copies line items, contractor, and payment settings from the source invoice. The source must be a VAT, "
         "ADVANCE or MARGIN invoice: corrections and settlement invoices point at specific linked documents a schedule "
         "cannot carry, and RR/SIMPLIFIED cannot be issued by the app, so those are refused. ⚠️ When the current "
         "environment is `production`, you MUST confirm the action with the user before calling this tool. Call "
         "`get_environment` first if unsure which environment is active or which company is selected (the active "
         "company can change mid-session via `switch_company`).",
     .exposure = Exposure::mcp_only,
     .writes = true},
    &create_recurring_from_invoice);

}  // namespace

// A new Spec has to be added here to be handed out, and the array size changed here and in the
// header. With too few initializers the remaining elements would be null pointers.
std::array<const Entry*, 7> entries() {
    return {&kList, &kGet, &kPause, &kResume, &kDelete, &kGenerate, &kCreateFromInvoice};
}

}  // namespace fakton::cli::registry::recurring
