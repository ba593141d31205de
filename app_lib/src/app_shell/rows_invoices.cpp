// The window's invoice rows: the editor, the lists, reads, flags, statistics and rates.
#include <fmt/format.h>

#include "app_shell/row_blocks.hpp"
#include "app_shell/row_kit.hpp"
#include "app_state/app_state.hpp"
#include "commands/invoices/create.hpp"
#include "commands/invoices/duplicates.hpp"
#include "commands/invoices/flags.hpp"
#include "commands/invoices/invoice_rules.hpp"
#include "commands/invoices/list.hpp"
#include "commands/invoices/nbp.hpp"
#include "commands/invoices/numbering.hpp"
#include "commands/invoices/read.hpp"
#include "commands/invoices/settlement_links.hpp"
#include "commands/invoices/stats.hpp"
#include "commands/invoices/update.hpp"
#include "core_events/sinks.hpp"
#include "db/payment_adjustments.hpp"
#include "db/pool.hpp"
#include "records/digits.hpp"
#include "util/util.hpp"
#include "whitelist/invoice_states.hpp"

namespace fakton::app_shell {
namespace {

using namespace row_kit;

// Names used by both the argument checks and the functions that read the arguments, so an error
// text carries the same command name wherever it arises.
constexpr std::string_view kList = "list_invoices";
constexpr std::string_view kListIds = "list_invoice_ids";
constexpr std::string_view kLinesAsCorrected = "get_invoice_lines_as_corrected";
// The rows of a list asked for by id in one call: a screen and what lies just past it, or a
// selection's rows fetched for a bulk action a part at a time.
constexpr std::size_t kMaxListIds = 2000;

// The filter arguments shared by `list_invoices` and `list_invoice_ids`, so that both accept the
// same filter. All are optional. The names and types must match the reads in `list_filter`: a
// field added there needs its check here, because the reads there have no error branch of their
// own.
std::vector<ArgCheck> list_checks(std::string_view command) {
    return {
        optional_arg<records::Direction>("direction", command),
        optional_arg<std::vector<records::KsefStatus>>("ksefStatuses", command),
        optional_arg<std::string>("dateFrom", command),
        optional_arg<std::string>("dateTo", command),
        optional_arg<std::int64_t>("contractorId", command),
        optional_arg<std::string>("invoiceNumberSearch", command),
        optional_arg<std::string>("contractorSearch", command),
        optional_arg<double>("valueFrom", command),
        optional_arg<double>("valueTo", command),
        optional_arg<std::string>("subjectSearch", command),
        optional_arg<std::string>("freeText", command),
        optional_arg<bool>("onlyUnpaid", command),
        optional_arg<bool>("onlyOutsideKsef", command),
        optional_arg<bool>("showAllUnits", command),
        optional_arg<bool>("onlyWhitelistAlerts", command),
    };
}

// The list's own checks, and the ids of the rows asked for by id, bounded.
ArgCheck list_rows_checks() {
    // Adds "ids" to a fresh copy of the shared checks, so the argument belongs to `list_invoices`
    // alone; `list_invoice_ids` neither checks nor reads it.
    auto checks = list_checks(kList);
    checks.push_back(optional_arg<std::vector<std::int64_t>>("ids", kList));
    checks.push_back([](const json& args) -> std::optional<std::string> {
        const auto ids = args.find("ids");
        // Missing ids and ids that are not an array pass here, because this check is about the
        // count and the type is the concern of the check before it. With the limit at 2000, a list
        // of 2000 passes and one of 2001 gets the message with both numbers.
        if (ids == args.end() || !ids->is_array() || ids->size() <= kMaxListIds) return std::nullopt;
        return fmt::format("{}: pole \"ids\" podaje {} faktur, a jedno wywołanie przyjmuje najwyżej {}", kList,
                           ids->size(), kMaxListIds);
    });
    // The vector is a local that is not needed again, so the checks are moved into the combined
    // one.
    return require_all(std::move(checks));
}

// The page's filter of the list; the whitelist filter is refused where the service is off.
util::Result<commands::invoices::InvoiceListFilter> list_filter(app_state::AppState& app, const db::Pool& pool,
                                                                std::int64_t company, const json& args,
                                                                std::string_view command) {
    // Reads the arguments into a filter without testing their types, so the command's checks must
    // have passed first. Filters left out stay empty optionals, and the switches fall back to
    // false.
    commands::invoices::InvoiceListFilter filter;
    filter.only_whitelist_alerts = opt_arg<bool>(args, "onlyWhitelistAlerts", command).value_or(false);
    // Availability is recorded in the filter even when the alert filter was not asked for, so the
    // list queries can see whether the service is on.
    filter.whitelist_enabled = whitelist::availability(app) == whitelist::Availability::available;
    // Refusing is clearer than an empty list, which would read as "no invoice has an alert". The
    // test comes before the other reads and before the database is touched.
    if (filter.only_whitelist_alerts && !filter.whitelist_enabled)
        return std::unexpected(std::string(
            "Filtr \"Spoza białej listy\" jest niedostępny: sprawdzanie białej listy VAT nie działa w tym środowisku"));
    filter.direction = opt_arg<records::Direction>(args, "direction", command);
    filter.ksef_statuses = opt_arg<std::vector<records::KsefStatus>>(args, "ksefStatuses", command);
    filter.date_from = opt_arg<std::string>(args, "dateFrom", command);
    filter.date_to = opt_arg<std::string>(args, "dateTo", command);
    filter.contractor_id = opt_arg<std::int64_t>(args, "contractorId", command);
    filter.invoice_number_search = opt_arg<std::string>(args, "invoiceNumberSearch", command);
    filter.contractor_search = opt_arg<std::string>(args, "contractorSearch", command);
    filter.value_from = opt_arg<double>(args, "valueFrom", command);
    filter.value_to = opt_arg<double>(args, "valueTo", command);
    filter.subject_search = opt_arg<std::string>(args, "subjectSearch", command);
    filter.free_text = opt_arg<std::string>(args, "freeText", command);
    filter.only_unpaid = opt_arg<bool>(args, "onlyUnpaid", command).value_or(false);
    filter.only_outside_ksef = opt_arg<bool>(args, "onlyOutsideKsef", command).value_or(false);
    // Without `showAllUnits`, or with it false, the company's stored filter is read and applied.
    // With true the field keeps its initial value and no read is made.
    if (!opt_arg<bool>(args, "showAllUnits", command).value_or(false))
        filter.podmiot3_filter = commands::invoices::read_podmiot3_filter(pool, company);
    return filter;
}

// The list's rows: of its filter, or (with `ids`) those invoices alone, in the order given.
util::Result<std::vector<db::models::InvoiceListItem>> list_items(app_state::AppState& app, const json& args) {
    // The one source of rows for both replies of `list_invoices`, the tree and the text, so the
    // two cannot differ in which invoices they hold. A company must be selected; without one the
    // error is returned before the filter is built.
    auto company = app.require_company_id();
    if (!company) return std::unexpected(std::move(company.error()));
    const db::Pool pool = app.db();
    // Built before the choice below, so a refused whitelist filter stops a request by ids as well,
    // and both paths receive the same filter.
    auto filter = list_filter(app, pool, *company, args, kList);
    if (!filter) return std::unexpected(std::move(filter.error()));
    // The test is whether "ids" was given, not whether it has entries. An empty array takes this
    // path and asks for no invoices; a missing one falls through to the whole filtered list.
    if (auto ids = opt_arg<std::vector<std::int64_t>>(args, "ids", kList))
        return commands::invoices::list_invoices_by_id(pool, *company, *filter, *ids);
    return commands::invoices::list_invoices_core(pool, *company, *filter);
}

// The ids behind the list's filter as the page holds them: `ids` the ids in list order as one
// text of `width` base-64 digits each, `directions` a character a row ('i', 'r', or '?' where
// it does not read), `months` the runs of rows of one month as [month, count] (month null
// where the date does not read), `unreadable` the ids of rows whose codes do not read.
util::Result<ordered_json> list_invoice_ids(app_state::AppState& app, const json& args) {
    // Gives the page the order and size of the whole list in compact form; the rows themselves can
    // then be asked for through `list_invoices` with `ids`. Both build their filter with
    // `list_filter`, so the ids stand for the same selection.
    auto company = app.require_company_id();
    if (!company) return std::unexpected(std::move(company.error()));
    const db::Pool pool = app.db();
    auto filter = list_filter(app, pool, *company, args, kListIds);
    if (!filter) return std::unexpected(std::move(filter.error()));
    auto list = commands::invoices::list_invoice_ids_core(pool, *company, *filter);
    if (!list) return std::unexpected(std::move(list.error()));
    // The highest id has to be known before anything is encoded, because one width serves the
    // whole text.
    std::uint64_t highest = 0;
    for (const std::int64_t id : list->ids) {
        // A negative id would turn into a huge number in the cast below: -1 becomes
        // 18446744073709551615 and would set the width for the whole list. The call fails instead,
        // naming the id.
        if (id < 0) return std::unexpected(fmt::format("{}: ujemny identyfikator faktury {}", kListIds, id));
        highest = std::max(highest, static_cast<std::uint64_t>(id));
    }
    // An empty list has no highest id, so its width is 0 and its text empty. Otherwise the fixed
    // width lets the page find a row by position: at width 3, row 10 (counting from 0) starts at
    // character 30, and 1000 ids take 3000 characters.
    const std::size_t width = list->ids.empty() ? 0 : records::digit_width(highest);
    ordered_json months = ordered_json::array();
    // Runs follow the list's order and are not totals, so a month that comes up again further down
    // gets a second entry. A run without a month is kept with null, so its rows still count
    // towards the positions of those after it.
    for (const auto& run : list->months)
        months.push_back(ordered_json::array({run.month ? ordered_json(*run.month) : ordered_json(), run.count}));
    // `ids` is read for the count and again for the digits, so it is not moved, unlike the three
    // parts that are used once.
    return ordered_json{{"count", list->ids.size()},
                        {"width", width},
                        {"ids", records::fixed_width_digits(list->ids, width)},
                        {"directions", std::move(list->directions)},
                        {"months", std::move(months)},
                        {"unreadable", std::move(list->unreadable)}};
}

// The tree form of the reply, one JSON object a row. `list_invoices_text` writes the same rows
// straight to text.
util::Result<ordered_json> list_invoices(app_state::AppState& app, const json& args) {
    return as_json_list(list_items(app, args));
}

// The window's form: a list of 100,000 rows is tens of megabytes of text, written row by row
// into the one reply text rather than built as a tree and then dumped. As a table it is
// written in ASCII, the form the bridge hands over, so the shell has nothing left to escape.
util::Result<std::string> list_invoices_text(app_state::AppState& app, const json& args, ListForm form) {
    // Rows are fetched in full before any text is written, so a failure returns an error and not
    // half a reply. Three of the forms are handled by a branch that returns; whatever form is left
    // falls through to the array of objects at the end.
    auto items = list_items(app, args);
    if (!items) return std::unexpected(std::move(items.error()));
    // About 600 bytes a row as objects, 250 as a table, 120 as a coded one and 90 as the
    // window's columns, with room for the reply's envelope; one reservation spares the copies
    // of a growing text.
    constexpr std::size_t kEnvelope = 32;
    // The text starts empty and is reserved once in the branch that applies. The reservations are
    // estimates, not limits: longer rows make the string grow and cost a copy, nothing more.
    // `kEnvelope` is room left over, since nothing here writes the envelope.
    std::string text;
    if (form == ListForm::columns) {
        // Reserves 100 bytes a row against the 90 or so expected. For 10,000 rows that is
        // 1,000,000 + 1024 + 32 = 1,001,056 bytes.
        text.reserve(items->size() * 100 + 1024 + kEnvelope);
        records::JsonTextOut out(text, records::JsonTextOut::Ascii{});
        // Takes two field lists: the fields the window shows and those whose values repeat. The
        // coded table below is given repeating fields alone, from a different list, so a change to
        // one form's fields does not carry over to the other.
        records::write_json_columns_text(std::span<const db::models::InvoiceListItem>(*items),
                                         commands::invoices::list_window_fields(),
                                         commands::invoices::list_window_repeating_fields(), out);
        return text;
    }
    if (form == ListForm::coded_table) {
        // Reserves 140 bytes a row against about 120 expected, so 10,000 rows ask for 1,401,056
        // bytes.
        text.reserve(items->size() * 140 + 1024 + kEnvelope);
        records::JsonTextOut out(text, records::JsonTextOut::Ascii{});
        records::write_json_coded_table_text(std::span<const db::models::InvoiceListItem>(*items),
                                             commands::invoices::list_repeating_fields(), out);
        return text;
    }
    if (form == ListForm::table) {
        // The plain table is given no field lists. It reserves 280 bytes a row against about 250
        // expected, twice what the coded table asks for.
        text.reserve(items->size() * 280 + 1024 + kEnvelope);
        records::JsonTextOut out(text, records::JsonTextOut::Ascii{});
        records::write_json_table_text(std::span<const db::models::InvoiceListItem>(*items), out);
        return text;
    }
    // The 2 is for the brackets. 100,000 rows reserve 64,000,000 + 2 + 32 bytes, which shows why
    // the shorter forms above exist.
    text.reserve(items->size() * 640 + 2 + kEnvelope);
    // No `Ascii` tag here, unlike in the three forms above, so this reply is written in the
    // writer's default form.
    records::JsonTextOut out(text);
    out.raw("[");
    for (std::size_t i = 0; i < items->size(); ++i) {
        // The comma goes before each row but the first, so none trails: three rows give [a,b,c]
        // and an empty list gives [], which is valid JSON.
        if (i > 0) out.raw(",");
        records::write_json_text((*items)[i], out);
    }
    out.raw("]");
    return text;
}

// Checks both numbers before asking for the company, so a bad month is reported even when no
// company is selected. The argument checks cover presence and type; the ranges are tested here.
util::Result<ordered_json> monthly_amount_summary(app_state::AppState& app, const json& args) {
    constexpr std::string_view command = "get_monthly_amount_summary";
    const auto year = arg<std::int32_t>(args, "year", command);
    const auto month = arg<std::uint32_t>(args, "month", command);
    // One unsigned comparison tests both ends of 1900 to 2100. 1900 gives 0 and 2100 gives 200,
    // which pass; 2101 gives 201 and is refused; 1899 gives -1, which as an unsigned number is
    // 4294967295 and is refused too.
    if (static_cast<std::uint32_t>(year - 1900) >= 201)
        return std::unexpected(fmt::format("Nieprawidłowy rok: {}", year));
    // `month` is unsigned, so 0 - 1 wraps to 4294967295 and is refused by the same test as 13,
    // which gives 12. Months 1 to 12 give 0 to 11 and pass.
    if (month - 1 >= 12) return std::unexpected(fmt::format("Nieprawidłowy miesiąc: {}", month));
    auto company = app.require_company_id();
    if (!company) return std::unexpected(std::move(company.error()));
    // The zero padding matters, since the pattern is compared with text: year 2024 and month 3
    // give "2024-03-%", which covers that month's days, where "2024-3-%" would match no date
    // written with two-digit months.
    return as_json(commands::invoices::query_monthly_amount_summary(app.db(), *company,
                                                                    fmt::format("{:04}-{:02}-%", year, month)));
}

// Takes the pool and company directly because its row gets them from `with_company`. It uses the
// same pattern form as the monthly summary, but the month is the current one, so no range test is
// needed.
util::Result<ordered_json> dashboard_stats(const db::Pool& pool, std::int64_t company) {
    // Today is read once, so year and month come from the same day even if the call runs across
    // midnight at the end of a month.
    const auto today = commands::invoices::today_local();
    const auto pattern =
        fmt::format("{:04}-{:02}-%", static_cast<int>(today.year()), static_cast<unsigned>(today.month()));
    return as_json(commands::invoices::query_dashboard_stats(pool, company, pattern));
}

// Shared by the check list in the table and the reads below, which have to name the same seven
// arguments.
constexpr std::string_view kDuplicate = "check_invoice_duplicate";
util::Result<ordered_json> invoice_duplicate(app_state::AppState& app, const json& args) {
    // Designated initialisers must follow the order in which the struct declares its fields, so a
    // new field goes in at its declared place. The number and the direction are required; the
    // other five stay empty when not given.
    commands::invoices::DuplicateCheckArgs check{
        .invoice_number = arg<std::string>(args, "invoiceNumber", kDuplicate),
        .contractor_nip = opt_arg<std::string>(args, "contractorNip", kDuplicate),
        .contractor_name = opt_arg<std::string>(args, "contractorName", kDuplicate),
        .direction = arg<records::Direction>(args, "direction", kDuplicate),
        .exclude_id = opt_arg<std::int64_t>(args, "excludeId", kDuplicate),
        .invoice_type = opt_arg<records::InvoiceType>(args, "invoiceType", kDuplicate),
        .issue_date = opt_arg<std::string>(args, "issueDate", kDuplicate),
    };
    return as_json(commands::invoices::check_invoice_duplicate(app, check));
}

}  // namespace

// The 23 rows of the invoice editor, lists, reads, flags, statistics and rates.
void add_invoice_rows(std::vector<CommandRow>& table) {
    // Rows are built here and appended at the end. The wrapper in a handler shows what its command
    // needs: `with_state` gives the state, `with_company` adds the pool and the current company,
    // and the sink and window variants add a place to send events. Inner lambdas borrow `args` by
    // reference, which holds because the wrapper's result is what the handler returns.
    const auto rows = std::initializer_list<CommandRow>{
        {"create_invoice", Mode::Async, require_arg<db::models::CreateInvoicePayload>("payload", "create_invoice"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // The core gets the raw arguments and reads the payload itself. The check above has
             // already tried "payload" as the same type, so a malformed one is refused before the
             // core runs.
             return with_state_and_sink(state, "create_invoice",
                                        [&](app_state::AppState& app, core_events::EventSink& sink) {
                                            return commands::invoices::create_invoice(app, sink, args);
                                        });
         }},
        {"update_invoice", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "update_invoice"),
                      require_arg<db::models::CreateInvoicePayload>("payload", "update_invoice")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // Needs the id as well as the payload, both under the names checked above, and works
             // through the same sink form as creation.
             return with_state_and_sink(state, "update_invoice",
                                        [&](app_state::AppState& app, core_events::EventSink& sink) {
                                            return commands::invoices::update_invoice(app, sink, args);
                                        });
         }},
        {"get_next_invoice_number", Mode::Async,
         optional_arg<records::InvoiceType>("invoiceType", "get_next_invoice_number"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company(
                 state, "get_next_invoice_number",
                 [&](app_state::AppState&, const db::Pool& pool, std::int64_t company) -> util::Result<ordered_json> {
                     // Today's date is passed in, so the numbering works from the date it is given
                     // here. A missing `invoiceType` goes on as an empty optional for the
                     // numbering to settle.
                     auto number = commands::invoices::get_next_invoice_number(
                         pool, company, opt_arg<records::InvoiceType>(args, "invoiceType", "get_next_invoice_number"),
                         commands::invoices::today_local());
                     if (!number) return std::unexpected(std::move(number.error()));
                     return ordered_json(std::move(*number));
                 });
         }},
        {"list_invoices", Mode::Async, list_rows_checks(),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // The first of the row's two handlers, answering with a JSON tree. It ignores how the
             // text reply is laid out, so both handlers have to stay on `list_items` to agree.
             return with_state(state, "list_invoices",
                               [&](app_state::AppState& app) { return list_invoices(app, args); });
         },
         [](const ManagedState& state, const json& args, ListForm form) -> TextResult {
             // The second handler answers with finished text in the form the caller asks for. The
             // other rows of this table leave this slot out and have a tree handler alone.
             return with_state_text(state, "list_invoices",
                                    [&](app_state::AppState& app) { return list_invoices_text(app, args, form); });
         }},
        {"list_invoice_ids", Mode::Async, require_all(list_checks(kListIds)),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // Its checks are the shared filter ones under this command's own name, without "ids"
             // and its limit.
             return with_state(state, kListIds, [&](app_state::AppState& app) { return list_invoice_ids(app, args); });
         }},
        {"get_monthly_amount_summary", Mode::Async,
         require_all({require_arg<std::int32_t>("year", "get_monthly_amount_summary"),
                      require_arg<std::uint32_t>("month", "get_monthly_amount_summary")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // The checks ask for a signed year and an unsigned month, the same types
             // `monthly_amount_summary` reads and whose ranges it tests.
             return with_state(state, "get_monthly_amount_summary",
                               [&](app_state::AppState& app) { return monthly_amount_summary(app, args); });
         }},
        {"get_dashboard_stats",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             // Takes no arguments: company and month both come from the program's side, so the
             // page cannot ask for another month here. `get_monthly_amount_summary` is the row for
             // that.
             return with_company(state, "get_dashboard_stats",
                                 [](app_state::AppState&, const db::Pool& pool, std::int64_t company) {
                                     return dashboard_stats(pool, company);
                                 });
         }},
        {"get_invoice_number_clashes", Mode::Async,
         require_arg<std::int64_t>("invoiceId", "get_invoice_number_clashes"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company(state, "get_invoice_number_clashes",
                                 [&](app_state::AppState&, const db::Pool& pool, std::int64_t company) {
                                     // The company goes before the invoice id. Both are
                                     // `std::int64_t`, so a swapped pair would compile and look up
                                     // the wrong records.
                                     return as_json_list(commands::invoices::get_invoice_number_clashes(
                                         pool, company, invoice_id_arg(args, "get_invoice_number_clashes")));
                                 });
         }},
        {"check_invoice_duplicate", Mode::Async,
         require_all({require_arg<std::string>("invoiceNumber", kDuplicate),
                      require_arg<records::Direction>("direction", kDuplicate),
                      optional_arg<std::string>("contractorNip", kDuplicate),
                      optional_arg<std::string>("contractorName", kDuplicate),
                      optional_arg<std::int64_t>("excludeId", kDuplicate),
                      optional_arg<records::InvoiceType>("invoiceType", kDuplicate),
                      optional_arg<std::string>("issueDate", kDuplicate)}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // The checks above list the two required arguments first, then the five optional
             // ones; `invoice_duplicate` reads them in the order of the struct instead. The order
             // does not matter to either, but the names and types do.
             return with_state(state, kDuplicate,
                               [&](app_state::AppState& app) { return invoice_duplicate(app, args); });
         }},
        {"get_invoice", Mode::Async, require_arg<std::int64_t>("id", "get_invoice"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // This read is given the window emitter and the raw arguments, while
             // `get_invoice_details` below gets a pool and a company and has no way to send the
             // window an event through its arguments.
             return with_state_and_window(state, "get_invoice",
                                          [&](app_state::AppState& app, core_events::WindowEmitter& window) {
                                              return commands::invoices::get_invoice(app, window, args);
                                          });
         }},
        {"get_invoice_details", Mode::Async, require_arg<std::int64_t>("id", "get_invoice_details"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company(state, "get_invoice_details",
                                 [&](app_state::AppState&, const db::Pool& pool, std::int64_t company) {
                                     // Here the invoice id comes before the company, the reverse
                                     // of the calls around it. Both have the same integer type, so
                                     // the compiler would not notice a swap.
                                     return as_json(commands::invoices::fetch_invoice_details(
                                         pool, arg<std::int64_t>(args, "id", "get_invoice_details"), company));
                                 });
         }},
        {"get_invoice_lines_as_corrected", Mode::Async,
         require_all({require_arg<std::int64_t>("id", kLinesAsCorrected),
                      optional_arg<std::string>("issueDate", kLinesAsCorrected),
                      optional_arg<std::int64_t>("correctionId", kLinesAsCorrected)}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company(state, kLinesAsCorrected,
                                 [&](app_state::AppState&, const db::Pool& pool, std::int64_t company) {
                                     // Back to company first, then the invoice. `correctionId` is
                                     // a third integer of the same type, but optional, so a
                                     // missing one stays distinct from an id of 0.
                                     return as_json(commands::invoices::lines_as_corrected(
                                         pool, company, arg<std::int64_t>(args, "id", kLinesAsCorrected),
                                         opt_arg<std::string>(args, "issueDate", kLinesAsCorrected),
                                         opt_arg<std::int64_t>(args, "correctionId", kLinesAsCorrected)));
                                 });
         }},
        {"list_payment_adjustment_suggestions", Mode::Async,
         require_all({require_arg<records::PaymentAdjustmentKind>("kind", "list_payment_adjustment_suggestions"),
                      require_arg<std::string>("query", "list_payment_adjustment_suggestions")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // Local to the handler; the checks above spell the name out again, and the two must
             // agree.
             constexpr std::string_view command = "list_payment_adjustment_suggestions";
             return with_company(
                 state, command,
                 [&](app_state::AppState&, const db::Pool& pool, std::int64_t company) -> util::Result<ordered_json> {
                     constexpr std::string_view context = "Nie udało się pobrać podpowiedzi pozycji rozliczenia";
                     // The query runs on a single connection, so the handler takes one from the
                     // pool itself, where the other `with_company` rows pass the pool on. `conn`
                     // must stay alive until the suggestions have been read.
                     auto conn = pool.acquire();
                     // The cause goes to the log together with the context, and the text that
                     // comes back is the answer's error.
                     if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
                     // `**conn` opens the result and then the connection handle, which is why the
                     // test above has to come first.
                     return as_json_list(db::payment_adjustments::suggestions(
                         **conn, company, arg<records::PaymentAdjustmentKind>(args, "kind", command),
                         arg<std::string>(args, "query", command)));
                 });
         }},
        {"get_correctable_invoices", Mode::Async,
         require_all({optional_arg<std::int64_t>("contractorId", "get_correctable_invoices"),
                      optional_arg<std::string>("contractorNip", "get_correctable_invoices"),
                      optional_arg<records::Direction>("direction", "get_correctable_invoices")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view command = "get_correctable_invoices";
             return with_company(state, command, [&](app_state::AppState&, const db::Pool& pool, std::int64_t company) {
                 // All three filters may be missing and are passed on as empty optionals, so the
                 // core can tell "not given" from a real value.
                 return as_json_list(commands::invoices::get_correctable_invoices(
                     pool, company, opt_arg<std::int64_t>(args, "contractorId", command),
                     opt_arg<std::string>(args, "contractorNip", command),
                     opt_arg<records::Direction>(args, "direction", command)));
             });
         }},
        {"get_advance_invoices_for_settlement", Mode::Async,
         require_all({optional_arg<std::int64_t>("contractorId", "get_advance_invoices_for_settlement"),
                      optional_arg<std::string>("contractorNip", "get_advance_invoices_for_settlement"),
                      optional_arg<std::int64_t>("excludeSettlementId", "get_advance_invoices_for_settlement")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view command = "get_advance_invoices_for_settlement";
             return with_company(state, command, [&](app_state::AppState&, const db::Pool& pool, std::int64_t company) {
                 // The third filter is an id to leave out, not one to look for. It is a plain
                 // optional integer like `contractorId`, so the order of the arguments is what
                 // keeps the two apart.
                 return as_json_list(commands::invoices::get_advance_invoices_for_settlement(
                     pool, company, opt_arg<std::int64_t>(args, "contractorId", command),
                     opt_arg<std::string>(args, "contractorNip", command),
                     opt_arg<std::int64_t>(args, "excludeSettlementId", command)));
             });
         }},
        {"get_unread_count",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             // The count comes straight from the core with the state alone; there are no arguments
             // to check or pass on.
             return with_state(state, "get_unread_count",
                               [](app_state::AppState& app) { return commands::invoices::get_unread_count(app); });
         }},
        {"mark_invoice_read", Mode::Async, require_arg<std::int64_t>("id", "mark_invoice_read"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // Marks a single invoice and takes no flag, so it has one direction. Setting invoices
             // back to unread goes through `mark_invoices_read` with `isRead` false.
             return with_state_and_window(state, "mark_invoice_read",
                                          [&](app_state::AppState& app, core_events::WindowEmitter& window) {
                                              return commands::invoices::mark_invoice_read(app, window, args);
                                          });
         }},
        {"mark_invoices_read", Mode::Async,
         require_all({require_arg<std::vector<std::int64_t>>("ids", "mark_invoices_read"),
                      require_arg<bool>("isRead", "mark_invoices_read")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // `isRead` is required, so one row serves both directions and a call that leaves it
             // out is refused rather than guessed. No limit on the number of ids is checked here,
             // unlike in `list_invoices`.
             return with_state_and_window(state, "mark_invoices_read",
                                          [&](app_state::AppState& app, core_events::WindowEmitter& window) {
                                              return commands::invoices::mark_invoices_read(app, window, args);
                                          });
         }},
        {"mark_invoices_paid", Mode::Async,
         require_all({require_arg<std::vector<std::int64_t>>("ids", "mark_invoices_paid"),
                      require_arg<bool>("isPaid", "mark_invoices_paid")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // Has the same shape as the row above, with `isPaid` as its flag; the core gets the
             // window emitter along with the state.
             return with_state_and_window(state, "mark_invoices_paid",
                                          [&](app_state::AppState& app, core_events::WindowEmitter& window) {
                                              return commands::invoices::mark_invoices_paid(app, window, args);
                                          });
         }},
        {"set_invoice_paid", Mode::Async,
         require_all(
             {require_arg<std::int64_t>("id", "set_invoice_paid"), require_arg<bool>("isPaid", "set_invoice_paid")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // The single-invoice form gets the state alone, without the window emitter that
             // `mark_invoices_paid` receives. A change that has to notify the window from here
             // would need the other wrapper.
             return with_state(state, "set_invoice_paid", [&](app_state::AppState& app) {
                 return commands::invoices::set_invoice_paid(app, args);
             });
         }},
        {"fetch_nbp_exchange_rate", Mode::Async,
         require_all({require_arg<std::string>("currencyCode", "fetch_nbp_exchange_rate"),
                      require_arg<std::string>("date", "fetch_nbp_exchange_rate")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // Currency and date are checked as text and no more; whether they name a real
             // currency or day is left to the core.
             return with_state(state, "fetch_nbp_exchange_rate", [&](app_state::AppState& app) {
                 return commands::invoices::fetch_nbp_exchange_rate(app, args);
             });
         }},
        {"update_invoice_nbp_rate", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "update_invoice_nbp_rate"),
                      require_arg<std::string>("currencyCode", "update_invoice_nbp_rate"),
                      require_arg<std::string>("date", "update_invoice_nbp_rate")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // Takes the currency and date of the fetch above plus the id of an invoice, which
             // ties the rate to that invoice.
             return with_state(state, "update_invoice_nbp_rate", [&](app_state::AppState& app) {
                 return commands::invoices::update_invoice_nbp_rate(app, args);
             });
         }},
        {"update_invoice_issue_date", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "update_invoice_issue_date"),
                      require_arg<std::string>("issueDate", "update_invoice_issue_date")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // Uses the sink wrapper, as creating and editing an invoice do, while the rate update
             // above works with the state alone.
             return with_state_and_sink(state, "update_invoice_issue_date",
                                        [&](app_state::AppState& app, core_events::EventSink& sink) {
                                            return commands::invoices::update_invoice_issue_date(app, sink, args);
                                        });
         }},
    };
    // Appends copies, since the elements of an initializer list are const. Rows added to the table
    // earlier keep their places before these.
    table.insert(table.end(), rows.begin(), rows.end());
}

}  // namespace fakton::app_shell
