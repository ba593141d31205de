// The automatic pass against the fake Ministry API: which invoices it looks at, what it asks,
// what it writes, its budget, the Ministry's limit, aborts, and when it runs.

#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "whitelist/pass.hpp"
#include "whitelist/quota.hpp"
#include "wl_fixture.hpp"

namespace fakton::wl_test {
namespace {

using namespace whitelist::pass;
using whitelist::Availability;

// Two entry points are tested. The pass() helper calls run_pass_core directly and returns its
// report, which suits checks of queries, rows and quota. run_pass, schedule_pass and the start-up
// task work on an app state and a recording sink, so they are judged by events, log lines and the
// running flag. Invoices go in first, then the fake's answers, then the pass; the quota file in
// the test directory carries over between passes within one test.
class WhitelistPass : public WlDb {
protected:
    // is_current is how a pass learns that the company or environment has changed under it. The
    // default always agrees, so only tests that pass their own function can see an abort.
    util::Result<PassReport> pass(const CurrencyCheck& is_current = [] { return true; }) {
        auto mf = client();
        return run_pass_core(pool(), company_, mf, dir_.path(), local_date(), is_current, Availability::available);
    }
    std::vector<std::string> searched_nips() const {
        std::vector<std::string> out;
        // Requests are joined in the order they were sent, so comparing with a sorted list checks
        // completeness and order together.
        for (const auto& request : api_.searched()) out.insert(out.end(), request.begin(), request.end());
        return out;
    }
    std::string quota_file() const { return test::read_text(dir_ / whitelist::quota::file_name); }
    // NIPs 0..n-1 of distinct contractors, one unpaid invoice each.
    std::vector<std::string> contractors(int n) {
        std::vector<std::string> nips;
        for (int i = 0; i < n; ++i) {
            nips.push_back(nip(100 + i * 7));
            received({.nip = nips.back(), .accounts = {nrb(i)}});
        }
        // Sorted because the pass asks in NIP order; nips[0] to nips[29] are then exactly the
        // first request.
        std::sort(nips.begin(), nips.end());
        return nips;
    }
    template <class Pred>
    bool wait_for(Pred pred) {
        // Gives up after about five seconds (500 waits of 10 ms), and asks once more at the end so
        // that a late success still counts.
        for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pred();
    }
};

TEST_F(WhitelistPass, LooksUpPayableTransfersAndChecksUnpublishedAccounts) {
    api_.add_subject(nip(1), {.accounts = {nrb(1)}});
    api_.add_subject(nip(2), {.virtual_accounts = true, .hidden_accounts = {nrb(2)}});
    api_.add_subject(nip(3), {});
    api_.add_subject(nip(5), {.status_vat = "Zwolniony", .virtual_accounts = true});
    received({.nip = nip(1), .accounts = {nrb(1)}});
    // With its prefix and space removed, this is the same NIP and account as on the next invoice,
    // so the two share one search and one account query. The next invoice also shows that a
    // missing payment method does not exclude a transfer.
    received({.nip = "PL " + nip(2), .accounts = {nrb(2)}});
    received({.nip = nip(2), .accounts = {nrb(2)}, .number = "FZ/2", .payment_method = std::nullopt});
    const auto alert = received({.nip = nip(3), .accounts = {nrb(3)}});
    received({.nip = nip(4), .accounts = {nrb(4)}});
    received({.nip = nip(5), .accounts = {nrb(5)}});
    // None of these is looked at.
    received({.nip = nip(6), .accounts = {nrb(6)}, .direction = "issued"});
    received({.nip = nip(6), .accounts = {nrb(6)}, .paid = 1});
    received({.nip = nip(6), .accounts = {nrb(6)}, .split = 1});
    received({.nip = nip(6), .accounts = {nrb(6)}, .payment_method = "cash"});
    received({.nip = nip(6), .accounts = {nrb(6)}, .issue_date = local_date(91)});
    received({.nip = nip(6), .accounts = {nrb(6)}, .account_kind = "other"});
    // The check digit is wrong: the weighted sum of the first nine digits is 169, which leaves 4
    // when divided by 11, but the number ends in 5.
    received({.nip = "5260250275", .accounts = {nrb(6)}});
    received({.nip = nip(6), .accounts = {"12345"}});

    auto report = pass();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(api_.searched(), (std::vector<std::vector<std::string>>{{nip(1), nip(2), nip(3), nip(4), nip(5)}}));
    // Only nip 2 needs an account query, having virtual accounts and an account that is not
    // published. Nip 5 has virtual accounts too, but its status makes the question pointless.
    EXPECT_EQ(api_.check_count(), 1u);
    EXPECT_EQ(api_.request_paths().back(),
              "/api/check/nip/" + nip(2) + "/bank-account/" + nrb(2) + "?date=" + local_date());
    // Nip 4 is unknown to the fake and still counts as checked, but just nip 3, active and without
    // the account, is a new "not listed".
    EXPECT_EQ(*report, (PassReport{.checked = 5, .not_listed_new = 1, .errors = 0, .queried = true}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM whitelist_subject_checks WHERE source = 'auto' AND request_id = 'S-1'"), 5);
    EXPECT_EQ(scalar("SELECT account_assigned FROM whitelist_account_checks WHERE source = 'auto'"), "TAK");
    EXPECT_EQ(quota_file(), R"({"date":")" + local_date() + R"(","search":1,"check":1})");
    auto states = whitelist::invoice_states(pool(), company_, std::vector<std::int64_t>{alert});
    ASSERT_TRUE(states);
    EXPECT_EQ(states->at(alert).at(0).state.state, whitelist::state::StateKind::not_listed);

    // Everything has an answer since the invoices arrived: the next pass asks nothing.
    auto again = pass();
    ASSERT_TRUE(again);
    // An empty report also means queried is false, which tells an idle pass from one that asked
    // and found nothing new.
    EXPECT_EQ(*again, PassReport{});
    EXPECT_EQ(api_.request_paths().size(), 2u);
}

TEST_F(WhitelistPass, SearchesThirtyAtATimeInNipOrder) {
    const auto nips = contractors(65);
    auto report = pass();
    ASSERT_TRUE(report);
    const auto requests = api_.searched();
    ASSERT_EQ(requests.size(), 3u);
    // 65 NIPs split into 30, 30 and 5. The quota counts requests and not NIPs, so the file shows
    // 3.
    EXPECT_EQ(requests[0].size(), 30u);
    EXPECT_EQ(requests[1].size(), 30u);
    EXPECT_EQ(requests[2].size(), 5u);
    EXPECT_EQ(searched_nips(), nips);
    EXPECT_EQ(report->checked, 65u);
    EXPECT_EQ(quota_file(), R"({"date":")" + local_date() + R"(","search":3,"check":0})");
}

TEST_F(WhitelistPass, SearchesOnlyWhatHasNoUsableRowSinceTheInvoiceArrived) {
    const std::string today = local_date();
    const std::string yesterday = local_date(1);
    struct Case {
        int created_days_ago;
        std::string row_date;
        std::optional<std::string> row_error;
        bool searched;
    };
    // What matters is whether the row is at least as recent as the invoice's arrival. In the first
    // case the row is from yesterday and the invoice from today, so it is searched again; in the
    // second the row is newer and is enough.
    const std::vector<Case> cases = {
        {0, yesterday, std::nullopt, true},        // stored today, searched yesterday
        {1, today, std::nullopt, false},           // stored yesterday, searched today
        {2, yesterday, "temporary", false},        // a failed search is not repeated
        {2, yesterday, "rate_limited", true},      // the Ministry's limit leaves nothing that counts
        {0, "", std::nullopt, true},               // never searched
    };
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string n = nip(static_cast<int>(300 + i * 11));
        received({.nip = n, .accounts = {nrb(static_cast<int>(i))}, .created_days_ago = c.created_days_ago});
        // An empty date stands for "no row at all" and must not reach the insert.
        if (!c.row_date.empty())
            searched(n, c.row_date, c.row_date + "T08:00:00.000Z", "Czynny", {nrb(static_cast<int>(i))}, false,
                     c.row_error);
        if (c.searched) expected.push_back(n);
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_TRUE(pass());
    EXPECT_EQ(searched_nips(), expected);
}

TEST_F(WhitelistPass, StopsAtTheAutomaticBudget) {
    contractors(31);
    api_.add_subject(nip(100), {.virtual_accounts = true});
    // The automatic pass stops at 90 searches, below the daily 100, which leaves ten for checks a
    // user starts. With 89 used, one search for 30 of the 31 NIPs fits and the second chunk has to
    // wait.
    whitelist::quota::save(dir_.path(), {.date = local_date(), .search = 89, .check = 0});
    auto state = app_state();
    state->set_clock(std::make_shared<test_support::ManualClock>(std::chrono::system_clock::now()));
    auto sink = std::make_shared<RecordingSink>();
    test::LogCapture logs;
    run_pass(state, sink);
    EXPECT_EQ(api_.search_count(), 1u);
    // One contractor has virtual accounts, yet no account query is sent once the search budget has
    // run out.
    EXPECT_EQ(api_.check_count(), 0u);
    EXPECT_TRUE(logs.contains("app_lib::whitelist::pass", "Biała lista: dzienny budżet zapytań search wyczerpany"));
    // The order of events is part of the contract: the results of the finished chunk are announced
    // before the limit.
    ASSERT_EQ(sink->names(), (std::vector<std::string>{"whitelist:checks-done", "whitelist:rate-limited"}));
    EXPECT_EQ(sink->events()[0].payload, (nlohmann::json{{"checked", 30}, {"not_listed_new", 0}, {"errors", 0}}));
    EXPECT_EQ(sink->events()[1].payload, nlohmann::json::object());
    EXPECT_FALSE(state->whitelist_pass_running.load());
}

TEST_F(WhitelistPass, TheMinistrysLimitOnOneEntryEndsThePassAfterItsChunk) {
    const auto nips = contractors(40);
    // The index 3 places the refused NIP in the first chunk of 30. The other 29 entries of that
    // answer are kept, and the remaining 10 NIPs are not asked about.
    api_.fail_entry(nips[3], "WL-191", "Limit");
    auto report = pass();
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->stopped_by_limit);
    EXPECT_EQ(api_.search_count(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM whitelist_subject_checks"), 29);
    // No row is written for the limited NIP, so a later pass will pick it up again.
    EXPECT_EQ(count("SELECT COUNT(*) FROM whitelist_subject_checks WHERE nip = ?", {nips[3]}), 0);
    EXPECT_EQ(quota_file(), R"({"date":")" + local_date() + R"(","search":100,"check":5000})");

    // A whole answer of 429 writes nothing for its chunk.
    api_.script({test::WhitelistReply::error(429, "WL-191", "Limit")});
    // The first pass filled the counters to their maximum. Without this reset the second pass
    // would stop locally and never receive the scripted 429.
    whitelist::quota::save(dir_.path(), {.date = local_date(), .search = 0, .check = 0});
    auto limited = pass();
    ASSERT_TRUE(limited);
    EXPECT_TRUE(limited->stopped_by_limit);
    EXPECT_EQ(count("SELECT COUNT(*) FROM whitelist_subject_checks"), 29);
}

TEST_F(WhitelistPass, OtherFailuresAreRowsAndCountAsNewErrors) {
    const auto nips = contractors(2);
    api_.omit_entry(nips[1]);
    api_.fail_entry(nips[0], "WL-113", "Niepoprawny NIP");
    auto report = pass();
    ASSERT_TRUE(report);
    // Unlike the limit, these failures are stored, one as permanent and one as temporary, and the
    // pass runs to its end. Neither NIP counts as checked.
    EXPECT_EQ(*report, (PassReport{.checked = 0, .not_listed_new = 0, .errors = 2, .queried = true}));
    EXPECT_EQ(scalar("SELECT error_kind || ': ' || error FROM whitelist_subject_checks WHERE nip = ?", {nips[0]}),
              "permanent: WL-113: Niepoprawny NIP");
    EXPECT_EQ(scalar("SELECT error_kind || ': ' || error FROM whitelist_subject_checks WHERE nip = ?", {nips[1]}),
              "temporary: Odpowiedź MF nie zawiera zapytanego NIP-u");
}

TEST_F(WhitelistPass, AChangedCompanyDropsTheAnswerInFlight) {
    contractors(2);
    int calls = 0;
    // The first call, before the request, agrees; the next one, after the answer, does not. The
    // search has been sent by then, but its answer must not be stored under another company.
    auto report = pass([&] { return ++calls == 1; });
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->aborted);
    EXPECT_EQ(api_.search_count(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM whitelist_subject_checks"), 0);
}

TEST_F(WhitelistPass, Guards) {
    // The capture runs contractors(1) straight away, so an invoice is waiting from the start. The
    // zero request counts below therefore come from the guards and not from a lack of work.
    const auto searched_nips_of_register = [n = contractors(1)[0]] { return n; };
    auto sink = std::make_shared<RecordingSink>();
    test::LogCapture logs;

    run_pass(app_state(records::KsefEnvironment::test), sink);
    EXPECT_EQ(api_.request_paths().size(), 0u);

    auto state = app_state();
    // Set by hand to look like a pass in progress. The skipped run must leave the flag to its
    // owner, and it has to be cleared here or the later runs would be skipped too.
    state->whitelist_pass_running = true;
    run_pass(state, sink);
    EXPECT_TRUE(logs.contains("app_lib::whitelist::pass", "Biała lista: przebieg już trwa, pomijam"));
    EXPECT_EQ(api_.request_paths().size(), 0u);
    state->whitelist_pass_running = false;

    // A switch of the environment while the search is in flight: no rows, no event.
    const std::string n = searched_nips_of_register();
    api_.script({test::WhitelistReply{
        .status = 200,
        .body = R"({"result":{"entries":[{"identifier":")" + n + R"(","subjects":[]}],"requestId":"x","requestDateTime":"y"}})",
        .delay = std::chrono::milliseconds(400)}});
    // The generation changes after about 150 ms while the reply is held for 400 ms, so the switch
    // falls between sending and storing.
    std::jthread switcher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ++state->environment_generation;
    });
    run_pass(state, sink);
    switcher.join();
    EXPECT_EQ(api_.search_count(), 1u);
    EXPECT_TRUE(logs.contains("app_lib::whitelist::pass", "Biała lista: przebieg przerwany zmianą firmy lub środowiska"));
    EXPECT_TRUE(sink->names().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM whitelist_subject_checks"), 0);

    // A database failure is told to the window.
    run(R"(DROP TABLE whitelist_account_checks)");
    run_pass(state, sink);
    ASSERT_EQ(sink->names(), std::vector<std::string>{"whitelist:check-failed"});
    EXPECT_TRUE(sink->events()[0].payload.at("error").get<std::string>().starts_with("Błąd odczytu dziennika"));
    EXPECT_TRUE(logs.contains("app_lib::whitelist::pass", "Biała lista: przebieg nie powiódł się: "));
    // The flag is released on the failure path as well; otherwise no further pass could run.
    EXPECT_FALSE(state->whitelist_pass_running.load());
}

TEST_F(WhitelistPass, ScheduledPassesCollapseIntoTheLastRequest) {
    contractors(1);
    auto state = app_state();
    auto clock = std::make_shared<test_support::ManualClock>(std::chrono::system_clock::now());
    state->set_clock(clock);
    auto sink = std::make_shared<RecordingSink>();
    std::atomic<int> sleeps{0};
    // The second request arrives while the first one waits.
    clock->set_on_sleep([&](auto) {
        if (++sleeps == 1) schedule_pass(state, sink);
    });
    schedule_pass(state, sink);
    ASSERT_TRUE(wait_for([&] { return !sink->events().empty(); }));
    // The event shows that one pass is done. The extra 100 ms gives a second one, had the older
    // request survived, time to show up in the counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(api_.search_count(), 1u);
    EXPECT_EQ(sink->names(), std::vector<std::string>{"whitelist:checks-done"});
    EXPECT_EQ(clock->slept(), std::chrono::seconds(90));
    // Each request raises the generation, so the one that wakes up with an older number knows it
    // has been replaced.
    EXPECT_EQ(state->whitelist_pass_generation.load(), 2u);
}

TEST_F(WhitelistPass, StartUpTaskWaitsAMinuteAndEndsOnStop) {
    contractors(1);
    auto state = app_state();
    auto clock = std::make_shared<test_support::ManualClock>(std::chrono::system_clock::now());
    state->set_clock(clock);
    auto sink = std::make_shared<RecordingSink>();

    std::stop_source stopped;
    stopped.request_stop();
    // With the stop already requested, the task returns without a pass, so join comes back and no
    // request is made.
    spawn_startup_pass(stopped.get_token(), state, sink).join();
    EXPECT_EQ(api_.request_paths().size(), 0u);

    std::stop_source running;
    // Nobody requests a stop here, so join returning also shows that the task runs one pass and
    // then ends by itself. The manual clock spares the test the real minute.
    spawn_startup_pass(running.get_token(), state, sink).join();
    EXPECT_EQ(api_.search_count(), 1u);
    EXPECT_EQ(clock->slept(), std::chrono::seconds(60));
    EXPECT_EQ(sink->names(), std::vector<std::string>{"whitelist:checks-done"});
}

}  // namespace
}  // namespace fakton::wl_test
