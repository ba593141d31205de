/*
 * Seeds a temporary database with one received document stored under three profiles, then plans
 * and applies the collapse of those copies into one row. SetUp writes the copies, their own
 * content and the links between documents; planned() adds the name route that steers the choice of
 * copy and returns a plan for apply_dup_plan. Results are read back through count() and
 * links_snapshot() on the connection that applied the plan, so changes not yet committed show too.
 * The cases are a kept copy already under the routed profile, one that must move to another
 * profile, and a deletion that fails midway.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "db/pool.hpp"
#include "invoice_xml/profile_routing.hpp"
#include "support/temp_dir.hpp"

namespace fakton::invoice_xml {
namespace {

// With one NIP on all four profiles, the number alone cannot pick a profile; the route that
// planned() inserts does.
const char* const NIP = "5260250274";

// Profiles 1-4 share one NIP. Copies 10, 11 and 12 of document K1 sit under profiles 1, 2 and 3;
// documents 20-24 of profile 1 point at the copies, and the copies carry content of their own.
class DupApply : public ::testing::Test {
protected:
    // Rows go in parents first: profiles, then invoices, then whatever refers to them by id. A
    // failed ASSERT_ here also keeps the test body from running.
    void SetUp() override {
        auto created = db::create_pool(dir_.path(), records::KsefEnvironment::test);
        ASSERT_TRUE(created) << created.error();
        pool_.emplace(std::move(*created));
        auto conn = pool_->acquire();
        ASSERT_TRUE(conn) << conn.error();
        conn_.emplace(std::move(*conn));
        for (int id = 1; id <= 4; ++id) {
            exec("INSERT INTO company_config (id, company_name, nip) VALUES (?, ?, ?)", id,
                 "Profil " + std::to_string(id), std::string(NIP));
        }
        // The profile is id - 9, so copy 12 lands under profile 3, and profile 4 is left without a
        // copy.
        for (int id = 10; id <= 12; ++id) invoice(id, id - 9, "K1");
        for (int id = 20; id <= 24; ++id) invoice(id, 1, "D" + std::to_string(id));
        // Of the three copies only 11 carries the party name that the route in planned() uses, yet
        // the tests expect 12 or 10 to be kept.
        exec("UPDATE invoices SET own_party_name = 'Najem' WHERE id = 11");
        exec("UPDATE invoices SET is_paid = 1, notes = 'z profilu 1', payment_date = '2026-02-01', "
             "payment_description = 'przelew' WHERE id = 10");
        exec("UPDATE invoices SET is_read = 1 WHERE id = 11");
        // The notes are blank rather than NULL: the merge has to treat a single space as lacking
        // text, while the description must survive the 'przelew' of copy 10.
        exec("UPDATE invoices SET notes = ' ', payment_description = 'gotówka' WHERE id = 12");

        // Links of other documents to the dropped copies 10 and 11.
        advance(20, 10);
        advance(20, 12);  // 20 already lists the kept copy: its link to 10 is the same advance
        advance(21, 11);
        correction(22, 10);
        exec("UPDATE invoices SET realized_as_invoice_id = 10 WHERE id = 23");
        exec("UPDATE invoices SET parent_proforma_id = 11 WHERE id = 24");
        exec("INSERT INTO recurring_invoices (company_id, name, last_generated_invoice_id) VALUES (1, 'R', 11)");
        // The expiry lies far ahead, so when the row is gone after a collapse, expiry is not the
        // reason.
        exec("INSERT INTO agent_confirmations (token, invoice_id, kind, content_hash, expires_at) VALUES "
             "('t', 10, 'finalize_invoice', 'h', '2999-01-01')");

        // Own content of every copy; the dropped copies also settle and correct other documents.
        for (int id = 10; id <= 12; ++id) {
            exec("INSERT INTO invoice_line_items (invoice_id, line_number, name) VALUES (?, 1, 'Najem')", id);
            exec("INSERT INTO invoice_vat_summary (invoice_id, vat_rate) VALUES (?, '23')", id);
            exec("INSERT INTO invoice_bank_accounts (invoice_id, display_order) VALUES (?, 0)", id);
            exec("INSERT INTO invoice_additional_subjects (invoice_id, name, rola) VALUES (?, 'S', 1)", id);
            exec("INSERT INTO invoice_payment_adjustments (invoice_id, kind, amount, reason, display_order) VALUES "
                 "(?, 'deduction', 1.0, 'r', 0)",
                 id);
            exec("INSERT INTO invoice_attachments (invoice_id, company_id, filename, original_name) VALUES "
                 "(?, ?, 'a.pdf', 'a.pdf')",
                 id, id - 9);
            exec("INSERT INTO invoice_upo (invoice_id, ksef_reference_number) VALUES (?, 'REF')", id);
            exec("INSERT INTO xml_backfill_parse_failures (backfill, invoice_id, app_version) VALUES ('b', ?, 1)", id);
        }
        advance(10, 21);
        // When 12 is kept, this link has to go with its owner 11 and not be moved to 12, although
        // its other end is a dropped copy as well.
        advance(11, 10);  // a dropped copy settling another dropped copy
        correction(11, 22);
    }

    template <class... A>
    void exec(const std::string& sql, const A&... args) {
        SQLite::Statement stmt(conn_->db(), sql);
        // SQL parameters count from 1. The comma fold runs left to right, so the first argument
        // binds to 1 and the second to 2; without arguments it does nothing.
        int i = 0;
        (stmt.bind(++i, args), ...);
        stmt.exec();
    }

    // Returns the first column of the first row, so it serves for single values as well as for
    // COUNT(*). A NULL reads as 0. The check is EXPECT_ because ASSERT_ works only in functions
    // that return void.
    template <class... A>
    std::int64_t count(const std::string& sql, const A&... args) {
        SQLite::Statement stmt(conn_->db(), sql);
        int i = 0;
        (stmt.bind(++i, args), ...);
        EXPECT_TRUE(stmt.executeStep());
        return stmt.getColumn(0).getInt64();
    }

    // "settlement>advance" pairs, or "correction>original" pairs, in order.
    std::string pairs(const std::string& sql) {
        SQLite::Statement stmt(conn_->db(), sql);
        std::string out;
        while (stmt.executeStep()) {
            out += (out.empty() ? "" : " ") + stmt.getColumn(0).getString() + ">" + stmt.getColumn(1).getString();
        }
        return out;
    }

    void invoice(int id, int company, const std::string& ksef) {
        exec("INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, ksef_number) VALUES "
             "(?, ?, 'received', 'FV/1', '2026-01-01', ?)",
             id, company, ksef);
    }

    void advance(int settlement, int advance_id) {
        exec("INSERT INTO invoice_advance_links (settlement_invoice_id, advance_invoice_id, advance_vat_summary, "
             "advance_invoice_number, advance_net_total, advance_vat_total, advance_gross_total) VALUES "
             "(?, ?, '[]', 'FV/1', 1, 0, 1)",
             settlement, advance_id);
    }

    void correction(int correction_id, int original) {
        exec("INSERT INTO invoice_correction_links (correction_invoice_id, original_invoice_id, "
             "original_invoice_number, original_issue_date) VALUES (?, ?, 'FV/1', '2026-01-01')",
             correction_id, original);
    }

    // The route is stored before the copies are loaded and planned, and it settles the outcome:
    // company 3 leads to keeping 12, company 4 to keeping 10. If no plan comes back, the failure
    // is recorded and an empty plan is returned, so the caller has nothing missing to dereference.
    DupPlan planned(int routed_company) {
        exec("INSERT INTO profile_name_routes (nip, party_name, company_id) VALUES (?, 'Najem', ?)", std::string(NIP),
             routed_company);
        auto copies = load_dup_rows(**conn_, NIP, "K1");
        EXPECT_TRUE(copies) << copies.error();
        auto plan = plan_dup_set(**conn_, NIP, *copies);
        EXPECT_TRUE(plan && *plan);
        return plan && *plan ? **plan : DupPlan{};
    }

    // Advance links stand before the bar, corrections after it. Ordering by row id means a link
    // that is updated in place keeps its position in the text.
    std::string links_snapshot() {
        return pairs("SELECT settlement_invoice_id, advance_invoice_id FROM invoice_advance_links ORDER BY id") +
               " | " +
               pairs("SELECT correction_invoice_id, original_invoice_id FROM invoice_correction_links ORDER BY id");
    }

    // Members are destroyed in reverse order: the connection goes back first, then the pool
    // closes, and the directory goes last.
    test::TempDir dir_;
    std::optional<db::Pool> pool_;
    std::optional<db::PooledConnection> conn_;
};

// Each copy starts with one row in each of these tables, and a collapse must leave only the kept
// copy's row. invoice_upo is not listed because its rows move to the kept copy instead.
const char* const kOwnTables[] = {"invoice_line_items",          "invoice_vat_summary",
                                  "invoice_bank_accounts",       "invoice_additional_subjects",
                                  "invoice_payment_adjustments", "invoice_attachments",
                                  "xml_backfill_parse_failures"};

TEST_F(DupApply, CollapsesTheSetOntoTheKeptCopy) {
    const DupPlan plan = planned(3);
    ASSERT_EQ(plan.keep_id, 12);
    ASSERT_EQ(plan.drop_ids, (std::vector<std::int64_t>{10, 11}));
    {
        // The commit comes before the checks because collect_duplicate_sets() gets the pool and
        // not conn_, and another SQLite connection sees only committed rows.
        auto tx = db::Transaction::immediate(**conn_);
        ASSERT_TRUE(tx) << tx.error();
        auto applied = apply_dup_plan(**conn_, plan, "K1");
        ASSERT_TRUE(applied) << applied.error();
        ASSERT_TRUE(tx->commit());
    }

    // One copy left, under the routed profile, with the marks of all and the texts it lacked.
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE ksef_number = 'K1'"), 1);
    SQLite::Statement kept(conn_->db(),
                           "SELECT company_id, is_paid, is_read, payment_date, notes, payment_description FROM "
                           "invoices WHERE id = 12");
    ASSERT_TRUE(kept.executeStep());
    EXPECT_EQ(kept.getColumn(0).getInt64(), 3);
    EXPECT_EQ(kept.getColumn(1).getInt(), 1);
    EXPECT_EQ(kept.getColumn(2).getInt(), 1);
    EXPECT_EQ(kept.getColumn(3).getString(), "2026-02-01");
    EXPECT_EQ(kept.getColumn(4).getString(), "z profilu 1");  // its own notes were blank
    EXPECT_EQ(kept.getColumn(5).getString(), "gotówka");      // its own description stays

    // Links of other documents now point at the kept copy; 20's second link to the same advance
    // is gone; the dropped copies' own links went with them.
    EXPECT_EQ(links_snapshot(), "20>12 21>12 | 22>12");
    EXPECT_EQ(count("SELECT realized_as_invoice_id FROM invoices WHERE id = 23"), 12);
    EXPECT_EQ(count("SELECT parent_proforma_id FROM invoices WHERE id = 24"), 12);
    EXPECT_EQ(count("SELECT last_generated_invoice_id FROM recurring_invoices"), 12);
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_confirmations"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE id BETWEEN 20 AND 24"), 5);
    // The dropped copies' UPO rows stay with the document.
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_upo WHERE invoice_id = 12"), 3);

    for (const char* table : kOwnTables) {
        SCOPED_TRACE(table);
        // Table names cannot be bound as parameters, so they are joined into the SQL from the
        // fixed list above.
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE invoice_id IN (10, 11)"), 0);
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE invoice_id = 12"), 1);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);

    auto sets = collect_duplicate_sets(*pool_);
    ASSERT_TRUE(sets) << sets.error();
    EXPECT_TRUE(sets->empty());
}

TEST_F(DupApply, KeptCopyMovesToARoutedProfileWithoutACopy) {
    const DupPlan plan = planned(4);
    ASSERT_EQ(plan.keep_id, 10);
    // No outer transaction is open here, so the plan has to apply on its own as well as inside
    // one.
    auto applied = apply_dup_plan(**conn_, plan, "K1");
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(count("SELECT company_id FROM invoices WHERE ksef_number = 'K1'"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE ksef_number = 'K1'"), 1);
    // With 10 kept, its own link 10>21 survives. 20>12 would repeat 20>10 and goes, 21>11 becomes
    // 21>10, and the links owned by 11 disappear with it.
    EXPECT_EQ(links_snapshot(), "20>10 21>10 10>21 | 22>10");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

TEST_F(DupApply, AFailureLeavesNothingApplied) {
    DupPlan plan = planned(3);
    const std::string links_before = links_snapshot();
    // The last deletion fails, after every other step has run.
    exec("CREATE TEMP TRIGGER block_delete BEFORE DELETE ON invoices WHEN OLD.id = 11 BEGIN "
         "SELECT RAISE(ABORT, 'zablokowane'); END");
    {
        auto tx = db::Transaction::immediate(**conn_);
        ASSERT_TRUE(tx) << tx.error();
        // A temporary trigger exists only on the connection that created it, so the plan must run
        // on conn_ to hit it. RAISE(ABORT) backs out just the failing deletion; the earlier steps
        // have to be undone by apply_dup_plan itself, which the checks before the end of this
        // block prove.
        auto applied = apply_dup_plan(**conn_, plan, "K1");
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), "Nie udało się usunąć duplikatu faktury K1: zablokowane");
        // Inside the still open transaction the plan has left no trace.
        EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE ksef_number = 'K1'"), 3);
        EXPECT_EQ(count("SELECT is_paid FROM invoices WHERE id = 12"), 0);
        EXPECT_EQ(links_snapshot(), links_before);
    }
    // The transaction was left without a commit, and the seeded state must still be there, down to
    // the blank notes of 12.
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE ksef_number = 'K1'"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE id = 12 AND notes = ' ' AND is_paid = 0"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_upo WHERE invoice_id = 10"), 1);
    EXPECT_EQ(count("SELECT realized_as_invoice_id FROM invoices WHERE id = 23"), 10);
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_confirmations"), 1);

    // A plan that would drop the copy it keeps is refused before anything runs.
    plan.drop_ids.push_back(plan.keep_id);
    EXPECT_FALSE(apply_dup_plan(**conn_, plan, "K1"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE id = 12"), 1);
}

}  // namespace
}  // namespace fakton::invoice_xml
