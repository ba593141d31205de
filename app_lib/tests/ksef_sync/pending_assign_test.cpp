// Assigning a waiting own-party name: the rule is saved for a live profile of the NIP only, the
// queued documents are stored under it one by one, and those that cannot be stay queued and are
// listed.

#include "ksef_sync/pending_assign.hpp"

#include <gtest/gtest.h>

#include "records/json_record.hpp"
#include "sync_fixture.hpp"

namespace fakton::sync_test {
namespace {

// The fixture has two profiles under one NIP, company_ and rental_, told apart by the party name.
// A test queues raw documents, assigns the name to a profile, then checks the rule, the invoices
// and what is left in the queue.
class PendingAssignTest : public SyncDb {
protected:
    void SetUp() override {
        // The base set-up has to come first: it provides the database that the next two lines
        // write to.
        SyncDb::SetUp();
        run("INSERT INTO app_preferences (key, value) VALUES ('split_profiles_by_name', 'true')");
        rental_ = add_company("Firma Najem");
    }
    // Returns the id of the queued row, so a test can later check which rows were left behind.
    std::int64_t queue(const std::string& party, const std::string& direction, const std::string& ref,
                       const std::string& xml) {
        return run(
            "INSERT INTO pending_invoice_assignments (nip, party_name, direction, ksef_ref, raw_xml) VALUES (?, ?, ?, "
            "?, ?)",
            {std::string(kCompanyNip), party, direction, ref, xml});
    }
    util::Result<invoice_xml::AssignResult> assign(const std::string& party, std::int64_t company) {
        return ksef_sync::assign_pending_name(*pool_, state_, sink_, kCompanyNip, party, company);
    }
    // Gives the profile id as text, hence the std::to_string in the comparisons.
    std::string rule(const std::string& party) {
        return scalar("SELECT company_id FROM profile_name_routes WHERE nip = ? AND party_name = ?",
                      {std::string(kCompanyNip), party});
    }
    std::int64_t rental_ = 0;
};

TEST_F(PendingAssignTest, StoresTheQueuedDocumentsUnderTheRuleAndKeepsTheFailuresQueued) {
    Doc received;
    Doc issued;
    issued.issued = true;
    issued.number = "FV/2/2026";
    // Queued under "Firma", but the document itself names another own party: routed to no rule.
    std::string renamed = Doc{.number = "FV/4/2026"}.xml();
    // The 20 is the length of "<Nazwa>Firma</Nazwa>" (7 + 5 + 8) and must change with that text.
    // Should the fixture's name change, find() returns npos and replace() throws instead of
    // leaving the document as it was.
    renamed.replace(renamed.find("<Nazwa>Firma</Nazwa>"), 20, "<Nazwa>Firma Inna</Nazwa>");
    queue("Firma", "received", ksef_number(1), received.xml());
    queue("Firma", "issued", ksef_number(2), issued.xml());
    const auto broken = queue("Firma", "received", ksef_number(3), "<Faktura>ucięta");
    const auto reparked = queue("Firma", "received", ksef_number(4), renamed);

    auto result = assign("Firma", rental_);
    ASSERT_TRUE(result.has_value()) << result.error();
    // The four documents are handled independently: the two broken ones neither undo the stored
    // ones nor turn the result into an error.
    EXPECT_EQ(result->stored, 2u);
    ASSERT_EQ(result->failed, 2u);
    ASSERT_EQ(result->failures.size(), 2u);
    EXPECT_EQ(result->failures[0].file_name, ksef_number(3) + ".xml");
    EXPECT_EQ(result->failures[1].ksef_number, ksef_number(4));
    // The document names "Firma Inna", for which there is no rule, so it cannot be stored now. Its
    // kind is retry because it can succeed once that name is assigned too.
    EXPECT_EQ(result->failures[1].kind, ksef::SyncFailureKind::retry);

    EXPECT_EQ(rule("Firma"), std::to_string(rental_));
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE company_id = ?", {rental_}), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE company_id = ?", {company_}), 0);
    // Stored documents leave the queue and failed ones keep their rows with the same ids, so
    // nothing is lost and a later assignment can take them up.
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM pending_invoice_assignments ORDER BY id"),
              std::to_string(broken) + "," + std::to_string(reparked));
    // One event for each stored document, by its direction; the two that failed raise none.
    EXPECT_EQ(sink_->events("invoice:received-from-sync").size(), 1u);
    EXPECT_EQ(sink_->events("invoice:issued-synced").size(), 1u);
}

TEST_F(PendingAssignTest, APairWithoutQueuedDocumentsOnlySavesOrRepointsTheRule) {
    auto first = assign("Firma", company_);
    ASSERT_TRUE(first.has_value()) << first.error();
    // Comparing the dumped text also fixes the order and names of the keys, not just the values.
    EXPECT_EQ(records::to_ordered_json(*first).dump(), R"({"stored":0,"failed":0,"failures":[]})");
    EXPECT_EQ(rule("Firma"), std::to_string(company_));
    ASSERT_TRUE(assign("Firma", rental_).has_value());
    EXPECT_EQ(rule("Firma"), std::to_string(rental_));
    // Assigning the same name again overwrites the row for that NIP and name. A second row would
    // leave two profiles claiming one name.
    EXPECT_EQ(count("SELECT COUNT(*) FROM profile_name_routes"), 1);
}

TEST_F(PendingAssignTest, TheRuleNamesOnlyALiveProfileOfTheNip) {
    const auto elsewhere = add_company("Inna Firma", "7740001454");
    const auto deleted = add_company("Firma Zamknięta");
    run("UPDATE company_config SET is_active = 0 WHERE id = ?", {deleted});
    // One queued document shows that a refused rule stops the work before the queue is touched.
    queue("Firma", "received", ksef_number(1), Doc{}.xml());
    const struct {
        const char* what;
        std::int64_t company;
    } cases[]{{"no such profile", 9999}, {"a deleted profile", deleted}, {"a profile of another NIP", elsewhere}};
    // The cases share one database. That works because a refusal writes nothing, so the counts of
    // 0, 1 and 0 hold again for the next case.
    for (const auto& c : cases) {
        auto result = assign("Firma", c.company);
        ASSERT_FALSE(result.has_value()) << c.what;
        // Only the opening of the message is compared, as the reason after it may differ between
        // the three cases.
        EXPECT_TRUE(result.error().starts_with("Nie udało się zapisać reguły routingu: ")) << result.error();
        EXPECT_EQ(count("SELECT COUNT(*) FROM profile_name_routes"), 0) << c.what;
        EXPECT_EQ(count("SELECT COUNT(*) FROM pending_invoice_assignments"), 1) << c.what;
        EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0) << c.what;
    }
}

}  // namespace
}  // namespace fakton::sync_test
