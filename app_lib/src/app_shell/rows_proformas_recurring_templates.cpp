// The page's rows for pro-formas, recurring schedules and invoice templates: thin bodies over
// the operation cores, each answering in the error form its command promises (a plain sentence,
// or the coded {"code": "UNKNOWN", "message"}).

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app_shell/row_blocks.hpp"
#include "app_shell/row_kit.hpp"
#include "commands/invoices/create.hpp"
#include "commands/invoices/list.hpp"
#include "commands/proformas.hpp"
#include "commands/recurring.hpp"
#include "commands/recurring_schedules.hpp"
#include "commands/templates.hpp"
#include "core_events/payload.hpp"
#include "db/models/invoice_template.hpp"
#include "db/models/proforma.hpp"
#include "db/models/recurring.hpp"
#include "db/prefs.hpp"

namespace fakton::app_shell {
namespace {

using namespace row_kit;
using db::models::ConvertProformaRequest;
using db::models::CreateInvoicePayload;
using db::models::CreateInvoiceTemplatePayload;
using db::models::CreateRecurringInvoicePayload;
using db::models::UpdateInvoiceTemplatePayload;
using db::models::UpdateRecurringInvoicePayload;
namespace proformas = commands::proformas;
namespace recurring = commands::recurring;

// The coded form of a body's plain failure.
CommandResult coded(util::Result<ordered_json> result) {
    // The error arrives as a plain string, is moved into an AppError and leaves through
    // from_coded. A success passes its JSON on by move with no wrapper around it, so the two
    // outcomes have different shapes on the page's side.
    if (!result) return from_coded(std::unexpected(util::AppError(std::move(result.error()))));
    return std::move(*result);
}

// A coded body on the active company: the missing company is coded too.
template <class Body>
CommandResult coded_with_company(const ManagedState& state, std::string_view command, Body body) {
    // body is captured by reference, so with_state_and_sink has to run this lambda before it
    // returns. Whatever the body returns goes straight into coded, so it must convert to
    // util::Result<ordered_json>.
    return with_state_and_sink(state, command, [&](app_state::AppState& app, core_events::EventSink& sink) {
        // The company is looked up before the body runs, so the operation cores are given an id
        // that was really set. The bodies call arg inside themselves, hence after this check: with
        // no active company the reply is that error, and the payload is not parsed here.
        auto company = app.require_company_id();
        if (!company) return coded(std::unexpected(std::move(company.error())));
        // app.db() returns a pool by value. That temporary lives until the body's call has ended,
        // so the body may take it by const reference but must not keep the reference for later.
        return coded(body(app, sink, app.db(), *company));
    });
}

// A new document's reply, telling the page when it went without its NBP rate.
util::Result<ordered_json> reply_created(core_events::EventSink& sink,
                                         util::Result<commands::invoices::CreateInvoiceResult> made) {
    // A failed creation has to leave here: made holds no value then, and the next two lines
    // dereference it.
    if (!made) return std::unexpected(std::move(made.error()));
    // The reply below carries just the invoice, so news of the rate reaches the page through the
    // sink and not through the returned JSON.
    commands::invoices::report_nbp_rate_error(sink, *made);
    return records::to_ordered_json(made->invoice);
}

// Emits one InvoiceNbpRateMissing event per result whose nbp_rate_missing is set, in the order of
// the results. Three generated invoices of which the second lacks its rate give one event; an
// empty vector gives none. generate_one and process_due share this, so both announce the gap with
// the same event and payload.
void report_missing_rates(core_events::EventSink& sink,
                          const std::vector<recurring::RecurringGenerationResult>& results) {
    for (const auto& result : results)
        if (result.nbp_rate_missing)
            sink.emit(records::Event::InvoiceNbpRateMissing, core_events::to_payload(*result.nbp_rate_missing));
}

// Folds the three possible outcomes of one occurrence into a value or a plain sentence, which
// coded_with_company then turns into the coded form. A failure and a skipped occurrence both
// become errors; a generated invoice is the one success.
util::Result<ordered_json> generate_one(const db::Pool& pool, app_state::AppState& app, core_events::EventSink& sink,
                                        std::int64_t company, std::int64_t id) {
    // The id goes before the company here, while this function's own parameters have the company
    // first. Both are std::int64_t, so a swap would still compile: with company 3 and schedule 12
    // it would ask for schedule 3 of company 12.
    auto outcome = recurring::generate_occurrence(pool, app.nbp, id, company, std::nullopt);
    if (auto* failed = std::get_if<recurring::OccurrenceFailed>(&outcome)) return std::unexpected(failed->error);
    // A skip is an outcome apart from a failure in the core, but the page asked for an invoice and
    // got none, so it must not look like a success. The sentence says that another process has
    // just taken the occurrence or that the schedule changed in the meantime.
    if (std::holds_alternative<recurring::OccurrenceSkipped>(outcome))
        return std::unexpected(std::string(
            "Termin faktury cyklicznej zajął w tej chwili inny proces albo harmonogram zmienił się w trakcie"));
    // std::get throws when the variant holds another alternative, so the two tests above have to
    // catch everything that is not a result. A new outcome type needs its own branch before this
    // line.
    auto& generated = std::get<recurring::RecurringGenerationResult>(outcome);
    // The braces build a one-element vector holding a copy, so generated is still whole when the
    // next line turns it into JSON.
    report_missing_rates(sink, {generated});
    return records::to_ordered_json(generated);
}

util::Result<ordered_json> process_due(const db::Pool& pool, app_state::AppState& app, core_events::EventSink& sink,
                                       std::int64_t company) {
    // The date is worked out at the time of the call and not when the rows are registered, so a
    // window left open past midnight works with the new day.
    auto results = recurring::process_due_recurring_invoices_core(
        pool, app.nbp, company, recurring::format_schedule_date(recurring::local_today()));
    // An error here stands for the run as a whole: the page then gets neither events nor a partial
    // list from this function.
    if (!results) return std::unexpected(std::move(results.error()));
    // The events come first because the next line gives results away by move; a loop over them
    // afterwards would read a moved-from vector.
    report_missing_rates(sink, *results);
    return as_json_list(std::move(results));
}

// A row is a command name, a mode, an argument check and a handler; empty braces in third place
// mean that no argument is asked for. The key and type in require_arg have to match the handler's
// own arg call: update_proforma checks "id" as std::int64_t and "payload" as CreateInvoicePayload,
// and reads exactly these. The handlers capture nothing from this function, so they can outlive
// it.
void add_proforma_rows(std::vector<CommandRow>& table) {
    const auto rows = std::initializer_list<CommandRow>{
        {"list_proformas",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             // Handlers built on with_company do not pass through coded, unlike those on
             // coded_with_company. Swapping one helper for the other would change the error form
             // that the page receives for this command.
             return with_company(state, "list_proformas",
                                 [](app_state::AppState&, const db::Pool& pool, std::int64_t company) {
                                     // Pro-formas go through the same list core as invoices and
                                     // are picked out by the filter alone: one field selects the
                                     // kind, the other keeps the issued documents. The fields not
                                     // set here keep their defaults.
                                     commands::invoices::InvoiceListFilter filter;
                                     filter.proformas = true;
                                     filter.direction = records::Direction::issued;
                                     return as_json_list(commands::invoices::list_invoices_core(pool, company, filter));
                                 });
         }},
        {"get_next_proforma_number",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             // The lambda spells out its return type because its two returns differ, one an
             // unexpected error and the other an ordered_json, and no single type could be deduced
             // from them.
             return with_company(
                 state, "get_next_proforma_number",
                 [](app_state::AppState&, const db::Pool& pool, std::int64_t company) -> util::Result<ordered_json> {
                     auto number = proformas::allocate_proforma_number(pool, company);
                     if (!number) return std::unexpected(std::move(number.error()));
                     return ordered_json(std::move(*number));
                 });
         }},
        {"create_proforma", Mode::Async, require_arg<CreateInvoicePayload>("payload", "create_proforma"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // This name serves both the state helper and the arg call. It repeats the row's name
             // and the one in its argument check, so a renamed command has to be changed in all
             // three places.
             constexpr std::string_view name = "create_proforma";
             return coded_with_company(
                 state, name,
                 [&](app_state::AppState& app, core_events::EventSink& sink, const db::Pool& pool,
                     std::int64_t company) {
                     // The creation has finished before reply_created starts, since its result is
                     // the argument. The core gets app.nbp but no sink, so trouble with the rate
                     // comes back inside the result and is announced from there.
                     return reply_created(
                         sink, proformas::create_proforma_core(pool, app.nbp, company,
                                                               arg<CreateInvoicePayload>(args, "payload", name)));
                 });
         }},
        {"update_proforma", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "update_proforma"),
                      require_arg<CreateInvoicePayload>("payload", "update_proforma")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view name = "update_proforma";
             return coded_with_company(
                 state, name,
                 [&](app_state::AppState& app, core_events::EventSink& sink, const db::Pool& pool,
                     std::int64_t company) {
                     // Here the core takes the sink itself, so its result goes straight to as_json
                     // and no event is sent from this row. That is the difference from
                     // create_proforma, although both read the same payload type.
                     return as_json(proformas::update_proforma_core(pool, app.nbp, sink, company,
                                                                    arg<std::int64_t>(args, "id", name),
                                                                    arg<CreateInvoicePayload>(args, "payload", name)));
                 });
         }},
        {"cancel_proforma", Mode::Async, require_arg<std::int64_t>("id", "cancel_proforma"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // with_company_pool hands over no AppState, which is enough for a body that needs
             // just the database and the company.
             return with_company_pool(state, "cancel_proforma", [&](const db::Pool& pool, std::int64_t company) {
                 return done(
                     proformas::cancel_proforma_core(pool, company, arg<std::int64_t>(args, "id", "cancel_proforma")));
             });
         }},
        {"get_proforma_with_realized_invoice", Mode::Async,
         require_arg<std::int64_t>("id", "get_proforma_with_realized_invoice"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view name = "get_proforma_with_realized_invoice";
             return with_company(state, name, [&](app_state::AppState&, const db::Pool& pool, std::int64_t company) {
                 return as_json(proformas::get_proforma_with_realized_invoice_core(
                     pool, company, arg<std::int64_t>(args, "id", name)));
             });
         }},
        {"convert_proforma_to_invoice", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "convert_proforma_to_invoice"),
                      require_arg<ConvertProformaRequest>("request", "convert_proforma_to_invoice")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view name = "convert_proforma_to_invoice";
             return coded_with_company(
                 state, name,
                 [&](app_state::AppState& app, core_events::EventSink& sink, const db::Pool& pool,
                     std::int64_t company) {
                     // The outcome is a new invoice, so it leaves the same way as in
                     // create_proforma: first the report on the rate, then the invoice as the
                     // reply. A refused conversion returns its error and sends no event from here.
                     return reply_created(sink, proformas::convert_proforma_to_invoice_core(
                                                    pool, app.nbp, company, arg<std::int64_t>(args, "id", name),
                                                    arg<ConvertProformaRequest>(args, "request", name)));
                 });
         }},
    };
    // The elements of an initializer_list are const, so insert copies the rows and the table owns
    // its copies once this function ends. Appending at the end leaves the rows added earlier in
    // their order.
    table.insert(table.end(), rows.begin(), rows.end());
}

// Listing, reading, deleting and pausing use the uncoded helpers here; creating, updating,
// resuming, generating, processing and creating from an invoice go through coded_with_company. The
// choice is part of what a command promises the page, so settle it before adding a row.
void add_recurring_rows(std::vector<CommandRow>& table) {
    const auto rows = std::initializer_list<CommandRow>{
        {"list_recurring_invoices",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_company(state, "list_recurring_invoices",
                                 [](app_state::AppState&, const db::Pool& pool, std::int64_t company) {
                                     return as_json_list(recurring::list_recurring_invoices_core(pool, company));
                                 });
         }},
        {"get_recurring_invoice", Mode::Async, require_arg<std::int64_t>("id", "get_recurring_invoice"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company(state, "get_recurring_invoice",
                                 [&](app_state::AppState&, const db::Pool& pool, std::int64_t company) {
                                     // The id stands before the company here, unlike in the
                                     // update, delete, pause and resume calls below, which take
                                     // the company first. The compiler cannot tell the two
                                     // integers apart, so check the order when copying a row.
                                     return as_json(recurring::get_recurring_invoice_core(
                                         pool, arg<std::int64_t>(args, "id", "get_recurring_invoice"), company));
                                 });
         }},
        {"create_recurring_invoice", Mode::Async,
         require_arg<CreateRecurringInvoicePayload>("payload", "create_recurring_invoice"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view name = "create_recurring_invoice";
             return coded_with_company(
                 state, name,
                 [&](app_state::AppState&, core_events::EventSink&, const db::Pool& pool, std::int64_t company) {
                     // The state and the sink are left unnamed because this body needs neither:
                     // the core gets the pool, the company and the parsed payload, and no event is
                     // sent from this row.
                     return as_json(recurring::create_recurring_invoice_core(
                         pool, company, arg<CreateRecurringInvoicePayload>(args, "payload", name)));
                 });
         }},
        {"update_recurring_invoice", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "update_recurring_invoice"),
                      require_arg<UpdateRecurringInvoicePayload>("payload", "update_recurring_invoice")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view name = "update_recurring_invoice";
             return coded_with_company(
                 state, name,
                 [&](app_state::AppState&, core_events::EventSink&, const db::Pool& pool, std::int64_t company) {
                     // The update has a payload type of its own, while update_proforma reuses the
                     // one for creation. The id travels as a separate argument next to the payload
                     // and not inside what this row reads from it.
                     return as_json(recurring::update_recurring_invoice_core(
                         pool, company, arg<std::int64_t>(args, "id", name),
                         arg<UpdateRecurringInvoicePayload>(args, "payload", name)));
                 });
         }},
        {"delete_recurring_invoice", Mode::Async, require_arg<std::int64_t>("id", "delete_recurring_invoice"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(
                 state, "delete_recurring_invoice", [&](const db::Pool& pool, std::int64_t company) {
                     return done(recurring::delete_recurring_invoice_core(
                         pool, company, arg<std::int64_t>(args, "id", "delete_recurring_invoice")));
                 });
         }},
        {"pause_recurring_invoice", Mode::Async, require_arg<std::int64_t>("id", "pause_recurring_invoice"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // Pausing answers in the uncoded form while resuming, its counterpart below, answers
             // coded. Making the two alike would alter what the page gets for one of them.
             return with_company(state, "pause_recurring_invoice",
                                 [&](app_state::AppState&, const db::Pool& pool, std::int64_t company) {
                                     return as_json(recurring::pause_recurring_invoice_core(
                                         pool, company, arg<std::int64_t>(args, "id", "pause_recurring_invoice")));
                                 });
         }},
        {"resume_recurring_invoice", Mode::Async, require_arg<std::int64_t>("id", "resume_recurring_invoice"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view name = "resume_recurring_invoice";
             return coded_with_company(
                 state, name,
                 [&](app_state::AppState&, core_events::EventSink&, const db::Pool& pool, std::int64_t company) {
                     return as_json(
                         recurring::resume_recurring_invoice_core(pool, company, arg<std::int64_t>(args, "id", name)));
                 });
         }},
        {"generate_recurring_invoice", Mode::Async, require_arg<std::int64_t>("id", "generate_recurring_invoice"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view name = "generate_recurring_invoice";
             return coded_with_company(state, name,
                                       [&](app_state::AppState& app, core_events::EventSink& sink, const db::Pool& pool,
                                           std::int64_t company) {
                                           // generate_one returns plain sentences, also for an
                                           // occurrence that was skipped; coded_with_company
                                           // around it gives them their code.
                                           return generate_one(pool, app, sink, company,
                                                               arg<std::int64_t>(args, "id", name));
                                       });
         }},
        {"process_due_recurring_invoices",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             // With no arguments to read, the company comes from the state alone, so one call
             // handles the active company and no other.
             return coded_with_company(state, "process_due_recurring_invoices",
                                       [](app_state::AppState& app, core_events::EventSink& sink, const db::Pool& pool,
                                          std::int64_t company) { return process_due(pool, app, sink, company); });
         }},
        {"create_recurring_from_invoice", Mode::Async,
         require_all(
             {require_arg<std::int64_t>("invoiceId", "create_recurring_from_invoice"),
              require_arg<recurring::CreateRecurringFromInvoiceParams>("params", "create_recurring_from_invoice")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view name = "create_recurring_from_invoice";
             return coded_with_company(
                 state, name,
                 [&](app_state::AppState&, core_events::EventSink&, const db::Pool& pool, std::int64_t company) {
                     // The invoice id is read by invoice_id_arg, which is given no key, while the
                     // row's check names it "invoiceId". The other rows of this table that need an
                     // id check "id" and read it with arg.
                     return as_json(recurring::create_recurring_from_invoice_core(
                         pool, company, invoice_id_arg(args, name),
                         arg<recurring::CreateRecurringFromInvoiceParams>(args, "params", name)));
                 });
         }},
    };
    table.insert(table.end(), rows.begin(), rows.end());
}

// The template rows stay uncoded throughout, even for creating and updating, where the pro-forma
// and recurring rows are coded. Five of them work on the active company; the two for payment days
// are given the database alone.
void add_template_rows(std::vector<CommandRow>& table) {
    const auto rows = std::initializer_list<CommandRow>{
        {"list_invoice_templates",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_company(state, "list_invoice_templates",
                                 [](app_state::AppState&, const db::Pool& pool, std::int64_t company) {
                                     return as_json_list(commands::list_invoice_templates_core(pool, company));
                                 });
         }},
        {"get_invoice_template", Mode::Async, require_arg<std::int64_t>("id", "get_invoice_template"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company(state, "get_invoice_template",
                                 [&](app_state::AppState&, const db::Pool& pool, std::int64_t company) {
                                     // The id comes before the company, as in the update and
                                     // delete calls of templates below. Most of the recurring
                                     // cores take them the other way round.
                                     return as_json(commands::get_invoice_template_core(
                                         pool, arg<std::int64_t>(args, "id", "get_invoice_template"), company));
                                 });
         }},
        {"create_invoice_template", Mode::Async,
         require_arg<CreateInvoiceTemplatePayload>("payload", "create_invoice_template"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company(
                 state, "create_invoice_template",
                 [&](app_state::AppState&, const db::Pool& pool, std::int64_t company) {
                     return as_json(commands::create_invoice_template_core(
                         pool, company, arg<CreateInvoiceTemplatePayload>(args, "payload", "create_invoice_template")));
                 });
         }},
        {"update_invoice_template", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "update_invoice_template"),
                      require_arg<UpdateInvoiceTemplatePayload>("payload", "update_invoice_template")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view name = "update_invoice_template";
             return with_company(state, name, [&](app_state::AppState&, const db::Pool& pool, std::int64_t company) {
                 return as_json(
                     commands::update_invoice_template_core(pool, arg<std::int64_t>(args, "id", name), company,
                                                            arg<UpdateInvoiceTemplatePayload>(args, "payload", name)));
             });
         }},
        {"delete_invoice_template", Mode::Async, require_arg<std::int64_t>("id", "delete_invoice_template"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "delete_invoice_template",
                                      [&](const db::Pool& pool, std::int64_t company) {
                                          return done(commands::delete_invoice_template_core(
                                              pool, arg<std::int64_t>(args, "id", "delete_invoice_template"), company));
                                      });
         }},
        {"get_max_template_payment_days",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             // The body receives just the pool, so this is one value per database and not per
             // company. Changing the active company leaves it as it is, while an environment
             // switch brings another pool and with it that pool's value.
             return with_pool(state, "get_max_template_payment_days", [](const db::Pool& pool) -> CommandResult {
                 return from(db::read_max_template_payment_days(pool));
             });
         }},
        {"set_max_template_payment_days", Mode::Async,
         require_arg<std::int32_t>("days", "set_max_template_payment_days"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // The number is checked and read as std::int32_t and reaches the store function
             // unchanged; the outcome of storing it becomes the reply.
             return with_pool(state, "set_max_template_payment_days", [&](const db::Pool& pool) -> CommandResult {
                 return done(db::store_max_template_payment_days(
                     pool, arg<std::int32_t>(args, "days", "set_max_template_payment_days")));
             });
         }},
    };
    table.insert(table.end(), rows.begin(), rows.end());
}

}  // namespace

// The 24 rows of pro-formas (7), recurring schedules (10) and invoice templates (7).
void add_proforma_recurring_template_rows(std::vector<CommandRow>& table) {
    // The three helpers append, so the table may already hold rows of other groups, and these
    // follow in the order pro-formas, recurring schedules, templates. A row added to one of them
    // also changes the counts stated above.
    add_proforma_rows(table);
    add_recurring_rows(table);
    add_template_rows(table);
}

}  // namespace fakton::app_shell
