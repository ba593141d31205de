// The invoice list on a real database: filter combinations, month modes, ordering, marks.

#include "commands/invoices/list.hpp"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "records/json_record.hpp"
#include "app_state/app_state.hpp"
#include "reading_db.hpp"
#include "support/log_capture.hpp"
#include "whitelist/invoice_states.hpp"

namespace fakton::reading_test {
namespace {

using commands::invoices::InvoiceListFilter;
using commands::invoices::list_invoices_core;
using records::Direction;
using records::KsefStatus;

// The NIP's last digit is a check digit: 5*6 + 2*5 + 6*7 + 0*2 + 2*3 + 5*4 + 0*5 + 2*6 + 7*7 =
// 169, and 169 mod 11 = 4, which is the tenth digit. The whitelist tests need a number that passes
// this check, so don't swap in arbitrary digits.
constexpr const char* kValidNip = "5260250274";
// In the whitelist tests an invoice paid to A is the one that can be marked, and one paid to B is
// the control. The digits are stored bare or, in the IBAN column, behind "PL".
constexpr const char* kNrbA = "61109010140000071219812874";
constexpr const char* kNrbB = "60102010260000042270201111";

// Fixture with one company whose invoices each exist to be picked or left out by particular
// filters. Tests that need exact counts of their own add a separate company, so these rows stay
// out of their lists.
class InvoiceList : public ReadingDb {
protected:
    // The base set-up runs first, because the inserts below already use the database and company_.
    void SetUp() override {
        ReadingDb::SetUp();
        // This row gives a contractor id to filter by. Only "march" refers to it; the other
        // invoices carry a contractor name at most, so the id filter and the name search can be
        // told apart.
        contractor_ = run("INSERT INTO contractors (name, company_id) VALUES ('Łódzka Spółka', ?)", {company_});
        // Remembers each new invoice's id under a readable key, which keys_of later turns back
        // from id to key.
        auto add = [&](const std::string& key, const InvoiceRow& row) { ids_[key] = add_invoice(row); };
        add("march", {.number = "FV/2025/03/001",
                      .issue_date = "2025-03-10",
                      .status = "accepted",
                      .gross = 1230,
                      .contractor_id = contractor_,
                      .contractor_name = "Łódzka Spółka",
                      .contractor_nip = "1234567890"});
        // Issued in April but sold on 31 March, so it belongs to March in sale mode and to April
        // in issue mode.
        add("sold_in_march", {.number = "FV/2025/04/002",
                              .issue_date = "2025-04-02",
                              .sale_date = "2025-03-31",
                              .status = "draft",
                              .gross = 500,
                              .contractor_name = "ACME",
                              .contractor_nip = kValidNip});
        // Its gross of 99.99 lies just under the 100.0 lower bound of the gross range case, and
        // its capital Ż serves the search for letters outside ASCII.
        add("bread", {.direction = "received",
                      .number = "ZAK/7",
                      .issue_date = "2025-03-20",
                      .status = "local",
                      .gross = 99.99,
                      .contractor_name = "Żabka Polska"});
        // The number holds the LIKE wildcards % and _ and a backslash. Read as a pattern, "B_C"
        // would also match the BYC in "AXBYCXD" of look_alike; read literally it matches this
        // invoice alone.
        add("odd_number", {.direction = "received",
                           .number = "A%B_C\\D",
                           .issue_date = "2025-02-28",
                           .status = "synced",
                           .gross = 10,
                           .contractor_name = "Beta"});
        // A draft dated in March that is expected only where pro-formas are asked for. In every
        // other case its appearance would be a failure, for instance under the draft status.
        add("proforma", {.number = "PF/1", .issue_date = "2025-03-15", .status = "draft", .kind = "proforma"});
        // It has no sale date, so sale mode takes the earlier of the period's end and the issue
        // date: 2025-03-25 rather than 2025-04-15. It is also the invoice paid by is_paid.
        add("period", {.number = "FV/2025/04/001",
                       .issue_date = "2025-04-15",
                       .period_end = "2025-03-25",
                       .status = "rejected",
                       .gross = 2000,
                       .is_paid = true});
        // Paid through internal_is_paid alone, so the unpaid filter has to look at both flags: it
        // drops this one and "period". The negative gross keeps it out of the value range.
        add("correction", {.number = "KOR/1",
                           .issue_date = "2025-03-05",
                           .status = "pending",
                           .type = "VAT_CORRECTING",
                           .gross = -123,
                           .internal_is_paid = true});
        add("look_alike",
            {.direction = "received", .number = "AXBYCXD", .issue_date = "2025-01-02", .status = "synced", .gross = 5});
        add_line(ids_["march"], 1, "Usługa księgowa", "marzec");
        add_line(ids_["bread"], 1, "Chleb żytni");
        // The internal unit case rests on these three rows. UNIT-1 keeps "bread" and "period", and
        // also the issued "march" and "correction", which name no unit. It drops "sold_in_march"
        // for naming UNIT-2, and the received invoices that name none.
        add_subject(ids_["bread"], "IDWEW", "UNIT-1", 2);
        add_subject(ids_["sold_in_march"], "IDWEW", "UNIT-2", 5);
        add_subject(ids_["period"], "IDWEW", "UNIT-1", 7);
        add_attachment(ids_["march"], company_);

        // Same number and issue date as "march", in another company. It has no key in ids_, so a
        // list that leaked it would show "?".
        other_company_ = add_company("Inna");
        add_invoice({.company = other_company_, .number = "FV/2025/03/001", .issue_date = "2025-03-10"});
    }

    // Translates listed rows to fixture keys in list order, so comparing the result checks the
    // order as well as the choice of rows.
    std::vector<std::string> keys_of(const std::vector<db::models::InvoiceListItem>& items) {
        std::vector<std::string> keys;
        for (const auto& item : items) {
            // A row with an unknown id stays in the result as "?", so an unexpected invoice breaks
            // the comparison instead of vanishing from it.
            std::string key = "?";
            for (const auto& [k, id] : ids_)
                if (id == item.id) key = k;
            keys.push_back(key);
        }
        return keys;
    }

    std::int64_t contractor_ = 0;
    std::int64_t other_company_ = 0;
    // Reading a key with [] inserts 0 when the key is absent, so a mistyped key gives invoice id 0
    // and no error at that point.
    std::map<std::string, std::int64_t> ids_;
};

struct FilterCase {
    const char* name;
    const char* month_mode;  // stored preference, or nullptr for none
    InvoiceListFilter filter;
    // In list order, newest first by the date of the month mode in force.
    std::vector<std::string> expected;
};

TEST_F(InvoiceList, FilterCombinations) {
    // Issue dates falling from 2025-04-15, 04-02, 03-20, 03-10, 03-05 and 02-28 to 2025-01-02. The
    // pro-forma of 2025-03-15 is absent because the ordinary list leaves pro-formas out.
    const std::vector<std::string> all_by_issue = {"period",     "sold_in_march", "bread",     "march",
                                                   "correction", "odd_number",    "look_alike"};
    // In sale mode the dates become 03-31 for sold_in_march and 03-25 for period, which swaps
    // these two and brings both into March. The case pairs for letters follow SQLite's LIKE, which
    // folds case for ASCII only: "acme" finds ACME, while "łódz" does not find Łódzka. "02502" is
    // found inside 526-02502-74.
    const std::vector<FilterCase> cases = {
        {"no filter, issue mode", nullptr, {}, all_by_issue},
        {"no filter, sale mode",
         "sale",
         {},
         {"sold_in_march", "period", "bread", "march", "correction", "odd_number", "look_alike"}},
        {"unknown mode reads as issue", "delivery", {}, all_by_issue},
        {"march by issue date",
         "issue",
         {.date_from = "2025-03-01", .date_to = "2025-03-31"},
         {"bread", "march", "correction"}},
        {"march by sale date",
         "sale",
         {.date_from = "2025-03-01", .date_to = "2025-03-31"},
         {"sold_in_march", "period", "bread", "march", "correction"}},
        {"received", nullptr, {.direction = Direction::received}, {"bread", "odd_number", "look_alike"}},
        {"empty status list is no filter", nullptr, {.ksef_statuses = std::vector<KsefStatus>{}}, all_by_issue},
        {"one status", nullptr, {.ksef_statuses = std::vector{KsefStatus::draft}}, {"sold_in_march"}},
        {"two statuses",
         nullptr,
         {.ksef_statuses = std::vector{KsefStatus::draft, KsefStatus::rejected}},
         {"period", "sold_in_march"}},
        {"contractor id", nullptr, {.contractor_id = contractor_}, {"march"}},
        {"contractor name with Polish letters", nullptr, {.contractor_search = "Łódz"}, {"march"}},
        {"Polish capitals match exactly only", nullptr, {.contractor_search = "łódz"}, {}},
        {"ASCII letters match in any case", nullptr, {.contractor_search = "acme"}, {"sold_in_march"}},
        {"contractor NIP part", nullptr, {.contractor_search = "02502"}, {"sold_in_march"}},
        {"underscore is literal", nullptr, {.invoice_number_search = "B_C"}, {"odd_number"}},
        {"percent and backslash are literal", nullptr, {.invoice_number_search = "%B_C\\D"}, {"odd_number"}},
        {"gross range", nullptr, {.value_from = 100.0, .value_to = 600.0}, {"sold_in_march"}},
        {"line name with Polish letters", nullptr, {.subject_search = "żytni"}, {"bread"}},
        {"line description, ASCII case folded", nullptr, {.subject_search = "MARZEC"}, {"march"}},
        {"free text over contractor", nullptr, {.free_text = "Żabka"}, {"bread"}},
        {"free text over lines", nullptr, {.free_text = "księgowa"}, {"march"}},
        {"free text over numbers", nullptr, {.free_text = "KOR/"}, {"correction"}},
        {"empty search matches every non-null value", nullptr, {.invoice_number_search = ""}, all_by_issue},
        {"invoice type", nullptr, {.invoice_type = records::InvoiceType::VAT_CORRECTING}, {"correction"}},
        {"only unpaid",
         nullptr,
         {.only_unpaid = true},
         {"sold_in_march", "bread", "march", "odd_number", "look_alike"}},
        {"only outside KSeF", nullptr, {.only_outside_ksef = true}, {"sold_in_march", "bread"}},
        {"pro-formas", nullptr, {.proformas = true}, {"proforma"}},
        {"internal unit", nullptr, {.podmiot3_filter = "UNIT-1"}, {"period", "bread", "march", "correction"}},
        {"issued, march, two statuses",
         "issue",
         {.direction = Direction::issued,
          .ksef_statuses = std::vector{KsefStatus::accepted, KsefStatus::pending},
          .date_from = "2025-03-01",
          .date_to = "2025-03-31"},
         {"march", "correction"}},
    };
    // All cases share one database, so whatever a case stores is still there for the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null mode has to delete the stored preference, not just skip setting it. Otherwise the
        // "received" case would still run in the sale mode left by the case before it.
        if (c.month_mode)
            set_pref("invoice_month_date", c.month_mode);
        else
            run("DELETE FROM app_preferences WHERE key = 'invoice_month_date'");
        auto items = list_invoices_core(pool(), company_, c.filter);
        // A failed list ends the whole test, since dereferencing it below would be undefined; a
        // wrong result lets the remaining cases run.
        ASSERT_TRUE(items) << items.error();
        EXPECT_EQ(keys_of(*items), c.expected);
    }
}

// The search reads each invoice's lines as one kept text: it follows every change of the lines
// and never matches across two fields.
TEST_F(InvoiceList, SearchInLinesFollowsTheirChanges) {
    // Runs each text through both searches that read the lines and requires the same answer. Free
    // text also looks at numbers and contractors, so texts used here must not occur in those, or
    // the two answers would rightly differ.
    const auto found = [&](const std::string& text) {
        auto subject = list_invoices_core(pool(), company_, {.subject_search = text});
        auto free = list_invoices_core(pool(), company_, {.free_text = text});
        EXPECT_TRUE(subject && free);
        // The marker equals no expected key list, so a failed search can't pass for "nothing
        // found" where Keys{} is expected.
        if (!subject || !free) return std::vector<std::string>{"<failed>"};
        EXPECT_EQ(keys_of(*subject), keys_of(*free)) << text;
        return keys_of(*subject);
    };
    const std::int64_t march = ids_["march"];
    const std::int64_t bread = ids_["bread"];
    using Keys = std::vector<std::string>;
    // Adds a second line to the same invoice, so that there is a boundary between two lines as
    // well as one between a name and its description.
    const std::int64_t second = add_line(march, 2, "Audyt roczny", "kwiecień");
    // Fields next to each other in the kept text stay apart.
    EXPECT_EQ(found("księgowa marzec"), Keys{});
    EXPECT_EQ(found("księgowa\nmarzec"), Keys{});
    EXPECT_EQ(found("marzec\nAudyt"), Keys{});
    // Counterpart of the three empty answers above: each field is found on its own, so those
    // answers come from the boundary and not from missing text.
    EXPECT_EQ(found("Audyt"), Keys{"march"});
    EXPECT_EQ(found("księgowa"), Keys{"march"});
    // Both old values have to disappear from the text. The NULL description matters too: joining
    // NULL with || in SQL gives NULL, and the name must still be found beside it.
    run("UPDATE invoice_line_items SET name = 'Przegląd', description = NULL WHERE id = ?", {second});
    EXPECT_EQ(found("Audyt"), Keys{});
    EXPECT_EQ(found("kwiecień"), Keys{});
    EXPECT_EQ(found("Przegląd"), Keys{"march"});
    // A move touches two invoices: the text of the old one must lose the line and that of the new
    // one must gain it.
    run("UPDATE invoice_line_items SET invoice_id = ? WHERE id = ?", {bread, second});
    EXPECT_EQ(found("Przegląd"), Keys{"bread"});
    // The line that stayed behind is still found, so the move rebuilt the text of "march" and did
    // not just drop it.
    EXPECT_EQ(found("księgowa"), Keys{"march"});
    run("DELETE FROM invoice_line_items WHERE invoice_id = ?", {march});
    EXPECT_EQ(found("księgowa"), Keys{});
    // An invoice without lines has no row at all in invoice_line_text, rather than a row with an
    // empty text. scalar gives its value as text, hence "0".
    EXPECT_EQ(scalar("SELECT count(*) FROM invoice_line_text WHERE invoice_id = ?", {march}), "0");
    // A very long invoice keeps no text of its own (its lines are asked): each of them is found.
    for (int n = 0; n < 1200; ++n) add_line(bread, 10 + n, "Pozycja magazynowa " + std::to_string(n), "partia 2025");
    // The 1200 lines come to about 40,000 characters. The row itself stays, with NULL in text,
    // unlike the invoice without lines above, which has no row. The added lines start at position
    // 10, clear of the two lines already there.
    EXPECT_EQ(scalar("SELECT text IS NULL FROM invoice_line_text WHERE invoice_id = ?", {bread}), "1");
    // This text belongs to one line near the end, so a search over only the first part of a long
    // invoice would miss it.
    EXPECT_EQ(found("magazynowa 1177"), Keys{"bread"});
    // The line moved here earlier, from before the invoice grew long, must be found by the same
    // route.
    EXPECT_EQ(found("Przegląd"), Keys{"bread"});
    // An invoice's deletion takes its lines, and their kept text, with it.
    run("DELETE FROM invoices WHERE id = ?", {bread});
    EXPECT_EQ(found("Przegląd"), Keys{});
    EXPECT_EQ(scalar("SELECT count(*) FROM invoice_line_text WHERE invoice_id = ?", {bread}), "0");
}

TEST_F(InvoiceList, RowsCarryTheirColumnsAndStayWithinTheCompany) {
    set_pref("invoice_month_date", "sale");
    // One day as both ends of the range, so both bounds have to be inclusive. In sale mode that
    // day picks only the invoice sold on 31 March.
    auto items = list_invoices_core(pool(), company_, {.date_from = "2025-03-31", .date_to = "2025-03-31"});
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 1u);
    const auto& item = items->front();
    EXPECT_EQ(item.invoice_number, "FV/2025/04/002");
    // The row shows its true issue date even though it was chosen by another one; the date that
    // decided the month is in month_assignment_date.
    EXPECT_EQ(item.issue_date, "2025-04-02");
    EXPECT_EQ(item.month_assignment_date, "2025-03-31");
    // The status comes wrapped in Decoded, which can also hold a text that is no known status, so
    // the expected value is wrapped to compare.
    EXPECT_EQ(item.ksef_status, records::Decoded<KsefStatus>(KsefStatus::draft));
    EXPECT_EQ(item.company_id, company_);
    EXPECT_FALSE(item.has_attachment);

    // Both companies hold an invoice with this number, so a single row shows that the search stays
    // within the company asked for.
    auto march = list_invoices_core(pool(), company_, {.invoice_number_search = "FV/2025/03/001"});
    ASSERT_TRUE(march);
    ASSERT_EQ(march->size(), 1u);
    EXPECT_TRUE(march->front().has_attachment);
    EXPECT_EQ(march->front().contractor_name, "Łódzka Spółka");

    // The same check from the other side: the second company sees its one invoice and none of the
    // fixture's.
    auto other = list_invoices_core(pool(), other_company_, {});
    ASSERT_TRUE(other);
    ASSERT_EQ(other->size(), 1u);
    EXPECT_EQ(other->front().company_id, other_company_);
}

// Values that can't be read cost the row only those fields. The invoice stays in the list, with
// the raw text kept for direction and status, and an empty value plus a log entry for the rate.
TEST_F(InvoiceList, UnreadableStoredValuesKeepTheRow) {
    const std::int64_t company = add_company("Stare dane");
    // The check constraints would refuse these values for direction and status. The setting
    // belongs to one connection, so the insert has to go through the same one, and it is turned
    // back on straight after.
    db().exec("PRAGMA ignore_check_constraints = 1");
    const std::int64_t bad =
        add_invoice({.company = company, .direction = "sideways", .number = "X/1", .status = "lost"});
    db().exec("PRAGMA ignore_check_constraints = 0");
    // This needs no lifted checks: SQLite stores a text that isn't a number as text, even in a
    // numeric column.
    run("UPDATE invoices SET nbp_rate = 'n/a' WHERE id = ?", {bad});
    // A sound invoice with the same number, so that the clash mark below is tested against a real
    // candidate.
    add_invoice({.company = company, .number = "X/1", .issue_date = "2025-01-01"});

    // Created before the list is read, so that it catches what the read logs.
    test::LogCapture logs;
    auto items = list_invoices_core(pool(), company, {});
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 2u);
    // The row is picked by id, so the check does not depend on which of the two the list puts
    // first.
    const auto& row = (*items)[0].id == bad ? (*items)[0] : (*items)[1];
    EXPECT_FALSE(row.direction.is_known());
    EXPECT_EQ(row.direction.unreadable_text(), "sideways");
    // In JSON the unknown status becomes an object holding the stored text, which a reader can
    // tell from a plain status string.
    EXPECT_EQ(records::to_json_value(row)["ksef_status"], nlohmann::json({{"unreadable", "lost"}}));
    EXPECT_FALSE(row.nbp_rate);
    EXPECT_FALSE(row.has_number_clash);  // an unreadable direction is not "issued"
    EXPECT_TRUE(logs.contains("app_lib::commands::invoices::list",
                              "Failed to read nbp_rate from list row id=" + std::to_string(bad)));
}

TEST_F(InvoiceList, RepeatedNumbersAreMarkedWithinTheirIssueYear) {
    // A company of its own, because the counts of repeated numbers below must not include the
    // fixture's invoices.
    const std::int64_t company = add_company("Numery");
    const auto issued = [&](const std::string& number, const std::string& date, const std::string& kind = "invoice") {
        return add_invoice({.company = company, .number = number, .issue_date = date, .kind = kind});
    };
    // Same number, same year: this pair clashes, and both invoices carry the mark, not only the
    // later one.
    const std::int64_t a1 = issued("FV/1", "2025-01-10");
    const std::int64_t a2 = issued("FV/1", "2025-06-01");
    // Only three days apart, yet in different years, so the number may be used again without a
    // mark.
    const std::int64_t b1 = issued("FV/2", "2024-12-30");
    const std::int64_t b2 = issued("FV/2", "2025-01-02");
    // A blank number is no number, so two of them in one year are not a repeat.
    const std::int64_t blank1 = issued(" ", "2025-02-01");
    const std::int64_t blank2 = issued(" ", "2025-02-02");
    issued("FV/3", "2025-03-01", "proforma");
    // Its only namesake in 2025 is the pro-forma above, so it counts as the sole FV/3.
    const std::int64_t c = issued("FV/3", "2025-03-02");
    // Numbers on received invoices are the sellers' own. This one neither gets a mark nor adds to
    // the two issued FV/1.
    const std::int64_t received =
        add_invoice({.company = company, .direction = "received", .number = "FV/1", .issue_date = "2025-02-02"});

    auto items = list_invoices_core(pool(), company, {});
    ASSERT_TRUE(items) << items.error();
    std::map<std::int64_t, bool> marks;
    for (const auto& item : *items) marks[item.id] = item.has_number_clash;
    EXPECT_TRUE(marks[a1]);
    EXPECT_TRUE(marks[a2]);
    EXPECT_FALSE(marks[b1]);
    EXPECT_FALSE(marks[b2]);
    EXPECT_FALSE(marks[blank1]);
    EXPECT_FALSE(marks[blank2]);
    EXPECT_FALSE(marks[c]);  // a pro-forma never counts
    EXPECT_FALSE(marks[received]);

    using Keys = std::set<std::pair<std::string, std::string>>;
    // The lookup answers with pairs of number and issue year, both as text. Without a list of
    // numbers it covers the whole company.
    EXPECT_EQ(commands::invoices::issued_number_clash_keys(pool(), company), (Keys{{"FV/1", "2025"}}));
    // Asking for numbers narrows the answer but doesn't change the rule: FV/2 is asked for and
    // exists twice, but in two years, so it is left out.
    const std::vector<std::string> asked = {"FV/2", "FV/1"};
    EXPECT_EQ(commands::invoices::issued_number_clash_keys(pool(), company, asked), (Keys{{"FV/1", "2025"}}));
    EXPECT_EQ(commands::invoices::issued_number_clash_keys(pool(), company, std::vector<std::string>{"FV/2"}), Keys{});

    auto proformas = list_invoices_core(pool(), company, {.proformas = true});
    ASSERT_TRUE(proformas);
    for (const auto& item : *proformas) EXPECT_FALSE(item.has_number_clash);
}

// A list of whole years finds a number's repeats among its own rows, unless a stored date of the
// year lies outside the listed range; any other list looks them up. Either way the marks are
// the same.
TEST_F(InvoiceList, RepeatedNumberMarksAreTheSameForWholeYearsAndParts) {
    // Each number plays one part: FV/1 repeats inside 2025, FV/2 and FV/5 repeat through an oddly
    // stored date, FV/3 repeats across two years, and FV/4 has only a received namesake.
    const std::int64_t company = add_company("Lata");
    const auto issued = [&](const std::string& key, const std::string& number, const std::string& date) {
        ids_[key] = add_invoice({.company = company, .number = number, .issue_date = date});
    };
    issued("fv1_march", "FV/1", "2025-03-10");
    issued("fv1_november", "FV/1", "2025-11-20");
    issued("fv2_may", "FV/2", "2025-05-05");
    // Dates compare as text, and a longer string sorts after its own beginning, so this is greater
    // than "2025-12-31" and falls outside a list that ends there, while its first four characters
    // still say 2025.
    issued("fv2_odd_date", "FV/2", "2025-12-31T10:00");  // of 2025, after the year's last day
    issued("fv3_2024", "FV/3", "2024-12-31");
    issued("fv3_2025", "FV/3", "2025-01-01");
    issued("fv4", "FV/4", "2025-06-01");
    issued("fv5_feb", "FV/5", "2025-02-02");
    // "2025-00" sorts before "2025-01", so a list starting at 2025-01-01 misses this one and a
    // list starting at 2024-01-01 includes it.
    issued("fv5_odd_date", "FV/5", "2025-00-15");  // of 2025, before the year's first day
    ids_["received"] =
        add_invoice({.company = company, .direction = "received", .number = "FV/4", .issue_date = "2025-06-02"});

    // fv2_may and fv5_feb are marked although their namesakes are outside the range. Counting
    // repeats among the listed rows alone would lose both marks.
    const std::set<std::string> year_2025{"fv1_march", "fv1_november", "fv2_may", "fv5_feb"};
    // March lists only fv1_march, whose namesake is in November, so its mark must come from a
    // lookup. Starting in 2024 brings in fv5_odd_date but still not fv2_odd_date, which lies past
    // 2025-12-31; leaving out the end date brings in that one too.
    const std::vector<std::pair<InvoiceListFilter, std::set<std::string>>> cases{
        {{.date_from = "2025-01-01", .date_to = "2025-12-31"}, year_2025},
        {{.date_from = "2025-03-01", .date_to = "2025-03-31"}, {"fv1_march"}},
        {{}, {"fv1_march", "fv1_november", "fv2_may", "fv2_odd_date", "fv5_feb", "fv5_odd_date"}},
        {{.date_from = "2024-01-01", .date_to = "2025-12-31"},
         {"fv1_march", "fv1_november", "fv2_may", "fv5_feb", "fv5_odd_date"}},
        {{.date_from = "2024-01-01"},
         {"fv1_march", "fv1_november", "fv2_may", "fv2_odd_date", "fv5_feb", "fv5_odd_date"}},
        {{.direction = Direction::issued, .date_from = "2025-01-01", .date_to = "2025-12-31"}, year_2025},
    };
    for (const auto& [filter, expected] : cases) {
        auto items = list_invoices_core(pool(), company, filter);
        ASSERT_TRUE(items) << items.error();
        std::set<std::string> marked;
        // keys_of gives one key per row in the same order, so keys[i] names the row (*items)[i].
        const auto keys = keys_of(*items);
        for (std::size_t i = 0; i < items->size(); ++i)
            if ((*items)[i].has_number_clash) marked.insert(keys[i]);
        EXPECT_EQ(marked, expected) << filter.date_from.value_or("-") << " .. " << filter.date_to.value_or("-");
    }
}

// Only the asked numbers count, however the repeats of other numbers lie between them in the
// number order.
TEST_F(InvoiceList, RepeatedNumberLookupCountsOnlyTheAskedNumbers) {
    const std::int64_t company = add_company("Numery");
    // As text, FV/10 and FV/15 sort between FV/1 and FV/2. A walk from the lowest to the highest
    // asked number therefore passes over the repeated FV/10 as well.
    for (const char* number : {"FV/1", "FV/1", "FV/10", "FV/10", "FV/15", "FV/2", "FV/2", "FV/3"})
        add_invoice({.company = company, .number = number, .issue_date = "2025-05-05"});
    using Keys = std::set<std::pair<std::string, std::string>>;
    // The second case spans the repeated FV/2 without asking for it and expects nothing. The third
    // asks out of order, the fourth includes numbers that don't exist before and after the rest,
    // and the last asks for one number twice, which must not affect the count.
    const std::vector<std::pair<std::vector<std::string>, Keys>> cases{
        {{"FV/1", "FV/2"}, {{"FV/1", "2025"}, {"FV/2", "2025"}}},
        {{"FV/15", "FV/3"}, {}},
        {{"FV/3", "FV/10", "FV/15"}, {{"FV/10", "2025"}}},
        {{"FV/2", "FV/0", "FV/9"}, {{"FV/2", "2025"}}},
        {{"FV/2", "FV/2"}, {{"FV/2", "2025"}}},
    };
    for (const auto& [asked, expected] : cases)
        EXPECT_EQ(commands::invoices::issued_number_clash_keys(pool(), company, asked), expected) << asked.front();
}

// The streamed walk hands out the very rows of the held list, marks included, whether it holds
// them (a short list) or walks twice (a longer one), and stops at the first refusal of its sink
// with that refusal.
TEST_F(InvoiceList, StreamedRowsAreTheHeldListsRows) {
    // The ordinary list here has four rows, since the pro-forma is listed apart; June has three of
    // them. The June FV/1 gets its mark from the January one, outside that range.
    const std::int64_t company = add_company("Strumien");
    add_invoice({.company = company, .number = "FV/1", .issue_date = "2025-01-10"});
    add_invoice({.company = company, .number = "FV/1", .issue_date = "2025-06-01"});
    add_invoice({.company = company, .number = "FV/2", .issue_date = "2025-06-02"});
    add_invoice({.company = company, .number = "PF/1", .issue_date = "2025-06-03", .kind = "proforma"});
    add_invoice({.company = company, .direction = "received", .number = "FV/1", .issue_date = "2025-06-04"});

    using commands::invoices::InvoiceListFilter;
    const std::vector<InvoiceListFilter> filters = {
        {}, {.proformas = true}, {.date_from = "2025-06-01", .date_to = "2025-06-30"}, {.limit = 2}};
    // With 0 nothing may be held, so any list with rows takes the longer path. With 2, the single
    // pro-forma fits while the lists of four and three rows don't. The last value is the limit the
    // list code itself defines.
    for (const std::size_t held_rows : {std::size_t{0}, std::size_t{2}, commands::invoices::kHeldListRows})
        for (const auto& filter : filters) {
            auto held = list_invoices_core(pool(), company, filter);
            ASSERT_TRUE(held) << held.error();
            std::vector<db::models::InvoiceListItem> streamed;
            auto walked = commands::invoices::for_each_invoice_list_item(
                pool(), company, filter,
                [&](const db::models::InvoiceListItem& item) -> util::Result<void> {
                    // The sink is given a reference, so it copies the row to have it for the
                    // comparison after the walk.
                    streamed.push_back(item);
                    return {};
                },
                held_rows);
            ASSERT_TRUE(walked) << walked.error();
            // Compares whole rows in order, so a differing mark, field or position fails just as a
            // missing row would.
            EXPECT_EQ(streamed, *held) << "held_rows=" << held_rows << " proformas=" << filter.proformas
                                       << " limit=" << filter.limit.value_or(0);
        }
    auto held = list_invoices_core(pool(), company, {});
    ASSERT_TRUE(held);
    // Guards the comparison above, which would also hold if neither side marked anything: exactly
    // the two issued FV/1 are marked, not the received one.
    EXPECT_EQ(std::count_if(held->begin(), held->end(), [](const auto& item) { return item.has_number_clash; }), 2);

    for (const std::size_t held_rows : {std::size_t{0}, commands::invoices::kHeldListRows}) {
        int taken = 0;
        auto refused = commands::invoices::for_each_invoice_list_item(
            pool(), company, {},
            [&](const db::models::InvoiceListItem&) -> util::Result<void> {
                // Refuses the second of four rows, so a walk that ignored the refusal would go on
                // to call the sink again and taken would pass 2.
                if (++taken == 2) return std::unexpected(std::string("odbiorca zamknal"));
                return {};
            },
            held_rows);
        ASSERT_FALSE(refused);
        // The sink's own error text comes back unchanged, so a caller can tell its own refusal by
        // it.
        EXPECT_EQ(refused.error(), "odbiorca zamknal");
        EXPECT_EQ(taken, 2);
    }
}

// Fixture with two received invoices from one seller, paid to account A and account B, one issued
// invoice with account A, and a journal entry for the seller's NIP. The marks depend only on these
// rows and on the filter's whitelist switch.
class WhitelistMarks : public ReadingDb {
protected:
    void SetUp() override {
        ReadingDb::SetUp();
        company = add_company("Biała lista");
        off_list = received("OFF", kNrbA);
        on_list = received("ON", kNrbB);
        // Has the same off-list account as off_list, so only its direction keeps it from being
        // marked.
        issued = add_invoice({.company = company, .number = "OWN", .contractor_nip = kValidNip});
        run("INSERT INTO invoice_bank_accounts (invoice_id, display_order, account_number) VALUES (?, 0, ?)",
            {issued, std::string(kNrbA)});
        // One search: an active VAT payer whose list holds B but not A, without virtual accounts.
        run("INSERT INTO whitelist_subject_checks (company_id, nip, check_date, checked_at, source, found, status_vat, "
            "account_numbers, request_id) VALUES (?, ?, '2025-03-01', '2025-03-01T10:00:00.000Z', 'auto', 1, 'Czynny', "
            "?, 'R-1')",
            {company, std::string(kValidNip), "[\"" + std::string(kNrbB) + "\"]"});
    }

    // Stores the data in forms the check has to normalise: the NIP with prefix, space and dashes,
    // and the account only as an IBAN with account_number NULL. A mark here shows that both are
    // reduced to bare digits before they are compared with the journal.
    std::int64_t received(const std::string& number, const std::string& nrb) {
        const std::int64_t id = add_invoice(
            {.company = company, .direction = "received", .number = number, .contractor_nip = "PL 526-025-02-74"});
        run("INSERT INTO invoice_bank_accounts (invoice_id, display_order, account_number, iban) VALUES (?, 0, NULL, "
            "?)",
            {id, "PL" + nrb});
        return id;
    }

    // Returns the alert flag per listed invoice. Comparing the whole map also checks which
    // invoices were listed, though not their order.
    std::map<std::int64_t, bool> marks(const InvoiceListFilter& filter) {
        auto items = list_invoices_core(pool(), company, filter);
        EXPECT_TRUE(items) << items.error();
        std::map<std::int64_t, bool> out;
        // A failed list has already been reported, so the helper returns an empty map instead of
        // dereferencing an error.
        if (items)
            for (const auto& item : *items) out[item.id] = item.has_whitelist_alert;
        return out;
    }

    std::int64_t company = 0, off_list = 0, on_list = 0, issued = 0;
};

TEST_F(WhitelistMarks, ReceivedInvoicesWithAnAccountOffTheListAreMarked) {
    EXPECT_EQ(marks({.whitelist_enabled = true}),
              (std::map<std::int64_t, bool>{{off_list, true}, {on_list, false}, {issued, false}}));
    // Under this filter the unmarked invoices are left out of the list, so the map has one entry
    // instead of three.
    EXPECT_EQ(marks({.only_whitelist_alerts = true, .whitelist_enabled = true}),
              (std::map<std::int64_t, bool>{{off_list, true}}));
    // Without the service nothing is marked, and asking for the marked ones gives none.
    EXPECT_EQ(marks({}), (std::map<std::int64_t, bool>{{off_list, false}, {on_list, false}, {issued, false}}));
    EXPECT_TRUE(marks({.only_whitelist_alerts = true}).empty());
}

// The list reads the accounts of its received invoices over their id range when the ids lie
// close together, else by id: invoices of another company, issued ones and unlisted ones in
// between never lend their accounts.
TEST_F(WhitelistMarks, MarksDoNotDependOnWhatLiesBetweenTheListedInvoices) {
    const std::int64_t other = add_company("Inna");
    // Grows by one invoice per round, as the rows of the first round stay for the second.
    std::map<std::int64_t, bool> alerts{{off_list, true}};
    // Two and sixty foreign invoices between a pair of the company's own give a narrow and a wide
    // gap in the ids, to bring in both ways of reading the accounts.
    for (const int between : {2, 60}) {
        SCOPED_TRACE(between);
        const std::int64_t first = received("ON-" + std::to_string(between), kNrbB);
        for (int i = 0; i < between; ++i) {
            // The same seller with account A, in another company. If its account were credited to
            // a neighbour, the invoice named first, which uses the listed B, would be marked.
            const std::int64_t stranger = add_invoice({.company = other, .direction = "received", .number = "X",
                                                       .contractor_nip = kValidNip});
            run("INSERT INTO invoice_bank_accounts (invoice_id, display_order, account_number) VALUES (?, 0, ?)",
                {stranger, std::string(kNrbA)});
        }
        // An issued invoice of the same company inside the id range. It has account A and must
        // neither be marked nor pass the account on.
        const std::int64_t own_issued = add_invoice({.company = company, .number = "OWN-" + std::to_string(between),
                                  .contractor_nip = kValidNip});
        run("INSERT INTO invoice_bank_accounts (invoice_id, display_order, account_number) VALUES (?, 0, ?)",
            {own_issued, std::string(kNrbA)});
        const std::int64_t last = received("OFF-" + std::to_string(between), kNrbA);
        auto listed = marks({.whitelist_enabled = true});
        EXPECT_FALSE(listed.at(first));
        EXPECT_FALSE(listed.at(own_issued));
        EXPECT_TRUE(listed.at(last));
        // The fixture's invoices are checked again each round, since the growing id range must not
        // change their answers.
        EXPECT_TRUE(listed.at(off_list));
        EXPECT_FALSE(listed.at(on_list));
        alerts[last] = true;
        EXPECT_EQ(marks({.only_whitelist_alerts = true, .whitelist_enabled = true}), alerts);
    }
}

// Only a seller NIP with a valid checksum makes an account checkable, in whatever form it was
// stored; the others are never marked, whether alone in the list or between checkable ones.
TEST_F(WhitelistMarks, OnlyInvoicesWithACheckableSellerNipAreMarked) {
    // 5260250275 differs from the valid number in its last digit only: the weighted sum is still
    // 169, 169 mod 11 = 4, and 5 is not 4. The last two entries reduce to 5260250274, so they can
    // be checked and are marked for account A.
    const std::vector<std::pair<std::optional<std::string>, bool>> sellers{
        {std::nullopt, false}, {"", false}, {"5260250275", false}, {"PL5260250274", true}, {"526-025-02-74", true}};
    std::map<std::int64_t, bool> expected{{off_list, true}, {on_list, false}, {issued, false}};
    for (std::size_t i = 0; i < sellers.size(); ++i) {
        const std::int64_t id = add_invoice({.company = company, .direction = "received",
                                             .number = "N-" + std::to_string(i), .contractor_nip = sellers[i].first});
        run("INSERT INTO invoice_bank_accounts (invoice_id, display_order, account_number) VALUES (?, 0, ?)",
            {id, std::string(kNrbA)});
        expected[id] = sellers[i].second;
    }
    EXPECT_EQ(marks({.whitelist_enabled = true}), expected);
    // Afterwards the received invoices with the lowest ids are the ones that can't be checked, and
    // the other answers must stay as they were.
    run("DELETE FROM invoices WHERE id IN (?, ?)", {off_list, on_list});
    expected.erase(off_list);
    expected.erase(on_list);
    EXPECT_EQ(marks({.whitelist_enabled = true}), expected);
}

// An account the search did not list is off the list until a check of that account on the
// search's day or later says it is the subject's; a check of the account alone, without a
// search of the subject, never marks it. The list's order and the ids' order differ here.
TEST_F(WhitelistMarks, AnAccountsOwnCheckDecidesWhatTheSearchDidNotList) {
    struct Case {
        const char* name;
        const char* check_date;  // of the account's own check of A
        const char* assigned;    // its answer
        bool subject_searched;
        bool marked;
    };
    // The fixture's search is dated 2025-03-01, the day these dates are measured against. An
    // answer of TAK on that day or later clears the account, while one of 2025-02-28 is older than
    // the search, so the missing listing still counts.
    const Case cases[] = {
        {"assigned after the search", "2025-03-02", "TAK", true, false},
        {"assigned on the search's day", "2025-03-01", "TAK", true, false},
        {"not assigned", "2025-03-02", "NIE", true, true},
        {"assigned before the search", "2025-02-28", "TAK", true, true},
        {"not assigned, subject never searched", "2025-03-02", "NIE", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's answer about account A, which would otherwise still be there
        // to decide this one.
        run("DELETE FROM whitelist_account_checks");
        // The search is not put back afterwards, so the case that needs it gone has to remain the
        // last one.
        if (!c.subject_searched) run("DELETE FROM whitelist_subject_checks");
        // Issued later than the invoices of the fixture, with a lower id than the last of them.
        const std::int64_t late = add_invoice({.company = company, .direction = "received",
                                               .number = std::string("LATE-") + c.name, .issue_date = "2025-12-31",
                                               .contractor_nip = kValidNip});
        run("INSERT INTO invoice_bank_accounts (invoice_id, display_order, account_number) VALUES (?, 0, ?)",
            {late, std::string(kNrbA)});
        // Inserted after "late", so it has the higher id although its issue date is the earlier.
        // Sorting by id and sorting by date put the two in opposite order.
        const std::int64_t early = received(std::string("EARLY-") + c.name, kNrbA);
        // The answer is stored for the company, NIP and account, not for an invoice, so it applies
        // to all three invoices that show account A.
        run("INSERT INTO whitelist_account_checks (company_id, nip, nrb, check_date, checked_at, source, "
            "account_assigned, request_id) VALUES (?, ?, ?, ?, ?, 'auto', ?, 'R-A')",
            {company, std::string(kValidNip), std::string(kNrbA), std::string(c.check_date),
             std::string(c.check_date) + "T12:00:00.000Z", std::string(c.assigned)});
        const auto listed = marks({.whitelist_enabled = true});
        for (const std::int64_t id : {off_list, late, early}) EXPECT_EQ(listed.at(id), c.marked) << id;
        // This one uses account B, which the answer about A must not affect. Without a search of
        // the seller it has nothing to be marked by either.
        EXPECT_FALSE(listed.at(on_list));
        const auto alerts = marks({.only_whitelist_alerts = true, .whitelist_enabled = true});
        EXPECT_EQ(alerts.size(), c.marked ? 3U : 0U);
        for (const std::int64_t id : {off_list, late, early}) EXPECT_EQ(alerts.contains(id), c.marked) << id;
        // The window's page: the ids of the alerts-only list, and the rows read by id.
        auto ids = commands::invoices::list_invoice_ids_core(
            pool(), company, {.only_whitelist_alerts = true, .whitelist_enabled = true});
        ASSERT_TRUE(ids) << ids.error();
        const std::set<std::int64_t> marked_ids =
            c.marked ? std::set<std::int64_t>{off_list, late, early} : std::set<std::int64_t>{};
        EXPECT_EQ(std::set<std::int64_t>(ids->ids.begin(), ids->ids.end()), marked_ids);
        // The ids are asked for in an order that follows neither id nor date, and the set includes
        // one invoice without a mark.
        const std::vector<std::int64_t> asked{early, on_list, late, off_list};
        auto rows = commands::invoices::list_invoices_by_id(pool(), company, {.whitelist_enabled = true}, asked);
        ASSERT_TRUE(rows) << rows.error();
        ASSERT_EQ(rows->size(), asked.size());
        // Rows are matched by id and not by position. Each must carry the same mark as in the full
        // list, although only some of the company's invoices are read.
        for (const auto& row : *rows) EXPECT_EQ(row.has_whitelist_alert, listed.at(row.id)) << row.id;
        // Brings the company back to the fixture's three invoices; otherwise the next case would
        // count more than three alerts.
        run("DELETE FROM invoices WHERE id IN (?, ?)", {late, early});
    }
}

TEST_F(WhitelistMarks, AnUnreadableJournalLosesTheMarksOrFailsTheAlertList) {
    // A text in a numeric column, which SQLite keeps as text, so reading the journal entry fails.
    run("UPDATE whitelist_subject_checks SET found = 'x'");
    test::LogCapture logs;
    // The plain list still succeeds with all its rows and simply shows no marks, leaving the
    // reason in the log.
    EXPECT_EQ(marks({.whitelist_enabled = true}),
              (std::map<std::int64_t, bool>{{off_list, false}, {on_list, false}, {issued, false}}));
    EXPECT_TRUE(logs.contains("app_lib::commands::invoices::list",
                              "Biała lista: nie udało się wyliczyć oznaczeń listy faktur"));
    auto alerts = list_invoices_core(pool(), company, {.only_whitelist_alerts = true, .whitelist_enabled = true});
    // Here the marks decide which rows are listed. An empty list would claim that there are no
    // alerts, so the failure is returned as an error instead.
    ASSERT_FALSE(alerts);
    EXPECT_EQ(alerts.error(), "Nie udało się sprawdzić, które faktury mają rachunek spoza białej listy VAT");
}

// An account column that holds no text loses the marks with the reason in the log; the
// alerts-only list fails.
TEST_F(WhitelistMarks, AnUnreadableAccountLosesTheMarksOrFailsTheAlertList) {
    for (const char* column : {"account_number", "iban"}) {
        SCOPED_TRACE(column);
        const std::int64_t broken = add_invoice(
            {.company = company, .direction = "received", .number = "BLOB", .contractor_nip = kValidNip});
        // SQLite doesn't convert a BLOB to text on insert, even for a text column, so the value
        // stays unreadable as text. The other account column is left out, so each round tests one
        // column.
        run(std::string("INSERT INTO invoice_bank_accounts (invoice_id, display_order, ") + column +
                ") VALUES (?, 0, CAST('x' AS BLOB))",
            {broken});
        test::LogCapture logs;
        const auto listed = marks({.whitelist_enabled = true});
        // One unreadable account costs the whole list its marks, including that of off_list, whose
        // own data is sound.
        EXPECT_FALSE(listed.at(off_list));
        EXPECT_FALSE(listed.at(broken));
        EXPECT_TRUE(logs.contains("app_lib::commands::invoices::list",
                                  "Biała lista: nie udało się wyliczyć oznaczeń listy faktur: mismatched types: "
                                  "expected TEXT, found BLOB"));
        auto alerts =
            list_invoices_core(pool(), company, {.only_whitelist_alerts = true, .whitelist_enabled = true});
        ASSERT_FALSE(alerts);
        // Removed so that the next round fails on its own column and not on this leftover.
        run("DELETE FROM invoices WHERE id = ?", {broken});
    }
}

// The plan of the list statement, one line per step.
std::string list_plan(SQLite::Database& db, const commands::invoices::ListQuery& query) {
    // The real statement is explained with its own binds, so the plan describes what the list runs
    // and not a copy of the SQL.
    SQLite::Statement plan(db, "EXPLAIN QUERY PLAN " + query.sql);
    // SQLite numbers parameters from 1, the vector from 0. std::visit picks the bind overload for
    // the type each value holds.
    for (std::size_t i = 0; i < query.binds.size(); ++i)
        std::visit([&](const auto& v) { plan.bind(static_cast<int>(i) + 1, v); }, query.binds[i]);
    // Column 3 of EXPLAIN QUERY PLAN is the readable detail of a step; the columns before it are
    // numbers that link the steps.
    std::string text;
    while (plan.executeStep()) text += plan.getColumn(3).getString() + "\n";
    return text;
}

// A company's list, whole or of a month, is read from the list index of its month mode alone,
// already in list order: the invoice rows themselves (with their XML documents) are never
// visited, and nothing is sorted. A month is a range of that index, not the whole company.
TEST_F(InvoiceList, ListsAreReadFromTheListIndexAloneInListOrder) {
    const InvoiceListFilter march{.date_from = "2025-03-01", .date_to = "2025-03-31"};
    const std::vector<std::pair<const char*, InvoiceListFilter>> filters{
        {"whole company", {}},
        {"month", march},
        {"month with the whitelist marks", {.date_from = "2025-03-01", .date_to = "2025-03-31", .whitelist_enabled = true}},
        {"issued", {.direction = Direction::issued}},
        {"received month", {.direction = Direction::received, .date_from = "2025-03-01", .date_to = "2025-03-31"}},
        {"pro-formas", {.proformas = true}},
        {"statuses, unpaid, outside KSeF",
         {.ksef_statuses = std::vector{KsefStatus::draft, KsefStatus::local}, .only_unpaid = true,
          .only_outside_ksef = true}},
        {"contractor and value",
         {.contractor_id = contractor_, .contractor_search = "Łódz", .value_from = 1.0, .value_to = 2000.0}},
        {"number and type", {.invoice_number_search = "FV", .invoice_type = records::InvoiceType::VAT}},
        {"first rows", {.limit = 50}},
    };
    // The mode is passed straight to build_list_query, so the stored preference plays no part
    // here, and each mode must use its own index.
    for (const auto& [mode, index] :
         {std::pair{records::MonthDateMode::issue, "idx_invoices_list_issue_date"},
          std::pair{records::MonthDateMode::sale, "idx_invoices_list_sale_month"}}) {
        for (const auto& [name, filter] : filters) {
            const std::string text = list_plan(db(), commands::invoices::build_list_query(mode, company_, filter));
            SCOPED_TRACE(std::string(name) + "\n" + text);
            // "COVERING" is the part that matters: it says every column needed comes from the
            // index and the table row isn't read. The text is left open after document_kind
            // because a date range may follow it.
            EXPECT_NE(text.find(std::string("SEARCH i USING COVERING INDEX ") + index + " (company_id=? AND document_kind=?"),
                      std::string::npos);
            // SQLite names a temporary B-tree when it has to sort, so its absence shows that the
            // index order already is the list order.
            EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos);
            // With dates the search goes on past the document kind, as in "document_kind=? AND
            // ...", so the dates narrow the index range instead of being tested row by row.
            if (filter.date_from) {
                EXPECT_NE(text.find("document_kind=? AND "), std::string::npos);
            }
        }
    }
}

// The list gives the same rows in the same order with the same fields whichever index reads
// it: here against the narrow company-and-date indexes that looked every row up in the table.
// The fixture has many invoices per day (ties on the order key, kept apart by the id), both
// directions and kinds, sale dates and delivery periods either side of the issue date, and
// attachments on some (two on a few).
TEST_F(InvoiceList, TheListIndexesGiveTheRowsOfTheTable) {
    const char* statuses[] = {"accepted", "draft", "local", "synced", "rejected", "pending"};
    const char* types[] = {"VAT", "VAT_CORRECTING", "SIMPLIFIED"};
    for (int n = 0; n < 240; ++n) {
        // Three months by four days gives 12 different dates with 20 invoices each. For n = 7 it
        // is month 3 + 1 and day 10 + 3, so 2025-04-13.
        const std::string day = "2025-0" + std::to_string(3 + n % 3) + "-1" + std::to_string(n % 4);
        // Numbers repeat every 90 invoices, which puts clash marks into the comparison. T/2 goes
        // to n = 2, 92 and 182, all even and therefore issued, and all of 2025.
        InvoiceRow row{.direction = n % 2 ? "received" : "issued",
                       .number = "T/" + std::to_string(n % 90),
                       .issue_date = day,
                       .status = statuses[n % 6],
                       .type = types[n % 3],
                       .kind = n % 11 == 0 ? "proforma" : "invoice",
                       .gross = static_cast<double>((n * 37) % 2500),
                       .contractor_id = n % 5 == 0 ? std::optional(contractor_) : std::nullopt,
                       .contractor_name = n % 9 == 0 ? std::nullopt : std::optional("Firma " + std::to_string(n % 13)),
                       .contractor_nip = n % 4 == 0 ? std::optional("52602502" + std::to_string(10 + n % 20))
                                                    : std::nullopt,
                       .is_paid = n % 3 == 0,
                       .internal_is_paid = n % 7 == 0};
        // n % 4 is 1 here, so the month is always 03 and the sale date runs from 2025-03-20 to
        // 2025-03-22. That is after an issue date of 2025-03-11 and before one in April or May.
        if (n % 4 == 1) row.sale_date = "2025-0" + std::to_string(2 + n % 4) + "-2" + std::to_string(n % 3);
        // For n = 8 the issue date is 2025-05-10 and the period ends on 2025-03-05, so sale mode
        // moves the invoice from May to March.
        if (n % 6 == 2) row.period_end = "2025-0" + std::to_string(3 + n % 2) + "-05";
        const std::int64_t id = add_invoice(row);
        if (n % 3 == 0) add_attachment(id, company_);
        // Multiples of 51 get both attachments. They must still give one row each, which a plain
        // join on the attachments would double.
        if (n % 17 == 0) add_attachment(id, company_, "other");
        if (n % 8 == 0) add_line(id, 1, "Usługa " + std::to_string(n % 6));
        if (n % 10 == 0) add_subject(id, "IDWEW", "UNIT-1", n % 20 ? 2 : 5);
    }
    // Each filter must find something in the generated rows, as the test rejects empty lists.
    // "025021", for example, matches NIPs ending in 10, 14 and 18, built from 52602502 and the
    // last two digits.
    const std::vector<std::pair<const char*, InvoiceListFilter>> filters{
        {"whole company", {}},
        {"march", {.date_from = "2025-03-01", .date_to = "2025-03-31"}},
        {"from a day", {.date_from = "2025-04-12"}},
        {"issued", {.direction = Direction::issued}},
        {"received", {.direction = Direction::received}},
        {"pro-formas", {.proformas = true}},
        {"statuses", {.ksef_statuses = std::vector{KsefStatus::draft, KsefStatus::synced}}},
        {"one status", {.ksef_statuses = std::vector{KsefStatus::accepted}}},
        {"contractor", {.contractor_id = contractor_}},
        {"number", {.invoice_number_search = "T/1"}},
        {"contractor text", {.contractor_search = "Firma 1"}},
        {"NIP text", {.contractor_search = "025021"}},
        {"value range", {.value_from = 100.0, .value_to = 900.0}},
        {"subject", {.subject_search = "Usługa 2"}},
        {"free text", {.free_text = "3"}},
        {"invoice type", {.invoice_type = records::InvoiceType::VAT_CORRECTING}},
        {"unpaid", {.only_unpaid = true}},
        {"outside KSeF", {.only_outside_ksef = true}},
        {"internal unit", {.podmiot3_filter = "UNIT-1"}},
        {"whitelist marks", {.whitelist_enabled = true}},
        {"first rows", {.limit = 25}},
        {"issued march, unpaid, first rows",
         {.direction = Direction::issued, .date_from = "2025-03-01", .date_to = "2025-03-31", .only_unpaid = true,
          .limit = 10}},
    };
    using Lists = std::vector<std::vector<db::models::InvoiceListItem>>;
    // Runs every filter in both month modes, issue first, and returns the lists in that fixed
    // order so that two runs can be compared by position.
    const auto lists = [&] {
        Lists out;
        for (const char* mode : {"issue", "sale"}) {
            set_pref("invoice_month_date", mode);
            for (const auto& [name, filter] : filters) {
                auto items = list_invoices_core(pool(), company_, filter);
                EXPECT_TRUE(items) << name << ": " << items.error();
                // A failed list still takes its place as an empty one, so the positions after it
                // continue to line up.
                out.push_back(items ? std::move(*items) : std::vector<db::models::InvoiceListItem>{});
            }
        }
        return out;
    };
    // Has to be read before the indexes are dropped; the second run then repeats the same calls on
    // the same data.
    const Lists listed = lists();
    db().exec("DROP INDEX idx_invoices_list_issue_date");
    db().exec("DROP INDEX idx_invoices_list_sale_month");
    db().exec("CREATE INDEX narrow_issue ON invoices (company_id, document_kind, issue_date)");
    // SQLite's two-argument MIN gives NULL if either value is NULL, so without a period the
    // expression falls through to the issue date. With a sale date, that date wins over both.
    db().exec(
        "CREATE INDEX narrow_sale ON invoices (company_id, document_kind, COALESCE(sale_date, MIN(period_end, "
        "issue_date), issue_date))");
    const Lists reference = lists();
    ASSERT_EQ(listed.size(), reference.size());
    std::size_t attached = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        // The first half of the lists is issue mode and the second sale mode, with the filters
        // repeating in each. With 22 filters, i = 23 is sale mode and filter 1, "march".
        SCOPED_TRACE(std::string(i < filters.size() ? "issue mode, " : "sale mode, ") +
                     filters[i % filters.size()].first);
        // Two empty lists would be equal as well, so an empty one is refused to keep the
        // comparison meaningful.
        EXPECT_FALSE(reference[i].empty());
        EXPECT_EQ(listed[i], reference[i]);
        for (const auto& item : listed[i]) attached += item.has_attachment ? 1 : 0;
    }
    // Makes sure that has_attachment was true for some rows, or its agreement on both sides would
    // prove nothing.
    EXPECT_GT(attached, 0u);
    // The reference read the table: the plan it had is the one the list indexes replace.
    const std::string plan = list_plan(db(), commands::invoices::build_list_query(records::MonthDateMode::issue, company_, {}));
    // Without "COVERING" in front, the plan says that each match is looked up in the table. If
    // SQLite had chosen another path, the reference would not be the table's own answer.
    EXPECT_NE(plan.find("USING INDEX narrow_issue"), std::string::npos) << plan;
}

TEST_F(WhitelistMarks, ChecksRunInProductionOnly) {
    for (const auto& [env, expected] :
         {std::pair{records::KsefEnvironment::test, whitelist::Availability::unavailable},
          std::pair{records::KsefEnvironment::demo, whitelist::Availability::unavailable},
          std::pair{records::KsefEnvironment::production, whitelist::Availability::available}}) {
        // The environment is fixed when the state is created, so each case builds its own state
        // over the same database and company.
        const auto state = app_state::AppState::create(pool(), env, dir_.path(), company);
        EXPECT_EQ(whitelist::availability(*state), expected);
    }
}

// Covers three stored forms: unset and spaces only both mean no filter, while a real value is
// returned as stored.
TEST_F(InvoiceList, ReadPodmiot3FilterTreatsBlankAsNone) {
    EXPECT_EQ(commands::invoices::read_podmiot3_filter(pool(), company_), std::nullopt);
    run("UPDATE company_config SET podmiot3_filter = '  ' WHERE id = ?", {company_});
    EXPECT_EQ(commands::invoices::read_podmiot3_filter(pool(), company_), std::nullopt);
    run("UPDATE company_config SET podmiot3_filter = ' U1 ' WHERE id = ?", {company_});
    // The surrounding spaces are kept: blankness is only tested for, and the value itself is not
    // trimmed.
    EXPECT_EQ(commands::invoices::read_podmiot3_filter(pool(), company_), " U1 ");
}

}  // namespace
}  // namespace fakton::reading_test
