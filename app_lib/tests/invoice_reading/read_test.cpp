// The full read of one invoice and the invoice row mapper's tolerance, on stored rows.

#include "commands/invoices/read.hpp"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "commands/invoices/mappers.hpp"
#include "db/pool.hpp"
#include "reading_db.hpp"
#include "support/log_capture.hpp"

namespace fakton::reading_test {
namespace {

using commands::invoices::fetch_invoice_details;
using commands::invoices::fetch_invoice_details_conn;

// The mapper cases look up warnings under this log target, both when they expect a line and when
// they expect silence.
constexpr const char* kMappers = "app_lib::commands::invoices::mappers";

class FullRead : public ReadingDb {};

// Rows go in out of order on purpose, so a read that just follows insertion order fails here. Each
// list has its own sort rule, and some rules need a second key, which the data covers with equal
// first keys.
TEST_F(FullRead, ReadsEveryChildListInItsOrder) {
    const std::int64_t shared = run("INSERT INTO contractors (name, is_active) VALUES ('Wspólny', 0)");
    const std::int64_t id = add_invoice({.number = "KOR/1", .type = "VAT_CORRECTING", .contractor_id = shared});
    add_line(id, 2, "druga po", std::nullopt, false);
    add_line(id, 1, "pierwsza po", std::nullopt, false);
    add_line(id, 2, "druga przed", std::nullopt, true);
    add_line(id, 1, "pierwsza przed", std::nullopt, true);
    // Rates come back in text order, not by numeric value: "23" sorts before "5" because the
    // character 2 precedes 5, and the letter codes follow the digits.
    for (const char* rate : {"zw", "23", "8", "np", "5"}) add_vat(id, rate, 1, 0, 1);
    // The display orders 2, 0, 1 are expected back as accounts "1", "2", "3". The NULL name on the
    // first of them must read as an empty string.
    run("INSERT INTO invoice_bank_accounts (invoice_id, display_order, account_name, account_number) VALUES "
        "(?, 2, 'C', '3'), (?, 0, NULL, '1'), (?, 1, 'B', '2')",
        {id, id, id});
    // Charges come before deductions, and display_order ranks rows within one kind. So 'kaucja'
    // (charge, 0) and 'opłata' (charge, 1) both precede 'rabat' (deduction, 0), although 'rabat'
    // has the lower number than 'opłata'.
    run("INSERT INTO invoice_payment_adjustments (invoice_id, kind, amount, reason, origin, display_order) VALUES "
        "(?, 'deduction', 5, 'rabat', 'manual', 0), (?, 'charge', 2, 'opłata', 'manual', 1), "
        "(?, 'charge', 1, 'kaucja', 'line_deposits', 0)",
        {id, id, id});
    add_subject(id, "NIP", "1234567890", 3, 1);
    add_subject(id, "IDWEW", "U1", 2, 0);
    add_attachment(id, company_);

    auto details = fetch_invoice_details(pool(), id, company_);
    ASSERT_TRUE(details) << details.error();
    std::vector<std::string> lines;
    for (const auto& l : details->line_items) lines.push_back(l.name);
    // Line number is the first key, and within one number the row from before the correction
    // precedes the one from after it. Sorting by the before flag first would give both "przed"
    // lines and then both "po" lines.
    EXPECT_EQ(lines, (std::vector<std::string>{"pierwsza przed", "pierwsza po", "druga przed", "druga po"}));
    std::vector<std::string> rates;
    for (const auto& v : details->vat_summary) rates.push_back(v.vat_rate);
    EXPECT_EQ(rates, (std::vector<std::string>{"23", "5", "8", "np", "zw"}));
    ASSERT_EQ(details->bank_accounts.size(), 3u);
    EXPECT_EQ(details->bank_accounts[0].account_number, "1");
    EXPECT_EQ(details->bank_accounts[0].account_name, "");
    EXPECT_EQ(details->bank_accounts[2].account_name, "C");
    ASSERT_EQ(details->payment_adjustments.size(), 3u);
    EXPECT_EQ(details->payment_adjustments[0].reason, "kaucja");
    EXPECT_EQ(details->payment_adjustments[1].reason, "opłata");
    EXPECT_EQ(details->payment_adjustments[2].reason, "rabat");
    ASSERT_EQ(details->additional_subjects.size(), 2u);
    EXPECT_EQ(details->additional_subjects[0].tax_id_type, "IDWEW");
    ASSERT_TRUE(details->contractor);  // shared and deactivated, still shown
    EXPECT_EQ(details->contractor->name, "Wspólny");
    // The snapshot is expected to hold a different name from the linked contractor row, so a read
    // that filled one from the other would show up here.
    ASSERT_TRUE(details->contractor_snapshot);
    EXPECT_EQ(details->contractor_snapshot->name, "Kontrahent");
    EXPECT_EQ(details->attachments.size(), 1u);
    EXPECT_TRUE(details->advance_links.empty());
    EXPECT_TRUE(details->settlement_links.empty());
    EXPECT_TRUE(details->correction_links.empty());
}

// A foreign invoice and an id that has no row must give the same message, differing just in the id
// asked for, so the caller cannot learn from it that another company's invoice exists.
TEST_F(FullRead, AnotherCompanysInvoiceReadsAsMissing) {
    const std::int64_t other = add_company("Inna");
    const std::int64_t id = add_invoice({.company = other});
    for (const std::int64_t asked : {id, id + 1000}) {
        auto details = fetch_invoice_details(pool(), asked, company_);
        ASSERT_FALSE(details);
        EXPECT_EQ(details.error(),
                  "Faktura o id=" + std::to_string(asked) + " nie istnieje lub nie należy do tej firmy");
    }
}

TEST_F(FullRead, AdvanceListsEverySettlementWithItsNumber) {
    const std::int64_t advance = add_invoice({.number = "ZAL/1", .type = "ADVANCE"});
    const std::int64_t s1 = add_invoice({.number = "ROZ/1", .type = "SETTLEMENT"});
    const std::int64_t s2 = add_invoice({.number = "ROZ/2", .type = "SETTLEMENT"});
    // The links are stored s2 first, the reverse of the order in which the settlements were
    // created. The read is expected to give ROZ/2 and then ROZ/1, so neither settlement id nor
    // number, ascending, decides the order.
    for (const std::int64_t s : {s2, s1})
        run("INSERT INTO invoice_advance_links (settlement_invoice_id, advance_invoice_id, advance_vat_summary, "
            "advance_invoice_number, advance_net_total, advance_vat_total, advance_gross_total) VALUES (?, ?, '[]', "
            "'ZAL/1', 1, 0, 1)",
            {s, advance});
    auto details = fetch_invoice_details(pool(), advance, company_);
    ASSERT_TRUE(details) << details.error();
    ASSERT_EQ(details->settlement_links.size(), 2u);
    EXPECT_EQ(details->settlement_links[0].settlement_invoice_number, "ROZ/2");
    EXPECT_EQ(details->settlement_links[1].settlement_invoice_number, "ROZ/1");
    auto settlement = fetch_invoice_details(pool(), s1, company_);
    ASSERT_TRUE(settlement);
    ASSERT_EQ(settlement->advance_links.size(), 1u);
    // Seen from the settlement, the same link row leaves this number empty; the advance's own read
    // above is the one that fills it in.
    EXPECT_EQ(settlement->advance_links[0].settlement_invoice_number, std::nullopt);
}

// One unknown kind must fail the whole read instead of dropping the row, since a silently missing
// adjustment would leave a wrong settlement.
TEST_F(FullRead, ABadAdjustmentKindFailsTheRead) {
    const std::int64_t id = add_invoice({});
    // The table's CHECK would reject 'bonus', so it is off for this single insert and back on
    // before the read.
    db().exec("PRAGMA ignore_check_constraints = 1");
    run("INSERT INTO invoice_payment_adjustments (invoice_id, kind, amount, reason, origin, display_order) VALUES "
        "(?, 'bonus', 1, 'x', 'manual', 0)",
        {id});
    db().exec("PRAGMA ignore_check_constraints = 0");
    auto details = fetch_invoice_details(pool(), id, company_);
    ASSERT_FALSE(details);
    EXPECT_EQ(details.error(), "Nieznany rodzaj pozycji rozliczenia: 'bonus'. Dozwolone: charge, deduction");
}

// The invoice is added after the transaction opens and is not committed before the read. SQLite
// shows such a row to its own connection, so the read has to run on the connection passed in; one
// that took another from the pool would report the invoice as missing.
TEST_F(FullRead, TheConnectionFormSeesItsTransaction) {
    auto tx = db::Transaction::immediate(conn());
    ASSERT_TRUE(tx) << tx.error();
    const std::int64_t id = add_invoice({.number = "NOWA"});
    auto details = fetch_invoice_details_conn(conn(), id, company_);
    ASSERT_TRUE(details) << details.error();
    EXPECT_EQ(details->invoice.invoice_number, "NOWA");
}

// ---------------------------------------------------------------- row mapper tolerance

class InvoiceRowMapper : public ReadingDb {
protected:
    // Writes `assignments` onto a fresh invoice (CHECKs off) and maps its row.
    util::Result<db::models::Invoice> map_with(const std::string& assignments) {
        // Each call damages a new invoice, so a bad value from one case cannot reach the next.
        const std::int64_t id = add_invoice({});
        // Both switches are needed: values such as 'lost' break a CHECK, and a parent id of 'abc'
        // refers to no row. SQLite ignores a change of foreign_keys inside a transaction, so this
        // must run outside one.
        db().exec("PRAGMA ignore_check_constraints = 1; PRAGMA foreign_keys = 0");
        // The assignments are spliced in as SQL text, not bound, which lets a case write blob
        // literals such as x'00', NULL, or several columns at once.
        db().exec("UPDATE invoices SET " + assignments + " WHERE id = " + std::to_string(id));
        db().exec("PRAGMA ignore_check_constraints = 0; PRAGMA foreign_keys = 1");
        SQLite::Statement st(db(), "SELECT * FROM invoices WHERE id = " + std::to_string(id));
        // The mapper reads the current row, so the statement must be stepped first. EXPECT is used
        // because gtest's ASSERT macros work only in functions returning void, and this one
        // returns a result.
        EXPECT_TRUE(st.executeStep());
        return commands::invoices::row_to_invoice(st);
    }
};

TEST_F(InvoiceRowMapper, ToleranceByColumn) {
    struct Case {
        const char* assignments;
        const char* error;     // nullptr: maps
        const char* log_line;  // expected under the mappers' target, or nullptr
        // Runs just for cases that map. A case with a null error must supply it, because calling
        // an empty std::function throws.
        std::function<void(const db::models::Invoice&)> check;
    };
    // SQLite keeps a value that its column type cannot convert, so 'tak' stays text and x'00'
    // stays a blob, and the mapper meets the wrong type. Some columns then log and fall back to
    // empty or false, while others fail the row. In the last case payment_date logs first, then
    // document_kind ends the mapping.
    const std::vector<Case> cases = {
        {"exchange_rate = 4.25, exchange_rate_date = NULL", nullptr,
         "Invoice has exchange_rate=4.25 but exchange_rate_date is NULL",
         [](const auto& inv) { EXPECT_FALSE(inv.exchange_rate_info); }},
        {"exchange_rate = NULL, exchange_rate_date = '2025-01-01'", nullptr, nullptr,
         [](const auto& inv) { EXPECT_FALSE(inv.exchange_rate_info); }},
        {"exchange_rate = 4.1, exchange_rate_date = '2025-01-01', exchange_rate_table_no = 'T'", nullptr, nullptr,
         [](const auto& inv) {
             EXPECT_EQ(inv.exchange_rate_info, (db::models::ExchangeRateInfo{4.1, "2025-01-01", "T"}));
         }},
        {"upo_xml = ' \n\t '", nullptr, nullptr, [](const auto& inv) { EXPECT_FALSE(inv.has_upo_xml); }},
        {"upo_xml = '<UPO/>'", nullptr, nullptr, [](const auto& inv) { EXPECT_TRUE(inv.has_upo_xml); }},
        {"is_read = 2", nullptr, nullptr, [](const auto& inv) { EXPECT_TRUE(inv.is_read); }},
        {"period_start = x'00'", nullptr, "Failed to read period_start from invoice row",
         [](const auto& inv) { EXPECT_FALSE(inv.period_start); }},
        {"is_self_billing = 'tak'", nullptr, "Failed to read is_self_billing from invoice row",
         [](const auto& inv) { EXPECT_FALSE(inv.is_self_billing); }},
        {"contractor_is_jst = 'tak'", nullptr, "Failed to read contractor_is_jst for invoice id=",
         [](const auto& inv) { EXPECT_FALSE(inv.contractor_is_jst); }},
        {"parent_proforma_id = 'abc'", nullptr, "Failed to read parent_proforma_id for invoice id=",
         [](const auto& inv) { EXPECT_FALSE(inv.parent_proforma_id); }},
        {"amount_due = 'dużo'", "Błąd odczytu amount_due faktury: ", nullptr, {}},
        {"ksef_status = 'lost'", "Nieprawidłowa wartość ksef_status: 'lost'", nullptr, {}},
        {"upo_xml = x'00'", "Nie udało się odczytać upo_xml z wiersza faktury: ", nullptr, {}},
        // The first fatal column in reading order decides; tolerant ones before it have logged.
        {"vat_exchange_rate = 'x', direction = 'up', document_kind = 'other'",
         "Nieprawidłowa wartość direction: 'up'",
         nullptr,
         {}},
        {"vat_exchange_rate = 'x', amount_due = 'x', document_kind = 'other'",
         "Błąd odczytu amount_due faktury: ",
         nullptr,
         {}},
        {"payment_date = x'01', document_kind = 'other'",
         "Nieprawidłowa wartość document_kind: 'other'",
         "Failed to read payment_date from invoice row",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.assignments);
        // Created inside the loop and before the mapping, so it holds the lines of this case
        // alone.
        test::LogCapture logs;
        auto inv = map_with(c.assignments);
        if (c.error) {
            ASSERT_FALSE(inv);
            // The table gives just the start of each message, as some go on with details of the
            // failure.
            EXPECT_TRUE(inv.error().starts_with(c.error)) << inv.error();
        } else {
            ASSERT_TRUE(inv) << inv.error();
            c.check(*inv);
        }
        // A case that maps without a listed line must log nothing under the target. A failing case
        // without one is left unchecked, so extra warnings there do not fail the test.
        if (c.log_line) {
            EXPECT_TRUE(logs.contains(kMappers, c.log_line));
        } else if (!c.error) {
            EXPECT_TRUE(logs.lines(kMappers).empty());
        }
    }
}

// Two invoices differ in own_party_name, 'Ja' against NULL. Once the fields that differ between
// any two rows are levelled, equality shows that the mapped record does not carry the name.
TEST_F(InvoiceRowMapper, OwnPartyNameNeverReachesTheRecord) {
    auto a = map_with("own_party_name = 'Ja'");
    auto b = map_with("own_party_name = NULL");
    ASSERT_TRUE(a && b);
    // Id and timestamps belong to the separate inserts and would break the comparison for reasons
    // unrelated to the name.
    a->id = b->id;
    a->created_at = b->created_at;
    a->updated_at = b->updated_at;
    EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace fakton::reading_test
