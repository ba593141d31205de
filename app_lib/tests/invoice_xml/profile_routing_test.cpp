/*
 * Builds a temporary database in which several company profiles share one NIP and hold copies of
 * the same KSeF invoice, then checks which copy a plan keeps. The path under test runs from
 * collecting duplicate sets, through loading their rows and finding the party name, to
 * plan_dup_set, which looks up a route for that name. The tests change rows by plain SQL through
 * exec and read them again through the routing functions. The last test covers the life of the
 * routes and the mapping of query rows to records.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "db/pool.hpp"
#include "invoice_xml/profile_routing.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fakton::invoice_xml {
namespace {

const char* const kRoutedNip = "5260250274";

// A migrated database with profiles 1, 2 and 3 sharing one NIP.
class RoutingDb : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = db::create_pool(dir_.path(), records::KsefEnvironment::test);
        ASSERT_TRUE(created) << created.error();
        pool_.emplace(std::move(*created));
        // Profile 4 never receives a copy of an invoice; it serves as the target of a route to a
        // profile that has none.
        for (int id = 1; id <= 4; ++id) {
            exec("INSERT INTO company_config (id, company_name, nip) VALUES (?, ?, ?)", id,
                 "Profil " + std::to_string(id), kRoutedNip);
        }
    }

    // Binds the arguments to the placeholders from left to right: the comma fold evaluates in
    // order, so ++i yields 1, 2, 3. Each call takes its own connection and gives it back on
    // return.
    template <class... A>
    void exec(const std::string& sql, const A&... args) {
        auto conn = pool_->acquire();
        ASSERT_TRUE(conn);
        SQLite::Statement stmt(conn->db(), sql);
        int i = 0;
        (stmt.bind(++i, args), ...);
        stmt.exec();
    }

    void route(const std::string& name, int company) {
        exec("INSERT INTO profile_name_routes (nip, party_name, company_id) VALUES (?, ?, ?)", std::string(kRoutedNip), name,
             company);
    }

    // The invoice number and date are the same for all copies. The KSeF number makes them
    // duplicates, and the explicit id lets a test fix which copy is the oldest.
    void copy(int id, int company, const std::string& ksef, const std::string& direction = "received") {
        exec("INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, ksef_number) VALUES (?, ?, ?, "
             "'FV/1', '2026-01-01', ?)",
             id, company, direction, ksef);
    }

    std::vector<DupRow> rows(const std::string& ksef) {
        auto conn = pool_->acquire();
        auto loaded = load_dup_rows(**conn, kRoutedNip, ksef);
        EXPECT_TRUE(loaded) << loaded.error();
        // A failed load is reported above and then looks like an empty set, so callers check the
        // size before indexing.
        return loaded ? *loaded : std::vector<DupRow>{};
    }

    std::optional<DupPlan> plan(const std::vector<DupRow>& copies) {
        auto conn = pool_->acquire();
        auto planned = plan_dup_set(**conn, kRoutedNip, copies);
        EXPECT_TRUE(planned) << planned.error();
        // Empty means either that planning failed, which the check above reports, or that no route
        // settles the set.
        return planned ? *planned : std::nullopt;
    }

    // Declared before pool_, so it is destroyed after it: the connections close while the
    // directory still exists.
    test::TempDir dir_;
    std::optional<db::Pool> pool_;
};

std::string received_doc(const std::string& buyer) {
    return "<Faktura><Naglowek><KodFormularza>FA</KodFormularza><WariantFormularza>3</WariantFormularza></Naglowek>"
           "<Podmiot1><DaneIdentyfikacyjne><Nazwa>Sprzedawca</Nazwa></DaneIdentyfikacyjne></Podmiot1>"
           "<Podmiot2><DaneIdentyfikacyjne><Nazwa>" +
           buyer + "</Nazwa></DaneIdentyfikacyjne></Podmiot2><Fa><P_1>2026-01-01</P_1><P_2>FV/1</P_2></Fa></Faktura>";
}

TEST_F(RoutingDb, KeepsTheCopyOfTheRoutedProfile) {
    copy(7, 1, "K1");
    copy(9, 2, "K1");
    copy(12, 3, "K1");  // one copy per profile: the schema keeps a KSeF number unique per company
    // Copies 7 and 12 have no stored name, so the set's name has to be found beyond the first row.
    exec("UPDATE invoices SET own_party_name = '  Jan Kowalski  ' WHERE id = 9");
    // The blank description must not win over the real one on copy 12. The plan below gathers its
    // payment data from several copies: paid from 9, date and description from 12.
    exec("UPDATE invoices SET is_paid = 1, payment_description = ' ' WHERE id = 9");
    exec("UPDATE invoices SET payment_date = '2026-02-01', payment_description = 'przelew' WHERE id = 12");

    auto sets = collect_duplicate_sets(*pool_);
    ASSERT_TRUE(sets) << sets.error();
    ASSERT_EQ(sets->size(), 1u);
    EXPECT_EQ((*sets)[0], (std::pair<std::string, std::string>{kRoutedNip, "K1"}));

    const auto copies = rows("K1");
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(dup_set_name(copies), "Jan Kowalski");  // the second copy's stored name, trimmed, no parse

    EXPECT_FALSE(plan(copies));  // no route yet: unresolved
    route("jan kowalski", 2);
    EXPECT_FALSE(plan(copies));  // letter case counts
    route("Jan Kowalski", 2);
    auto p = plan(copies);
    ASSERT_TRUE(p);
    // Copy 9 belongs to profile 2, the target of the route; the others are dropped in ascending id
    // order.
    EXPECT_EQ(p->keep_id, 9);
    EXPECT_EQ(p->drop_ids, (std::vector<std::int64_t>{7, 12}));
    EXPECT_EQ(p->company_id, 2);
    EXPECT_TRUE(p->any_paid);
    EXPECT_FALSE(p->any_read);
    EXPECT_EQ(p->payment_date, "2026-02-01");
    EXPECT_EQ(p->payment_description, "przelew");

    // A route to a profile without a copy keeps the smallest id.
    exec("UPDATE profile_name_routes SET company_id = 4");
    p = plan(copies);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->keep_id, 7);
    EXPECT_EQ(p->drop_ids, (std::vector<std::int64_t>{9, 12}));
    // The plan carries the route's company, not that of the kept copy: copy 7 belongs to profile 1
    // but is assigned to 4.
    EXPECT_EQ(p->company_id, 4);
}

TEST_F(RoutingDb, NameFromTheDocumentWhenNoneIsStored) {
    test::LogCapture logs;
    copy(1, 1, "K2", "issued");
    copy(2, 2, "K2", "received");
    exec("UPDATE invoices SET direction = 'issued', xml_content = ? WHERE id = 1", received_doc("X"));
    exec("UPDATE invoices SET xml_content = ? WHERE id = 2", received_doc(" Najem Kowalski "));
    auto copies = rows("K2");
    copies[0].direction = "outgoing";  // a value the schema would not hold
    // The copy with the unusable direction is skipped with a warning, and the name comes from the
    // buyer in the second copy's XML, trimmed.
    EXPECT_EQ(dup_set_name(copies), "Najem Kowalski");
    EXPECT_TRUE(logs.contains("app_lib::invoice_xml::profile_routing",
                              "backfill: faktura id=1 ma nieprawidłowy kierunek 'outgoing'"));
    copies[1].xml_content = "<broken";
    // Now neither copy can supply a name. That gives an empty result and a warning per copy, not
    // an error.
    EXPECT_FALSE(dup_set_name(copies));
    EXPECT_TRUE(logs.contains("app_lib::invoice_xml::profile_routing",
                              "backfill: nie udało się sparsować XML faktury id=2 przy ustalaniu nazwy"));
}

TEST_F(RoutingDb, RoutesGoWithTheirProfileAndRowsMap) {
    route("A", 1);
    route("B", 2);
    {
        auto conn = pool_->acquire();
        EXPECT_EQ(*route_company_for_name(**conn, kRoutedNip, "B"), 2);
        // The same name under another NIP finds nothing, since a route belongs to the pair of
        // both.
        EXPECT_FALSE(*route_company_for_name(**conn, "0000000000", "B"));
    }
    // Deleting the profile also removes its routes, so the lookup below finds no leftover target.
    exec("DELETE FROM company_config WHERE id = 2");
    auto conn = pool_->acquire();
    EXPECT_FALSE(*route_company_for_name(**conn, kRoutedNip, "B"));

    // Runs while conn is still held, so the pool has to hand out a second connection.
    exec("INSERT INTO profile_name_routes (nip, party_name, company_id) VALUES (?, 'C', 3)", std::string(kRoutedNip));
    exec("DELETE FROM company_config WHERE id = 3");  // cascades
    SQLite::Statement list(conn->db(),
                           "SELECT r.id, r.nip, r.party_name, r.company_id, c.company_name FROM profile_name_routes r "
                           "LEFT JOIN company_config c ON c.id = r.company_id ORDER BY r.id");
    ASSERT_TRUE(list.executeStep());
    auto route_row = row_to_profile_route(list);
    ASSERT_TRUE(route_row) << route_row.error();
    EXPECT_EQ(route_row->company_name, "Profil 1");
    // Routes B and C went with profiles 2 and 3, so A is the single row left.
    EXPECT_FALSE(list.executeStep());
    EXPECT_EQ(records::write_json_compact(*route_row),
              R"({"id":1,"nip":"5260250274","party_name":"A","company_id":1,"company_name":"Profil 1"})");

    // Selects constants, which allows values a real count would never give.
    SQLite::Statement group(conn->db(), "SELECT 'N' AS nip, 'P' AS party_name, -3 AS n, 1 AS has_issued, 2 AS has_received");
    ASSERT_TRUE(group.executeStep());
    auto g = row_to_pending_group(group);
    ASSERT_TRUE(g) << g.error();
    // A negative count becomes 0 and does not wrap to a huge unsigned number.
    EXPECT_EQ(g->count, 0u);
    EXPECT_TRUE(g->has_issued);
    // A flag of 2 reads as false, so not every non-zero value counts as set.
    EXPECT_FALSE(g->has_received);
}

}  // namespace
}  // namespace fakton::invoice_xml
