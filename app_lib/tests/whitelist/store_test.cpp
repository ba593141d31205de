// The check journal: rows written by the constructors and read back, damaged stored rows,
// the backup form and the restore rules.

#include <gtest/gtest.h>

#include "db/pool.hpp"
#include "support/log_capture.hpp"
#include "whitelist/store.hpp"
#include "wl_fixture.hpp"

namespace fakton::wl_test {
namespace {

using namespace whitelist::store;
using whitelist::client::CheckOutcome;
using whitelist::client::MfError;
using whitelist::client::MfErrorKind;
using whitelist::client::Subject;

// A fixed stamp shared by the rows, so they can be compared as whole values after the round trip.
const Stamp kStamp{.check_date = "2026-03-05", .checked_at = "2026-03-05T09:41:07.250Z"};

class WhitelistStore : public WlDb {};

// Five milliseconds must be padded to .005. With a fixed width of 24 characters the stored
// instants sort as text in the order of time.
TEST(WhitelistStamp, FixedWidthUtcInstantAndLocalDate) {
    const auto instant = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + std::chrono::hours(9) +
                         std::chrono::minutes(41) + std::chrono::seconds(7) + std::chrono::milliseconds(5);
    const Stamp stamp = Stamp::at(instant);
    EXPECT_EQ(stamp.checked_at, "2026-03-05T09:41:07.005Z");
    // The date is local, so its value depends on the machine's time zone and just its length is
    // checked.
    EXPECT_EQ(stamp.check_date.size(), 10u);
    EXPECT_EQ(Stamp::now().checked_at.size(), 24u);
}

TEST_F(WhitelistStore, RowsRoundTripThroughTheTables) {
    // The second account is no well-formed number on purpose: the journal has to hand back what
    // the service sent, spaces included.
    const Subject subject{.found = true, .status_vat = "Czynny", .removal_date = "2020-01-01",
                          .has_virtual_accounts = true, .account_numbers = {nrb(1), "PL 12 34"}};
    // One answer and one failure for the same seller with the same instant. The comparison after
    // loading therefore also pins the order of rows whose times are equal: as inserted.
    const std::vector<SubjectCheckRow> subjects = {
        SubjectCheckRow::from_subject(nip(1), subject, "S-1", "05-03-2026 09:41:07", CheckSource::automatic, kStamp),
        SubjectCheckRow::failed(nip(1), MfError{"Serwis nie odpowiada", MfErrorKind::temporary}, CheckSource::manual,
                                kStamp),
    };
    const std::vector<AccountCheckRow> accounts = {
        AccountCheckRow::from_check(nip(1), nrb(1), CheckOutcome{"C-1", "t", true}, CheckSource::manual, kStamp),
        AccountCheckRow::from_check(nip(1), nrb(2), CheckOutcome{"C-2", "t", false}, CheckSource::manual, kStamp),
        AccountCheckRow::failed(nip(1), nrb(3), MfError{"Limit", MfErrorKind::rate_limited}, CheckSource::automatic,
                                kStamp),
    };
    // A failure stores the kind as text and has no request id, since no answer was received.
    EXPECT_EQ(subjects[1].error_kind, "temporary");
    EXPECT_FALSE(subjects[1].request_id);
    ASSERT_TRUE(insert_subject_batch(pool(), company_, subjects));
    for (const auto& row : accounts) ASSERT_TRUE(insert_account_check(pool(), company_, row));

    // SQLite's group_concat leaves out NULL, so the third row, a failure without a result, does
    // not appear and two words remain.
    EXPECT_EQ(scalar("SELECT group_concat(account_assigned, ',') FROM whitelist_account_checks"), "TAK,NIE");
    // A failure stores an empty JSON list rather than NULL.
    EXPECT_EQ(scalar("SELECT account_numbers FROM whitelist_subject_checks WHERE error_kind IS NOT NULL"), "[]");
    EXPECT_EQ(scalar("SELECT account_numbers FROM whitelist_subject_checks WHERE error_kind IS NULL"),
              "[\"" + nrb(1) + "\",\"PL 12 34\"]");

    // The second number has no rows. It must load without an error and give an empty range.
    const std::vector<std::string> nips{nip(1), nip(2)};
    auto journal = load_journal(pool(), company_, nips);
    ASSERT_TRUE(journal) << journal.error();
    // The rows are copied into a vector to compare order and content in one step.
    EXPECT_EQ(std::vector(journal->subjects_for(nip(1)).begin(), journal->subjects_for(nip(1)).end()), subjects);
    EXPECT_EQ(std::vector(journal->accounts_for(nip(1)).begin(), journal->accounts_for(nip(1)).end()), accounts);
    EXPECT_TRUE(journal->subjects_for(nip(2)).empty());

    // The load without a list of sellers must return the same rows, as it feeds the backup.
    auto exported = load_company_journal(pool(), company_);
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->subjects, subjects);
    EXPECT_EQ(exported->accounts, accounts);

    // Any other source text is refused by the table.
    SubjectCheckRow odd = subjects[0];
    odd.source = "import";
    EXPECT_FALSE(insert_subject_check(pool(), company_, odd));
}

TEST_F(WhitelistStore, AFailedBatchLeavesNothing) {
    // The first row is valid and the second is refused by the table. Were the rows committed one
    // at a time, the first would remain.
    std::vector<SubjectCheckRow> rows = {
        SubjectCheckRow::failed(nip(1), MfError{"x", MfErrorKind::temporary}, CheckSource::automatic, kStamp),
        SubjectCheckRow::failed(nip(2), MfError{"x", MfErrorKind::temporary}, CheckSource::automatic, kStamp),
    };
    rows[1].source = "bogus";
    auto written = insert_subject_batch(pool(), company_, rows);
    ASSERT_FALSE(written);
    // The message names the seller of the row that failed, not the first of the batch.
    EXPECT_TRUE(written.error().starts_with("Błąd zapisu sprawdzenia białej listy (NIP " + nip(2) + "): "))
        << written.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM whitelist_subject_checks"), 0);
}

TEST_F(WhitelistStore, DamagedAccountListReadsAsTemporaryFailure) {
    searched(nip(1), "2026-03-05", "2026-03-05T10:00:00.000Z", "Czynny", {nrb(1)}, false);
    // There is no WHERE clause, so this has to run before the second row is added, or both would
    // be damaged.
    run("UPDATE whitelist_subject_checks SET account_numbers = 'not json'");
    searched(nip(1), "2026-03-05", "2026-03-05T10:00:00.000Z", "Czynny", {}, false);  // same instant, later id
    test::LogCapture logs;
    const std::vector<std::string> nips{nip(1)};
    auto journal = load_journal(pool(), company_, nips);
    ASSERT_TRUE(journal);
    const auto rows = journal->subjects_for(nip(1));
    // A damaged row is neither dropped nor does it fail the load. It comes first, since equal
    // instants are ordered by id, and reads as a temporary failure with an empty list, while its
    // other columns, such as the status, survive.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].error_kind, "temporary");
    EXPECT_EQ(rows[0].error, "Uszkodzony wpis dziennika białej listy");
    EXPECT_TRUE(rows[0].account_numbers.empty());
    EXPECT_EQ(rows[0].status_vat, "Czynny");
    EXPECT_FALSE(rows[1].error_kind);
    EXPECT_TRUE(logs.contains("app_lib::whitelist::store", "uszkodzona lista rachunków"));
}

TEST_F(WhitelistStore, LoadCoversEveryChunk) {
    std::vector<std::string> nips;
    nips.reserve(1001);
    // The seeds are 13 apart and nip() gives each seed its own number, so the list holds 1001
    // different sellers.
    for (int i = 0; i < 1001; ++i) nips.push_back(nip(i * 13));
    // With chunks of 500 these are the first and last place of the first chunk, the first of the
    // second, and the single entry of the third. An off-by-one at a border would lose one of them.
    for (const int i : {0, 499, 500, 1000})
        searched(nips[static_cast<std::size_t>(i)], "2026-03-05", "2026-03-05T10:00:00.000Z", "Czynny", {}, false);
    auto journal = load_journal(pool(), company_, nips);
    ASSERT_TRUE(journal);
    for (const int i : {0, 499, 500, 1000}) EXPECT_EQ(journal->subjects_for(nips[static_cast<std::size_t>(i)]).size(), 1u) << i;
    // An empty list is a valid request and must not end in an SQL error.
    EXPECT_TRUE(load_journal(pool(), company_, std::vector<std::string>{}));
}

TEST(WhitelistRestoreRules, ConsistencyOfRestoredRows) {
    // Both base rows are valid by themselves, so a refusal below comes from the change made to
    // them.
    const SubjectCheckRow answer{.nip = "1", .check_date = "d", .checked_at = "t", .source = "auto", .request_id = "R"};
    const AccountCheckRow checked{
        .nip = "1", .nrb = "2", .check_date = "d", .checked_at = "t", .source = "manual", .account_assigned = true,
        .request_id = "R"};
    struct SubjectCase {
        SubjectCheckRow row;
        std::optional<std::string_view> expected;
    };
    // Works on a copy, so the cases stay independent of each other and of their order.
    auto s = [&](auto change) {
        SubjectCheckRow r = answer;
        change(r);
        return r;
    };
    // Source names are case-sensitive. A missing request id is refused for an answer but accepted
    // once the row carries an error kind, because a failure has no confirmation to show.
    const std::vector<SubjectCase> subject_cases = {
        {answer, std::nullopt},
        {s([](auto& r) { r.source = "Auto"; }), "nieznane źródło"},
        {s([](auto& r) { r.error_kind = "fatal"; }), "nieznany rodzaj błędu"},
        {s([](auto& r) { r.request_id.reset(); }), "wynik bez potwierdzenia MF"},
        {s([](auto& r) { r.request_id.reset(), r.error_kind = "permanent"; }), std::nullopt},
    };
    for (const auto& c : subject_cases) EXPECT_EQ(validate_subject(c.row), c.expected) << c.expected.value_or("valid");

    auto a = [&](auto change) {
        AccountCheckRow r = checked;
        change(r);
        return r;
    };
    // An account row holds either a result or an error. With the result still set, "Temporary" is
    // reported as an unknown kind and "temporary" as a contradiction, so the kind is judged first.
    // Clearing result and request id makes the failure valid.
    const std::vector<std::pair<AccountCheckRow, std::optional<std::string_view>>> account_cases = {
        {checked, std::nullopt},
        {a([](auto& r) { r.source = "x"; }), "nieznane źródło"},
        {a([](auto& r) { r.account_assigned.reset(); }), "brak wyniku i błędu"},
        {a([](auto& r) { r.request_id.reset(); }), "wynik bez potwierdzenia MF"},
        {a([](auto& r) { r.error_kind = "Temporary"; }), "nieznany rodzaj błędu"},
        {a([](auto& r) { r.error_kind = "temporary"; }), "wynik i błąd jednocześnie"},
        {a([](auto& r) { r.error_kind = "temporary", r.account_assigned.reset(), r.request_id.reset(); }),
         std::nullopt},
    };
    for (const auto& [row, expected] : account_cases) EXPECT_EQ(validate_account(row), expected);
}

TEST(WhitelistBackupForm, JsonReadAndWrite) {
    const JournalExport journal{
        .subjects = {{.nip = "1", .check_date = "d", .checked_at = "t", .source = "auto", .found = true,
                      .account_numbers = {"A"}, .request_id = "R"}},
        .accounts = {{.nip = "1", .nrb = "2", .check_date = "d", .checked_at = "t", .source = "manual",
                      .account_assigned = false, .request_id = "R"}}};
    // The field order and the nulls for unset values are part of the form, hence the comparison
    // with literal text.
    const std::string text = records::write_json_compact(journal);
    EXPECT_TRUE(text.starts_with(R"({"subjects":[{"nip":"1","check_date":"d","checked_at":"t","source":"auto",)"
                                 R"("found":true,"status_vat":null,)"))
        << text;
    // A false result means the account is not assigned and has to stay distinct from null, which
    // means there is no result.
    EXPECT_NE(text.find(R"("account_assigned":false,"request_id":"R","request_date_time":null)"), std::string::npos);
    EXPECT_EQ(records::read_json_text<JournalExport>(text), journal);
    // Both lists may be absent and then read as empty.
    EXPECT_EQ(records::read_json_text<JournalExport>("{}"), JournalExport{});

    // Inside a row the rule is stricter: without found the reading fails and the error names the
    // field, instead of taking false for an answer nobody gave.
    auto missing = records::read_json_text<JournalExport>(
        R"({"subjects":[{"nip":"1","check_date":"d","checked_at":"t","source":"auto","has_virtual_accounts":false,"account_numbers":[]}]})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing field"), std::string::npos) << missing.error();
    EXPECT_NE(missing.error().find("found"), std::string::npos) << missing.error();
    // A repeated key is an error, so one list cannot silently replace the other.
    auto twice = records::read_json_text<JournalExport>(R"({"accounts":[],"accounts":[]})");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().find("duplicate field"), std::string::npos) << twice.error();
}

TEST_F(WhitelistStore, RestoreAddsOnlyNewValidRows) {
    searched(nip(1), "2026-03-05", "2026-03-05T10:00:00.000Z", "Czynny", {nrb(1)}, false);
    auto exported = load_company_journal(pool(), company_);
    ASSERT_TRUE(exported);
    // Three subject rows result: the original, a copy one day later that counts as new, and a copy
    // with an unknown source that must be skipped. push_back may take a reference to the vector's
    // own element.
    exported->subjects.push_back(exported->subjects[0]);
    exported->subjects.back().checked_at = "2026-03-06T10:00:00.000Z";
    exported->subjects.push_back(exported->subjects[0]);
    exported->subjects.back().source = "robot";
    exported->accounts.push_back({.nip = nip(1), .nrb = nrb(1), .check_date = "2026-03-05",
                                  .checked_at = "2026-03-05T10:00:00.000Z", .source = "auto",
                                  .error_kind = "temporary", .error = "x"});

    const auto target = add_company();
    // Both companies end with two subject rows by different ways: the first already has the
    // original and gains the later copy, the new one gains both.
    for (const auto& [company, expected_rows] : {std::pair{company_, 2}, std::pair{target, 2}}) {
        // The second round repeats the same restore and must change nothing.
        for (int round = 0; round < 2; ++round) {
            auto conn = pool().acquire();
            ASSERT_TRUE(conn);
            // Takes the write lock at the start, so all rows of a round are added under one
            // transaction.
            auto transaction = db::Transaction::immediate(**conn);
            ASSERT_TRUE(transaction);
            std::size_t skipped = 0;
            // An ASSERT inside a lambda leaves just the lambda, so the loops below go on to the
            // next row after a failure.
            const auto restore = [&](const auto& row) {
                auto added = restore_journal_row(transaction->connection(), company, row);
                ASSERT_TRUE(added) << added.error();
                if (!*added) ++skipped;
            };
            for (const auto& row : exported->subjects) restore(row);
            for (const auto& row : exported->accounts) restore(row);
            // Just the row with the unknown source counts as skipped. A row that is already there
            // reports success, otherwise the second round would give a higher number.
            EXPECT_EQ(skipped, 1u);
            ASSERT_TRUE(transaction->commit());
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM whitelist_subject_checks WHERE company_id = ?", {company}), expected_rows);
        EXPECT_EQ(count("SELECT COUNT(*) FROM whitelist_account_checks WHERE company_id = ?", {company}), 1);
    }
    EXPECT_EQ(restore_warning(1), "Pominięto uszkodzone wpisy dziennika białej listy VAT: 1.");
    // With nothing skipped there is no warning at all, rather than one that says 0.
    EXPECT_EQ(restore_warning(0), std::nullopt);

    // Rows go with their company.
    run("DELETE FROM company_config WHERE id = ?", {target});
    EXPECT_EQ(count("SELECT COUNT(*) FROM whitelist_subject_checks WHERE company_id = ?", {target}), 0);
}

}  // namespace
}  // namespace fakton::wl_test
