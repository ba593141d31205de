// The profile-routing rows on the commands' fixture with a second profile of company A's NIP:
// the opt-in switch, the rule map, the waiting names, and the clean-up of one document stored
// under several profiles.

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "db/pool.hpp"
#include "support/command_db.hpp"
#include "support/log_capture.hpp"

namespace fakton::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Sends the routing and clean-up commands through call() and compares both their JSON answers and
// the rows they leave in the database. The helpers write profiles, rules and invoice copies
// straight with SQL, so a test decides exactly what a command finds. add_profile and add_rule both
// use a_.nip, which makes the profiles rivals for the same documents, and the party name decides
// between them. Most answers are compared as dumped text, so the order of keys and of list entries
// counts as well as the values.
class ProfileRouting : public CommandDb {
protected:
    // The base set-up has to run first, because add_profile already needs a_.nip and a database
    // that run() can write to. gtest builds a new fixture for each test, so rental_ is assigned
    // anew every time.
    void SetUp() override {
        CommandDb::SetUp();
        rental_ = add_profile("Firma A Najem");
    }
    // Shares a_.nip on purpose: the NIP alone can't tell the profiles apart, which is the
    // situation a name rule settles. The value of run() is used as the new row's id.
    std::int64_t add_profile(const std::string& name) {
        return run("INSERT INTO company_config (company_name, nip, is_active) VALUES (?, ?, 1)", {name, a_.nip});
    }
    // Stores the party name exactly as given, without trimming or changing case, so tests can
    // choose names that differ only in those.
    std::int64_t add_rule(const std::string& party, std::int64_t company) {
        return run("INSERT INTO profile_name_routes (nip, party_name, company_id) VALUES (?, ?, ?)",
                   {a_.nip, party, company});
    }
    // One synchronised copy of a KSeF document under a profile.
    std::int64_t copy(std::int64_t company, const std::string& ksef, const std::optional<std::string>& party) {
        // Two calls with the same ksef and different companies make one duplicate set. The invoice
        // number is derived from it, so "K1" is stored as "FV/K1", the number the correction links
        // below quote. A missing party is stored as NULL, not as an empty string.
        return run(
            "INSERT INTO invoices (company_id, direction, invoice_number, issue_date, ksef_status, invoice_type, "
            "document_kind, ksef_number, own_party_name) VALUES (?, 'received', ?, '2026-03-01', 'synced', 'VAT', "
            "'invoice', ?, ?)",
            {company, "FV/" + ksef, ksef, party ? SqlValue(*party) : SqlValue(nullptr)});
    }
    // Gives text for both outcomes, so a failed command shows its error in the comparison instead
    // of an empty answer being dereferenced.
    std::string json_of(const app_shell::CommandResult& answer) {
        return answer ? answer->dump() : "error: " + answer.error().dump();
    }
    // Id of the second profile, the target of most rules here. It holds 0 until SetUp has inserted
    // the row.
    std::int64_t rental_ = 0;
};

// ---------------------------------------------------------------- opt-in switch

TEST_F(ProfileRouting, OnlyAStoredTrueSwitchesRoutingOnAndOddValuesWarnOnce) {
    // The stored text must match exactly: another case, a "1" or a leading space all count as off
    // and are logged. A missing row and "false" are the two ordinary ways to be off and stay
    // silent.
    const struct {
        std::optional<std::string> stored;
        bool on;
        std::size_t warnings;
    } cases[]{{std::nullopt, false, 0}, {"true", true, 0}, {"false", false, 0},
              {"TRUE", false, 1},       {"1", false, 1},   {" true", false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<none>"));
        // Removing the row first lets the nullopt case really run without one and keeps the insert
        // from meeting the row of the previous round.
        run("DELETE FROM app_preferences WHERE key = 'split_profiles_by_name'");
        if (c.stored) run("INSERT INTO app_preferences (key, value) VALUES ('split_profiles_by_name', ?)", {*c.stored});
        // A new capture in each round, opened after the insert, keeps the warnings of an earlier
        // value out of this count.
        LogCapture logs;
        EXPECT_EQ(call("get_split_profiles_enabled"), ordered_json(c.on));
        // Counts one message by its text, so unrelated log lines don't disturb the expected
        // number.
        std::size_t warnings = 0;
        for (const auto& line : logs.lines())
            if (line.message.find("Unexpected split_profiles_by_name value") != std::string::npos) ++warnings;
        EXPECT_EQ(warnings, c.warnings);
    }
    // The odd " true" is overwritten with exactly "true"; the same value twice keeps one row.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(call("set_split_profiles_enabled", {{"enabled", true}}), ordered_json(nullptr));
    // The count and the value are read together: "1|true" rules out a second row for the key as
    // well as a leftover space.
    EXPECT_EQ(scalar("SELECT COUNT(*) || '|' || value FROM app_preferences WHERE key = 'split_profiles_by_name'"),
              "1|true");
    EXPECT_EQ(call("get_split_profiles_enabled"), ordered_json(true));
    EXPECT_EQ(call("set_split_profiles_enabled", {{"enabled", false}}), ordered_json(nullptr));
    EXPECT_EQ(call("get_split_profiles_enabled"), ordered_json(false));
    // The string "true" is not taken for a boolean, although the same word is what the table
    // stores.
    EXPECT_FALSE(call("set_split_profiles_enabled", {{"enabled", "true"}}).has_value());
}

// ---------------------------------------------------------------- rules and waiting names

TEST_F(ProfileRouting, RulesListInByteOrderWithTheirProfileNamesWhateverCompanyIsActive) {
    // Inserted in neither the expected order nor an order that ignores case, so the listing has to
    // sort by itself.
    add_rule("b", rental_);
    add_rule("a", a_.id);
    add_rule("B", rental_);
    {
        // A rule left behind by a profile row that is gone (written without the foreign key).
        SQLite::Database raw(db::db_path_for_env(data_dir(), records::KsefEnvironment::test).string(),
                             SQLite::OPEN_READWRITE);
        // SQLite enforces foreign keys per connection. This separate one accepts company 999,
        // while the command in the next test is refused the same id.
        raw.exec(
            "INSERT INTO profile_name_routes (id, nip, party_name, company_id) VALUES (90, '0000000000', 'x', "
            "999)");
    }
    // With no active company the listing must still answer in full, so it can't be filtered by the
    // company in use.
    state().active_company_id.set(std::nullopt);
    auto listed = call("list_profile_routes");
    ASSERT_TRUE(listed.has_value()) << listed.error();
    std::vector<std::string> order;
    for (const auto& route : *listed) order.push_back(route["party_name"].get<std::string>());
    // "x" comes first although its name sorts last, because the NIP of zeros is compared before
    // the name. Within one NIP the bytes decide: B is 0x42, a is 0x61, b is 0x62.
    EXPECT_EQ(order, (std::vector<std::string>{"x", "B", "a", "b"}));
    // A rule whose profile is gone stays in the list with an empty company_name, so it can still
    // be seen and deleted by its id.
    EXPECT_EQ((*listed)[0].dump(),
              R"({"id":90,"nip":"0000000000","party_name":"x","company_id":999,"company_name":""})");
    EXPECT_EQ((*listed)[1]["company_name"], "Firma A Najem");
}

TEST_F(ProfileRouting, RulesAreDeletedAndRepointedAndAMissingProfileIsRefused) {
    const auto rule = add_rule("Jan Najem", a_.id);
    // Renders the whole table as "id:company" pairs, so a single comparison notices a lost, added
    // or repointed rule.
    const auto rules = [&] { return scalar("SELECT group_concat(id || ':' || company_id) FROM profile_name_routes"); };
    const auto before = rules();
    // Ids without a row answer null and change nothing.
    EXPECT_EQ(call("delete_profile_route", {{"id", 777}}), ordered_json(nullptr));
    EXPECT_EQ(call("reassign_profile_route", {{"id", 777}, {"companyId", rental_}}), ordered_json(nullptr));
    EXPECT_EQ(rules(), before);

    // No profile has id 999, so the foreign key stops the update. The answer joins the command's
    // own sentence and SQLite's message, and the rule keeps its old target.
    auto refused = call("reassign_profile_route", {{"id", rule}, {"companyId", 999}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Nie udało się zaktualizować reguły routingu: FOREIGN KEY constraint failed");
    EXPECT_EQ(rules(), before);

    EXPECT_EQ(call("reassign_profile_route", {{"id", rule}, {"companyId", rental_}}), ordered_json(nullptr));
    EXPECT_EQ(rules(), std::to_string(rule) + ":" + std::to_string(rental_));
    EXPECT_EQ(call("delete_profile_route", {{"id", rule}}), ordered_json(nullptr));
    // A delete answers null whether or not the id existed, so the table is counted to prove the
    // row went.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM profile_name_routes"), "0");
    // The rule is gone by now, and an unknown id alone would answer null. The failure therefore
    // comes from the missing companyId.
    EXPECT_FALSE(call("reassign_profile_route", {{"id", rule}}).has_value());
}

// Three queued documents share one NIP and name, two received and one issued: the count is 3 while
// both direction flags are plain booleans. "Sklep" was queued last but is listed first, as its NIP
// is the lower one.
TEST_F(ProfileRouting, WaitingNamesAreGroupedByNipAndNameWithTheirDirections) {
    const struct {
        const char* nip;
        const char* party;
        const char* direction;
    } queued[]{{"5260250274", "Jan Najem", "received"},
               {"5260250274", "Jan Najem", "issued"},
               {"5260250274", "Jan Najem", "received"},
               {"1111111111", "Sklep", "issued"}};
    // Numbers the references K1 to K4, so repeated rows for one name still stand for separate
    // documents.
    int n = 0;
    for (const auto& q : queued)
        run("INSERT INTO pending_invoice_assignments (nip, party_name, direction, ksef_ref, raw_xml) VALUES (?, ?, ?, "
            "?, '<x/>')",
            {std::string(q.nip), std::string(q.party), std::string(q.direction), "K" + std::to_string(++n)});
    state().active_company_id.set(std::nullopt);
    EXPECT_EQ(json_of(call("list_pending_assignment_groups")),
              R"([{"nip":"1111111111","party_name":"Sklep","count":1,"has_issued":true,"has_received":false},)"
              R"({"nip":"5260250274","party_name":"Jan Najem","count":3,"has_issued":true,"has_received":true}])");
}

// ---------------------------------------------------------------- duplicates clean-up

TEST_F(ProfileRouting, WithoutDuplicatesBothCommandsAnswerZeros) {
    // The invoices the base fixture brings must not count as duplicates, otherwise the numbers in
    // the tests below would be off.
    EXPECT_EQ(json_of(call("preview_backfill_duplicates")),
              R"({"duplicate_sets":0,"resolved_sets":0,"unresolved_sets":0,"removable_duplicates":0,)"
              R"("unmapped_names":[]})");
    EXPECT_EQ(json_of(call("run_backfill_duplicates")),
              R"({"collapsed_sets":0,"removed_duplicates":0,"unresolved_sets":0})");
}

TEST_F(ProfileRouting, SetsWithARuleCollapseIntoTheRoutedProfileAndTheOthersAreCounted) {
    // A third profile that gets no copy of K2, so that set has to move a row instead of merely
    // keeping one.
    const auto shop = add_profile("Firma A Sklep");
    add_rule("Jan Najem", rental_);
    add_rule("Sklep", shop);
    // K1: the routed profile holds a copy, which stays.
    const auto k1_a = copy(a_.id, "K1", "Jan Najem");
    const auto k1_rental = copy(rental_, "K1", "Jan Najem");
    // K2: the routed profile holds none; the lowest id moves there.
    const auto k2_a = copy(a_.id, "K2", "  Sklep ");
    // Without a name of its own, this copy leaves the routing to the other one. That name is
    // stored as "  Sklep " and still has to meet the rule "Sklep", so the spaces around it are
    // ignored.
    const auto k2_rental = copy(rental_, "K2", std::nullopt);
    // K3, K4: a name without a rule, counted once with both sets; K5: no name at all.
    copy(a_.id, "K3", "Nieznany");
    copy(rental_, "K3", "Nieznany");
    copy(a_.id, "K4", "Nieznany");
    // One named copy is enough to report the name. K3 has two named copies and K4 one, yet
    // "Nieznany" is counted 2, once for each set and not once for each copy.
    copy(rental_, "K4", std::nullopt);
    copy(a_.id, "K5", std::nullopt);
    // K5 adds to unresolved_sets but has no name to report, so unmapped_names stays at one entry.
    copy(rental_, "K5", std::nullopt);
    // Copy K2 of A is unpaid and unread with empty notes; the other copy carries what the user marked.
    run("UPDATE invoices SET is_paid = 1, is_read = 1, payment_date = '2026-03-09', notes = 'zapłacone przelewem' "
        "WHERE id = ?",
        {k2_rental});
    // An empty text differs from NULL in SQL. The kept copy must treat it as having no notes, or
    // the user's note on the other copy would be lost.
    run("UPDATE invoices SET notes = '' WHERE id = ?", {k2_a});
    // A correction of A names the copy that goes.
    run("INSERT INTO invoice_correction_links (correction_invoice_id, original_invoice_id, original_invoice_number, "
        "original_issue_date) VALUES (?, ?, 'FV/K1', '2026-03-01')",
        {a_.issued.at("draft"), k1_a});
    // The copy of K1 that goes has a UPO row and holds the receipt; of K2 both copies hold one.
    run("INSERT INTO invoice_upo (invoice_id, ksef_reference_number) VALUES (?, 'REF-K1')", {k1_a});
    // The kept copy of K1 has none of these three values, so they must be carried over before the
    // row is deleted.
    run("UPDATE invoices SET upo_xml = '<UPO>K1</UPO>', upo_timestamp = '2026-03-01T10:00:00Z', verification_code = "
        "'KOD-K1' WHERE id = ?",
        {k1_a});
    run("UPDATE invoices SET upo_xml = '<UPO>K2 A</UPO>' WHERE id = ?", {k2_a});
    run("UPDATE invoices SET upo_xml = '<UPO>K2 Najem</UPO>' WHERE id = ?", {k2_rental});
    // An old stamp on every row makes later changes visible. It has to come after the set-up
    // updates and before the run.
    run("UPDATE invoices SET updated_at = '2000-01-01 00:00:00'");
    const auto invoices = scalar("SELECT COUNT(*) FROM invoices");

    // Five sets split into K1 and K2 with a rule and K3 to K5 without. Each resolved set has two
    // copies and keeps one, which gives 2 removable rows.
    EXPECT_EQ(json_of(call("preview_backfill_duplicates")),
              R"({"duplicate_sets":5,"resolved_sets":2,"unresolved_sets":3,"removable_duplicates":2,)"
              R"("unmapped_names":[{"nip":"5260250274","party_name":"Nieznany","count":2}]})");
    // The preview announces removals but must not carry out any of them.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices"), invoices);

    EXPECT_EQ(json_of(call("run_backfill_duplicates")),
              R"({"collapsed_sets":2,"removed_duplicates":2,"unresolved_sets":3})");
    EXPECT_EQ(scalar("SELECT group_concat(id || ':' || company_id) FROM invoices WHERE ksef_number = 'K1'"),
              std::to_string(k1_rental) + ":" + std::to_string(rental_));
    // One row for K2 means one copy is left: the lower id, moved to the shop profile, with the
    // paid and read marks, payment date and note taken from the deleted copy. A NULL in any of the
    // joined columns would turn the whole text into NULL.
    EXPECT_EQ(scalar("SELECT group_concat(id || ':' || company_id || ':' || is_paid || ':' || is_read || ':' || "
                     "payment_date || ':' || notes) FROM invoices WHERE ksef_number = 'K2'"),
              std::to_string(k2_a) + ":" + std::to_string(shop) + ":1:1:2026-03-09:zapłacone przelewem");
    // The link has to follow to the surviving copy, since the row it named no longer exists.
    EXPECT_EQ(scalar("SELECT original_invoice_id FROM invoice_correction_links WHERE correction_invoice_id = ?",
                     {a_.issued.at("draft")}),
              std::to_string(k1_rental));
    // Three unresolved sets of two copies each: without a rule nothing is deleted.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices WHERE ksef_number IN ('K3', 'K4', 'K5')"), "6");
    EXPECT_EQ(scalar("SELECT invoice_id FROM invoice_upo WHERE ksef_reference_number = 'REF-K1'"),
              std::to_string(k1_rental));
    EXPECT_EQ(scalar("SELECT upo_xml || ' ' || upo_timestamp || ' ' || verification_code FROM invoices WHERE id = ?",
                     {k1_rental}),
              "<UPO>K1</UPO> 2026-03-01T10:00:00Z KOD-K1");
    // When both copies hold a receipt, the kept one keeps its own.
    EXPECT_EQ(scalar("SELECT upo_xml FROM invoices WHERE id = ?", {k2_a}), "<UPO>K2 A</UPO>");
    // The kept copies are stamped as changed; the sets left alone are not.
    EXPECT_EQ(scalar("SELECT group_concat(ksef_number) FROM (SELECT ksef_number FROM invoices WHERE updated_at > "
                     "'2000-01-01 00:00:00' ORDER BY ksef_number)"),
              "K1,K2");
    // Nothing is left to collapse.
    EXPECT_EQ(json_of(call("run_backfill_duplicates")),
              R"({"collapsed_sets":0,"removed_duplicates":0,"unresolved_sets":3})");
}

// Each trigger bites on rows of K3 alone, so K1 and K2 may already be collapsed when the failure
// comes. They must come back too, which makes the whole run one unit.
TEST_F(ProfileRouting, AFailingSetLeavesEverySetAsItWasAndSaysWhichStepFailed) {
    add_rule("Jan Najem", rental_);
    // Overwritten in every round, so after the loop it holds the a_.id copy of K3, the last
    // number.
    std::int64_t k3_a = 0;
    for (const char* ksef : {"K1", "K2", "K3"}) {
        k3_a = copy(a_.id, ksef, "Jan Najem");
        copy(rental_, ksef, "Jan Najem");
    }
    // The copy of K3 that goes is named by a correction and has a UPO row.
    run("INSERT INTO invoice_correction_links (correction_invoice_id, original_invoice_id, original_invoice_number, "
        "original_issue_date) VALUES (?, ?, 'FV/K3', '2026-03-01')",
        {a_.issued.at("draft"), k3_a});
    // SQLite triggers fire for each affected row. Without this row and the link above, the two
    // triggers on those tables would have nothing to stop.
    run("INSERT INTO invoice_upo (invoice_id, ksef_reference_number) VALUES (?, 'REF-K3')", {k3_a});
    struct Case {
        const char* trigger;
        const char* error;
    };
    // One case for each step: keeping the copy, moving the links, moving the UPO row, deleting the
    // duplicate. A single trigger exists at a time, so the other steps go through and the message
    // names the blocked one.
    const Case cases[] = {
        {"BEFORE UPDATE ON invoices WHEN OLD.ksef_number = 'K3'",
         "Nie udało się zachować kopii faktury K3: kopia zablokowana"},
        {"BEFORE UPDATE ON invoice_correction_links",
         "Nie udało się przepiąć powiązań (invoice_correction_links): kopia zablokowana"},
        {"BEFORE UPDATE ON invoice_upo", "Nie udało się przepiąć powiązań (invoice_upo): kopia zablokowana"},
        {"BEFORE DELETE ON invoices WHEN OLD.ksef_number = 'K3'",
         "Nie udało się usunąć duplikatu faktury K3: kopia zablokowana"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trigger);
        // RAISE(ABORT) undoes just the statement that hit the trigger and leaves the transaction
        // open. Taking back the earlier steps is therefore up to the command.
        run(std::string("CREATE TRIGGER block_k3 ") + c.trigger + " BEGIN SELECT RAISE(ABORT, 'kopia zablokowana'); END");
        auto failed = call("run_backfill_duplicates");
        // Dropped before the checks, because a failed ASSERT leaves the test at once and the next
        // round creates a trigger of the same name.
        run("DROP TRIGGER block_k3");
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), c.error);
        // The routed profile owns the copies that would stay, so the ones under a_.id are those at
        // risk. All three must still be there.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices WHERE ksef_number IN ('K1', 'K2', 'K3') AND company_id = ?",
                         {a_.id}),
                  "3");
        // The UPO row names the old copy again, even in the delete case, where it had already been
        // moved.
        EXPECT_EQ(scalar("SELECT invoice_id FROM invoice_upo"), std::to_string(k3_a));
    }
}

}  // namespace
}  // namespace fakton::test
