#include "commands/invoices/list.hpp"

#include <SQLiteCpp/Statement.h>
#include <spdlog/fmt/fmt.h>
#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "commands/search_text.hpp"
#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"
#include "whitelist/invoice_states.hpp"

namespace fakton::commands::invoices {

namespace {

using db::models::InvoiceListItem;

constexpr const char* kLogTarget = "app_lib::commands::invoices::list";

// Positions of the list statement's columns.
enum Col : int {
    kId,
    kDirection,
    kInvoiceType,
    kInvoiceNumber,
    kIssueDate,
    kMonthDate,
    kDueDate,
    kContractorName,
    kCurrency,
    kNet,
    kGross,
    kKsefStatus,
    kKsefNumber,
    kSendError,
    kIsPaid,
    kInternalIsPaid,
    kIsRead,
    kNbpRate,
    kNbpRateDate,
    kHasAttachment,
    kQrCodeUrl,
    kDocumentKind,
    kProformaStatus,
    kRealizedAs,
    kCompanyId,
    kContractorNip,  // only with the whitelist marks
};

constexpr const char* kColumnNames[] = {
    "id",
    "direction",
    "invoice_type",
    "invoice_number",
    "issue_date",
    "month_assignment_date",
    "due_date",
    "contractor_name",
    "currency_code",
    "net_total",
    "gross_total",
    "ksef_status",
    "ksef_number",
    "ksef_send_error",
    "is_paid",
    "internal_is_paid",
    "is_read",
    "nbp_rate",
    "nbp_rate_date",
    "has_attachment",
    "qr_code_url",
    "document_kind",
    "proforma_status",
    "realized_as_invoice_id",
    "company_id",
    "contractor_nip",
};

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

// Reads the list statement's columns by position from the prepared statement itself: the
// list maps up to every invoice of a company per call.
class ListRow {
public:
    ListRow(sqlite3_stmt* st, SQLite::Database& db, const char* const* names = kColumnNames)
        : st_(st), db_(db), names_(names) {}

    [[nodiscard]] int type(int col) const { return sqlite3_column_type(st_, col); }

    // Strict: the schema guarantees these for every row the system writes.
    std::int64_t i64(int col) const {
        if (type(col) != SQLITE_INTEGER) mismatch(col, "INTEGER");
        return sqlite3_column_int64(st_, col);
    }
    double f64(int col) const {
        const int t = type(col);
        if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) mismatch(col, "REAL");
        return sqlite3_column_double(st_, col);
    }
    std::string text(int col) const {
        if (type(col) != SQLITE_TEXT) mismatch(col, "TEXT");
        return std::string(view(col));
    }
    std::optional<std::string> opt_text(int col) const {
        if (type(col) == SQLITE_NULL) return std::nullopt;
        return text(col);
    }

    // Tolerant: a stored code outside the enumeration is kept as its text (and logged by the
    // database layer's reader, which reads the row again by its id).
    template <class T>
    records::Decoded<T> enumeration(int col, std::int64_t id) const {
        using E = typename db::EnumColumn<T>::Enum;
        const int t = type(col);
        if constexpr (db::EnumColumn<T>::nullable)
            if (t == SQLITE_NULL) return records::Decoded<T>(T{});
        if (t == SQLITE_TEXT)
            // NOLINTNEXTLINE(bugprone-optional-value-conversion): T is the enumeration or its optional
            if (auto member = records::from_code<E>(view(col))) return records::Decoded<T>(T(*member));
        SQLite::Statement again(db_, std::string("SELECT ") + names_[col] + " FROM invoices WHERE id = ?");
        again.bind(1, id);
        if (!again.executeStep()) return records::Decoded<T>(records::Unreadable{"<nieczytelna>"});
        return db::decode_enum_column<T>(again, names_[col], id);
    }

    [[noreturn]] void mismatch(int col, const char* expected) const {
        throw std::runtime_error(
            fmt::format("{}: mismatched types: expected {}, found {}", names_[col], expected, type_name(type(col))));
    }

    [[nodiscard]] std::string_view view(int col) const {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
        return {data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(st_, col))};
    }

private:
    sqlite3_stmt* st_;
    SQLite::Database& db_;
    const char* const* names_;
};

// Fills a fresh item in place: the list's items are too large to build and then move.
void map_list_row(const ListRow& r, InvoiceListItem& item) {
    item.id = r.i64(kId);
    const std::int64_t id = item.id;
    item.direction = r.enumeration<records::Direction>(kDirection, id);
    item.invoice_type = r.enumeration<records::InvoiceType>(kInvoiceType, id);
    item.invoice_number = r.text(kInvoiceNumber);
    item.issue_date = r.text(kIssueDate);
    item.month_assignment_date = r.text(kMonthDate);
    item.due_date = r.opt_text(kDueDate);
    item.contractor_name = r.opt_text(kContractorName);
    item.currency_code = r.text(kCurrency);
    item.net_total = r.f64(kNet);
    item.gross_total = r.f64(kGross);
    item.ksef_status = r.enumeration<records::KsefStatus>(kKsefStatus, id);
    item.ksef_number = r.opt_text(kKsefNumber);
    item.ksef_send_error = r.opt_text(kSendError);
    item.is_paid = r.i64(kIsPaid) != 0;
    item.internal_is_paid = r.i64(kInternalIsPaid) != 0;
    item.is_read = r.i64(kIsRead) != 0;

    switch (r.type(kNbpRate)) {
        case SQLITE_NULL:
            break;
        case SQLITE_FLOAT:
        case SQLITE_INTEGER:
            item.nbp_rate = r.f64(kNbpRate);
            break;
        default:
            util::log::get(kLogTarget)
                ->warn(
                    "Failed to read nbp_rate from list row id={}: mismatched types: expected REAL, "
                    "found {}",
                    id, type_name(r.type(kNbpRate)));
    }
    switch (r.type(kNbpRateDate)) {
        case SQLITE_NULL:
            break;
        case SQLITE_TEXT:
            item.nbp_rate_date = r.text(kNbpRateDate);
            break;
        default:
            util::log::get(kLogTarget)
                ->warn(
                    "Failed to read nbp_rate_date from list row id={}: mismatched types: expected "
                    "TEXT, found {}",
                    id, type_name(r.type(kNbpRateDate)));
    }
    item.has_attachment = r.i64(kHasAttachment) != 0;
    item.qr_code_url = r.opt_text(kQrCodeUrl);
    item.document_kind = r.enumeration<records::DocumentKind>(kDocumentKind, id);
    item.proforma_status = r.enumeration<std::optional<records::ProformaStatus>>(kProformaStatus, id);
    switch (r.type(kRealizedAs)) {
        case SQLITE_NULL:
            break;
        case SQLITE_INTEGER:
            item.realized_as_invoice_id = r.i64(kRealizedAs);
            break;
        default:
            util::log::get(kLogTarget)
                ->error(
                    "Failed to read realized_as_invoice_id from list row id={}: mismatched types: "
                    "expected INTEGER, found {}",
                    id, type_name(r.type(kRealizedAs)));
    }
    item.company_id = r.i64(kCompanyId);
}

int bind_value(sqlite3_stmt* st, int index, const BindValue& value) {
    if (const auto* text = std::get_if<std::string>(&value))
        return sqlite3_bind_text(st, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    if (const auto* number = std::get_if<std::int64_t>(&value)) return sqlite3_bind_int64(st, index, *number);
    return sqlite3_bind_double(st, index, std::get<double>(value));
}

// The list's statement with its values bound, kept compiled on the connection: the window asks
// for the same list again and again. SQLite's message when it fails.
util::Result<db::RawStatement> prepare_bound(db::Connection& conn, const std::string& sql,
                                             std::span<const BindValue> binds) {
    auto statement = conn.prepare_raw(sql);
    if (!statement) return statement;
    for (std::size_t i = 0; i < binds.size(); ++i)
        if (bind_value(statement->get(), static_cast<int>(i) + 1, binds[i]) != SQLITE_OK)
            return std::unexpected(std::string(sqlite3_errmsg(conn.db().getHandle())));
    return statement;
}

bool is_issued(const InvoiceListItem& item) {
    return item.direction.is_known() && item.direction.known() == records::Direction::issued;
}
bool is_received(const InvoiceListItem& item) {
    return item.direction.is_known() && item.direction.known() == records::Direction::received;
}

// A whole company's list is tens of megabytes of fresh memory on every call: in pages of 4 KiB,
// touching it for the first time takes a third of the list's time. The system is asked for
// large pages where it gives them on request; nothing changes where it does not.
void back_with_large_pages(void* data, std::size_t bytes) {
    constexpr std::size_t kLarge = std::size_t{2} << 20;
    if (bytes < 2 * kLarge) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kLarge - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A count above this is not trusted for one allocation.
constexpr std::uint64_t kMaxReserved = 1'000'000;

// Prepares, binds and steps the list statement, mapping every row. With `received`, the
// statement carries the seller NIP, kept there for each received invoice.
void read_list(db::Connection& conn, const ListQuery& query, std::vector<InvoiceListItem>& items,
               std::vector<whitelist::ReceivedInvoice>* received) {
    SQLite::Database& db = conn.db();
    sqlite3* handle = db.getHandle();
    auto statement = prepare_bound(conn, query.sql, query.binds);
    if (!statement) throw std::runtime_error(statement.error());
    sqlite3_stmt* raw = statement->get();
    // A year's list is thousands of items of several hundred bytes: grown by doubling, it moves
    // every item a few times into fresh memory, which the allocator hands back to the system
    // when the result is freed. Sized from the count, it is one allocation.
    if (query.count_sql) {
        auto count = conn.prepare(*query.count_sql);
        for (std::size_t i = 0; i < query.binds.size(); ++i)
            std::visit([&](const auto& value) { count->bind(static_cast<int>(i) + 1, value); }, query.binds[i]);
        if (count->executeStep()) {
            const std::int64_t rows = count->getColumn(0).getInt64();
            if (rows > 0 && static_cast<std::uint64_t>(rows) < kMaxReserved) {
                items.reserve(static_cast<std::size_t>(rows));
                back_with_large_pages(items.data(), items.capacity() * sizeof(InvoiceListItem));
            }
        }
    }
    const ListRow row(raw, db);
    for (;;) {
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE) return;
        if (rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(handle));
        map_list_row(row, items.emplace_back());
        if (received && is_received(items.back()))
            received->push_back({.invoice_id = items.back().id, .contractor_nip = row.opt_text(kContractorNip)});
    }
}

constexpr const char* kClashContext = "Nie udało się sprawdzić powtórzonych numerów faktur";

using ClashKeys = std::set<std::pair<std::string, std::string>>;

// The company's issued numbers, read from the covering index in (number, date) order, so
// repeats of a number within a year arrive next to each other and no grouping sort is
// needed. With `numbers` (sorted, distinct) only the index range from the first to the last
// of them is read, and only those numbers count.
util::Result<ClashKeys> clash_keys(db::Connection& conn, std::int64_t company_id,
                                   std::optional<std::span<const std::string_view>> numbers) {
    ClashKeys keys;
    if (numbers && numbers->empty()) return keys;
    try {
        auto st = conn.prepare(
            std::string("SELECT invoice_number, issue_date FROM invoices WHERE company_id = ? AND direction = 'issued' "
                        "AND document_kind = 'invoice'") +
            (numbers ? " AND invoice_number >= ? AND invoice_number <= ?" : "") +
            " ORDER BY invoice_number, issue_date");
        st->bind(1, company_id);
        if (numbers) {
            st->bind(2, std::string(numbers->front()));
            st->bind(3, std::string(numbers->back()));
        }
        std::string previous_number;
        std::string previous_year;
        bool have_previous = false;
        bool recorded = false;
        // The index gives the numbers in the order `numbers` is sorted in (both compare bytes), so
        // one cursor walks both. Everything before the cursor is below the last number read: a
        // number below that (a row out of order) is looked up from the start instead.
        auto cursor = numbers ? numbers->begin() : std::span<const std::string_view>::iterator{};
        const auto listed = [&](std::string_view number) {
            if (cursor != numbers->begin() && number < *(cursor - 1))
                cursor = std::lower_bound(numbers->begin(), numbers->end(), number);
            while (cursor != numbers->end() && *cursor < number) ++cursor;
            return cursor != numbers->end() && *cursor == number;
        };
        while (st->executeStep()) {
            const SQLite::Column number_column = st->getColumn(0);
            const SQLite::Column date_column = st->getColumn(1);
            const std::string_view number(number_column.getText(), static_cast<std::size_t>(number_column.getBytes()));
            const std::string_view date(date_column.getText(), static_cast<std::size_t>(date_column.getBytes()));
            const std::string_view year = date.substr(0, std::min<std::size_t>(4, date.size()));
            // The database's trim() removes spaces only: a number of nothing but spaces never counts.
            const bool counted = number.find_first_not_of(' ') != std::string_view::npos && (!numbers || listed(number));
            if (!counted) {
                have_previous = false;
                continue;
            }
            if (have_previous && number == previous_number && year == previous_year) {
                if (!recorded) keys.emplace(previous_number, previous_year);
                recorded = true;
                continue;
            }
            previous_number.assign(number);
            previous_year.assign(year);
            have_previous = true;
            recorded = false;
        }
        return keys;
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("{}: {}", kClashContext, e.what()));
    }
}

util::Result<ClashKeys> clash_keys(const db::Pool& pool, std::int64_t company_id,
                                   std::optional<std::span<const std::string_view>> numbers) {
    if (numbers && numbers->empty()) return ClashKeys{};
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fmt::format("{}: {}", kClashContext, conn.error()));
    return clash_keys(**conn, company_id, numbers);
}

// The year a number's repeats are counted within, as the database's substr(issue_date, 1, 4).
std::string_view issue_year(const InvoiceListItem& item) { return std::string_view(item.issue_date).substr(0, 4); }

// The listed years (four digits each) whose every issued invoice of the company is listed. The
// list holds every issued invoice with an issue date within its range, so a year is whole when
// none of the year's dates lies outside that range: both parts outside it are looked up, two
// short index seeks. Asked in the snapshot the list was read in.
std::vector<std::string> whole_years(db::Connection& conn, std::int64_t company_id, const ListQuery& query,
                                     const InvoiceListFilter& filter, const std::vector<InvoiceListItem>& items) {
    std::vector<std::string> years;
    if (!query.dates_only) return years;
    for (const auto& item : items) {
        if (!is_issued(item)) continue;
        const std::string_view year = issue_year(item);
        if (year.size() == 4 && std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            std::find(years.begin(), years.end(), year) == years.end())
            years.emplace_back(year);
    }
    // The dates beginning with the year, and only those, lie in [year, next).
    std::erase_if(years, [&](const std::string& year) {
        std::string next = year;
        ++next.back();
        const std::string& from = filter.date_from && *filter.date_from > year ? *filter.date_from : year;
        const std::string& to = filter.date_to && *filter.date_to < next ? *filter.date_to : next;
        auto outside = conn.prepare(
            "SELECT EXISTS (SELECT 1 FROM invoices WHERE company_id = ?1 AND direction = 'issued' AND document_kind = "
            "'invoice' AND issue_date >= ?2 AND issue_date < ?3) OR EXISTS (SELECT 1 FROM invoices WHERE company_id = "
            "?1 AND direction = 'issued' AND document_kind = 'invoice' AND issue_date > ?4 AND issue_date < ?5)");
        outside->bind(1, company_id);
        outside->bind(2, year);
        outside->bind(3, from);
        outside->bind(4, to);
        outside->bind(5, next);
        return !outside->executeStep() || outside->getColumn(0).getInt() != 0;
    });
    return years;
}

// The repeated-number marks; a failure only loses the marks. Within a year of `whole_years`,
// every issued invoice is listed, so its repeats are found among the items; the other numbers
// are looked up in the database.
void mark_number_clashes(db::Connection& conn, std::int64_t company_id, std::vector<InvoiceListItem>& items,
                         const std::vector<std::string>& whole_years) {
    ClashKeys keys;
    std::vector<std::string_view> numbers;
    numbers.reserve(items.size());
    std::vector<std::unordered_set<std::string_view>> seen(whole_years.size());
    for (const auto& item : items) {
        if (!is_issued(item)) continue;
        const std::string_view year = issue_year(item);
        const auto whole = std::find(whole_years.begin(), whole_years.end(), year);
        if (whole == whole_years.end()) {
            numbers.emplace_back(item.invoice_number);
            continue;
        }
        // The database's trim() removes spaces only: a number of nothing but spaces never counts.
        if (item.invoice_number.find_first_not_of(' ') == std::string::npos) continue;
        auto& year_numbers = seen[static_cast<std::size_t>(whole - whole_years.begin())];
        if (year_numbers.empty()) year_numbers.reserve(items.size());
        if (!year_numbers.insert(item.invoice_number).second) keys.emplace(item.invoice_number, year);
    }
    if (!numbers.empty()) {
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        // Only the listed numbers are looked up: the cost follows the list, not the company.
        auto looked_up = clash_keys(conn, company_id, std::span<const std::string_view>(numbers));
        if (!looked_up) {
            util::log::get(kLogTarget)
                ->error("Nie udało się oznaczyć powtórzonych numerów na liście faktur firmy {}: {}", company_id,
                        looked_up.error());
            return;
        }
        keys.merge(*looked_up);
    }
    if (keys.empty()) return;
    std::pair<std::string, std::string> key;
    for (auto& item : items) {
        if (!is_issued(item)) continue;
        key.first = item.invoice_number;
        key.second = issue_year(item);
        item.has_number_clash = keys.contains(key);
    }
}

// The received invoices with an account off the VAT white list, by id; a failure is logged
// and told in one sentence.
util::Result<std::vector<std::int64_t>> whitelist_alerts(const db::Pool& pool, std::int64_t company_id,
                                                         std::span<const whitelist::ReceivedInvoice> received) {
    if (received.empty()) return std::vector<std::int64_t>{};
    auto alerts = whitelist::invoices_with_alert(pool, company_id, received);
    if (!alerts) {
        util::log::get(kLogTarget)
            ->error("Biała lista: nie udało się wyliczyć oznaczeń listy faktur: {}", alerts.error());
        return std::unexpected(std::string("Nie udało się sprawdzić, które faktury mają rachunek spoza białej listy VAT"));
    }
    return alerts;
}

// The whitelist marks; a failure loses the marks, and fails the call only when the caller
// asked for the marked invoices alone.
util::Result<void> mark_whitelist_alerts(const db::Pool& pool, std::int64_t company_id, bool required,
                                         std::vector<InvoiceListItem>& items,
                                         std::span<const whitelist::ReceivedInvoice> received) {
    auto alerts = whitelist_alerts(pool, company_id, received);
    if (!alerts) {
        if (required) return std::unexpected(std::move(alerts.error()));
        return {};
    }
    if (alerts->empty()) return {};
    for (auto& item : items)
        if (std::binary_search(alerts->begin(), alerts->end(), item.id)) item.has_whitelist_alert = true;
    return {};
}

// Whether any line of the invoice has `text` in its name or description. The lines' fields are
// kept per invoice as one text, joined by line feeds, so one text is tested an invoice, not
// each line's two fields; a text holding a line feed could match across two fields there, so
// it tests the lines themselves.
std::string lines_condition(std::string_view text, const std::string& pattern, std::vector<BindValue>& binds) {
    if (text.find('\n') != std::string_view::npos) {
        binds.emplace_back(pattern);
        binds.emplace_back(pattern);
        return "EXISTS (SELECT 1 FROM invoice_line_items ili WHERE ili.invoice_id = i.id AND (ili.name LIKE ? ESCAPE "
               "'\\' OR ili.description LIKE ? ESCAPE '\\'))";
    }
    // The invoice's text may still hold words of lines since changed or deleted, or be none for
    // a very long invoice: it picks the invoices whose lines are then asked.
    binds.emplace_back(pattern);
    binds.emplace_back(pattern);
    binds.emplace_back(pattern);
    return "(EXISTS (SELECT 1 FROM invoice_line_text t WHERE t.invoice_id = i.id AND (t.text IS NULL OR t.text LIKE ? "
           "ESCAPE '\\')) AND "
           "EXISTS (SELECT 1 FROM invoice_line_items ili WHERE ili.invoice_id = i.id AND (ili.name LIKE ? ESCAPE "
           "'\\' OR ili.description LIKE ? ESCAPE '\\')))";
}

// Every search text of the filter within the bound.
util::Result<void> check_searches(const InvoiceListFilter& f) {
    for (const auto* text : {&f.invoice_number_search, &f.contractor_search, &f.subject_search, &f.free_text})
        if (*text)
            if (auto bounded = check_search_text(**text); !bounded) return bounded;
    return {};
}

// The list statement's columns, in `Col` order; the seller's NIP last where the whitelist marks
// need it.
std::string list_columns(const std::string& expr, bool with_nip) {
    return fmt::format(
        "SELECT i.id, i.direction, i.invoice_type, i.invoice_number, i.issue_date, {0} AS month_assignment_date, "
        "i.due_date, i.contractor_name, i.currency_code, i.net_total, i.gross_total, i.ksef_status, i.ksef_number, "
        "i.ksef_send_error, i.is_paid, i.internal_is_paid, i.is_read, i.nbp_rate, i.nbp_rate_date, EXISTS (SELECT 1 "
        "FROM invoice_attachments WHERE invoice_id = i.id) AS has_attachment, i.qr_code_url, i.document_kind, "
        "i.proforma_status, i.realized_as_invoice_id, i.company_id{1}",
        expr, with_nip ? ", i.contractor_nip" : "");
}

// The columns of the id list, in `IdCol` order: what tells a row's direction, month and
// whether its codes read, and no more.
enum IdCol : int {
    kIdsId,
    kIdsDirection,
    kIdsInvoiceType,
    kIdsKsefStatus,
    kIdsDocumentKind,
    kIdsProformaStatus,
    kIdsMonth,
    kIdsNip
};
constexpr const char* kIdColumnNames[] = {"id",
                                          "direction",
                                          "invoice_type",
                                          "ksef_status",
                                          "document_kind",
                                          "proforma_status",
                                          "month_assignment_date",
                                          "contractor_nip"};

std::string id_list_columns(const std::string& expr, bool with_nip) {
    return fmt::format(
        "SELECT i.id, i.direction, i.invoice_type, i.ksef_status, i.document_kind, i.proforma_status, {0}{1}", expr,
        with_nip ? ", i.contractor_nip" : "");
}

// "YYYY-MM" of a month date that starts so, as the page groups its rows; none otherwise.
std::optional<std::string> month_of(const ListRow& row, int col) {
    if (row.type(col) != SQLITE_TEXT) return std::nullopt;
    const std::string_view date = row.view(col);
    const auto digit = [&](std::size_t at) { return date[at] >= '0' && date[at] <= '9'; };
    if (date.size() < 7 || date[4] != '-') return std::nullopt;
    for (const std::size_t at : {0U, 1U, 2U, 3U, 5U, 6U})
        if (!digit(at)) return std::nullopt;
    return std::string(date.substr(0, 7));
}
}  // namespace

std::string like_pattern(std::string_view text) {
    std::string out = "%";
    out.reserve(text.size() + 2);
    for (const char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

std::string podmiot3_condition(bool aliased) {
    const char* direction = aliased ? "i.direction" : "direction";
    const char* owner = aliased ? "i.id" : "invoices.id";
    return fmt::format(
        "(({0} = 'received' AND EXISTS (SELECT 1 FROM invoice_additional_subjects s WHERE s.invoice_id = {1} AND "
        "s.tax_id_type = 'IDWEW' AND s.tax_id_value = ? AND s.rola IN (2, 8, 10))) OR ({0} = 'issued' AND (EXISTS "
        "(SELECT 1 FROM invoice_additional_subjects s WHERE s.invoice_id = {1} AND s.tax_id_type = 'IDWEW' AND "
        "s.tax_id_value = ? AND s.rola IN (5, 7, 9)) OR NOT EXISTS (SELECT 1 FROM invoice_additional_subjects s WHERE "
        "s.invoice_id = {1} AND s.tax_id_type = 'IDWEW' AND s.rola IN (5, 7, 9)))))",
        direction, owner);
}

ListQuery build_list_query(records::MonthDateMode mode, std::int64_t company_id, const InvoiceListFilter& f,
                           bool ids_only) {
    const std::string expr = db::date_expr(mode, "i.");
    std::vector<std::string> conditions;
    ListQuery q;
    const auto add = [&](std::string condition) { conditions.push_back(std::move(condition)); };

    add("i.company_id = ?");
    q.binds.emplace_back(company_id);
    add("i.document_kind = ?");
    q.binds.emplace_back(std::string(f.proformas ? "proforma" : "invoice"));
    if (f.only_whitelist_alerts) add("i.direction = 'received'");
    if (f.direction) {
        add("i.direction = ?");
        q.binds.emplace_back(std::string(records::to_code(*f.direction)));
    }
    if (f.ksef_statuses && !f.ksef_statuses->empty()) {
        if (f.ksef_statuses->size() == 1) {
            add("i.ksef_status = ?");
        } else {
            std::string marks;
            for (std::size_t i = 0; i < f.ksef_statuses->size(); ++i) marks += i ? ", ?" : "?";
            add("i.ksef_status IN (" + marks + ")");
        }
        for (const records::KsefStatus status : *f.ksef_statuses)
            q.binds.emplace_back(std::string(records::to_code(status)));
    }
    if (f.date_from) {
        add(expr + " >= ?");
        q.binds.emplace_back(*f.date_from);
    }
    if (f.date_to) {
        add(expr + " <= ?");
        q.binds.emplace_back(*f.date_to);
    }
    if (f.contractor_id) {
        add("i.contractor_id = ?");
        q.binds.emplace_back(*f.contractor_id);
    }
    if (f.invoice_number_search) {
        add("i.invoice_number LIKE ? ESCAPE '\\'");
        q.binds.emplace_back(like_pattern(*f.invoice_number_search));
    }
    if (f.contractor_search) {
        add("(i.contractor_name LIKE ? ESCAPE '\\' OR i.contractor_nip LIKE ? ESCAPE '\\')");
        const std::string pattern = like_pattern(*f.contractor_search);
        q.binds.emplace_back(pattern);
        q.binds.emplace_back(pattern);
    }
    if (f.value_from) {
        add("i.gross_total >= ?");
        q.binds.emplace_back(*f.value_from);
    }
    if (f.value_to) {
        add("i.gross_total <= ?");
        q.binds.emplace_back(*f.value_to);
    }
    if (f.subject_search) {
        const std::string pattern = like_pattern(*f.subject_search);
        add(lines_condition(*f.subject_search, pattern, q.binds));
    }
    if (f.free_text) {
        const std::string pattern = like_pattern(*f.free_text);
        for (int i = 0; i < 3; ++i) q.binds.emplace_back(pattern);
        add("(i.invoice_number LIKE ? ESCAPE '\\' OR i.contractor_name LIKE ? ESCAPE '\\' OR i.contractor_nip LIKE ? "
            "ESCAPE '\\' OR " +
            lines_condition(*f.free_text, pattern, q.binds) + ")");
    }
    if (f.invoice_type) {
        util::log::get(kLogTarget)
            ->debug("list_invoices_core: filtering by invoice_type = {}", records::to_code(*f.invoice_type));
        add("i.invoice_type = ?");
        q.binds.emplace_back(std::string(records::to_code(*f.invoice_type)));
    }
    if (f.only_unpaid) add("i.internal_is_paid = 0 AND i.is_paid = 0");
    if (f.only_outside_ksef) add("i.ksef_status IN ('draft', 'local')");
    if (f.podmiot3_filter && !f.podmiot3_filter->empty()) {
        add(podmiot3_condition(true));
        q.binds.emplace_back(*f.podmiot3_filter);
        q.binds.emplace_back(*f.podmiot3_filter);
    }

    std::string where;
    const bool period_only = mode == records::MonthDateMode::issue &&
                             conditions.size() == 2 + (f.date_from ? 1U : 0U) + (f.date_to ? 1U : 0U);
    for (const auto& condition : conditions) {
        where += where.empty() ? "WHERE " : " AND ";
        where += condition;
    }
    q.sql =
        fmt::format("{} FROM invoices i {} ORDER BY {} DESC, i.id DESC",
                    ids_only ? id_list_columns(expr, f.only_whitelist_alerts) : list_columns(expr, f.whitelist_enabled),
                    where, expr);
    // The alert filter drops rows after the query, so its limit is applied after it as well.
    if (f.limit && !f.only_whitelist_alerts) {
        q.sql += " LIMIT ?";
        q.binds.emplace_back(static_cast<std::int64_t>(std::min<std::uint64_t>(*f.limit, INT64_MAX)));
    }
    if (period_only) {
        const bool limited = q.sql.ends_with(" LIMIT ?");
        q.dates_only = !limited;
        q.count_sql = limited ? "SELECT COUNT(*) FROM (SELECT 1 FROM invoices i " + where + " LIMIT ?)"
                              : "SELECT COUNT(*) FROM invoices i " + where;
    }
    return q;
}

std::span<const std::string_view> list_repeating_fields() {
    static constexpr std::array<std::string_view, 21> kFields{
        "direction",        "invoice_type",    "issue_date",    "month_assignment_date",  "due_date",
        "contractor_name",  "currency_code",   "ksef_status",   "ksef_send_error",        "is_paid",
        "internal_is_paid", "is_read",         "nbp_rate",      "nbp_rate_date",          "has_attachment",
        "document_kind",    "proforma_status", "company_id",    "realized_as_invoice_id", "has_whitelist_alert",
        "has_number_clash"};
    return kFields;
}

std::span<const std::string_view> list_window_fields() {
    static constexpr std::array<std::string_view, 22> kFields{
        "id",          "direction",       "invoice_type",     "invoice_number",      "issue_date",
        "month_assignment_date", "contractor_name", "currency_code", "net_total",      "gross_total",
        "ksef_status", "ksef_number",     "ksef_send_error",  "is_paid",             "internal_is_paid",
        "is_read",     "nbp_rate",        "has_attachment",   "document_kind",       "proforma_status",
        "has_whitelist_alert", "has_number_clash"};
    return kFields;
}

std::span<const std::string_view> list_window_repeating_fields() {
    static const std::vector<std::string_view> kFields = [] {
        std::vector<std::string_view> fields;
        for (const std::string_view field : list_window_fields())
            if (std::ranges::find(list_repeating_fields(), field) != list_repeating_fields().end())
                fields.push_back(field);
        return fields;
    }();
    return kFields;
}

std::optional<std::string> read_podmiot3_filter(const db::Pool& pool, std::int64_t company_id) {
    auto conn = pool.acquire();
    if (!conn) {
        util::log::get(kLogTarget)
            ->error("Nie udało się odczytać filtra Podmiot3 dla firmy {}: {}", company_id, conn.error());
        return std::nullopt;
    }
    try {
        auto st = (*conn)->prepare("SELECT podmiot3_filter FROM company_config WHERE id = ?");
        st->bind(1, company_id);
        if (!st->executeStep()) return std::nullopt;
        const SQLite::Column value = st->getColumn(0);
        if (value.isNull()) return std::nullopt;
        std::string text = value.getString();
        if (util::text_util::is_blank(text)) return std::nullopt;
        return text;
    } catch (const std::exception& e) {
        util::log::get(kLogTarget)
            ->error("Nie udało się odczytać filtra Podmiot3 dla firmy {}: {}", company_id, e.what());
        return std::nullopt;
    }
}

util::Result<std::int64_t> count_unread(const db::Pool& pool, std::int64_t company_id) {
    constexpr std::string_view context = "Nie udało się pobrać liczby nieprzeczytanych faktur";
    const auto unit = read_podmiot3_filter(pool, company_id);
    std::string sql =
        "SELECT COUNT(*) as cnt FROM invoices WHERE is_read = 0 AND company_id = ? AND document_kind = 'invoice' AND "
        "direction = 'received'";
    if (unit) sql += " AND " + podmiot3_condition(false);
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
    try {
        auto st = (*conn)->prepare(sql);
        st->bind(1, company_id);
        if (unit) {
            st->bind(2, *unit);
            st->bind(3, *unit);
        }
        if (!st->executeStep()) return std::unexpected(util::log_and_err(context, "brak wyniku"));
        return st->getColumn(0).getInt64();
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err(context, e.what()));
    }
}

util::Result<std::set<std::pair<std::string, std::string>>> issued_number_clash_keys(const db::Pool& pool,
                                                                                     std::int64_t company_id) {
    return clash_keys(pool, company_id, std::nullopt);
}

util::Result<std::set<std::pair<std::string, std::string>>> issued_number_clash_keys(
    const db::Pool& pool, std::int64_t company_id, std::span<const std::string> numbers) {
    std::vector<std::string_view> sorted(numbers.begin(), numbers.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    return clash_keys(pool, company_id, std::span<const std::string_view>(sorted));
}

util::Result<std::vector<InvoiceListItem>> list_invoices_core(const db::Pool& pool, std::int64_t company_id,
                                                              const InvoiceListFilter& filter) {
    if (auto bounded = check_searches(filter); !bounded) return std::unexpected(std::move(bounded.error()));
    auto mode = db::read_invoice_month_date(pool);
    if (!mode) return std::unexpected(std::move(mode.error()));
    const ListQuery query = build_list_query(*mode, company_id, filter);

    constexpr const char* context = "Nie udało się pobrać listy faktur";
    std::vector<InvoiceListItem> items;
    std::vector<whitelist::ReceivedInvoice> received;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
        // The rows and their repeated-number marks come from one snapshot.
        auto snapshot = db::Transaction::deferred(**conn);
        if (!snapshot) return std::unexpected(util::log_and_err(context, snapshot.error()));
        try {
            read_list(**conn, query, items, filter.whitelist_enabled ? &received : nullptr);
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err(context, e.what()));
        }
        if (!filter.proformas) {
            std::vector<std::string> whole;
            try {
                whole = whole_years(**conn, company_id, query, filter, items);
            } catch (const std::exception& e) {
                util::log::get(kLogTarget)
                    ->warn("Nie udało się sprawdzić, czy lista faktur firmy {} obejmuje całe lata: {}", company_id,
                           e.what());
            }
            mark_number_clashes(**conn, company_id, items, whole);
        }
        if (auto done = snapshot->commit(); !done)
            util::log::get(kLogTarget)->warn("Nie udało się zakończyć odczytu listy faktur: {}", done.error());
    }

    if (filter.whitelist_enabled) {
        auto marked = mark_whitelist_alerts(pool, company_id, filter.only_whitelist_alerts, items, received);
        if (!marked) return std::unexpected(std::move(marked.error()));
    }
    if (filter.only_whitelist_alerts)
        std::erase_if(items, [](const InvoiceListItem& item) { return !item.has_whitelist_alert; });
    if (filter.limit && *filter.limit < items.size()) items.resize(static_cast<std::size_t>(*filter.limit));
    return items;
}

util::Result<void> for_each_invoice_list_item(const db::Pool& pool, std::int64_t company_id,
                                              const InvoiceListFilter& filter, const InvoiceListSink& sink,
                                              std::size_t held_rows) {
    if (auto bounded = check_searches(filter); !bounded) return bounded;
    if (filter.whitelist_enabled || filter.only_whitelist_alerts) {
        auto items = list_invoices_core(pool, company_id, filter);
        if (!items) return std::unexpected(std::move(items.error()));
        for (const auto& item : *items)
            if (auto taken = sink(item); !taken) return taken;
        return {};
    }
    auto mode = db::read_invoice_month_date(pool);
    if (!mode) return std::unexpected(std::move(mode.error()));
    const ListQuery query = build_list_query(*mode, company_id, filter);

    constexpr const char* context = "Nie udało się pobrać listy faktur";
    // One walk over `sql` with the list's values; `on_row` gives false to stop early (its own error).
    auto walk = [&](const std::string& sql, const std::function<bool(const ListRow&)>& on_row) -> util::Result<void> {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
        SQLite::Database& db = (*conn)->db();
        sqlite3* handle = db.getHandle();
        auto statement = prepare_bound(**conn, sql, query.binds);
        if (!statement) return std::unexpected(util::log_and_err(context, statement.error()));
        sqlite3_stmt* raw = statement->get();
        const ListRow row(raw, db);
        for (;;) {
            const int rc = sqlite3_step(raw);
            if (rc == SQLITE_DONE) return {};
            if (rc != SQLITE_ROW) return std::unexpected(util::log_and_err(context, sqlite3_errmsg(handle)));
            if (!on_row(row)) return {};
        }
    };

    // A list of up to `held_rows` rows is read once and held, as `list_invoices_core` does; the
    // statement asks for one row more, to tell a longer list.
    {
        std::vector<InvoiceListItem> held;
        bool longer = false;
        util::Result<void> mapped;
        const std::string first_rows = "SELECT * FROM (" + query.sql + ") LIMIT " + std::to_string(held_rows + 1);
        auto walked = walk(first_rows, [&](const ListRow& row) {
            if (held.size() == held_rows) {
                longer = true;
                return false;
            }
            try {
                map_list_row(row, held.emplace_back());
            } catch (const std::exception& e) {
                mapped = std::unexpected(util::log_and_err(context, e.what()));
                return false;
            }
            return true;
        });
        if (!walked) return walked;
        if (!mapped) return mapped;
        if (!longer) {
            if (!filter.proformas) {
                auto conn = pool.acquire();
                if (conn)
                    mark_number_clashes(**conn, company_id, held, {});
                else
                    util::log::get(kLogTarget)
                        ->error("Nie udało się oznaczyć powtórzonych numerów na liście faktur firmy {}: {}", company_id,
                                conn.error());
            }
            for (const auto& item : held)
                if (auto taken = sink(item); !taken) return taken;
            return {};
        }
    }

    // A longer one is walked twice. The first walk reads only the rows' direction and number,
    // for the issued numbers whose repeats are then looked up; the connection goes back to the
    // pool in between.
    std::set<std::pair<std::string, std::string>> clashes;
    if (!filter.proformas) {
        std::vector<std::string> numbers;
        auto walked = walk("SELECT direction, invoice_number FROM (" + query.sql + ")", [&](const ListRow& row) {
            if (row.type(0) == SQLITE_TEXT && row.view(0) == records::to_code(records::Direction::issued) &&
                row.type(1) == SQLITE_TEXT)
                numbers.emplace_back(row.view(1));
            return true;
        });
        if (!walked) return walked;
        if (!numbers.empty()) {
            if (auto keys = issued_number_clash_keys(pool, company_id, numbers))
                clashes = std::move(*keys);
            else
                util::log::get(kLogTarget)
                    ->error("Nie udało się oznaczyć powtórzonych numerów na liście faktur firmy {}: {}", company_id,
                            keys.error());
        }
    }

    util::Result<void> outcome;
    std::pair<std::string, std::string> key;
    auto walked = walk(query.sql, [&](const ListRow& row) {
        InvoiceListItem item;
        try {
            map_list_row(row, item);
        } catch (const std::exception& e) {
            outcome = std::unexpected(util::log_and_err(context, e.what()));
            return false;
        }
        if (!clashes.empty() && is_issued(item)) {
            key.first = item.invoice_number;
            key.second = item.issue_date.substr(0, 4);
            item.has_number_clash = clashes.contains(key);
        }
        outcome = sink(item);
        return outcome.has_value();
    });
    if (!walked) return walked;
    return outcome;
}

}  // namespace fakton::commands::invoices

namespace fakton::commands::invoices {

namespace {

// One row of the id list as it is read, before its month joins a run.
struct IdRow {
    std::int64_t id;
    char direction;
    bool readable;
    std::optional<std::string> month;
};

}  // namespace

util::Result<InvoiceIdList> list_invoice_ids_core(const db::Pool& pool, std::int64_t company_id,
                                                  const InvoiceListFilter& filter) {
    if (auto bounded = check_searches(filter); !bounded) return std::unexpected(std::move(bounded.error()));
    auto mode = db::read_invoice_month_date(pool);
    if (!mode) return std::unexpected(std::move(mode.error()));
    const ListQuery query = build_list_query(*mode, company_id, filter, true);

    constexpr const char* context = "Nie udało się pobrać listy faktur";
    std::vector<IdRow> rows;
    std::vector<whitelist::ReceivedInvoice> received;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
        try {
            SQLite::Database& db = (*conn)->db();
            sqlite3* handle = db.getHandle();
            auto statement = prepare_bound(**conn, query.sql, query.binds);
            if (!statement) throw std::runtime_error(statement.error());
            sqlite3_stmt* raw = statement->get();
            const ListRow row(raw, db, kIdColumnNames);
            for (;;) {
                const int rc = sqlite3_step(raw);
                if (rc == SQLITE_DONE) break;
                if (rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(handle));
                const std::int64_t id = row.i64(kIdsId);
                const auto direction = row.enumeration<records::Direction>(kIdsDirection, id);
                // The codes the list's row decodes: one that does not read makes the row unreadable.
                const bool readable =
                    direction.is_known() && row.enumeration<records::InvoiceType>(kIdsInvoiceType, id).is_known() &&
                    row.enumeration<records::KsefStatus>(kIdsKsefStatus, id).is_known() &&
                    row.enumeration<records::DocumentKind>(kIdsDocumentKind, id).is_known() &&
                    row.enumeration<std::optional<records::ProformaStatus>>(kIdsProformaStatus, id).is_known();
                const char code = !direction.is_known()                             ? '?'
                                  : direction.known() == records::Direction::issued ? 'i'
                                                                                    : 'r';
                rows.push_back({.id = id, .direction = code, .readable = readable, .month = month_of(row, kIdsMonth)});
                if (filter.only_whitelist_alerts && code == 'r')
                    received.push_back({.invoice_id = id, .contractor_nip = row.opt_text(kIdsNip)});
            }
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err(context, e.what()));
        }
    }

    if (filter.only_whitelist_alerts) {
        auto alerts = whitelist_alerts(pool, company_id, received);
        if (!alerts) return std::unexpected(std::move(alerts.error()));
        std::erase_if(
            rows, [&](const IdRow& row) { return !std::binary_search(alerts->begin(), alerts->end(), row.id); });
    }

    InvoiceIdList list;
    list.ids.reserve(rows.size());
    list.directions.reserve(rows.size());
    for (auto& row : rows) {
        list.ids.push_back(row.id);
        list.directions.push_back(row.direction);
        if (!row.readable) list.unreadable.push_back(row.id);
        if (!list.months.empty() && list.months.back().month == row.month)
            ++list.months.back().count;
        else
            list.months.push_back({.month = std::move(row.month), .count = 1});
    }
    return list;
}

util::Result<std::vector<InvoiceListItem>> list_invoices_by_id(const db::Pool& pool, std::int64_t company_id,
                                                               const InvoiceListFilter& filter,
                                                               std::span<const std::int64_t> ids) {
    std::vector<InvoiceListItem> items;
    if (ids.empty()) return items;
    auto mode = db::read_invoice_month_date(pool);
    if (!mode) return std::unexpected(std::move(mode.error()));
    // The ids drive the statement: each is looked up by its key, in the order given, so a screen
    // of rows costs a screen's lookups however long the company's list.
    ListQuery query;
    query.sql = fmt::format(
        "WITH wanted(pos, id) AS (SELECT key, value FROM json_each(?)) {} FROM wanted CROSS JOIN invoices i ON i.id = "
        "wanted.id WHERE i.company_id = ? AND i.document_kind = ? ORDER BY wanted.pos",
        list_columns(db::date_expr(*mode, "i."), filter.whitelist_enabled));
    std::string id_array = "[";
    for (const std::int64_t id : ids) {
        if (id_array.size() > 1) id_array += ',';
        id_array += std::to_string(id);
    }
    id_array += ']';
    query.binds = {std::move(id_array), company_id, std::string(filter.proformas ? "proforma" : "invoice")};

    constexpr const char* context = "Nie udało się pobrać faktur listy";
    std::vector<whitelist::ReceivedInvoice> received;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
        // The rows and their repeated-number marks come from one snapshot.
        auto snapshot = db::Transaction::deferred(**conn);
        if (!snapshot) return std::unexpected(util::log_and_err(context, snapshot.error()));
        try {
            items.reserve(ids.size());
            read_list(**conn, query, items, filter.whitelist_enabled ? &received : nullptr);
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err(context, e.what()));
        }
        if (!filter.proformas) mark_number_clashes(**conn, company_id, items, {});
        if (auto done = snapshot->commit(); !done)
            util::log::get(kLogTarget)->warn("Nie udało się zakończyć odczytu faktur listy: {}", done.error());
    }
    if (filter.whitelist_enabled) {
        auto marked = mark_whitelist_alerts(pool, company_id, false, items, received);
        if (!marked) return std::unexpected(std::move(marked.error()));
    }
    return items;
}

}  // namespace fakton::commands::invoices
