#pragma once

// The one invoice list of the system: the window's invoice and pro-forma lists and the
// command-line and agent list tools all read through `list_invoices_core`. The statement is
// assembled from fixed SQL fragments chosen by the filter; every value a caller gives is a
// bound parameter.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "db/enums.hpp"
#include "db/models/invoice_details.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Pool;
}

namespace fakton::commands::invoices {

struct InvoiceListFilter {
    bool proformas = false;              // pro-formas instead of invoices
    bool only_whitelist_alerts = false;  // received invoices with an account off the VAT white list
    std::optional<records::Direction> direction;
    std::optional<std::vector<records::KsefStatus>> ksef_statuses;  // any of them; empty counts as absent
    std::optional<std::string> date_from;                      // inclusive, on the month-assignment date
    std::optional<std::string> date_to;
    std::optional<std::int64_t> contractor_id;
    std::optional<std::string> invoice_number_search;  // substring of the number
    std::optional<std::string> contractor_search;      // substring of the contractor name or NIP
    std::optional<double> value_from;                  // inclusive, on the gross total
    std::optional<double> value_to;
    std::optional<std::string> subject_search;  // substring of a line's name or description
    std::optional<std::string> free_text;       // any of the above texts
    std::optional<records::InvoiceType> invoice_type;
    bool only_unpaid = false;
    bool only_outside_ksef = false;              // draft or local
    std::optional<std::string> podmiot3_filter;  // the IDWew of the company's internal unit
    bool whitelist_enabled = false;              // the whitelist service is available
    // The first rows only, in list order; a limit in the statement, so that a short list of a
    // large company does not read all of its invoices.
    std::optional<std::uint64_t> limit;
};

using BindValue = std::variant<std::string, std::int64_t, double>;

struct ListQuery {
    std::string sql;
    std::vector<BindValue> binds;  // in placeholder order
    // For a list of a company's period and nothing else, which one index answers alone: the
    // count of its rows (the same binds), so the result is sized once.
    std::optional<std::string> count_sql;
    // The list is of the company's issue dates and nothing else, every row of them.
    bool dates_only = false;
};

// The list statement for the month-date mode and filter. Exposed so that its plan can be
// inspected; `list_invoices_core` and `list_invoice_ids_core` (`ids_only`: the columns of the
// id list) are the callers that run it.
ListQuery build_list_query(records::MonthDateMode mode, std::int64_t company_id, const InvoiceListFilter& filter,
                           bool ids_only = false);

// The company's invoices (or pro-formas) matching the filter, newest month-assignment date
// first, then higher id first, with the repeated-number and whitelist marks. Reads only.
util::Result<std::vector<db::models::InvoiceListItem>> list_invoices_core(const db::Pool& pool, std::int64_t company_id,
                                                                          const InvoiceListFilter& filter);

// What the window's list needs of every row of a filter without the rows themselves: the
// ids in list order, each row's direction, the runs of rows of one month (for the month
// headings and their counts) and the rows whose stored codes do not read (shown, never
// selected). The rows on screen are then read by id.
struct InvoiceIdList {
    struct MonthRun {
        std::optional<std::string> month;  // "YYYY-MM"; none for a month date that does not read
        std::int64_t count = 0;
    };
    std::vector<std::int64_t> ids;
    std::string directions;  // a character a row: 'i' issued, 'r' received, '?' unreadable
    std::vector<MonthRun> months;
    std::vector<std::int64_t> unreadable;
};

// The ids of `list_invoices_core` for the same filter, in the same order.
util::Result<InvoiceIdList> list_invoice_ids_core(const db::Pool& pool, std::int64_t company_id,
                                                  const InvoiceListFilter& filter);

// The list's rows of exactly these ids, in the order given, with the same marks as
// `list_invoices_core` gives them: an id of another company, of the other document kind or of
// no invoice is left out. Of the filter only `proformas` and `whitelist_enabled` count.
util::Result<std::vector<db::models::InvoiceListItem>> list_invoices_by_id(const db::Pool& pool,
                                                                           std::int64_t company_id,
                                                                           const InvoiceListFilter& filter,
                                                                           std::span<const std::int64_t> ids);

// The fields of the list whose values repeat from invoice to invoice (codes, dates, the
// contractor's name, the marks), which a list written as a coded table gives once each; what
// tells invoices apart (id, number, amounts, KSeF number, link) is not among them.
std::span<const std::string_view> list_repeating_fields();

// The fields the window's list shows or acts on, in the order its column table gives them;
// the rest of a list item (due date, rate date, company, the realised invoice, the link of a
// KSeF invoice's QR code, as long as its number again) it reads from the invoice itself. Of them, `list_window_repeating_fields` are those of
// `list_repeating_fields`.
std::span<const std::string_view> list_window_fields();
std::span<const std::string_view> list_window_repeating_fields();

// The rows of `list_invoices_core`, handed to `sink` one at a time in list order: a long list
// is written out as it is read, not held. A list of at most `held_rows` rows is read once and
// held; a longer one is stepped twice, first for the issued numbers whose repeats are looked
// up, then for the rows. A filter that asks for whitelist marks goes through
// `list_invoices_core`. A failure of the sink ends the walk with its error.
using InvoiceListSink = std::function<util::Result<void>(const db::models::InvoiceListItem&)>;
constexpr std::size_t kHeldListRows = 1000;
util::Result<void> for_each_invoice_list_item(const db::Pool& pool, std::int64_t company_id,
                                              const InvoiceListFilter& filter, const InvoiceListSink& sink,
                                              std::size_t held_rows = kHeldListRows);

// The company's internal-unit filter; a missing, blank or unreadable value is none (a failed
// read is logged). Never fails.
std::optional<std::string> read_podmiot3_filter(const db::Pool& pool, std::int64_t company_id);

// The company's unread received invoices (not pro-formas) within its internal unit, when it
// has one; a failed count is logged and gives its text.
util::Result<std::int64_t> count_unread(const db::Pool& pool, std::int64_t company_id);

// (invoice number, issue year) of every number that two or more issued invoices of the
// company share within a year; pro-formas and numbers of spaces only never count.
util::Result<std::set<std::pair<std::string, std::string>>> issued_number_clash_keys(const db::Pool& pool,
                                                                                     std::int64_t company_id);
// The same pairs for the given numbers only, in one statement however many: what a list
// needs of its own issued invoices, read from the index range those numbers span.
util::Result<std::set<std::pair<std::string, std::string>>> issued_number_clash_keys(
    const db::Pool& pool, std::int64_t company_id, std::span<const std::string> numbers);

// A LIKE pattern matching `text` literally anywhere, with "\" as the escape character.
std::string like_pattern(std::string_view text);

// The internal-unit condition of the lists (invoices aliased "i") and of the monthly totals
// (the bare table): a received invoice needs a Podmiot3 entry naming the unit in a recipient
// role, an issued one an entry naming it in an issuer role or no issuer-role unit at all.
// The unit's IDWew is bound twice.
std::string podmiot3_condition(bool aliased);

}  // namespace fakton::commands::invoices
