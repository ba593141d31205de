// Each way a person or the program sends keeps KSeF's limits and outages alike: a 429 blocks the
// send's groups (in memory and for every process) and tells the window, a 5xx counts towards an
// outage, and a block on another group's work does not hold a send back.
#include <gtest/gtest.h>

#include <functional>

#include "db/pool.hpp"
#include "ksef/client.hpp"
#include "ksef_send/manual_send.hpp"
#include "ksef_send/rate_limit.hpp"
#include "ksef_send/ready_queue.hpp"
#include "ksef_send/session_services.hpp"
#include "send_fixture.hpp"

namespace fakton::send_test {
namespace {

using namespace ksef_send;
using test::KsefReply;

struct SendPath {
    const char* name;
    const char* start_status;
    std::function<void(SendFixture&, std::int64_t)> send;
};

const std::vector<SendPath>& rate_limited_send_paths() {
    static const std::vector<SendPath> paths = {
        {"one invoice", "draft",
         [](SendFixture& t, std::int64_t id) {
             (void)send_under_lease_for(*t.state_, t.sink_, t.state_->environment_generation.load(), t.company_, id,
                                        std::chrono::seconds(5));
         }},
        {"retry", "rejected", [](SendFixture& t, std::int64_t id) { (void)retry_send_under_lease(*t.state_, t.sink_, id); }},
        {"queue", "ready_to_send",
         [](SendFixture& t, std::int64_t) { (void)run_ready_to_send_queue(*t.state_, t.sink_, t.company_); }},
    };
    return paths;
}

class RateLimitPathsTest : public SendFixture {
public:
    // A fresh client each time, so the Ministry's key is fetched again.
    void fresh_client() {
        state_->ksef_client.set(
            *ksef::KsefClient::build(fake_.base_url(), records::KsefEnvironment::test, fake_.client_options()));
    }
    void forget_blocks() {
        clock_->advance(std::chrono::minutes(10));  // past every Retry-After of these tests
        state_->clear_rate_limits();
        run("DELETE FROM ksef_rate_limits");
        state_->record_ksef_success();
        sink_.clear();
    }
    std::int64_t invoice_in(const char* status) {
        const std::int64_t id = create_invoice();
        run("UPDATE invoices SET ksef_status = '" + std::string(status) + "' WHERE id = " + std::to_string(id));
        return id;
    }
};

TEST_F(RateLimitPathsTest, A429OnEachSendPathBlocksTheSendsGroupsForEveryProcess) {
    for (const auto& path : rate_limited_send_paths()) {
        SCOPED_TRACE(path.name);
        forget_blocks();
        const std::int64_t id = invoice_in(path.start_status);
        fake_.script({KsefReply::rate_limited("300").for_route("/sessions/online")});
        path.send(*this, id);

        EXPECT_EQ(scalar("SELECT rate_group FROM ksef_rate_limits WHERE company_id = 1"), "onlineSession");
        auto pool = db::create_pool(dir_.path(), records::KsefEnvironment::test);
        ASSERT_TRUE(pool.has_value()) << pool.error();
        auto other = app_state::AppState::create(*pool, records::KsefEnvironment::test, dir_.path(), company_);
        other->set_clock(clock_);
        EXPECT_EQ(nip_rate_limit_remaining(*other, company_, ksef::send_groups), std::chrono::seconds(300));
        EXPECT_EQ(nip_rate_limit_remaining(*other, company_, ksef::sync_groups), std::nullopt);
        EXPECT_FALSE(sink_.named("ksef:rate-limited").empty());

        // While it lasts the path calls KSeF no more.
        const auto before = fake_.requests().size();
        const std::int64_t next = invoice_in(path.start_status);
        path.send(*this, next);
        EXPECT_EQ(fake_.requests().size(), before);
        EXPECT_EQ(status_of(next), path.start_status);
        run("DELETE FROM invoices WHERE id IN (" + std::to_string(id) + ", " + std::to_string(next) + ")");
    }
}

// The login, the Ministry's key and the session are each the first call that can find KSeF down.
TEST_F(RateLimitPathsTest, A5xxOnEachSendPathCountsTowardsAnOutage) {
    for (const char* route : {"/auth/challenge", "/security/", "/sessions/online"}) {
        for (const auto& path : rate_limited_send_paths()) {
            SCOPED_TRACE(std::string(path.name) + " " + route);
            forget_blocks();
            fresh_client();
            clear_session(*state_, company_);
            // Logged in already unless the login itself is to fail; the new client has no key yet.
            if (std::string_view(route) != "/auth/challenge") {
                ASSERT_TRUE(ensure_authenticated(*state_).has_value());
                fresh_client();
            }
            const std::int64_t id = invoice_in(path.start_status);
            // Two failures already: this one declares the outage.
            (void)state_->record_ksef_outage_failure();
            (void)state_->record_ksef_outage_failure();
            fake_.script({KsefReply{.status = 503, .body = "Service Unavailable", .content_type = "text/plain"}
                              .for_route(route)});
            path.send(*this, id);
            EXPECT_TRUE(state_->is_ksef_outage());
            EXPECT_EQ(sink_.named("ksef:outage-detected").size(), 1u);
            run("DELETE FROM invoices WHERE id = " + std::to_string(id));
        }
    }
}

// A synchronisation's 429 (the export order) holds only the synchronisation: every send path
// goes on to KSeF's acceptance.
TEST_F(RateLimitPathsTest, AnExportBlockDoesNotHoldASendBack) {
    for (const auto& path : rate_limited_send_paths()) {
        SCOPED_TRACE(path.name);
        forget_blocks();
        const auto text = ksef::KsefError::rate_limited(600, ksef::RateGroup::InvoiceExport).to_string();
        ASSERT_TRUE(record_context_rate_limit(*state_, text, company_, state_->environment_generation.load()));
        const std::int64_t id = invoice_in(path.start_status);
        path.send(*this, id);
        EXPECT_EQ(status_of(id), "accepted");
        EXPECT_TRUE(nip_rate_limit_remaining(*state_, company_, ksef::sync_groups).has_value());
    }
}

}  // namespace
}  // namespace fakton::send_test
