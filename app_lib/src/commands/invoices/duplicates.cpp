/*
 * Finds invoices that share a number with another one, and builds the refusal texts shown when
 * they do. The single-number lookups trim the number, take their SQL from one builder, bind
 * numbered parameters in a fixed layout and read back at most one row, the one with the lowest id.
 * Issued invoices are compared within a company, a document kind and, when the date gives one, a
 * year; received ones within a company and a contractor. Blank numbers count as no clash. Database
 * exceptions are turned into error results, so callers handle a `Result` and not a throw. The
 * duplicate check for the window adds a suggested next number to a hit on an issued invoice.
 */
#include "commands/invoices/duplicates.hpp"

#include <SQLiteCpp/Statement.h>
#include <spdlog/fmt/fmt.h>

#include <exception>
#include <string>
#include <utility>

#include "commands/invoices/numbering.hpp"
#include "db/models/invoice_payload.hpp"
#include "db/models/row_reader.hpp"
#include "db/pool.hpp"
#include "app_state/app_state.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::commands::invoices {

namespace {

auto logger() { return util::log::get("app_lib::commands::invoices::duplicates"); }

// The id has to stay the first column: `first_row` looks at column 0 to tell a hit from the
// all-NULL row. The names have to cover what `InvoiceDuplicateInfo::from_row` reads, since it
// reads by column name.
constexpr const char* kColumns = "SELECT id, invoice_number, issue_date, direction, contractor_name, ksef_status ";

// The stored number equals the trimmed one (?1), also when the row kept blanks from before
// numbers were trimmed on writing. Such a number lies in one of two index ranges: ?1 followed
// by control characters or blanks (?2 is ?1 followed by "!", the first printable character),
// or a text that starts with one. Each range is its own branch of a UNION ALL, because
// SQLite walks no index for an OR of two ranges under the same equality prefix; ?3 is the
// set of blanks that SQL's trim removes.
constexpr std::array<const char*, 2> kNumberRanges = {"invoice_number >= ?1 AND invoice_number < ?2 ",
                                                      "invoice_number < '!' "};
// The ranges only narrow the candidates; this test decides. With ?1 = "FV/1" and ?2 = "FV/1!", the
// first range holds "FV/1 " and also "FV/1 x", and only the first of these trims to ?1. "FV/10" is
// already outside, because "0" sorts after "!". A stored " FV/1" is found through the second
// range.
constexpr const char* kTrimmedMatch = "AND trim(invoice_number, ?3) = ?1 ";

// The row of the lowest id among the few matching rows of both branches: with a single min()
// SQLite takes the other columns from that row, and reads the branches as they come, without
// the temporary table an ORDER BY … LIMIT 1 over them would build. Without a match the one
// row holds only NULLs.
constexpr const char* kLowestIdRow = "SELECT *, min(id) AS lowest_id FROM (";

// The number index is named: the list's indexes hold every column a lookup reads, and without
// statistics the planner would rather walk all of a company's rows in one of them than look
// the few rows of a number range up in the table.
constexpr const char* kFromNumberIndex = "FROM invoices INDEXED BY idx_invoices_company_direction_number WHERE ";

// `scope` is "… AND " (equalities that lead the number index), `rest` the further
// conditions, each starting with "AND ".
std::string number_lookup(std::string_view scope, std::string_view rest) {
    // The result is one SELECT around two branches that differ only in their range. Both repeat
    // `scope` and `rest`, so a parameter used there appears twice in the text but is bound once,
    // by its number.
    std::string sql = kLowestIdRow;
    for (const char* range : kNumberRanges) {
        // Compares pointers, not text: it is false only for the first array element, which puts
        // UNION ALL between the branches and not before the first.
        if (range != kNumberRanges.front()) sql += "UNION ALL ";
        sql += kColumns;
        sql += kFromNumberIndex;
        sql += scope;
        sql += range;
        sql += kTrimmedMatch;
        sql += rest;
    }
    return sql + ")";
}

// Passed to SQL's trim explicitly, because without a second argument that function strips spaces
// only and a stored number ending in a tab or a line break would not match.
constexpr std::string_view kSqlBlanks = " \t\n\v\f\r";

// Checks only that the text starts with four digits: "2024-03-05" and "2024" pass, "05-03-2024"
// and "202" do not. The rest of the date is not looked at, as the queries compare nothing but the
// first four characters.
bool has_year(std::string_view date) {
    if (date.size() < 4) return false;
    for (char c : date.substr(0, 4))
        if (c < '0' || c > '9') return false;
    return true;
}

// Runs `body` and turns a `std::exception` into an error holding its message. `body` must itself
// return a `Result`; the lambdas passed here spell out that return type because they return both
// values and `std::unexpected`.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Fills ?1 to ?3, which each statement made by `number_lookup` uses. The number must already be
// trimmed, since ?1 is compared with the trimmed column. The temporaries may end here because
// SQLiteCpp's `bind` copies strings.
void bind_number(SQLite::Statement& st, std::string_view trimmed) {
    st.bind(1, std::string(trimmed));
    st.bind(2, std::string(trimmed) + "!");
    st.bind(3, std::string(kSqlBlanks));
}

// Without an id the parameter is bound to NULL, which makes "?6 IS NULL OR id != ?6" true for each
// row, so one SQL text serves both a new invoice and the check of an existing one against the
// others.
void bind_exclude(SQLite::Statement& st, int index, std::optional<std::int64_t> exclude_id) {
    if (exclude_id)
        st.bind(index, *exclude_id);
    else
        st.bind(index);
}

// The row a prepared and bound lookup found; none when its one row holds only NULLs.
util::Result<std::optional<InvoiceDuplicateInfo>> first_row(SQLite::Statement& st) {
    if (!st.executeStep() || st.getColumn(0).isNull()) return std::optional<InvoiceDuplicateInfo>{};
    auto info = InvoiceDuplicateInfo::from_row(st);
    if (!info) return std::unexpected(std::move(info.error()));
    return std::optional<InvoiceDuplicateInfo>(std::move(*info));
}

// Makes an absent text and a blank one the same, so that the choice between NIP and name has a
// single emptiness test.
std::string trimmed_or_empty(const std::optional<std::string>& text) {
    return text ? std::string(util::text_util::trim(*text)) : std::string();
}

}  // namespace

// Reads the current row of any statement that selects the six named columns. An unknown direction
// or status code fails the read instead of being replaced by a default, and so does an exception
// from a column read.
util::Result<InvoiceDuplicateInfo> InvoiceDuplicateInfo::from_row(SQLite::Statement& row) {
    return guarded([&]() -> util::Result<InvoiceDuplicateInfo> {
        const db::models::RowReader r(row);
        InvoiceDuplicateInfo info;
        info.id = r.i64("id");
        info.invoice_number = r.text("invoice_number");
        info.issue_date = r.text("issue_date");
        auto direction = db::try_get_enum<records::Direction>(row, "direction");
        if (!direction) return std::unexpected(std::move(direction.error()));
        info.direction = *direction;
        info.contractor_name = r.opt_text("contractor_name");
        auto status = db::try_get_enum<records::KsefStatus>(row, "ksef_status");
        if (!status) return std::unexpected(std::move(status.error()));
        info.ksef_status = *status;
        return info;
    });
}

// Parameters: ?4 is the company and ?6 the id to leave out; ?5 is the document kind for an issued
// lookup but the NIP or name for a received one. ?7, the year, exists only for an issued lookup
// with `with_year`. `key` has no effect on issued lookups, and `with_year` none on received ones.
std::string duplicate_lookup_sql(records::Direction direction, ReceivedKey key, bool with_year) {
    if (direction == records::Direction::issued) {
        std::string rest = "AND (?6 IS NULL OR id != ?6) ";
        if (with_year) rest += "AND substr(issue_date, 1, 4) = ?7 ";
        return number_lookup("company_id = ?4 AND direction = 'issued' AND document_kind = ?5 AND ", rest);
    }
    // Every kind is named so that the number index serves past its document_kind column.
    const char* scope = "company_id = ?4 AND direction = 'received' AND document_kind IN ('invoice', 'proforma') AND ";
    // A NIP matches in either place a row may hold it: the NIP column, or the general tax id when
    // its type is NIP. The inner brackets matter, as AND binds tighter than OR and the id
    // exclusion has to apply to both.
    return number_lookup(scope, key == ReceivedKey::nip
                                    ? "AND (contractor_nip = ?5 OR (contractor_tax_id_type = 'NIP' AND "
                                      "contractor_tax_id_value = ?5)) AND (?6 IS NULL OR id != ?6) "
                                    : "AND contractor_name = ?5 AND (?6 IS NULL OR id != ?6) ");
}

// Here ?5 is the year, not the document kind as in `duplicate_lookup_sql`, because the kind is
// fixed to 'invoice'. With `committed_only` a holder counts only when its status is in
// `kCommittedStatuses`.
std::string issued_clash_sql(bool committed_only) {
    std::string rest = "AND substr(issue_date, 1, 4) = ?5 AND (?6 IS NULL OR id != ?6) ";
    if (committed_only) {
        rest += "AND ksef_status IN (";
        for (std::size_t i = 0; i < kCommittedStatuses.size(); ++i) {
            if (i > 0) rest += ", ";
            // The codes are written into the text as literals, so the statement depends on nothing
            // but `committed_only` and the parameter numbers stay the same in both variants.
            rest += fmt::format("'{}'", records::to_code(kCommittedStatuses[i]));
        }
        rest += ") ";
    }
    return number_lookup("company_id = ?4 AND direction = 'issued' AND document_kind = 'invoice' AND ", rest);
}

// Answers the matching row with the lowest id, or none. A blank number, or a received invoice with
// neither NIP nor name, gives none without touching the database, so "none" does not prove that a
// comparison took place.
util::Result<std::optional<InvoiceDuplicateInfo>> find_duplicate_invoice(const db::Pool& pool, std::int64_t company_id,
                                                                         const DuplicateQuery& query) {
    const std::string_view number = util::text_util::trim(query.invoice_number);
    if (number.empty()) return std::optional<InvoiceDuplicateInfo>{};

    std::string sql;
    std::optional<std::string> key;  // the NIP or the name of a received lookup
    std::optional<std::string> year;
    if (query.direction == records::Direction::issued) {
        // An absent or unreadable date leaves the year out, and the lookup then covers issued
        // invoices of all years. With "2024-03-05" only rows dated 2024 can match.
        if (query.issue_date && has_year(*query.issue_date)) year = query.issue_date->substr(0, 4);
        sql = duplicate_lookup_sql(records::Direction::issued, ReceivedKey::nip, year.has_value());
    } else {
        const std::string nip = trimmed_or_empty(query.contractor_nip);
        const std::string name = trimmed_or_empty(query.contractor_name);
        // The name is used only when there is no NIP. A NIP without a match does not lead to a
        // second try by name.
        if (!nip.empty()) {
            key = nip;
            sql = duplicate_lookup_sql(records::Direction::received, ReceivedKey::nip, false);
        } else if (!name.empty()) {
            logger()->debug("find_duplicate_invoice: no NIP available, falling back to name match for '{}'", name);
            key = name;
            sql = duplicate_lookup_sql(records::Direction::received, ReceivedKey::name, false);
        } else {
            logger()->warn("Skipping duplicate check for received invoice: no contractor NIP or name");
            return std::optional<InvoiceDuplicateInfo>{};
        }
    }

    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return guarded([&]() -> util::Result<std::optional<InvoiceDuplicateInfo>> {
        auto st = (*conn)->prepare(sql);
        bind_number(*st, number);
        st->bind(4, company_id);
        // `key` is set only in the received branch, so its presence also tells which meaning ?5
        // has in the chosen SQL.
        if (key)
            st->bind(5, *key);
        else
            st->bind(5, std::string(records::to_code(query.document_kind)));
        bind_exclude(*st, 6, query.exclude_id);
        // Bound only when the SQL was built with the year condition: otherwise the statement has
        // no seventh parameter, and binding one makes SQLiteCpp throw.
        if (year) st->bind(7, *year);
        return first_row(*st);
    });
}

// Works on the caller's connection, so inside an open transaction it also sees that transaction's
// own writes. `year` is the four-character start of an issue date and is compared as text; it is
// not checked here. A failure is logged and returned with a Polish lead sentence.
util::Result<std::optional<InvoiceDuplicateInfo>> find_issued_number_clash(
    db::Connection& conn, std::int64_t company_id, std::string_view invoice_number, std::string_view year,
    std::optional<std::int64_t> exclude_id, bool committed_only) {
    const std::string_view number = util::text_util::trim(invoice_number);
    if (number.empty()) return std::optional<InvoiceDuplicateInfo>{};
    // Each of the two possible texts is built once, on the first call that gets this far, and
    // reused afterwards.
    static const std::string committed_sql = issued_clash_sql(true);
    static const std::string any_sql = issued_clash_sql(false);
    const std::string& sql = committed_only ? committed_sql : any_sql;
    auto clash = guarded([&]() -> util::Result<std::optional<InvoiceDuplicateInfo>> {
        auto st = conn.prepare(sql);
        bind_number(*st, number);
        st->bind(4, company_id);
        st->bind(5, std::string(year));
        bind_exclude(*st, 6, exclude_id);
        return first_row(*st);
    });
    if (!clash)
        return std::unexpected(
            util::log_and_err("Nie udało się sprawdzić, czy numer faktury jest wolny", clash.error()));
    return clash;
}

// Same lookup on a connection taken from the pool. Code that already holds a connection with
// unfinished writes should call the overload above, as another connection would not see them.
util::Result<std::optional<InvoiceDuplicateInfo>> find_issued_number_clash(
    const db::Pool& pool, std::int64_t company_id, std::string_view invoice_number, std::string_view year,
    std::optional<std::int64_t> exclude_id, bool committed_only) {
    auto conn = pool.acquire();
    if (!conn)
        return std::unexpected(util::log_and_err("Nie udało się sprawdzić, czy numer faktury jest wolny", conn.error()));
    return find_issued_number_clash(**conn, company_id, invoice_number, year, exclude_id, committed_only);
}

// Succeeds only when no other issued invoice of that year in a committed status has the number;
// drafts and other uncommitted holders do not stop it. The invoice itself is left out by its id,
// otherwise it could clash with itself.
util::Result<void> ensure_invoice_number_free(const db::Pool& pool, std::int64_t company_id,
                                              std::string_view invoice_number, std::string_view issue_date,
                                              std::int64_t invoice_id) {
    // Has to come before the lookup: a date such as "05-03-2024" would give the year "05-0", which
    // matches no properly dated invoice, and a taken number would pass as free.
    if (!has_year(issue_date)) {
        logger()->error(
            "Faktura id={}: nieczytelna data wystawienia '{}' — nie da się sprawdzić, czy numer '{}' jest wolny",
            invoice_id, issue_date, invoice_number);
        return std::unexpected(
            fmt::format("Faktura {} ma nieprawidłową datę wystawienia \"{}\" — popraw ją w edycji przed wysyłką",
                        invoice_number, issue_date));
    }
    auto clash = find_issued_number_clash(pool, company_id, invoice_number, issue_date.substr(0, 4), invoice_id, true);
    if (!clash) return std::unexpected(std::move(clash.error()));
    if (const auto& holder = *clash) {
        logger()->warn("Faktura id={}: numer '{}' ma już faktura id={} (status {}) — zatrzymano przed wysyłką",
                       invoice_id, invoice_number, holder->id, records::to_code(holder->ksef_status));
        return std::unexpected(invoice_number_taken_error(*holder));
    }
    return {};
}

// Recognises the violation by SQLite's message, which names the index in this form when the index
// is built on expressions. Renaming the index, or rebuilding it on plain columns only, changes the
// message, and this test would then miss it.
bool is_issued_number_taken(std::string_view database_error) {
    return database_error.find("UNIQUE constraint failed: index 'idx_invoices_issued_number_unique'") !=
           std::string_view::npos;
}

// Looks up the holder to name it in the message. Uncommitted invoices count too, unlike in
// `ensure_invoice_number_free`. If the lookup fails or finds nobody, the general sentence below is
// used, so the caller gets a message either way.
std::string issued_number_taken_message(db::Connection& conn, std::int64_t company_id, std::string_view invoice_number,
                                        std::string_view issue_date, std::optional<std::int64_t> exclude_id) {
    auto clash = find_issued_number_clash(conn, company_id, invoice_number, issue_date.substr(0, 4), exclude_id, false);
    if (clash) {
        if (const auto& holder = *clash) return duplicate_invoice_error(*holder);
    }
    return fmt::format(
        "Numer {} ma już inna faktura wystawiona w tym roku — dwie faktury nie mogą mieć tego samego numeru. Zmień "
        "numer faktury.",
        util::text_util::trim(invoice_number));
}

// Shows the number as stored in the clashing row, so blanks kept there appear in the text. The
// status is included because the advice differs: an invoice KSeF already accepted must not be sent
// again, while a different invoice needs a new number.
std::string invoice_number_taken_error(const InvoiceDuplicateInfo& clash) {
    return fmt::format(
        "Numer {} ma już inna faktura (id: {}, data: {}, status: {}). Jeśli to ta sama faktura, np. już przyjęta przez "
        "KSeF, nie wysyłaj jej ponownie. Jeśli to inna faktura, zmień numer tej faktury przed wysyłką — dwie faktury "
        "nie mogą mieć tego samego numeru.",
        clash.invoice_number, clash.id, clash.issue_date, records::to_code(clash.ksef_status));
}

std::string duplicate_invoice_error(const InvoiceDuplicateInfo& duplicate) {
    return fmt::format("Faktura o numerze {} już istnieje (id: {}, data: {}, status: {})", duplicate.invoice_number,
                       duplicate.id, duplicate.issue_date, records::to_code(duplicate.ksef_status));
}

// Tries three sources in order: the request's NIP, its general tax id when the type is absent or
// "NIP", then the stored contractor. A blank value in the first two falls through to the next. No
// NIP is a normal answer, not an error.
util::Result<std::optional<std::string>> resolve_contractor_nip(const db::Pool& pool, std::int64_t company_id,
                                                                const db::models::CreateInvoicePayload& request) {
    if (request.contractor_nip) {
        const std::string_view nip = util::text_util::trim(*request.contractor_nip);
        if (!nip.empty()) return std::optional<std::string>(nip);
    }
    if (request.contractor_tax_id_value &&
        (!request.contractor_tax_id_type || *request.contractor_tax_id_type == "NIP")) {
        const std::string_view nip = util::text_util::trim(*request.contractor_tax_id_value);
        if (!nip.empty()) return std::optional<std::string>(nip);
    }
    if (!request.contractor_id) return std::optional<std::string>{};

    const std::int64_t contractor_id = *request.contractor_id;
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fmt::format("Nie udało się pobrać NIP kontrahenta: {}", conn.error()));
    try {
        // The company is part of the condition, so an id belonging to another company's contractor
        // is treated as not found.
        auto st = (*conn)->prepare("SELECT nip FROM contractors WHERE id = ? AND company_id = ?");
        st->bind(1, contractor_id);
        st->bind(2, company_id);
        if (!st->executeStep()) {
            logger()->warn("resolve_contractor_nip: contractor_id={} not found for company_id={}", contractor_id,
                           company_id);
            return std::optional<std::string>{};
        }
        // The inner try keeps an unreadable NIP column apart from a failed query: the first is
        // logged and answered as no NIP, the second is returned as an error. The stored value is
        // not trimmed here, unlike the request's; `find_duplicate_invoice` trims it before use.
        try {
            const db::models::RowReader r(*st);
            return r.opt_text("nip");
        } catch (const std::exception& e) {
            logger()->warn("Failed to read NIP from contractors for id {}: {}", contractor_id, e.what());
            return std::optional<std::string>{};
        }
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Nie udało się pobrać NIP kontrahenta: {}", e.what()));
    }
}

// Lists every other issued invoice of the company with the same trimmed number and year, whatever
// its status. The list is empty when the id is not an issued invoice of this company, is a
// pro-forma, or has a blank number. A row that cannot be read fails the whole call.
util::Result<std::vector<InvoiceDuplicateInfo>> get_invoice_number_clashes(const db::Pool& pool,
                                                                           std::int64_t company_id,
                                                                           std::int64_t invoice_id) {
    constexpr std::string_view context = "Nie udało się sprawdzić powtórzonych numerów faktur";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
    std::vector<InvoiceDuplicateInfo> clashes;
    try {
        // Trimmed on both sides, as the list's repeated-number mark compares them.
        auto st = (*conn)->prepare(
            "SELECT d.id, d.invoice_number, d.issue_date, d.direction, d.contractor_name, d.ksef_status FROM invoices "
            "i JOIN invoices d ON d.company_id = i.company_id AND d.direction = 'issued' AND d.document_kind = "
            "'invoice' AND trim(d.invoice_number, ?3) = trim(i.invoice_number, ?3) AND substr(d.issue_date, 1, 4) = "
            "substr(i.issue_date, 1, 4) AND d.id != i.id WHERE i.id = ?1 AND i.company_id = ?2 AND i.direction = "
            "'issued' AND i.document_kind = 'invoice' AND trim(i.invoice_number, ?3) != '' ORDER BY d.issue_date, "
            "d.id");
        // The numbering differs from that of the lookups above: ?1 is the invoice, ?2 the company,
        // and only ?3 is again the set of blanks.
        st->bind(1, invoice_id);
        st->bind(2, company_id);
        st->bind(3, std::string(kSqlBlanks));
        while (st->executeStep()) {
            auto info = InvoiceDuplicateInfo::from_row(*st);
            if (!info) return std::unexpected(std::move(info.error()));
            clashes.push_back(std::move(*info));
        }
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err(context, e.what()));
    }
    return clashes;
}

// The kind is fixed to `invoice`, so an issued pro-forma with the same number is not reported,
// while a received lookup covers both kinds regardless.
util::Result<DuplicateCheckResult> check_invoice_duplicate_core(const db::Pool& pool, std::int64_t company_id,
                                                                const DuplicateCheckArgs& args) {
    auto duplicate = find_duplicate_invoice(pool, company_id,
                                            {.invoice_number = args.invoice_number,
                                             .direction = args.direction,
                                             .contractor_nip = args.contractor_nip,
                                             .contractor_name = args.contractor_name,
                                             .document_kind = records::DocumentKind::invoice,
                                             .exclude_id = args.exclude_id,
                                             .issue_date = args.issue_date});
    if (!duplicate) return std::unexpected(std::move(duplicate.error()));

    DuplicateCheckResult out{.duplicate = std::move(*duplicate), .suggested_next = std::nullopt};
    // A new number is suggested only for a duplicate among issued invoices, since the number of a
    // received one is set by its seller.
    if (out.duplicate && args.direction == records::Direction::issued) {
        std::optional<std::chrono::year_month_day> date;
        if (args.issue_date) date = parse_issue_date(*args.issue_date);
        // The sequence depends on the type and the date; an absent type counts as VAT, and an
        // absent or unparsable date as today. A failure here is only logged: the duplicate is
        // still answered, with `suggested_next` left empty.
        auto next = next_available_seq(pool, company_id, args.invoice_type.value_or(records::InvoiceType::VAT),
                                       date.value_or(today_local()));
        if (next)
            out.suggested_next = format_invoice_number(next->pattern, next->seq, next->date);
        else
            logger()->error(
                "check_invoice_duplicate: failed to compute suggested_next for company {}: {} — dialog will render "
                "without bumper",
                company_id, next.error());
    }
    return out;
}

// Fails before any lookup when the state gives no company id, so the check cannot run without a
// company to limit it.
util::Result<DuplicateCheckResult> check_invoice_duplicate(const app_state::AppState& state,
                                                           const DuplicateCheckArgs& args) {
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));
    const db::Pool pool = state.db();
    return check_invoice_duplicate_core(pool, *company_id, args);
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const records::RecordSpec<InvoiceDuplicateInfo>& InvoiceDuplicateInfo::json_spec() {
    using records::field;
    using Self = InvoiceDuplicateInfo;
    static const auto spec = records::record_spec<Self>(
        "InvoiceDuplicateInfo", records::field("id", &Self::id),
        records::field("invoice_number", &Self::invoice_number), records::field("issue_date", &Self::issue_date),
        records::field("direction", &Self::direction), records::field("contractor_name", &Self::contractor_name),
        records::field("ksef_status", &Self::ksef_status));
    return spec;
}

const records::RecordSpec<DuplicateCheckResult>& DuplicateCheckResult::json_spec() {
    using records::field;
    using Self = DuplicateCheckResult;
    static const auto spec =
        records::record_spec<Self>("DuplicateCheckResult", records::field("duplicate", &Self::duplicate),
                                   records::field("suggested_next", &Self::suggested_next));
    return spec;
}

}  // namespace fakton::commands::invoices
