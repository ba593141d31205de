// GET /status over a seeded database: what each company entry counts, what is left out, the
// leases by their stamps, and the step that fails the report.

#include <chrono>
#include <string>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state/lease.hpp"
#include "daemon/status_report.hpp"
#include "ksef/credential_error.hpp"
#include "ksef/error.hpp"
#include "daemon_state.hpp"

namespace fakton::daemon_test {
namespace {

using namespace std::chrono_literals;

class StatusReport : public ::testing::Test {
protected:
    void add_lease(std::int64_t company_id, std::chrono::milliseconds expires_in) {
        db_.run(
            "INSERT INTO sync_lease (company_id, owner, pid, token, heartbeat_at, expires_at) VALUES (?, 'gui', "
            "77, 'secret-lease-token', ?, ?)",
            {company_id, app_state::format_timestamp(kNow - 10s), app_state::format_timestamp(kNow + expires_in)});
    }
    void add_subject(std::int64_t invoice_id, const std::string& unit, std::int64_t role) {
        db_.run("INSERT INTO invoice_additional_subjects (invoice_id, name, tax_id_type, tax_id_value, rola) VALUES "
                "(?, 'Jednostka', 'IDWEW', ?, ?)",
                {invoice_id, unit, role});
    }
    void add_marker(std::int64_t company_id, const std::string& subject, const test::SqlValue& at) {
        db_.run("INSERT INTO ksef_sync_state (company_id, subject_type, last_sync_at) VALUES (?, ?, ?)",
                {company_id, subject, at});
    }

    DaemonState db_;
};

TEST_F(StatusReport, CompaniesCountOnlyTheirOwnDocumentsAndLiveLeasesAreListed) {
    const std::int64_t unit = db_.add_company("Z jednostką", true, "5260250274");
    const std::int64_t plain = db_.add_company("Bez pracy w tle", false, "1234563218");
    const std::int64_t gone = db_.add_company("Nieaktywna", true, "9471998633");
    db_.run("UPDATE company_config SET is_active = 0 WHERE id = ?", {gone});
    db_.run("UPDATE company_config SET podmiot3_filter = 'JW1', last_background_sync_at = "
            "'2026-03-10T11:00:00+00:00' WHERE id = ?",
            {unit});

    // Unread received invoices of the unit's company: only the one addressed to its unit, in
    // a recipient role, counts.
    add_subject(db_.add_invoice(unit, "received", "synced"), "JW1", 2);
    add_subject(db_.add_invoice(unit, "received", "synced"), "JW1", 10);
    add_subject(db_.add_invoice(unit, "received", "synced"), "JW2", 2);
    add_subject(db_.add_invoice(unit, "received", "synced"), "JW1", 5);
    db_.add_invoice(unit, "received", "synced");
    add_subject(db_.add_invoice(unit, "received", "synced", "invoice", /*read=*/true), "JW1", 2);
    add_subject(db_.add_invoice(unit, "received", "synced", "proforma"), "JW1", 2);
    // Without a unit every unread received invoice counts; issued and pro-formas never do.
    db_.add_invoice(plain, "received", "synced");
    db_.add_invoice(plain, "received", "synced");
    db_.add_invoice(plain, "issued", "draft");
    db_.add_invoice(plain, "received", "synced", "proforma");
    // The send queue: issued invoices in ready_to_send only.
    db_.add_invoice(unit, "issued", "ready_to_send");
    db_.add_invoice(unit, "issued", "ready_to_send");
    db_.add_invoice(unit, "issued", "ready_to_send", "proforma");
    db_.add_invoice(unit, "issued", "draft");
    db_.add_invoice(gone, "issued", "ready_to_send");

    add_marker(unit, "Subject2", std::string("2026-03-09T08:00:00+00:00"));
    add_marker(unit, "Subject1", nullptr);
    add_marker(unit, "AuthorizedSubject", std::string("2026-03-01T08:00:00+00:00"));
    add_marker(gone, "Subject1", std::string("2026-03-02T08:00:00+00:00"));
    // The longest block of any group is reported with the work it holds back.
    db_.run("INSERT INTO ksef_rate_limits (company_id, rate_group, blocked_until) VALUES (?, 'invoiceSend', ?), "
            "(?, 'invoiceExport', ?)",
            {unit, app_state::format_timestamp(kNow + 400ms), unit, app_state::format_timestamp(kNow + 300ms)});

    // A queue that stands still says why: a defect of the settings, or of the login data.
    db_.run("INSERT INTO ksef_send_queue_blockers (company_id, recorded_at, reason) VALUES (?, '2026-03-10 11:00:00', "
            "'Brak kodu kraju sprzedawcy.')",
            {plain});

    add_lease(unit, 1ms);    // one millisecond left: listed
    add_lease(plain, 0ms);   // expires this very millisecond: left out
    add_lease(gone, 60s);    // an inactive company's lease is still reported
    add_lease(99, -1ms);     // expired a millisecond ago: left out

    auto report = daemon::collect_status(*db_.ctx);
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_FALSE(report->migrations.empty());
    EXPECT_EQ(report->migrations.front(),
              test::sql_scalar(db_.pool, "SELECT name FROM _migrations ORDER BY rowid LIMIT 1"));
    report->migrations = {"m"};
    const std::string lease_at = app_state::format_timestamp(kNow - 10s);
    const std::string expected =
        R"({"version":"0.19.1","pid":4242,"started_at":"2026-03-10T11:55:00Z","parent_pid":null,"shutting_down":false,)"
        R"("environment":"test","migrations":["m"],"companies":[)"
        R"({"id":)" + std::to_string(unit) + R"(,"name":"Z jednostką","nip":"5260250274","background":true,)"
        R"("last_background_sync_at":"2026-03-10T11:00:00+00:00","last_sync_at":[)"
        R"({"subject_type":"AuthorizedSubject","last_sync_at":"2026-03-01T08:00:00+00:00"},)"
        R"({"subject_type":"Subject1","last_sync_at":null},)"
        R"({"subject_type":"Subject2","last_sync_at":"2026-03-09T08:00:00+00:00"}],)"
        R"("rate_limited_for_secs":1,"rate_limited_work":"wysyłka faktur","unread_received":2,"ready_to_send":2,"send_blocked":null},)"
        R"({"id":)" + std::to_string(plain) + R"(,"name":"Bez pracy w tle","nip":"1234563218","background":false,"last_background_sync_at":null,)"
        R"("last_sync_at":[],"rate_limited_for_secs":null,"rate_limited_work":null,"unread_received":2,"ready_to_send":0,)"
        R"("send_blocked":"Brak kodu kraju sprzedawcy."}],)"
        R"("leases":[{"company_id":)" + std::to_string(unit) + R"(,"owner":"gui","pid":77,"heartbeat_at":")" + lease_at +
        R"(","expires_at":"2026-03-10T12:00:00.001Z"},{"company_id":)" + std::to_string(gone) + R"(,"owner":"gui","pid":77,"heartbeat_at":")" +
        lease_at + R"(","expires_at":"2026-03-10T12:01:00.000Z"}]})";
    EXPECT_EQ(daemon_link::format_status(*report), expected);

    // The route answers the same report; after a stop was asked for it says so.
    db_.ctx->shutting_down->set();
    const daemon::Reply reply = daemon::status(*db_.ctx, "");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.find("secret-lease-token"), std::string::npos);
    auto read = daemon_link::parse_status(reply.body);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE(read->shutting_down);
    EXPECT_EQ(read->companies, report->companies);
}

// KSeF's refusal of permissions (a 403) recorded for the company's login data stops its queue:
// the report says so in place of any other blocker, and leaves the company out of background
// work, until the login data change.
TEST_F(StatusReport, ARefusalOfPermissionsIsReportedAsTheQueuesBlockerWhileTheLoginDataStay) {
    const std::int64_t company = db_.add_company("Bez uprawnień", true, "5260250274");
    db_.add_invoice(company, "issued", "ready_to_send");
    db_.run("INSERT INTO ksef_send_queue_blockers (company_id, recorded_at, reason) VALUES (?, '2026-03-10 11:00:00', "
            "'Brak kodu kraju sprzedawcy.')",
            {company});
    const std::string refusal =
        ksef::KsefError::permission_denied("Brak wymaganych uprawnień do wykonania operacji.").message;
    ASSERT_TRUE(ksef::note_credential_failure(db_.pool, *db_.ctx->sink, company, refusal, std::nullopt));
    ASSERT_EQ(test::sql_scalar(db_.pool, "SELECT kind FROM ksef_credential_errors WHERE company_id = ?", {company}),
              "no_permission");

    auto blocked = daemon::collect_status(*db_.ctx);
    ASSERT_TRUE(blocked.has_value()) << blocked.error();
    ASSERT_EQ(blocked->companies.size(), 1U);
    EXPECT_EQ(blocked->companies[0].send_blocked, refusal);
    EXPECT_FALSE(blocked->companies[0].background);
    EXPECT_EQ(blocked->companies[0].ready_to_send, 1);

    // A new token: the refusal was of the old login data.
    db_.run("UPDATE company_config SET ksef_token_encrypted = 'nowy token' WHERE id = ?", {company});
    auto cleared = daemon::collect_status(*db_.ctx);
    ASSERT_TRUE(cleared.has_value()) << cleared.error();
    EXPECT_EQ(cleared->companies[0].send_blocked, "Brak kodu kraju sprzedawcy.");
    EXPECT_TRUE(cleared->companies[0].background);
}

TEST_F(StatusReport, ADatabaseWithoutActiveCompaniesStillReportsItself) {
    db_.ctx->parent_pid = 31337;
    add_lease(5, 30s);
    auto report = daemon::collect_status(*db_.ctx);
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_TRUE(report->companies.empty());
    EXPECT_FALSE(report->migrations.empty());
    ASSERT_EQ(report->leases.size(), 1U);
    EXPECT_EQ(report->parent_pid, 31337U);
}

TEST_F(StatusReport, TheFirstFailingStepFailsTheWholeReport) {
    struct Case {
        const char* name;
        std::string sql;
        std::string error;
    };
    // Without its additional subjects the unit's unread count fails, and with it the report:
    // a count it cannot take is not shown as none.
    const Case cases[] = {
        {"unread count", "UPDATE company_config SET podmiot3_filter = 'JW1'; DROP TABLE invoice_additional_subjects",
         "Nie udało się pobrać liczby nieprzeczytanych faktur: no such table: invoice_additional_subjects"},
        {"sync markers", "DROP TABLE ksef_sync_state",
         "Nie udało się odczytać stanu synchronizacji: no such table: ksef_sync_state"},
        {"leases", "DROP TABLE sync_lease", "Nie udało się odczytać lease: no such table: sync_lease"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonState fresh;
        fresh.add_invoice(fresh.add_company("Firma", true, "5260250274"), "received", "synced");
        auto conn = fresh.pool.acquire();
        ASSERT_TRUE(conn.has_value());
        conn->db().exec(c.sql);
        auto report = daemon::collect_status(*fresh.ctx);
        ASSERT_FALSE(report.has_value());
        EXPECT_EQ(report.error(), c.error);
        const daemon::Reply reply = daemon::status(*fresh.ctx, "");
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body, nlohmann::json({{"error", c.error}}).dump());
    }
}

}  // namespace
}  // namespace fakton::daemon_test
