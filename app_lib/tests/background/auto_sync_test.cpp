/*
 * Drives the background sync passes, the endless loop around them and single queue runs against a
 * real SQLite database, with the KSeF work replaced by fakes. Each fake appends a word and a
 * company id to one call log, so a test checks both what ran and in which order, while a recording
 * sink holds the events that were told. Requests wait in a shared object that survives between
 * passes, which is how deferred work is seen to carry over. Time comes from one fake clock that
 * starts at 07:00 UTC on 2026-03-05, so due times and waits are exact.
 */
#include "background/auto_sync.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>

#include "background/companies.hpp"
#include "bg_db.hpp"
#include "support/loop_clock.hpp"
#include "support/log_capture.hpp"

namespace fakton::background {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
// The log target that the captured messages are looked up under, so it must match the one the loop
// logs with.
constexpr const char* kLoop = "app_lib::background::auto_sync";

// Members are initialised in the order they are declared: the base's pool and the clock must exist
// before the app state and the request store that are built from them. Tests steer the fakes by
// changing the fields below between passes, since the lambdas read them through this at each call.
struct LoopFixture : BgDb {
    std::shared_ptr<test_support::LoopClock> clock = std::make_shared<test_support::LoopClock>();
    std::shared_ptr<app_state::AppState> app = state(1);
    WorkRequests requests{clock};
    std::stop_source stop;
    BackgroundServices services;
    std::vector<std::string> calls;
    // Seconds left on the rate limit, by company id. A company without an entry counts as not
    // limited.
    std::map<std::int64_t, std::uint64_t> blocked;
    // What the active company's run returns, by company id. Without an entry it succeeds with two
    // new invoices.
    std::map<std::int64_t, BgSyncOutcome> active_outcomes;
    // One invoice sent and none failed. The default is not empty because a queue run with all
    // counts at zero raises no event, and tests could then not see it in the sink.
    util::Result<QueueCounts> queue_result = QueueCounts{1, 0};

    LoopFixture() {
        // Stamps, leases and due times have to be read from the same clock, otherwise advancing it
        // in a test would move only some of them.
        app->set_clock(clock);
        services.nip_rate_limit_remaining = [this](app_state::AppState&, std::int64_t id,
                                                   ksef::RateGroups) -> std::optional<std::uint64_t> {
            if (auto b = blocked.find(id); b != blocked.end()) return b->second;
            return std::nullopt;
        };
        services.run_background_sync = [this](app_state::AppState& s, core_events::EventSink&, std::int64_t id) {
            calls.push_back("sync " + std::to_string(id));
            EXPECT_EQ(s.sync_lease_loss(id), std::nullopt);  // runs under this process's lease
            // The active company's fake leaves the stamp column alone, so a stamp found after such
            // a run was written by the pass itself.
            if (auto o = active_outcomes.find(id); o != active_outcomes.end()) return o->second;
            ksef_sync::SyncResult r;
            r.new_invoices = 2;
            return BgSyncOutcome{BgSyncOutcome::Synced{r}};
        };
        services.run_background_sync_inactive = [this](app_state::AppState&, core_events::EventSink&,
                                                       std::int64_t id) -> util::Result<ksef_sync::SyncResult> {
            calls.push_back("inactive " + std::to_string(id));
            // The tick of another company stamps itself.
            exec("UPDATE company_config SET last_background_sync_at = '" + background_stamp(clock->now()) +
                 "' WHERE id = " + std::to_string(id));
            return ksef_sync::SyncResult{};
        };
        services.process_ready_to_send_queue = [this](app_state::AppState&, core_events::EventSink&, std::uint64_t,
                                                      app_state::SyncLease& lease) {
            // The id is read from the lease rather than from the app state, so the log shows which
            // company's lease the queue was run under.
            calls.push_back("queue " + std::to_string(lease.company_id()));
            return queue_result;
        };
        services.schedule_whitelist_pass = [this](app_state::AppState&, core_events::EventSink&) {
            calls.push_back("whitelist");
        };
    }
    // Runs one pass without the loop's waits. The stop token comes from the same source each time,
    // so a stop requested once holds for later passes too.
    void pass() { run_auto_sync_pass(*app, *sink, requests, Stop(stop.get_token(), clock), services); }
    void pref(const std::string& key, const std::string& value) {
        exec("INSERT OR REPLACE INTO app_preferences (key, value) VALUES ('" + key + "', '" + value + "')");
    }
    // Shortens each event to its name and company id, such as "ksef:queue-processed 2", in the
    // order they were sent. The payload must hold company_id, because indexing a const JSON object
    // does not add a missing key.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : sink->events()) out.push_back(e.name + " " + e.payload["company_id"].dump());
        return out;
    }
};

TEST(AutoSyncPreferencesTest, AutoSyncAndIntervalReadings) {
    BgDb db;
    test::LogCapture capture;
    // With no row stored, sync is on and runs every 15 minutes.
    EXPECT_TRUE(read_auto_sync(db.pool));
    EXPECT_EQ(read_sync_interval(db.pool), 900s);
    struct Case {
        const char* value;
        seconds interval;
    };
    // Minutes become seconds, with 15 minutes as the floor: "5" gives 900 s and "20" gives 1200 s.
    // Zero is kept as 0 s instead of being raised. Text that is no plain number, a negative one, a
    // leading space or a value past 32 bits also reads as 0 s, while a leading plus is accepted.
    for (auto c : {Case{"5", 900s}, Case{"20", 1200s}, Case{"0", 0s}, Case{"+16", 960s}, Case{"abc", 0s},
                   Case{"-5", 0s}, Case{" 5", 0s}, Case{"4294967296", 0s}}) {
        db.exec(std::string("INSERT OR REPLACE INTO app_preferences (key, value) VALUES ('sync_interval_minutes', '") +
                c.value + "')");
        EXPECT_EQ(read_sync_interval(db.pool), c.interval) << c.value;
    }
    EXPECT_TRUE(capture.contains(kLoop, "Unexpected sync_interval_minutes value: 'abc'"));
    // Only the exact text "true" switches sync on. A missing row means on, but an unknown value
    // means off, and letter case and spaces count.
    for (auto [value, on] : {std::pair{"true", true}, {"false", false}, {"TRUE", false}, {" true", false}}) {
        db.exec(std::string("INSERT OR REPLACE INTO app_preferences (key, value) VALUES ('auto_sync', '") + value + "')");
        EXPECT_EQ(read_auto_sync(db.pool), on) << value;
    }
    EXPECT_TRUE(capture.contains(kLoop, "Unexpected auto_sync value: 'TRUE', defaulting to false"));
}

// The wait is the sync interval, at least 60 s, doubled once per retry and capped at 14400 s.
// Three retries at 900 s give 900 × 8 = 7200 s; five would give 28800 s and are cut to the cap.
TEST(AutoSyncPreferencesTest, ErrorBackoffDoublesPerFailureUpToFourHours) {
    BgDb db;
    auto state = db.state();
    const auto t = sys_days{year{2026} / 3 / 5} + 7h;
    struct Case {
        std::uint32_t retries;
        seconds interval;
        seconds limit;
    };
    // Seventy retries check that the doubling does not overflow: shifting by that many bits would
    // be undefined for a 64-bit number, yet the result must still be the cap.
    for (auto c : {Case{0, 900s, 900s}, Case{3, 900s, 7200s}, Case{5, 900s, 14400s}, Case{0, 0s, 60s},
                   Case{70, 900s, 14400s}}) {
        state->sync_errors.write()->insert_or_assign(4, app_state::SyncError{"x", t, c.retries});
        // The block is half open: it still holds one second before the limit and is gone exactly
        // at it.
        EXPECT_TRUE(is_sync_blocked_by_error(*state, 4, c.interval, t + c.limit - 1s)) << c.retries;
        EXPECT_FALSE(is_sync_blocked_by_error(*state, 4, c.interval, t + c.limit)) << c.retries;
    }
    EXPECT_TRUE(is_sync_blocked_by_error(*state, 4, 900s, t - 1h));  // a failure in the future counts as now
    // Company 5 has no recorded error, so nothing blocks it.
    EXPECT_FALSE(is_sync_blocked_by_error(*state, 5, 900s, t));
}

TEST(AutoSyncPassTest, ActiveCompanyFirstStampedThenOthersAndQueuesAfterSuccess) {
    LoopFixture f;
    f.company(1);
    f.company(2);
    f.company(3, ", last_background_sync_at", ", '2026-03-05T06:59:00+00:00'");  // not due yet
    // Making company 2 active shows that the order follows the active company and not the ids.
    f.app->active_company_id.set(2);
    f.pass();
    // Each company's queue runs right after its own sync. The whitelist pass is scheduled once,
    // between the active company's sync and its queue. Company 3 was stamped one minute ago and is
    // left out.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"sync 2", "whitelist", "queue 2", "inactive 1", "queue 1"}));
    EXPECT_EQ(f.text("SELECT last_background_sync_at FROM company_config WHERE id = 2"), "2026-03-05T07:00:00+00:00");
    EXPECT_EQ(f.names(), (std::vector<std::string>{
                             "ksef:background-sync-started 2", "ksef:background-sync-done 2", "ksef:queue-processed 2",
                             "ksef:background-sync-started 1", "ksef:background-sync-done 1", "ksef:queue-processed 1"}));
    EXPECT_EQ(f.sink->events()[1].payload["new_invoices"], 2);
    EXPECT_EQ(f.sink->events()[2].payload["company_name"], "Firma 2 sp. z o.o.");
    // No lease row may outlive the pass, or the company would look busy to other processes.
    EXPECT_TRUE(f.text("SELECT COUNT(*) FROM sync_lease") == "0");

    // Nothing is due a minute later; with auto_sync off only explicit requests run.
    f.calls.clear();
    // It is now 07:01. Companies 1 and 2 were stamped 60 s ago and company 3 two minutes ago, all
    // well under the 900 s interval.
    f.clock->inner->advance(60s);
    f.pass();
    EXPECT_TRUE(f.calls.empty());
    f.pref("auto_sync", "false");
    f.requests.request_sync(3);
    f.requests.request_queue(1);
    f.pass();
    // The requested queue goes before the requested sync. Company 3 was asked only for a sync, but
    // a successful sync brings its queue along.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"queue 1", "inactive 3", "queue 3"}));
    EXPECT_EQ(f.sink->events().back().payload["requested"], nullptr);  // the queue event has no such key
    EXPECT_EQ(f.sink->named("ksef:background-sync-done").back().payload["requested"], true);
}

// Whoever asks for a sync gets one answer. If the rate limit delays it, that answer is the
// deferral; the request stays stored, later blocked passes stay silent, and the run that finally
// happens is reported as background work.
TEST(AutoSyncPassTest, DeferredRequestIsAnsweredOnceAndItsEventualRunIsNotRequested) {
    LoopFixture f;
    f.company(1);
    f.company(4);
    f.pref("auto_sync", "false");
    // 90 s is told as about 2 minutes, so the remaining time is rounded up.
    f.blocked[4] = 90;
    f.requests.request_sync(4);
    test::LogCapture capture;
    // Both passes meet the same block, but only the first may send an event.
    f.pass();
    f.pass();
    auto done = f.sink->named("ksef:background-sync-done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].payload["requested"], true);
    EXPECT_EQ(done[0].payload["aborted"],
              "Synchronizacja odłożona; KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 2 min. "
              "Praca w tle uruchomi ją sama po tym czasie.");
    EXPECT_TRUE(capture.contains(kLoop, "bg sync: sync-now for {4} not served in this pass, kept for the next one"));

    f.blocked.clear();
    f.pass();
    done = f.sink->named("ksef:background-sync-done");
    ASSERT_EQ(done.size(), 2u);
    // False, because the asker was already answered by the deferral above.
    EXPECT_EQ(done[1].payload["requested"], false);
    EXPECT_EQ(done[1].payload["aborted"], nullptr);
    // The run that took place has used up the stored request.
    EXPECT_TRUE(f.requests.take_pending().sync.is_none());
}

TEST(AutoSyncPassTest, RequestsForUnlistedOrLeasedCompanies) {
    LoopFixture f;
    f.company(1);
    f.company(5);
    // Switching the company off takes it from the background list although its token is still
    // stored. Such a request can never be served by waiting, so it is refused with an error and
    // dropped, unlike a deferred one.
    f.exec("UPDATE company_config SET background_enabled = 0 WHERE id = 5");
    f.pref("auto_sync", "false");
    f.requests.request_sync(5);
    f.requests.request_queue(5);
    f.pass();
    auto errors = f.sink->named("ksef:background-sync-error");
    // One error covers both the sync and the queue request.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["message"], std::string(texts::not_on_background_list));
    EXPECT_EQ(errors[0].payload["requested"], true);
    EXPECT_TRUE(f.calls.empty());
    EXPECT_TRUE(f.requests.take_pending().sync.is_none());

    // Another process holds company 1: one deferral naming it, retried each pass.
    auto other = app_state::try_acquire(f.pool, 1, {"cli", static_cast<std::uint32_t>(::getpid())}, f.clock);
    // The holder uses this process's own PID but another name, and the pass still treats the lease
    // as foreign.
    ASSERT_TRUE(other && other->acquired());
    f.requests.request_sync(1);
    f.pass();
    f.pass();
    auto done = f.sink->named("ksef:background-sync-done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].payload["aborted"].get<std::string>().find("firmę synchronizuje teraz cli (PID " + std::to_string(::getpid()) + ")"),
              std::string::npos);
    // The request is still pending after two passes that found the lease taken.
    EXPECT_EQ(f.requests.take_pending().sync, Scope::companies({1}));
}

TEST(AutoSyncPassTest, EnvironmentSwitchInTheActiveRunEndsTheSweepAndKeepsRequests) {
    LoopFixture f;
    f.company(1);
    f.company(2);
    f.active_outcomes[1] = BgSyncOutcome{BgSyncOutcome::EnvironmentSwitched{}};
    // No id means all companies are asked for.
    f.requests.request_sync(std::nullopt);
    f.pass();
    // Company 2 must not be synced: the sweep started in an environment that is no longer the
    // current one.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"sync 1"}));
    auto done = f.sink->named("ksef:background-sync-done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].payload["aborted"], "Synchronizacja przerwana — zmieniono środowisko");
    // Without a stamp the interrupted company stays due.
    EXPECT_EQ(f.text("SELECT last_background_sync_at FROM company_config WHERE id = 1"), std::nullopt);
    // Company 1's request was answered by the aborted event, so only company 2's is left.
    EXPECT_EQ(f.requests.take_pending().sync, Scope::companies({2}));

    // A failed run is stamped and reported as an error.
    f.active_outcomes[1] = BgSyncOutcome{BgSyncOutcome::Failed{"KSeF network error"}};
    f.requests.request_sync(1);
    f.pass();
    auto errors = f.sink->named("ksef:background-sync-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["message"], "KSeF network error");
    // A failure is stamped just like a success, so the company waits for its next due time.
    EXPECT_TRUE(f.text("SELECT last_background_sync_at FROM company_config WHERE id = 1"));
}

TEST(AutoSyncLoopTest, StopDuringTheFirstDelayOrTheWait) {
    {
        LoopFixture f;
        // With the stop already requested, the loop leaves during its first delay, before the
        // point from which it logs its end.
        f.stop.request_stop();
        test::LogCapture capture;
        run_auto_sync_loop(f.app, *f.sink, f.requests, Stop(f.stop.get_token(), f.clock), f.services);
        EXPECT_FALSE(capture.contains(kLoop, "Background KSeF auto-sync task stopped"));
    }
    LoopFixture f;
    f.company(1);
    f.clock->inner->set_on_sleep([&](auto) {
        // Sleeps count from the 2 s start delay: the first is that delay, the second and third are
        // the 60 s waits after the passes.
        if (f.clock->inner->sleeps() == 3) f.stop.request_stop();  // the second 60 s wait
    });
    test::LogCapture capture;
    run_auto_sync_loop(f.app, *f.sink, f.requests, Stop(f.stop.get_token(), f.clock), f.services);
    EXPECT_TRUE(capture.contains(kLoop, "Background KSeF auto-sync task stopped"));
    // The wait in which the stop arrives is counted in full by the fake clock: 2 + 60 + 60 = 122
    // s.
    EXPECT_EQ(f.clock->inner->slept(), 2s + 60s + 60s);
    // All four calls belong to the first pass, which sends waiting queues before it syncs the due
    // company. By the second pass company 1 has its stamp and nothing is due.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"queue 1", "sync 1", "whitelist", "queue 1"}));
}

// A queue asked for by hand first settles what an earlier send left in 'sending'.
TEST(AutoSyncPassTest, ARequestedQueueFirstSettlesTheCompanysInterruptedSends) {
    LoopFixture f;
    // Stamped a minute ago, so no sync runs and the calls come from the queue request alone.
    f.company(1, ", last_background_sync_at", ", '2026-03-05T06:59:00+00:00'");
    f.exec("INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, ksef_status) VALUES "
           "(10, 1, 'issued', 'FV/10', '2026-03-01', 'sending')");
    f.services.recovery.authenticate = [](app_state::AppState&, std::int64_t) -> util::Result<std::string> {
        return "token";
    };
    f.services.recovery.resend_invoice = [&](app_state::AppState&, core_events::EventSink&, std::uint64_t,
                                             std::int64_t, std::int64_t invoice) -> util::Result<ResendResult> {
        // The status is read at the moment of the resend, to prove that recovery did not change it
        // beforehand.
        f.calls.push_back("resend " + std::to_string(invoice) + " from " +
                          *f.text("SELECT ksef_status FROM invoices WHERE id = 10"));
        f.exec("UPDATE invoices SET ksef_status = 'accepted' WHERE id = 10");
        return ResendResult{"accepted", std::nullopt};
    };
    f.requests.request_queue(1);
    f.pass();
    // Never through a draft: KSeF may hold it.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"resend 10 from sending", "queue 1"}));
    EXPECT_EQ(f.sink->named("ksef:sending-recovered").size(), 1u);
}

// A queue asked while a pass of this process runs is neither refused nor told twice: it is
// kept, and the pass after it runs the queue once and tells its own counts, the invoices KSeF
// still processes apart from those not sent.
TEST(AutoSyncPassTest, ARequestedQueueMeetingAPassOfThisProcessRunsOnceInTheNextPass) {
    LoopFixture f;
    f.company(1, ", last_background_sync_at", ", '2026-03-05T06:59:00+00:00'");
    // Stands in for a queue run already under way in this process.
    f.app->queue_processing = true;
    f.requests.request_queue(1);
    // The busy pass sends neither a result nor a failure, since the request is not finished yet.
    f.pass();
    EXPECT_TRUE(f.calls.empty());
    EXPECT_TRUE(f.sink->named("ksef:queue-processed").empty());
    EXPECT_TRUE(f.sink->named("ksef:queue-processing-failed").empty());
    f.app->queue_processing = false;
    f.queue_result = QueueCounts{.sent = 1, .failed = 0, .processing = 1};
    f.pass();
    // The extra pass would show a second run if the request had not been used up.
    f.pass();
    EXPECT_EQ(f.calls, (std::vector<std::string>{"queue 1"}));
    const auto told = f.sink->named("ksef:queue-processed");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].payload["sent"], 1);
    EXPECT_EQ(told[0].payload["failed"], 0);
    EXPECT_EQ(told[0].payload["processing"], 1);
}

// A process that ended mid-queue: when the work starts again, the rest of the queue goes out in
// the first pass, though no company is due for its sync.
TEST(AutoSyncLoopTest, TheFirstPassSendsTheQueuesOfCompaniesNotDueForASync) {
    LoopFixture f;
    f.company(1, ", last_background_sync_at", ", '2026-03-05T06:59:00+00:00'");
    f.company(2, ", last_background_sync_at", ", '2026-03-05T06:58:00+00:00'");
    f.clock->inner->set_on_sleep([&](auto) {
        // The second sleep is the wait after the first pass, so exactly one pass runs.
        if (f.clock->inner->sleeps() == 2) f.stop.request_stop();  // the first 60 s wait
    });
    run_auto_sync_loop(f.app, *f.sink, f.requests, Stop(f.stop.get_token(), f.clock), f.services);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"queue 1", "queue 2"}));
    EXPECT_EQ(f.sink->named("ksef:queue-processed").size(), 2u);
}

// The return value tells whether the run counts as done, not whether it went well. It is false
// when the queue could not be started, and true for an empty queue, a reported failure and an
// environment switch.
TEST(RunQueueTest, GuardsAndReports) {
    LoopFixture f;
    f.company(1);
    f.company(2);
    // Another run in progress in this process.
    f.app->queue_processing = true;
    // The flag belongs to the other run, so this call must turn back without starting.
    EXPECT_FALSE(run_queue(*f.app, *f.sink, 1, f.services));
    f.app->queue_processing = false;
    // NIP rate-limited.
    f.blocked[1] = 30;
    EXPECT_FALSE(run_queue(*f.app, *f.sink, 1, f.services));
    f.blocked.clear();
    // Nothing to send.
    f.queue_result = QueueCounts{};
    EXPECT_TRUE(run_queue(*f.app, *f.sink, 1, f.services));
    EXPECT_TRUE(f.sink->events().empty());
    // Held by another process: not started, flag cleared.
    auto other = app_state::try_acquire(f.pool, 2, {"daemon", static_cast<std::uint32_t>(::getpid())}, f.clock);
    ASSERT_TRUE(other && other->acquired());
    EXPECT_FALSE(run_queue(*f.app, *f.sink, 2, f.services));
    // The flag has to be cleared on this early way out as well, or each later queue run in this
    // process would be turned away.
    EXPECT_FALSE(f.app->queue_processing.load());
    // A failure is reported with the company's name.
    f.queue_result = std::unexpected(std::string("KSeF nie odpowiada"));
    EXPECT_TRUE(run_queue(*f.app, *f.sink, 1, f.services));
    auto failed = f.sink->named("ksef:queue-processing-failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].payload, (nlohmann::json{{"error", "KSeF nie odpowiada"}, {"company_id", 1},
                                                 {"company_name", "Firma 1 sp. z o.o."}}));
    // An environment switch while the lease is taken: released, counted as a run, no event.
    BgDb other_env;
    // The rate limit check serves as the hook here: it swaps the environment in the middle of the
    // start, before any invoice is sent.
    f.services.nip_rate_limit_remaining = [&](app_state::AppState& s, std::int64_t,
                                              ksef::RateGroups) -> std::optional<std::uint64_t> {
        s.replace_environment(other_env.pool, records::KsefEnvironment::demo, s.company_id());
        return std::nullopt;
    };
    f.calls.clear();
    EXPECT_TRUE(run_queue(*f.app, *f.sink, 1, f.services));
    EXPECT_TRUE(f.calls.empty());
    // Still only the failure event from the step above.
    EXPECT_EQ(f.sink->events().size(), 1u);
    // No lease row may turn up in the database that was switched to.
    EXPECT_EQ(other_env.text("SELECT COUNT(*) FROM sync_lease"), "0");
}

// A pass that ended before the queue's end failed: what it sent is told, then why it stopped;
// one that sent nothing before it stopped is told only as the failure.
TEST(RunQueueTest, APassThatEndedEarlyIsToldAsAFailureWithItsReason) {
    LoopFixture f;
    f.company(1);
    const std::string reason =
        "KSeF odmówił uprawnień do wysyłki faktur tej firmy (Brak wymaganych uprawnień do wykonania operacji). "
        "Pozostałe faktury czekają w kolejce.";
    const nlohmann::json failed{{"error", reason}, {"company_id", 1}, {"company_name", "Firma 1 sp. z o.o."}};
    struct Case {
        const char* name;
        QueueCounts counts;
        std::vector<std::string> told;
    };
    // One sent invoice is enough for a processed event ahead of the failure; with both counts at
    // zero only the failure is told.
    const Case cases[] = {
        {"after sending", {.sent = 1, .failed = 2, .stopped = reason},
         {"ksef:queue-processed 1", "ksef:queue-processing-failed 1"}},
        {"at once", {.sent = 0, .failed = 0, .stopped = reason}, {"ksef:queue-processing-failed 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole event list is compared, so events of the previous case must go first.
        f.sink->clear();
        f.queue_result = c.counts;
        const QueueRun run = run_queue_pass(*f.app, *f.sink, 1, f.services);
        ASSERT_TRUE(run.ran());
        const auto& result = std::get<util::Result<QueueCounts>>(run.value);
        ASSERT_TRUE(result.has_value());
        // The reason also reaches the caller inside a successful result: an early stop is not the
        // error branch.
        EXPECT_EQ(result->stopped, reason);
        EXPECT_EQ(f.names(), c.told);
        EXPECT_EQ(f.sink->named("ksef:queue-processing-failed").at(0).payload, failed);
        EXPECT_FALSE(f.app->queue_processing.load());
    }
    // The sink now holds only the last case's events.
    EXPECT_EQ(f.sink->named("ksef:queue-processed").size(), 0u);
}

}  // namespace
}  // namespace fakton::background
