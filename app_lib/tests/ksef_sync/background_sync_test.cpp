// Background synchronisation in virtual time against the fake KSeF server: the active
// company's run and its outcomes, and a tick of another company with its 401 renewal, its
// sync-error bookkeeping and its stamp.
#include <gtest/gtest.h>

#include "background/background_sync.hpp"
#include "background/companies.hpp"
#include "background/inactive_sync.hpp"
#include "crypto/token_crypto.hpp"
#include "ksef_send/rate_limit.hpp"
#include "ksef_send/sync_401.hpp"
#include "sync_fixture.hpp"

namespace fakton::sync_test {
namespace {

using background::BgSyncOutcome;
using namespace std::chrono_literals;

class BackgroundSyncTest : public SyncDb {
protected:
    void SetUp() override {
        SyncDb::SetUp();
        run("UPDATE company_config SET ksef_token_encrypted = ? WHERE id = ?",
            {crypto::encrypt_token("test-ksef-token"), company_});
    }
    BgSyncOutcome active_run() { return background::run_background_sync(state_, sink_, company_); }
    // Makes the fixture's company one of the others: another company becomes the active one.
    void make_inactive() {
        const auto other = add_company("Inna", "1234563218");
        state_->active_company_id.set(other);
        state_->access_token.set(std::nullopt);
    }
    util::Result<ksef_sync::SyncResult> tick() {
        return background::run_background_sync_inactive(state_, sink_, company_);
    }
    std::size_t logins() const { return ksef_.requests_to("/auth/ksef-token").size(); }
    std::size_t refreshes() const { return ksef_.requests_to("/auth/token/refresh").size(); }
    std::string stamp() { return scalar("SELECT last_background_sync_at FROM company_config WHERE id = ?", {company_}); }
};

TEST_F(BackgroundSyncTest, ActiveCompanySyncsAndReportsBlocksAndCompanySwitches) {
    serve(ksef_number(1), Doc{}.xml(), "2026-03-01T00:00:00Z", {"Subject2"});
    serve(ksef_number(2), "<Faktura>nie FA(3)</Faktura>", "2026-03-01T00:00:00Z", {"Subject2"});
    auto synced = active_run();
    ASSERT_TRUE(synced.is<BgSyncOutcome::Synced>());
    const auto& result = std::get<BgSyncOutcome::Synced>(synced.value).result;
    EXPECT_EQ(result.new_invoices, 1u);
    EXPECT_EQ(result.failed_invoices, 1u);
    EXPECT_NE(scalar("SELECT failures_json FROM ksef_last_sync_failures WHERE company_id = ?", {company_}), "[]");
    EXPECT_EQ(ksef_.export_requests().size(), 2u);
    EXPECT_TRUE(sink_->events("ksef:rate-limited").empty());

    // A block still running: no KSeF request, one event with the seconds left.
    ksef_send::record_rate_limit_block(*state_, company_, ksef::RateGroup::InvoiceExport, 600);
    auto blocked = active_run();
    ASSERT_TRUE(blocked.is<BgSyncOutcome::RateLimited>());
    EXPECT_EQ(std::get<BgSyncOutcome::RateLimited>(blocked.value).seconds, 600u);
    ASSERT_EQ(sink_->events("ksef:rate-limited").size(), 1u);
    EXPECT_EQ(sink_->events("ksef:rate-limited")[0].payload["retry_after_secs"], 600);
    EXPECT_EQ(sink_->events("ksef:rate-limited")[0].payload["work"], "zamawianie eksportu faktur do synchronizacji");
    EXPECT_EQ(ksef_.export_requests().size(), 2u);
    state_->clear_rate_limits();

    // The active company changed before the run began.
    state_->active_company_id.set(add_company("Inna", "1234563218"));
    EXPECT_TRUE(active_run().is<BgSyncOutcome::CompanyChanged>());
    EXPECT_EQ(ksef_.export_requests().size(), 2u);
}

TEST_F(BackgroundSyncTest, ActiveCompanyRenewsAnExpiredSessionOnceAndGivesUpOnAPersistent401) {
    serve(ksef_number(1), Doc{}.xml(), "2026-03-01T00:00:00Z", {"Subject2"});
    ksef_.expire_access_tokens();
    auto renewed = active_run();
    ASSERT_TRUE(renewed.is<BgSyncOutcome::Synced>()) << renewed.value.index();
    EXPECT_EQ(std::get<BgSyncOutcome::Synced>(renewed.value).result.new_invoices, 1u);
    EXPECT_EQ(logins(), 1u);

    // Every export answers 401, also right after the renewal: the token is judged revoked.
    const auto refusal = test::KsefReply::problem(401, "Token wygasł").for_route("/invoices/exports");
    ksef_.script(std::vector<test::KsefReply>(4, refusal));
    auto persistent = active_run();
    ASSERT_TRUE(persistent.is<BgSyncOutcome::Failed>()) << persistent.value.index();
    EXPECT_EQ(std::get<BgSyncOutcome::Failed>(persistent.value).message, ksef_send::kPersistent401Message);
    EXPECT_EQ(logins() + refreshes(), 2u);
    EXPECT_EQ(sink_->events("ksef:auth-expired").size(), 1u);
}

TEST_F(BackgroundSyncTest, CleanTickOfAnotherCompanyClearsItsErrorAndStampsIt) {
    make_inactive();
    serve(ksef_number(1), Doc{}.xml(), "2026-03-01T00:00:00Z", {"Subject2"});
    state_->record_sync_error(company_, "wcześniejszy błąd");
    auto result = tick();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->new_invoices, 1u);
    EXPECT_FALSE(state_->sync_errors.read()->contains(company_));
    EXPECT_EQ(stamp(), background::background_stamp(clock_->now()));
    EXPECT_EQ(logins(), 1u);
    EXPECT_TRUE(state_->syncing_companies.read()->empty());
}

TEST_F(BackgroundSyncTest, TickOfAnotherCompanyRenewsOnceForBoth401sAndJudgesAPersistentOne) {
    make_inactive();
    // Both subjects meet a 401; the renewed context serves both retries.
    ksef_.script({test::KsefReply::problem(401, "Token wygasł").for_route("/invoices/exports"),
                  test::KsefReply::problem(401, "Token wygasł").for_route("/invoices/exports")});
    auto renewed = tick();
    ASSERT_TRUE(renewed.has_value()) << renewed.error();
    EXPECT_EQ(logins(), 2u);  // the first context, then one renewal
    EXPECT_EQ(ksef_.export_requests().size(), 2u);  // the retries (scripted answers are not listed)
    EXPECT_FALSE(state_->sync_errors.read()->contains(company_));

    // A 401 again right after the renewal: the text blames the token, so it is recorded as the
    // company's credential error instead of a sync error.
    const auto refusal = test::KsefReply::problem(401, "Token wygasł").for_route("/invoices/exports");
    ksef_.script(std::vector<test::KsefReply>(4, refusal));
    const std::string stamped = stamp();
    clock_->advance(1h);
    auto persistent = tick();
    ASSERT_FALSE(persistent.has_value());
    EXPECT_EQ(persistent.error(), "KSeF: persistent 401 after re-auth — token may be revoked");
    EXPECT_EQ(logins(), 3u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ksef_credential_errors WHERE company_id = ?", {company_}), 1);
    EXPECT_EQ(sink_->events("ksef:credential-error").size(), 1u);
    EXPECT_FALSE(state_->sync_errors.read()->contains(company_));
    EXPECT_EQ(stamp(), stamped);
}

// Forwards events and switches the KSeF environment at the first one it sees.
class SwitchingSink final : public core_events::EventSink {
public:
    explicit SwitchingSink(std::shared_ptr<app_state::AppState> state) : state_(std::move(state)) {}
    void emit(records::Event, nlohmann::json) noexcept override {
        if (!switched_.exchange(true)) state_->environment_generation.fetch_add(1);
    }

private:
    std::shared_ptr<app_state::AppState> state_;
    std::atomic<bool> switched_{false};
};

TEST_F(BackgroundSyncTest, TickOfAnotherCompanyAfterAnEnvironmentSwitchLeavesItsBookkeepingAlone) {
    make_inactive();
    serve(ksef_number(1), Doc{}.xml(), "2026-03-01T00:00:00Z", {"Subject2"});
    state_->record_sync_error(company_, "wcześniejszy błąd");
    auto sink = std::make_shared<SwitchingSink>(state_);
    auto result = background::run_background_sync_inactive(state_, sink, company_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "environment switched");
    EXPECT_EQ(state_->sync_errors.read()->at(company_).message, "wcześniejszy błąd");
    EXPECT_EQ(stamp(), "NULL");
}

}  // namespace
}  // namespace fakton::sync_test
