/*
 * Covers the building blocks of background work and then the whole task set. Scopes say which
 * companies a piece of work concerns, WorkRequests gathers them between passes and wakes a waiting
 * thread, Stop lets a sleep be cut short, and BackgroundWork runs named tasks until it is stopped.
 * The blocking calls run under std::async and are judged by timed waits on their futures. The last
 * test spawns the host's real tasks on a test database.
 */
#include "background/work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "bg_db.hpp"
#include "ksef/client.hpp"
#include "whitelist/client.hpp"
#include "support/manual_clock.hpp"

namespace fakton::background {
namespace {

using namespace std::chrono_literals;

Scope scope_of(std::set<std::int64_t> set) { return Scope::companies(std::move(set)); }

TEST(ScopeTest, MergeAndMissing) {
    struct Case {
        Scope into;
        Scope added;
        Scope expected;
    };
    // An empty scope changes nothing, the scope of all companies absorbs whatever it meets, and
    // two sets form their union, so {3} and {7} give {3, 7}.
    const Case cases[] = {
        {Scope(), Scope(), Scope()},
        {Scope(), Scope::all(), Scope::all()},
        {Scope(), scope_of({3}), scope_of({3})},
        {Scope::all(), scope_of({5}), Scope::all()},
        {Scope::all(), Scope(), Scope::all()},
        {scope_of({3}), Scope(), scope_of({3})},
        {scope_of({3}), scope_of({7}), scope_of({3, 7})},
        {scope_of({3}), Scope::all(), Scope::all()},
    };
    for (const auto& c : cases) {
        Scope merged = c.into;
        merged.merge(c.added);
        EXPECT_EQ(merged, c.expected);
    }
    // The answer holds the scope's own ids that the given set lacks, in ascending order: {2, 4, 9}
    // against {4} leaves 2 and 9.
    EXPECT_EQ(scope_of({2, 4, 9}).missing_from({4}), (std::vector<std::int64_t>{2, 9}));
    // A scope of all companies lists no ids, so it has none to report even against an empty set.
    EXPECT_TRUE(Scope::all().missing_from({}).empty());
    EXPECT_TRUE(Scope().missing_from({}).empty());
}

TEST(WorkRequestsTest, RequestsAccumulateAndDeferralsAreForgottenOnlyBySyncRequests) {
    WorkRequests requests;
    requests.request_sync(3);
    requests.request_sync(7);
    requests.request_queue(5);
    auto pending = requests.take_pending();
    EXPECT_EQ(pending.sync, scope_of({3, 7}));
    EXPECT_EQ(pending.queue, scope_of({5}));
    // Taking hands over both scopes and leaves them empty, so the same request is not served
    // twice.
    auto empty = requests.take_pending();
    EXPECT_TRUE(empty.sync.is_none() && empty.queue.is_none());

    requests.request_sync(3);
    // No id means every company. Neither the later request for 9 nor the deferred scope {5}
    // narrows it again.
    requests.request_sync(std::nullopt);
    requests.request_sync(9);
    requests.defer({scope_of({5}), Scope()});
    EXPECT_EQ(requests.take_pending().sync, Scope::all());

    // The answer is true only when the company was not yet marked, so a deferral repeated on each
    // pass is announced once.
    EXPECT_TRUE(requests.announce_deferral(4));
    EXPECT_FALSE(requests.announce_deferral(4));
    requests.request_queue(4);
    EXPECT_FALSE(requests.announce_deferral(4));  // a send request leaves it
    // A new sync request removes the mark of its company, so the next deferral counts as news
    // again.
    requests.request_sync(4);
    EXPECT_TRUE(requests.announce_deferral(4));
    EXPECT_TRUE(requests.announce_deferral(8));
    // A request for every company removes all marks, which is why both takes below find none.
    requests.request_sync(std::nullopt);
    EXPECT_FALSE(requests.take_deferral_announced(4));
    EXPECT_FALSE(requests.take_deferral_announced(8));

    requests.announce_deferral(1);
    requests.announce_deferral(2);
    // Marks outside the given set are dropped: of 1 and 2 only 2 stays.
    requests.retain_deferral_announced({2});
    EXPECT_FALSE(requests.take_deferral_announced(1));
    EXPECT_TRUE(requests.take_deferral_announced(2));
}

TEST(WorkRequestsTest, WaitEndsAtARequestOrAStoredOneAndTheLargestDurationHasNoDeadline) {
    WorkRequests requests;
    std::stop_source stop;
    // Two requests while nobody waits leave one permit.
    requests.request_sync(1);
    requests.request_queue(2);
    const auto start = std::chrono::steady_clock::now();
    // Added to the current time, this duration would overflow the clock's time point, so it has to
    // mean no deadline. The stored permit ends the wait at once.
    requests.wait(std::chrono::milliseconds::max(), stop.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    auto waited = std::async(std::launch::async, [&] { requests.wait(std::chrono::milliseconds::max(), stop.get_token()); });
    // The first wait used up the single permit. The requests for 1 and 2 are still pending, yet
    // they do not end this wait; only a new request does.
    EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
    requests.request_sync(3);
    EXPECT_EQ(waited.wait_for(5s), std::future_status::ready);

    auto stopped = std::async(std::launch::async, [&] { requests.wait(std::chrono::milliseconds::max(), stop.get_token()); });
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
    stop.request_stop();
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

TEST(StopTest, SleepAnswersTrueWhenTheSignalComesFirst) {
    auto clock = std::make_shared<test_support::ManualClock>();
    std::stop_source source;
    Stop stop(source.get_token(), clock);
    // False means the whole time was slept. The manual clock adds it up, so the test itself does
    // not wait.
    EXPECT_FALSE(stop.sleep(5s));
    EXPECT_EQ(clock->slept(), 5s);
    source.request_stop();
    EXPECT_TRUE(stop.requested());
    EXPECT_TRUE(stop.sleep(5s));
    EXPECT_EQ(clock->slept(), 5s);  // no sleep once stopped

    // A real sleep is cut by the signal at once.
    std::stop_source live;
    Stop real(live.get_token(), util::real_clock());
    auto slept = std::async(std::launch::async, [&] { return real.sleep(1h); });
    // Gives the other thread time to enter its sleep. If the signal came earlier, the answer would
    // still be true.
    std::this_thread::sleep_for(50ms);
    live.request_stop();
    ASSERT_EQ(slept.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(slept.get());
}

TEST(BackgroundWorkTest, StopWaitsForIdleTasksAndGivesUpOnABusyOneAfterTheGrace) {
    std::vector<std::string> order;
    std::mutex order_mutex;
    // The loop ends only when sleep() answers true, so a name in the list proves that its task saw
    // the stop. The name is captured by value because the parameter is a reference that ends with
    // this call.
    auto sleeper = [&](const std::string& name) {
        return BackgroundWork::Task{name, [&, name](const Stop& stop) {
                                        while (!stop.sleep(1h)) {
                                        }
                                        std::lock_guard lock(order_mutex);
                                        order.push_back(name);
                                    }};
    };
    // The third task throws at once. That must neither end the process nor make stop() answer
    // false, and only the two sleepers leave their names.
    BackgroundWork idle({sleeper("a"), sleeper("b"), {"c", [](const Stop&) { throw std::runtime_error("boom"); }}},
                        std::make_shared<WorkRequests>(), util::real_clock());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::move(idle).stop(30s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(order.size(), 2u);

    // A task in a long step keeps running past the grace and ends on its own afterwards.
    auto release = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    {
        BackgroundWork busy({sleeper("idle"), {"step", [gate = release->get_future().share(), finished](const Stop&) {
                                                   gate.wait();
                                                   finished->store(true);
                                               }}},
                            std::make_shared<WorkRequests>(), util::real_clock());
        // The step waits on the gate and never looks at its Stop, so the grace of 100 ms runs out
        // and the answer is false.
        EXPECT_FALSE(std::move(busy).stop(100ms));
    }
    EXPECT_FALSE(finished->load());
    release->set_value();
    // Polls for at least 2.5 seconds (500 times 5 ms) before giving up on the released task.
    for (int i = 0; i < 500 && !finished->load(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(finished->load());
}

}  // namespace
}  // namespace fakton::background

namespace fakton::background {
namespace {

TEST(SpawnBackgroundWorkTest, TheHostsTaskSetStopsAtOnceWhenIdle) {
    BgDb db;
    db.company(1);
    // An invoice left in the sending state gives the recovery pass something to do, so its event
    // shows that the tasks are running.
    db.exec("INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, ksef_status) VALUES "
            "(5, 1, 'received', 'R/5', '2026-03-01', 'sending')");
    // The host's real services are wired in: every outside address points at a closed local port.
    // NOLINTBEGIN(concurrency-mt-unsafe): set before the host's threads start
    ::setenv(ksef::api_host_test_env, "127.0.0.1:9", 1);
    ::setenv(whitelist::client::primary_base_env, "https://127.0.0.1:9", 1);
    ::setenv(whitelist::client::fallback_base_env, "https://127.0.0.1:9", 1);
    // NOLINTEND(concurrency-mt-unsafe)
    auto state = db.state();
    auto work = spawn_background_work(state, db.sink);
    // The recovery pass runs at once; the other tasks are in their first waits.
    for (int i = 0; i < 500 && db.sink->named("ksef:sending-recovered").empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(db.text("SELECT ksef_status FROM invoices WHERE id = 5"), "local");
    // Work requested just before the stop must not hold the stop up.
    work.requests()->request_sync(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::move(work).stop(30s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace fakton::background
