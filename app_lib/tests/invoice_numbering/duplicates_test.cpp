/*
 * Checks how a number is searched among the stored invoices and what is refused or suggested when
 * it is found. An issued number is compared within the company, and within a year when a readable
 * date is given; a received number counts only together with its supplier. The tests keep the ids
 * of the rows they store and compare them with the id found, 0 meaning none. The check for the
 * invoice window builds on the same lookup and adds a free number from the numbering pools, so its
 * test sets counters as well.
 */
#include "commands/invoices/duplicates.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/models/invoice_payload.hpp"
#include "db/pool.hpp"
#include "app_state/app_state.hpp"
#include "numbering_db.hpp"
#include "support/log_capture.hpp"

namespace fakton::numbering_test {
namespace {

using namespace commands::invoices;
using records::Direction;
using records::DocumentKind;

// The helpers turn each lookup into a plain id, so that tables can compare against ids kept when
// the rows were stored.
class Duplicates : public NumberingDb {
protected:
    // The id of the duplicate found, or 0.
    std::int64_t duplicate_id(const DuplicateQuery& query) {
        // The result has two layers: the lookup may fail, and a lookup that worked may hold no
        // invoice. A failure also returns 0 but is recorded as a test failure first, so it cannot
        // pass for a missing duplicate.
        auto found = find_duplicate_invoice(pool(), company_, query);
        EXPECT_TRUE(found) << found.error();
        return found && *found ? (*found)->id : 0;
    }
    // The year is passed as text and has to match the stored issue date. An excluded id leaves out
    // the invoice being checked, and committed_only leaves out drafts.
    std::int64_t clash_id(const std::string& number, const std::string& year, std::optional<std::int64_t> exclude,
                          bool committed_only) {
        auto found = find_issued_number_clash(pool(), company_, number, year, exclude, committed_only);
        EXPECT_TRUE(found) << found.error();
        return found && *found ? (*found)->id : 0;
    }
};

TEST_F(Duplicates, IssuedNumbersTable) {
    const std::int64_t invoice = add_invoice({"FV/1/2026", "2026-02-01", "accepted"});
    const std::int64_t padded = add_invoice({" FV/2/2026\t", "2026-02-01", "draft"});  // stored before trimming
    const std::int64_t proforma = add_invoice({.number = "PF/1", .issue_date = "2026-02-01", .kind = "proforma"});
    // The number itself has no year in it, so only the issue date can tell this invoice from a new
    // FV/9 of 2026.
    const std::int64_t old = add_invoice({"FV/9", "2025-06-01", "accepted"});
    add_invoice({.number = "FV/3/2026", .issue_date = "2026-02-01", .direction = "received"});
    add_invoice({.number = "FV/4/2026", .issue_date = "2026-02-01", .company = add_company("Druga")});

    struct Case {
        const char* name;
        DuplicateQuery query;
        // The id of the row that must be found, or 0 when the number has to count as free.
        std::int64_t expected;
    };
    // FV/9 is stored with a date in June 2025. Asked with 2026-01-02 it is free, with 2025-12-31
    // it is a duplicate, and with no date or with the unreadable 1.1.2026 every year is searched,
    // so the old row is found. A bad date thus makes the check stricter and does not switch it
    // off.
    const std::vector<Case> cases{
        {"same number", {.invoice_number = "FV/1/2026"}, invoice},
        {"blanks around the given number", {.invoice_number = "  FV/1/2026\n"}, invoice},
        {"blanks around the stored number", {.invoice_number = "FV/2/2026"}, padded},
        {"a longer number is another number", {.invoice_number = "FV/1/20266"}, 0},
        {"an all-blank number", {.invoice_number = " \t "}, 0},
        {"its own row", {.invoice_number = "FV/1/2026", .exclude_id = invoice}, 0},
        {"a pro-forma is not an invoice", {.invoice_number = "PF/1"}, 0},
        {"pro-formas among themselves", {.invoice_number = "PF/1", .document_kind = DocumentKind::proforma}, proforma},
        {"received numbers do not count", {.invoice_number = "FV/3/2026"}, 0},
        {"another company's numbers do not count", {.invoice_number = "FV/4/2026"}, 0},
        {"another year without a date", {.invoice_number = "FV/9"}, old},
        {"another year with the new invoice's date", {.invoice_number = "FV/9", .issue_date = "2026-01-02"}, 0},
        {"the same year with the date", {.invoice_number = "FV/9", .issue_date = "2025-12-31"}, old},
        {"an unreadable date searches every year", {.invoice_number = "FV/9", .issue_date = "1.1.2026"}, old},
    };
    // The lookups change nothing, so all the cases can share the rows stored above, and one
    // failing case does not stop the rest.
    for (const Case& c : cases) EXPECT_EQ(duplicate_id(c.query), c.expected) << c.name;
}

// Suppliers number their invoices independently, so a received number is a duplicate only with the
// same supplier. The NIP identifies the supplier, and the name is used only when no NIP is given.
TEST_F(Duplicates, ReceivedNumbersBySupplier) {
    const std::int64_t by_nip = add_invoice({.number = "A/1",
                                             .issue_date = "2026-01-01",
                                             .status = "local",
                                             .direction = "received",
                                             .contractor_nip = "1111111111"});
    // The NIP is stored here as a general tax id of type NIP, and the lookup has to find it there
    // too.
    const std::int64_t by_tax_id = add_invoice({.number = "A/2",
                                                .issue_date = "2026-01-01",
                                                .status = "local",
                                                .direction = "received",
                                                .tax_id_type = "NIP",
                                                .tax_id_value = "2222222222"});
    // The digits equal the NIP asked for below, but the type says PESEL, so they must not match.
    add_invoice({.number = "A/3",
                 .issue_date = "2026-01-01",
                 .status = "local",
                 .direction = "received",
                 .tax_id_type = "PESEL",
                 .tax_id_value = "3333333333"});
    const std::int64_t by_name = add_invoice({.number = "A/4",
                                              .issue_date = "2026-01-01",
                                              .status = "local",
                                              .direction = "received",
                                              .contractor_name = "Hurtownia"});
    const std::int64_t issued = add_invoice({"A/5", "2020-01-01", "accepted"});
    (void)issued;

    const auto received = [](const char* number, std::optional<std::string> nip, std::optional<std::string> name) {
        return DuplicateQuery{.invoice_number = number,
                              .direction = Direction::received,
                              .contractor_nip = std::move(nip),
                              .contractor_name = std::move(name)};
    };
    struct Case {
        const char* name;
        DuplicateQuery query;
        std::int64_t expected;
    };
    // A/4 shows the order of the keys. Asked with the NIP 9999999999 and the right name it finds
    // nothing, because a given NIP decides alone. Asked with a blank NIP, the name is trimmed and
    // finds the row.
    const std::vector<Case> cases{
        {"stored NIP", received("A/1", " 1111111111 ", std::nullopt), by_nip},
        {"stored tax id of type NIP", received("A/2", "2222222222", std::nullopt), by_tax_id},
        {"a tax id of another type is no NIP", received("A/3", "3333333333", std::nullopt), 0},
        {"another seller", received("A/1", "9999999999", std::nullopt), 0},
        {"the NIP decides before the name", received("A/4", "9999999999", "Hurtownia"), 0},
        {"name without a NIP", received("A/4", " ", " Hurtownia "), by_name},
        {"issued numbers do not count", received("A/5", std::nullopt, "Kontrahent"), 0},
        {"any year counts", received("A/1", "1111111111", std::nullopt), by_nip},
    };
    for (const Case& c : cases) EXPECT_EQ(duplicate_id(c.query), c.expected) << c.name;

    test::LogCapture logs;
    // A missing NIP and a blank name leave nothing to identify the supplier. The answer is the
    // same as for no duplicate, so the log line is what shows that the check was skipped.
    EXPECT_EQ(duplicate_id(received("A/4", std::nullopt, "  ")), 0);
    EXPECT_TRUE(logs.contains("app_lib::commands::invoices::duplicates",
                              "Skipping duplicate check for received invoice: no contractor NIP or name"));
}

TEST_F(Duplicates, IssuedNumberClashPerYear) {
    // Stored first, so it has the lowest id among the rows with this number.
    const std::int64_t draft = add_invoice({"FV/1", "2026-01-10", "draft"});
    // The second FV/1 of 2026 is stored with a clash_ordinal of its own, while the rows of 2025
    // and of the pro-forma keep the default.
    const std::int64_t accepted =
        add_invoice({.number = "FV/1", .issue_date = "2026-11-10", .status = "accepted", .clash_ordinal = 1});
    add_invoice({"FV/1", "2025-01-10", "synced"});
    add_invoice({.number = "FV/1", .issue_date = "2026-01-10", .kind = "proforma"});

    EXPECT_EQ(clash_id("FV/1", "2026", std::nullopt, false), draft);  // the lowest id first
    // The draft has the lower id but is not committed, so the accepted invoice is returned. The
    // blanks around the number are ignored.
    EXPECT_EQ(clash_id(" FV/1 ", "2026", std::nullopt, true), accepted);
    // With the accepted invoice excluded, 2026 has only a draft left, and the synced row belongs
    // to 2025.
    EXPECT_EQ(clash_id("FV/1", "2026", accepted, true), 0);
    EXPECT_EQ(clash_id("FV/1", "2024", std::nullopt, false), 0);
    // An empty number clashes with nothing.
    EXPECT_EQ(clash_id("", "2026", std::nullopt, false), 0);
}

// Every lookup walks the number index in both of its ranges; none scans the company's rows or
// builds a temporary table.
TEST_F(Duplicates, LookupsUseTheNumberIndex) {
    // The statements come from the same builders as the SQL text of the lookups, one for each
    // shape of the search.
    const std::vector<std::pair<const char*, std::string>> statements{
        {"issued", duplicate_lookup_sql(Direction::issued, ReceivedKey::nip, true)},
        {"received by NIP", duplicate_lookup_sql(Direction::received, ReceivedKey::nip, false)},
        {"received by name", duplicate_lookup_sql(Direction::received, ReceivedKey::name, false)},
        {"clash", issued_clash_sql(true)},
    };
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    for (const auto& [name, sql] : statements) {
        // EXPLAIN QUERY PLAN makes SQLite describe how it would run the statement without running
        // it, so the parameters can stay unbound. The description is the text in the column with
        // index 3.
        SQLite::Statement plan(conn->db(), "EXPLAIN QUERY PLAN " + sql);
        std::string text;
        while (plan.executeStep()) text += plan.getColumn(3).getString() + "\n";
        // Puts the whole plan into the failure message, since the checks below only say that a
        // piece of text was or was not there.
        SCOPED_TRACE(std::string(name) + "\n" + text);
        EXPECT_NE(text.find("invoice_number>? AND invoice_number<?)"), std::string::npos);
        EXPECT_NE(text.find("invoice_number<?)"), std::string::npos);
        // A scan would read the rows one after another, so the lookup would slow down as the
        // invoices grow.
        EXPECT_EQ(text.find("SCAN invoices"), std::string::npos);
        // SQLite reports a temporary B-tree when it has to sort or remove duplicates by itself
        // because the index does not give the order.
        EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos);
    }
}

TEST_F(Duplicates, NumberFreeBeforeSending) {
    // Two drafts may share a number, and neither stops the other from being sent. Only a committed
    // invoice of the same year does, as the accepted one added further down shows.
    const std::int64_t mine = add_invoice({"FV/7", "2026-01-15", "draft"});
    const std::int64_t other_draft =
        add_invoice({.number = "FV/7", .issue_date = "2026-01-20", .status = "draft", .clash_ordinal = 1});
    (void)other_draft;
    EXPECT_TRUE(ensure_invoice_number_free(pool(), company_, "FV/7", "2026-01-15", mine));

    // The year for the comparison comes from the issue date. The duplicate lookup falls back to
    // every year when it cannot read a date, but before sending the date has to be corrected
    // first.
    auto unreadable = ensure_invoice_number_free(pool(), company_, "FV/7", "26-01-2026", mine);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(),
              "Faktura FV/7 ma nieprawidłową datę wystawienia \"26-01-2026\" — popraw ją w edycji przed wysyłką");

    // The date is in another month but in the same year, which is enough to block the number.
    const std::int64_t sent =
        add_invoice({.number = "FV/7", .issue_date = "2026-03-01", .status = "accepted", .clash_ordinal = 2});
    auto taken = ensure_invoice_number_free(pool(), company_, "FV/7", "2026-01-15", mine);
    ASSERT_FALSE(taken);
    // The message names the accepted invoice: the checked one is excluded by its id, and the other
    // draft is passed over although its id is lower.
    EXPECT_EQ(taken.error(),
              "Numer FV/7 ma już inna faktura (id: " + std::to_string(sent) +
                  ", data: 2026-03-01, status: accepted). Jeśli to ta sama faktura, np. już przyjęta przez KSeF, nie "
                  "wysyłaj jej ponownie. Jeśli to inna faktura, zmień numer tej faktury przed wysyłką — dwie faktury "
                  "nie mogą mieć tego samego numeru.");
}

TEST_F(Duplicates, DuplicateInfoRowAndJson) {
    // The name is left out on purpose, so that the JSON has to show null and not an empty string.
    const std::int64_t id = add_invoice({.number = "FV/1", .issue_date = "2026-01-15", .contractor_name = {}});
    auto found = find_duplicate_invoice(pool(), company_, {.invoice_number = "FV/1"});
    ASSERT_TRUE(found && *found);
    // The text is compared whole, which fixes the names and the order of the keys as well as the
    // values.
    EXPECT_EQ(records::write_json_compact(**found),
              "{\"id\":" + std::to_string(id) +
                  ",\"invoice_number\":\"FV/1\",\"issue_date\":\"2026-01-15\",\"direction\":\"issued\","
                  "\"contractor_name\":null,\"ksef_status\":\"accepted\"}");
    EXPECT_EQ(duplicate_invoice_error(**found), "Faktura o numerze FV/1 już istnieje (id: " + std::to_string(id) +
                                                    ", data: 2026-01-15, status: accepted)");

    // A status the enumeration does not know fails the lookup instead of passing as no duplicate.
    {
        // The block gives the connection back to the pool before the lookup below needs one.
        auto conn = pool().acquire();
        ASSERT_TRUE(conn);
        // The check constraints have to be off for the unknown status to be stored. The setting
        // belongs to the connection and not to the statement, so it is switched back on before the
        // connection returns to the pool, where later code may get the same one.
        conn->db().exec("PRAGMA ignore_check_constraints = ON");
        conn->db().exec("UPDATE invoices SET ksef_status = 'archived' WHERE id = " + std::to_string(id));
        conn->db().exec("PRAGMA ignore_check_constraints = OFF");
    }
    auto unreadable = find_duplicate_invoice(pool(), company_, {.invoice_number = "FV/1"});
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("Nieprawidłowa wartość ksef_status: 'archived'")) << unreadable.error();
}

// The NIP is taken from the first source that has one: the typed NIP, then a tax id of type NIP or
// of no type, then the stored contractor. That contractor has to belong to the company of the
// request.
TEST_F(Duplicates, ContractorNipOfARequest) {
    const std::int64_t other = add_company("Druga");
    const std::int64_t stored =
        run("INSERT INTO contractors (name, nip, company_id) VALUES ('K', '5555555555', ?)", {company_});
    const std::int64_t without = run("INSERT INTO contractors (name, company_id) VALUES ('Bez NIP', ?)", {company_});
    const std::int64_t foreign =
        run("INSERT INTO contractors (name, nip, company_id) VALUES ('Obcy', '6666666666', ?)", {other});
    // Stored without a company. The table below expects no NIP from such a contractor.
    const std::int64_t shared = run("INSERT INTO contractors (name, nip) VALUES ('Wspólny', '7777777777')");

    struct Case {
        const char* name;
        db::models::CreateInvoicePayload request;
        std::optional<std::string> expected;
    };
    // Builds a request with the contractor fields alone and leaves the rest of the payload at its
    // defaults.
    const auto request = [](std::optional<std::string> nip, std::optional<std::string> type,
                            std::optional<std::string> value, std::optional<std::int64_t> contractor) {
        db::models::CreateInvoicePayload p;
        p.contractor_nip = std::move(nip);
        p.contractor_tax_id_type = std::move(type);
        p.contractor_tax_id_value = std::move(value);
        p.contractor_id = contractor;
        return p;
    };
    // In the second case the typed NIP is a blank, so the tax id 1234563218 is used even though
    // the contractor given has the NIP 5555555555. A PESEL is skipped, and there the contractor's
    // 5555555555 is the answer.
    const std::vector<Case> cases{
        {"typed NIP, trimmed", request(" 1234563218 ", "NIP", "999", stored), "1234563218"},
        {"tax id of type NIP", request(" ", "NIP", " 1234563218", stored), "1234563218"},
        {"tax id without a type", request(std::nullopt, std::nullopt, "1234563218", stored), "1234563218"},
        {"tax id of another type falls to the contractor", request(std::nullopt, "PESEL", "123", stored), "5555555555"},
        {"nothing at all", request(std::nullopt, std::nullopt, std::nullopt, std::nullopt), std::nullopt},
        {"a stored contractor without NIP gives its stored text",
         request(std::nullopt, std::nullopt, std::nullopt, without), ""},
        {"another company's contractor", request(std::nullopt, std::nullopt, std::nullopt, foreign), std::nullopt},
        {"a contractor shared by all companies", request(std::nullopt, std::nullopt, std::nullopt, shared),
         std::nullopt},
    };
    for (const Case& c : cases) {
        auto nip = resolve_contractor_nip(pool(), company_, c.request);
        ASSERT_TRUE(nip) << c.name << ": " << nip.error();
        // The comparison keeps an empty text apart from no value: a contractor of the company
        // without a NIP gives the first, another company's contractor the second.
        EXPECT_EQ(*nip, c.expected) << c.name;
    }
}

// The check always reports the duplicate, but it suggests a number only for issued invoices, since
// a received invoice carries the number its supplier gave it.
TEST_F(Duplicates, WindowCheckSuggestsAFreeNumberForIssuedOnly) {
    set_regular("FV/{N}/{YYYY}", 1, "2026");
    set_correction("KOR/{N}/{YYYY}", 4, "2026");
    add_invoice({"FV/1/2026", "2026-02-02", "accepted"});
    // The draft holds number 2, so the suggestion has to go past it to FV/3/2026, the number a
    // creation would get.
    add_invoice({"FV/2/2026", "2026-02-03", "draft"});
    const std::int64_t received = add_invoice({.number = "R/1",
                                               .issue_date = "2026-02-02",
                                               .status = "local",
                                               .direction = "received",
                                               .contractor_nip = "1111111111"});

    auto issued =
        check_invoice_duplicate_core(pool(), company_, {.invoice_number = "FV/1/2026", .issue_date = "2026-05-05"});
    ASSERT_TRUE(issued) << issued.error();
    ASSERT_TRUE(issued->duplicate);
    EXPECT_EQ(issued->suggested_next, "FV/3/2026");

    // The duplicate is a regular invoice, yet the suggestion follows the type being written. No
    // KOR number is stored, so the correction counter's 4 is offered as it stands.
    auto correction = check_invoice_duplicate_core(pool(), company_,
                                                   {.invoice_number = "FV/1/2026",
                                                    .invoice_type = records::InvoiceType::VAT_CORRECTING,
                                                    .issue_date = "2026-05-05"});
    ASSERT_TRUE(correction) << correction.error();
    EXPECT_EQ(correction->suggested_next, "KOR/4/2026");

    auto from_supplier = check_invoice_duplicate_core(
        pool(), company_, {.invoice_number = "R/1", .contractor_nip = "1111111111", .direction = Direction::received});
    ASSERT_TRUE(from_supplier) << from_supplier.error();
    ASSERT_TRUE(from_supplier->duplicate);
    EXPECT_EQ(from_supplier->duplicate->id, received);
    EXPECT_EQ(from_supplier->suggested_next, std::nullopt);

    // Without a duplicate the result is entirely empty. No number is suggested, although the pool
    // could give one.
    auto free = check_invoice_duplicate_core(pool(), company_, {.invoice_number = "FV/77/2026"});
    ASSERT_TRUE(free);
    EXPECT_EQ(*free, DuplicateCheckResult{});
    EXPECT_EQ(records::write_json_compact(*free), "{\"duplicate\":null,\"suggested_next\":null}");

    // A broken suggestion only leaves it empty.
    set_correction("KOR/{N}/{YYYY}", 4, std::nullopt);
    auto half_set = check_invoice_duplicate_core(
        pool(), company_, {.invoice_number = "FV/1/2026", .invoice_type = records::InvoiceType::VAT_CORRECTING});
    // The suggestion cannot be made because the correction pool has no period. The check must
    // still succeed and report the duplicate, which matters more than the suggestion.
    ASSERT_TRUE(half_set) << half_set.error();
    EXPECT_TRUE(half_set->duplicate);
    EXPECT_EQ(half_set->suggested_next, std::nullopt);

    // Through the state: the active company and its pool.
    auto state = app_state::AppState::create(pool(), records::KsefEnvironment::test, dir_.path(), company_);
    // The same question as the first one above, with the company and the pool now taken from the
    // state, so the suggestion must be the same.
    auto through_state = check_invoice_duplicate(*state, {.invoice_number = "FV/1/2026", .issue_date = "2026-05-05"});
    ASSERT_TRUE(through_state) << through_state.error();
    EXPECT_EQ(through_state->suggested_next, "FV/3/2026");
    // A state without an active company has nothing to search in. This must be an error, because
    // an empty result would read as a free number.
    auto none = app_state::AppState::create(pool(), records::KsefEnvironment::test, dir_.path(), std::nullopt);
    EXPECT_FALSE(check_invoice_duplicate(*none, {.invoice_number = "FV/1/2026"}));
}

}  // namespace
}  // namespace fakton::numbering_test
