// A user's sync working with the send pipeline's sessions and KSeF bookkeeping: one renewal
// after a 401, a renewal for a company that is not active, rate-limit blocks shared by the
// profiles of one NIP, and KSeF availability followed across syncs.
#include <gtest/gtest.h>

#include "app_state/app_state.hpp"
#include "crypto/token_crypto.hpp"
#include "ksef_send/session_services.hpp"
#include "ksef_sync/context.hpp"
#include "ksef_sync/manual.hpp"
#include "sync_fixture.hpp"

namespace fakton::sync_test {
namespace {

class SyncSessionTest : public SyncDb {
protected:
    void SetUp() override {
        SyncDb::SetUp();
        give_token(company_);
    }
    // The company logs in with the KSeF token the fake server accepts.
    void give_token(std::int64_t company) {
        run("UPDATE company_config SET ksef_token_encrypted = ? WHERE id = ?",
            {crypto::encrypt_token("test-ksef-token"), company});
    }
    std::size_t logins() const { return ksef_.requests_to("/auth/ksef-token").size(); }
    std::size_t export_orders() const {
        std::size_t n = 0;
        for (const auto& r : ksef_.requests_to("/invoices/exports"))
            if (r.method == "POST") ++n;
        return n;
    }
};

TEST_F(SyncSessionTest, ExpiredSessionIsRenewedOnceAndTheFailedPassesRunAgain) {
    Doc received;
    serve(ksef_number(1), received.xml(), "2026-03-01T00:00:00Z", {"Subject2"});
    ksef_.expire_access_tokens();

    auto result = ksef_sync::sync_invoices_locally(sink_, state_);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->new_invoices, 1u);
    EXPECT_TRUE(result->failures.empty()) << result->warnings.size();
    EXPECT_EQ(logins(), 1u);
    // Both subjects met the 401 and both ran again with the new session.
    EXPECT_EQ(export_orders(), 4u);
    EXPECT_EQ(state_->access_token.get(), ksef_.access_token());
    EXPECT_TRUE(sink_->events("ksef:auth-expired").empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE direction = 'received'"), 1);
}

TEST_F(SyncSessionTest, RenewsTheSessionOfACompanyThatIsNotActive) {
    const std::int64_t other = add_company("Inna", "1234563218");
    give_token(other);
    const auto active_token = state_->access_token.get();

    auto renewed = ksef_sync::renew_session_for(*state_, other);
    ASSERT_TRUE(renewed.has_value()) << renewed.error();
    EXPECT_EQ(*renewed, ksef_.access_token());
    EXPECT_EQ(ksef_send::session_access_token(*state_, other), *renewed);
    // The active company keeps its own session.
    EXPECT_EQ(state_->access_token.get(), active_token);
    ASSERT_FALSE(ksef_.auth_contexts().empty());
    EXPECT_NE(ksef_.auth_contexts().back().find("1234563218"), std::string::npos) << ksef_.auth_contexts().back();
}

TEST_F(SyncSessionTest, ABlockOfAProfileWithTheSameNipRefusesTheSync) {
    struct Case {
        const char* name;
        bool persisted;  // recorded by another process (table) rather than this one (memory)
    };
    for (const Case c : {Case{"this process", false}, Case{"another process", true}}) {
        SCOPED_TRACE(c.name);
        const std::int64_t sibling = add_company(std::string("Oddział ") + c.name, kCompanyNip);
        if (c.persisted)
            run("INSERT INTO ksef_rate_limits (company_id, blocked_until) VALUES (?, '2026-03-05T07:10:00.000Z')",
                {sibling});
        else
            state_->record_rate_limit(sibling, 600);

        auto blocked = ksef_sync::sync_invoices_locally(sink_, state_);
        ASSERT_FALSE(blocked.has_value());
        EXPECT_TRUE(blocked.error().starts_with("KSeF ograniczył liczbę zapytań.")) << blocked.error();
        EXPECT_EQ(export_orders(), 0u);
        EXPECT_EQ(count("SELECT COUNT(*) FROM sync_lease"), 0);
        state_->clear_rate_limits();
        run("DELETE FROM ksef_rate_limits");
        run("DELETE FROM company_config WHERE id = ?", {sibling});
    }
    // A profile with another NIP does not block.
    const std::int64_t stranger = add_company("Obca", "1234563218");
    state_->record_rate_limit(stranger, 600);
    auto result = ksef_sync::sync_invoices_locally(sink_, state_);
    EXPECT_TRUE(result.has_value()) << result.error();
}

TEST_F(SyncSessionTest, OutageIsDeclaredAfterThreeFailedSyncsAndClearedByTheNextGoodOne) {
    for (int sync = 1; sync <= 3; ++sync) {
        SCOPED_TRACE(sync);
        ksef_.script({test::KsefReply::json(503, "{}").for_route("/invoices/exports"),
                      test::KsefReply::json(503, "{}").for_route("/invoices/exports")});
        auto failed = ksef_sync::sync_invoices_locally(sink_, state_);
        EXPECT_FALSE(failed.has_value());
        EXPECT_EQ(sink_->events("ksef:outage-detected").size(), sync == 3 ? 1u : 0u);
    }
    EXPECT_TRUE(sink_->events("ksef:outage-resolved").empty());
    auto ok = ksef_sync::sync_invoices_locally(sink_, state_);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(sink_->events("ksef:outage-resolved").size(), 1u);
}

}  // namespace
}  // namespace fakton::sync_test
