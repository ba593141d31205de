// The desktop's supervisor of background work: the plan for a found daemon, the publishing
// rule, the relay of a daemon's events, and the daemon and in-process phases against a
// scripted daemon, a login-start entry whose answers the test sets, and virtual time.

#include "daemon/host.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "background/work.hpp"
#include "daemon_link/spawn.hpp"
#include "support/eventually.hpp"
#include "support/fake_daemon.hpp"
#include "support/fake_entry.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace fakton::daemon {
namespace {

using daemon_link::DaemonStatus;
using records::KsefEnvironment;
using namespace std::chrono_literals;

// The log target of the supervisor, under which the captured lines below are looked up.
constexpr const char* kTarget = "app_lib::daemon::host";
// Scripted writes it to daemon.json and gives the same one to client(), so both ways of reaching
// the daemon carry an equal token.
constexpr const char* kToken = "token-of-the-test";

// Six in the morning UTC on 5 March 2026. The log line of a running daemon is expected to show it
// as 2026-03-05T06:00:00Z.
const auto kStartedAt = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + 6h;

// The defaults describe a daemon that the desktop may adopt as it is: version 1.0.0 and the test
// environment, both equal to those of config() below, no parent, not stopping. Each test changes
// just the argument that matters to it.
DaemonStatus status_of(std::uint32_t pid, std::string version = "1.0.0", KsefEnvironment env = KsefEnvironment::test,
                       std::optional<std::uint32_t> parent = std::nullopt, bool shutting_down = false) {
    DaemonStatus status;
    status.version = std::move(version);
    status.pid = pid;
    status.started_at = kStartedAt;
    status.parent_pid = parent;
    status.shutting_down = shutting_down;
    status.environment = env;
    return status;
}

// One server-sent event. The empty line at the end closes it, and without that line a reader would
// go on waiting for more of the same event.
std::string record(const std::string& name, const std::string& data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
}

std::string state_text(const HostState& state) { return debug_text(state); }

// The order of the questions matters. The row that is shutting down also has another version and
// another environment, yet the plan is Busy and not Restart, because a daemon that is already
// finishing needs no second stop.
TEST(HostPlan, DecidesInOrderShuttingDownVersionEnvironment) {
    struct Case {
        const char* name;
        std::optional<DaemonStatus> found;
        Plan plan;
    };
    const std::vector<Case> cases = {
        {"none", std::nullopt, {Plan::Kind::Absent, ""}},
        {"shutting down, other version",
         status_of(7, "0.9", KsefEnvironment::demo, std::nullopt, true),
         {Plan::Kind::Busy, "demon (PID 7) kończy bieżący przebieg"}},
        {"other version", status_of(7, "0.9"), {Plan::Kind::Restart, "demon w wersji 0.9 (PID 7), aplikacja 1.0.0"}},
        {"same version and environment", status_of(7), {Plan::Kind::Adopt, ""}},
        {"same version, other environment",
         status_of(7, "1.0.0", KsefEnvironment::production),
         {Plan::Kind::Restart, "demon na środowisku production (PID 7), aplikacja na test"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null pointer stands for no daemon found and gives Absent.
        EXPECT_EQ(plan(c.found ? &*c.found : nullptr, KsefEnvironment::test, "1.0.0"), c.plan);
    }
}

// The steps share one channel and are compared with the state left by the step before, so their
// order is part of the test. A repeated state must leave no trace: not stored, no log line and no
// wake-up.
TEST(HostPublish, AnEqualStateIsNeitherLoggedNorWakesReaders) {
    auto [sender, receiver] = StateWatch::channel(HostState{});
    auto reader = sender.subscribe();
    const HostState running{
        HostState::Running{.pid = 4, .version = "1.0.0", .started_at = kStartedAt, .hosted = false}};
    // Differs from running in the hosted flag alone and must still count as a new state.
    HostState hosted = running;
    std::get<HostState::Running>(hosted.state).hosted = true;
    struct Step {
        HostState state;
        bool stored;
        spdlog::level::level_enum level;
        std::string line;
    };
    // The first step equals the initial state of the channel and is dropped. Most states are
    // logged at info, while Disconnected is a warning and Stopping is just debug.
    const std::vector<Step> steps = {
        {HostState{}, false, spdlog::level::off, ""},
        {{HostState::Unavailable{"powód"}},
         true,
         spdlog::level::info,
         "Praca w tle: Unavailable { reason: \"powód\" }"},
        {{HostState::Unavailable{"powód"}}, false, spdlog::level::off, ""},
        {{HostState::Unavailable{"inny powód"}},
         true,
         spdlog::level::info,
         "Praca w tle: Unavailable { reason: \"inny powód\" }"},
        {running, true, spdlog::level::info,
         "Praca w tle: Running { pid: 4, version: \"1.0.0\", started_at: 2026-03-05T06:00:00Z, hosted: false }"},
        {hosted, true, spdlog::level::info, "hosted: true }"},
        {{HostState::Disconnected{}}, true, spdlog::level::warn, "Praca w tle: demon rozłączony, ponawianie"},
        {{HostState::Stopping{}}, true, spdlog::level::debug, "Praca w tle: Stopping"},
        {{HostState::Disabled{"wyłączone"}},
         true,
         spdlog::level::info,
         "Praca w tle: Disabled { reason: \"wyłączone\" }"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(state_text(step.state));
        test::LogCapture logs;
        EXPECT_EQ(publish(sender, step.state), step.stored);
        // A wait of 0 ms only asks whether something changed. The borrow_and_update after it marks
        // the state as seen; without that, the next equal step would still report the old change.
        EXPECT_EQ(reader.wait_changed(0ms), step.stored);
        (void)reader.borrow_and_update();
        const auto lines = logs.lines(kTarget);
        ASSERT_EQ(lines.size(), step.stored ? 1U : 0U);
        if (step.stored) {
            EXPECT_EQ(lines[0].level, step.level);
            EXPECT_NE(lines[0].message.find(step.line), std::string::npos) << lines[0].message;
        }
        EXPECT_EQ(reader.current(), step.state);
    }
}

// The first argument tells whether the daemon let go. If it did, the state is a plain Stopped and
// the pid plays no part; if not, the state is Unavailable with the pid in the reason, and the same
// words are logged.
TEST(HostStoppedState, AStopThatDidNotReleaseNamesThe42Seconds) {
    EXPECT_EQ(stopped_state(true, 9), HostState{HostState::Stopped{}});
    test::LogCapture logs;
    EXPECT_EQ(stopped_state(false, 9),
              (HostState{HostState::Unavailable{
                  "demon (PID 9) nie zatrzymał się w 42 s; pętle GUI przejęły pracę obok niego"}}));
    EXPECT_TRUE(logs.contains(kTarget, "Praca w tle: demon (PID 9) nie zatrzymał się w 42 s"));
}

// A scripted daemon with its daemon.json in a data directory of the test.
class Scripted {
public:
    explicit Scripted(const std::filesystem::path& data_dir, std::uint32_t pid = static_cast<std::uint32_t>(::getpid()))
        : data_dir_(data_dir), daemon_(std::make_unique<test::FakeDaemon>()) {
        daemon_link::DaemonInfo info{.pid = pid,
                                     .version = "1.0.0",
                                     .started_at = kStartedAt,
                                     .port = daemon_->port(),
                                     .token = daemon_link::AuthToken(kToken)};
        EXPECT_TRUE(daemon_link::write_info(daemon_link::info_path(data_dir), info).has_value());
        daemon_->answer("POST", "/recovery-notice", {200, R"({"notice":null})"});
        daemon_->answer("POST", "/shutdown", {200, R"({"ok":true})"});
    }
    // May be called again while the supervisor is running, which changes what its next question to
    // /status gets.
    void serve(const DaemonStatus& status) {
        daemon_->answer("GET", "/status", {200, daemon_link::format_status(status)});
    }
    test::FakeDaemon& operator*() { return *daemon_; }
    test::FakeDaemon* operator->() { return daemon_.get(); }
    // Gone as a daemon that stopped: its port closed, its daemon.json removed.
    void end() {
        // daemon.json goes first, so that nobody can still find the port in it once the server is
        // gone. After this the operators must not be used, as they would reach through an empty
        // pointer.
        std::filesystem::remove(daemon_link::info_path(data_dir_));
        daemon_.reset();
    }
    daemon_link::DaemonClient client() {
        return *daemon_link::DaemonClient::with_http(daemon_->port(), daemon_link::AuthToken(kToken),
                                                     daemon_link::shared_http());
    }

private:
    std::filesystem::path data_dir_;
    std::unique_ptr<test::FakeDaemon> daemon_;
};

// Runs follow_events against the scripted daemon with a recording sink and a manual clock, so the
// waits between attempts take no real time and can be added up.
class EventRelayTest : public ::testing::Test {
protected:
    // follow_events on a thread of its own until the daemon closes its stream.
    daemon_link::ClientResult<void> follow_until_closed(const std::function<void()>& while_open) {
        // Filled by the follower thread and read after its join, so it needs no lock.
        std::optional<daemon_link::ClientResult<void>> result;
        std::jthread follower([&] { result = follow_events(daemon_.client(), sink_, recovered_callback(), clock_); });
        // The body must not push before the stream is open, as there would be no listener yet.
        daemon_->wait_for_streams(1);
        while_open();
        // Closing the stream is what lets follow_events return; the join after it would otherwise
        // wait forever.
        daemon_->close_events();
        follower.join();
        return *result;
    }
    // The callback runs on the follower thread while the test reads from its own, hence the lock
    // here and the copy made under it in recovered().
    RecoveredCallback recovered_callback() {
        return [this](app_state::SendingRecoveredPayload notice) {
            std::lock_guard lock(mutex_);
            recovered_.push_back(std::move(notice));
        };
    }
    std::vector<app_state::SendingRecoveredPayload> recovered() {
        std::lock_guard lock(mutex_);
        return recovered_;
    }

    // The directory is declared before the daemon, which writes daemon.json into it, and so it
    // also outlives the daemon.
    test::TempDir dir_;
    Scripted daemon_{dir_.path()};
    std::shared_ptr<test_support::RecordingSink> sink_ = std::make_shared<test_support::RecordingSink>();
    std::shared_ptr<test_support::ManualClock> clock_ = std::make_shared<test_support::ManualClock>();
    std::mutex mutex_;
    std::vector<app_state::SendingRecoveredPayload> recovered_;
};

// The known event is sent after the unknown one and works as a marker: once it has arrived, the
// first was already dealt with, and a total of one event proves that it was dropped and did not
// end the stream.
TEST_F(EventRelayTest, AnUnknownNameIsLoggedAndDroppedTheNextKnownOneRelayed) {
    test::LogCapture logs;
    auto result = follow_until_closed([&] {
        daemon_->push(record("ksef:made-up", R"({"a":1})"));
        daemon_->push(record("data:changed", R"({"environment":"test"})"));
        EXPECT_TRUE(test::eventually([&] { return !sink_->events().empty(); }));
    });
    EXPECT_TRUE(result.has_value());
    const auto events = sink_->events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].name, "data:changed");
    EXPECT_EQ(events[0].payload, (nlohmann::json{{"environment", "test"}}));
    EXPECT_TRUE(logs.contains(kTarget, "Zdarzenie demona spoza rejestru pominięte: ksef:made-up"));
}

// Relaying and keeping are separate. The window gets both payloads as they are, but only the one
// that can be parsed goes to the callback.
TEST_F(EventRelayTest, AnUnreadableRecoveryEventIsStillRelayedAndTheDaemonsCopyTaken) {
    test::LogCapture logs;
    const std::string readable = R"({"resent":[],"reverted":[],"stuck":[],"listing_failed":true})";
    auto result = follow_until_closed([&] {
        daemon_->push(record("ksef:sending-recovered", R"({"resent":7})"));
        daemon_->push(record("ksef:sending-recovered", readable));
        // Three calls: one when the stream opens and one for each of the two recovery events. The
        // copy held by the daemon is taken even when the event itself cannot be read.
        EXPECT_TRUE(test::eventually([&] { return daemon_->seen("/recovery-notice").size() == 3; }));
    });
    ASSERT_TRUE(result.has_value());
    // Both reach the window as they came.
    const auto payloads = sink_->payloads("ksef:sending-recovered");
    ASSERT_EQ(payloads.size(), 2U);
    EXPECT_EQ(payloads[0], (nlohmann::json{{"resent", 7}}));
    EXPECT_TRUE(logs.contains(kTarget, "Nieczytelne ksef:sending-recovered od demona: "));
    // Only the readable one is kept for the window.
    ASSERT_EQ(recovered().size(), 1U);
    EXPECT_TRUE(recovered()[0].listing_failed);
}

// A notice that waited in the daemon is turned into a ksef:sending-recovered event ahead of the
// pushed one. The scripted answer would hand out the same notice again, so a single recovered
// entry also shows that data:changed causes no further call.
TEST_F(EventRelayTest, ANoticeParkedInTheDaemonIsTakenBeforeAnyEvent) {
    daemon_->answer("POST", "/recovery-notice",
                    {200, R"({"notice":{"resent":[],"reverted":[],"stuck":[],"listing_failed":false}})"});
    auto result = follow_until_closed([&] {
        daemon_->push(record("data:changed", R"({"environment":"test"})"));
        EXPECT_TRUE(test::eventually([&] { return sink_->events().size() == 2; }));
    });
    ASSERT_TRUE(result.has_value());
    const auto events = sink_->events();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].name, "ksef:sending-recovered");
    EXPECT_EQ(events[1].name, "data:changed");
    EXPECT_EQ(recovered().size(), 1U);
}

// Three attempts have two pauses between them, 2 s together on the manual clock. After the last
// one the relay goes on without the notice, as the event that still arrives and the successful
// result show.
TEST_F(EventRelayTest, ThreeFailedNoticeCallsCostTwoSecondsAndKeepTheConnection) {
    daemon_->answer("POST", "/recovery-notice", {500, R"({"error":"awaria"})"});
    test::LogCapture logs;
    auto result = follow_until_closed([&] {
        daemon_->push(record("data:changed", R"({"environment":"test"})"));
        EXPECT_TRUE(test::eventually([&] { return sink_->events().size() == 1; }));
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(daemon_->seen("/recovery-notice").size(), 3U);
    EXPECT_EQ(clock_->slept(), 2s);
    int warnings = 0;
    for (const auto& line : logs.lines(kTarget))
        if (line.message.starts_with("Powiadomienie demona o odzyskiwaniu 'sending' nieodebrane (próba ")) ++warnings;
    EXPECT_EQ(warnings, 3);
    EXPECT_TRUE(logs.contains(kTarget, "nieodebrane (próba 3/3): "));
}

// The first call may have taken the notice out of the daemon before it failed. When the second
// then finds none, nobody can tell whether there was one, and so the loss is logged as possible.
TEST_F(EventRelayTest, AFailedFirstNoticeCallAndAnEmptySecondWarnOfAPossiblyLostNotice) {
    daemon_->answer("POST", "/recovery-notice", {500, R"({"error":"awaria"})"});
    // The hook runs during the pause between the attempts, so the first call gets 500 and the next
    // one a null notice.
    clock_->set_on_sleep([&](auto) { daemon_->answer("POST", "/recovery-notice", {200, R"({"notice":null})"}); });
    test::LogCapture logs;
    auto result = follow_until_closed(
        [&] { EXPECT_TRUE(test::eventually([&] { return daemon_->seen("/recovery-notice").size() == 2; })); });
    ASSERT_TRUE(result.has_value());
    int lost = 0;
    for (const auto& line : logs.lines(kTarget))
        if (line.message.find("po nieudanej próbie demon nie ma kopii") != std::string::npos) ++lost;
    EXPECT_EQ(lost, 1);
}

// The supervisor's links with the other ends kept by the test.
struct Wiring {
    // Dropping or replacing the commands sender closes the queue, and this is how the tests end a
    // phase or the supervisor.
    EnvironmentWatch::Sender environment;
    CommandQueue::Sender commands;
    StateWatch::Receiver states;
    HostLinks links;
};

// Calls daemon_phase directly and looks at the outcome it returns. The desktop's surroundings are
// all scripted: the entry, the clock, the sink and a directory that may or may not hold a
// daemon.json.
class PhaseTest : public ::testing::Test {
protected:
    // Defaults for a desktop that can start nothing: no cli_path is set and launching through the
    // entry is refused. A test that wants either sets it on the returned config.
    HostConfig config() {
        HostConfig c;
        c.data_dir = dir_.path();
        c.app_version = "1.0.0";
        c.entry = entry_;
        c.app_pid = static_cast<std::uint32_t>(::getpid());
        c.clock = clock_;
        c.launch_via_entry = [] { return false; };
        c.on_recovered = [](const app_state::SendingRecoveredPayload&) {};
        // Virtual time runs the supervisor's own waits; these pass in real time.
        c.times.stop_wait = 300ms;
        // Shows up in texts as 0 s, because 300 ms in whole seconds is zero.
        c.times.entry_wait = 300ms;
        c.times.work_grace = 1s;
        c.times.lifecycle = {.ready_wait = 2s, .poll = 20ms, .connect = 200ms, .after_signal = 300ms};
        return c;
    }

    std::unique_ptr<Wiring> wire(HostConfig c) {
        auto [env_tx, env_rx] = EnvironmentWatch::channel(KsefEnvironment::test);
        auto [cmd_tx, cmd_rx] = CommandQueue::channel();
        auto [state_tx, state_rx] = StateWatch::channel(HostState{});
        HostLinks links{.config = std::move(c),
                        .environment = std::move(env_rx),
                        .commands = std::move(cmd_rx),
                        .sink = sink_,
                        .states = std::move(state_tx)};
        // Both receivers are attached to the one bell that lives in the links, so this has to
        // follow the building of the links and come before the phase runs on them.
        links.environment.attach(links.bell);
        links.commands.attach(links.bell);
        return std::make_unique<Wiring>(
            Wiring{std::move(env_tx), std::move(cmd_tx), std::move(state_rx), std::move(links)});
    }

    // Yields a reason for Unavailable and a text in brackets for anything else, so that a failed
    // comparison shows which outcome came instead.
    static std::string reason_of(const PhaseOutcome& outcome) {
        const auto* shown = std::get_if<PhaseOutcome::Show>(&outcome.value);
        if (!shown) return "(not Show)";
        const auto* unavailable = std::get_if<HostState::Unavailable>(&shown->state.state);
        return unavailable ? unavailable->reason : "(" + debug_text(shown->state) + ")";
    }

    // A process that stands for a daemon's pid, so that a signal of a stop hits nobody else.
    std::uint32_t stand_in() {
        auto child = daemon_link::spawn_child("/bin/sleep", {"60"});
        EXPECT_TRUE(child.has_value());
        stand_ins_.push_back(child->pid);
        return child->pid;
    }
    void TearDown() override {
        // The result is dropped, as the process may have ended already.
        for (auto pid : stand_ins_) (void)daemon_link::terminate(pid);
    }

    test::TempDir dir_;
    std::shared_ptr<test::FakeEntry> entry_ = std::make_shared<test::FakeEntry>();
    std::shared_ptr<test_support::ManualClock> clock_ = std::make_shared<test_support::ManualClock>();
    std::shared_ptr<test_support::RecordingSink> sink_ = std::make_shared<test_support::RecordingSink>();
    std::vector<std::uint32_t> stand_ins_;
};

// Three questions to /status with two pauses of 5 s make the 10 s of virtual time. A daemon that
// answers badly is not replaced through the entry either, so starts stays at 0.
TEST_F(PhaseTest, ThreeDaemonsThatAnswerWronglyEndInUnavailableAfterTwoWaits) {
    Scripted daemon(dir_.path());
    daemon->answer("GET", "/status", {500, R"({"error":"awaria"})"});
    auto w = wire(config());
    const auto outcome = daemon_phase(w->links);
    EXPECT_TRUE(reason_of(outcome).starts_with(
        "3 nieudane próby uruchomienia demona z rzędu (demon z daemon.json nie odpowiada poprawnie: "))
        << reason_of(outcome);
    EXPECT_EQ(daemon->seen("/status").size(), 3U);
    EXPECT_EQ(clock_->slept(), 10s);
    EXPECT_EQ(entry_->starts.load(), 0);
}

// No daemon, no entry to use and no CLI: trying again could not help, so the phase ends without a
// single pause.
TEST_F(PhaseTest, WithoutCliAndWithoutTheEntryItEndsAtOnce) {
    auto w = wire(config());
    EXPECT_EQ(reason_of(daemon_phase(w->links)), "brak fakton-cli obok aplikacji");
    EXPECT_EQ(clock_->sleeps(), 0);
}

// The daemon reports a parent pid, and this is what makes the published state hosted.
TEST_F(PhaseTest, AdoptsTheDaemonOfItsVersionAndEnvironmentAndRelaysItsEvents) {
    Scripted daemon(dir_.path());
    daemon.serve(status_of(static_cast<std::uint32_t>(::getpid()), "1.0.0", KsefEnvironment::test, 4242));
    auto w = wire(config());
    // A copy of the receiver for the test thread, taken before the phase starts on its own.
    auto states = w->states;
    std::optional<PhaseOutcome> outcome;
    std::jthread phase([&] { outcome = daemon_phase(w->links); });
    daemon->wait_for_streams(1);
    EXPECT_EQ(states.current(), (HostState{HostState::Running{.pid = static_cast<std::uint32_t>(::getpid()),
                                                              .version = "1.0.0",
                                                              .started_at = kStartedAt,
                                                              .hosted = true}}));
    daemon->push(record("ksef:sync-progress", R"({"company_id":3})"));
    EXPECT_TRUE(test::eventually([&] { return sink_->named("ksef:sync-progress").size() == 1; }));
    // Start is nothing new while connected; the end of the queue ends the phase.
    w->commands.send(HostCommand::Start);
    // Closing the queue means that the desktop is going away. The phase returns Exit and leaves
    // the daemon running, hence no request to /shutdown.
    w->commands = CommandQueue::Sender{};
    phase.join();
    EXPECT_TRUE(std::holds_alternative<PhaseOutcome::Exit>(outcome->value));
    EXPECT_EQ(daemon->seen("/shutdown").size(), 0U);
}

// Four streams are opened: the first lasts 60 s of virtual time and does not count against the
// daemon, and the next three end at once and use up the three attempts.
TEST_F(PhaseTest, ThreeQuickDisconnectsGiveUpAndALongConnectionRestartsTheCount) {
    Scripted daemon(dir_.path());
    daemon.serve(status_of(static_cast<std::uint32_t>(::getpid())));
    auto w = wire(config());
    std::optional<PhaseOutcome> outcome;
    std::jthread phase([&] { outcome = daemon_phase(w->links); });
    daemon->wait_for_streams(1);
    // Has to happen while the first stream is still open, for that is the connection whose length
    // is measured.
    clock_->advance(60s);
    // Every stream from now on ends as soon as it opens.
    daemon->close_events();
    phase.join();
    EXPECT_EQ(reason_of(*outcome),
              "3 nieudane próby uruchomienia demona z rzędu (demon kończy się zaraz po połączeniu)");
    EXPECT_EQ(daemon->seen("/events").size(), 4U);
}

TEST_F(PhaseTest, StopWhileRelayingEndsStoppedOnceTheDaemonReleased) {
    Scripted daemon(dir_.path());
    // A stop may end in a signal to the pid of the daemon, so it must not be the pid of the test
    // process here.
    const std::uint32_t pid = stand_in();
    daemon.serve(status_of(pid));
    auto w = wire(config());
    auto states = w->states;
    test::LogCapture logs;
    std::optional<PhaseOutcome> outcome;
    std::jthread phase([&] { outcome = daemon_phase(w->links); });
    daemon->wait_for_streams(1);
    w->commands.send(HostCommand::Stop);
    // Waits for the request, because Stopping is published before it and daemon.end() must not
    // come earlier than the stop.
    ASSERT_TRUE(test::eventually([&] { return !daemon->seen("/shutdown").empty(); }));
    EXPECT_EQ(states.current(), HostState{HostState::Stopping{}});
    // The daemon counts as released once its file and port are gone; without this the stop would
    // run out of time and end in Unavailable.
    daemon.end();
    phase.join();
    ASSERT_TRUE(std::holds_alternative<PhaseOutcome::Show>(outcome->value));
    EXPECT_EQ(std::get<PhaseOutcome::Show>(outcome->value).state, HostState{HostState::Stopped{}});
    EXPECT_TRUE(logs.contains(kTarget, "Zatrzymanie demona (PID " + std::to_string(pid) + ") na polecenie z GUI"));
    // The stop was asked for, not forced: the stand-in still lives.
    EXPECT_TRUE(daemon_link::alive(pid));
}

TEST_F(PhaseTest, ADaemonFinishingItsPassIsAwaitedUncountedAndStopInTheWaitStopsIt) {
    Scripted daemon(dir_.path());
    const std::uint32_t pid = stand_in();
    // Another version as well as shutting down: the plan is to wait for the end of the pass and
    // not to restart.
    daemon.serve(status_of(pid, "0.9", KsefEnvironment::test, std::nullopt, true));
    auto w = wire(config());
    std::optional<PhaseOutcome> outcome;
    std::jthread phase([&] { outcome = daemon_phase(w->links); });
    // Far more than three waits of 5 s, and no give-up.
    ASSERT_TRUE(test::eventually([&] { return clock_->slept() >= 30s; }));
    EXPECT_FALSE(outcome.has_value());
    w->commands.send(HostCommand::Stop);
    ASSERT_TRUE(test::eventually([&] { return !daemon->seen("/shutdown").empty(); }));
    daemon.end();
    phase.join();
    EXPECT_EQ(std::get<PhaseOutcome::Show>(outcome->value).state, HostState{HostState::Stopped{}});
}

// The number of job ends from before decides. With one, the phase just reports that the entry is
// pending; with two, it installs the entry again first and asks for a check at the next
// connection.
TEST_F(PhaseTest, AnEntryJobStillStartingIsAwaitedUntilItEndedTwiceThenReinstalled) {
    struct Case {
        std::uint8_t job_exits;
        int installs;
        RecoveryStage stage;
        bool check_on_connect;
    };
    for (const Case c : {Case{1, 0, RecoveryStage::Idle, false}, Case{2, 1, RecoveryStage::Reinstalled, true}}) {
        SCOPED_TRACE(int{c.job_exits});
        // Must be replaced before config() is called, which copies the pointer; a new entry also
        // starts its counters at zero.
        entry_ = std::make_shared<test::FakeEntry>();
        entry_->set([](auto& a) { a.job_running = true; });
        auto cfg = config();
        cfg.launch_via_entry = [] { return true; };
        cfg.recovery->set_job_exits(c.job_exits);
        // The config is moved away on the next line, so the shared recovery state is kept here for
        // the checks.
        auto recovery = cfg.recovery;
        auto w = wire(std::move(cfg));
        const auto outcome = daemon_phase(w->links);
        ASSERT_TRUE(std::holds_alternative<PhaseOutcome::EntryPending>(outcome.value));
        EXPECT_EQ(std::get<PhaseOutcome::EntryPending>(outcome.value).message,
                  "demon ze wpisu startowego nie odpowiedział w 0 s, ale zadanie wpisu działa");
        EXPECT_EQ(entry_->installs.load(), c.installs);
        EXPECT_EQ(entry_->starts.load(), 0);  // the job runs: nothing is started
        EXPECT_EQ(recovery->stage(), c.stage);
        EXPECT_EQ(recovery->check_on_connect(), c.check_on_connect);
    }
}

// With the one reinstall already spent, a failing start through the entry leads to Broken instead
// of another install. From then on the desktop starts the daemon itself, and the user gets a
// notice on how to mend the entry.
TEST_F(PhaseTest, ARepairAlreadyMadeMarksTheEntryBrokenAndTheDesktopStartsTheDaemon) {
    entry_->set([](auto& a) { a.start = std::unexpected(std::string("Unit fakton-daemon.service not found.")); });
    auto cfg = config();
    cfg.launch_via_entry = [] { return true; };
    // A program that ends at once with code 1, which is the Some(1) at the end of the reason. It
    // lets all three attempts fail quickly.
    cfg.cli_path = "/bin/false";
    // Uses up the repair before the phase begins.
    ASSERT_TRUE(cfg.recovery->begin_reinstall());
    auto recovery = cfg.recovery;
    auto w = wire(std::move(cfg));
    const auto outcome = daemon_phase(w->links);
    EXPECT_EQ(entry_->installs.load(), 0);
    // Only the first cycle used the entry; a broken one is left alone.
    EXPECT_EQ(entry_->starts.load(), 1);
    EXPECT_EQ(recovery->stage(), RecoveryStage::Broken);
    EXPECT_EQ(recovery->notice(),
              "Wpis startowy nie uruchomił procesu pracy w tle, więc Fakton uruchamia go sama. Start po zalogowaniu "
              "może nie działać; wyłącz i włącz tryb \"zawsze\", żeby zainstalować wpis od nowa. Powód: nie udało się "
              "uruchomić demona ze wpisu startowego: Unit fakton-daemon.service not found..");
    EXPECT_TRUE(reason_of(outcome).starts_with("3 nieudane próby uruchomienia demona z rzędu (demon (PID "));
    EXPECT_TRUE(reason_of(outcome).ends_with(") zakończył się zaraz po starcie, kod Some(1))")) << reason_of(outcome);
}

// The question whether to use the entry is asked again right before the repair. The user may have
// left the mode meanwhile, and a reinstall would then bring back an entry that is no longer
// wanted.
TEST_F(PhaseTest, AModeChangedBeforeTheRepairLeavesTheEntryAsItIs) {
    entry_->set([](auto& a) { a.start = std::unexpected(std::string("brak jednostki")); });
    auto cfg = config();
    auto asked = std::make_shared<int>(0);
    // True for the first question, which leads to the failed start, and false for each later one.
    cfg.launch_via_entry = [asked] { return ++*asked == 1; };
    auto w = wire(std::move(cfg));
    test::LogCapture logs;
    EXPECT_EQ(reason_of(daemon_phase(w->links)), "brak fakton-cli obok aplikacji");
    EXPECT_EQ(entry_->installs.load(), 0);
    EXPECT_EQ(entry_->preflights.load(), 0);
    EXPECT_TRUE(
        logs.contains(kTarget,
                      "Praca w tle: nie udało się uruchomić demona ze wpisu startowego: brak jednostki; aplikacja "
                      "nie uruchamia już demona ze wpisu startowego (zmienił się tryb albo stan wpisu)"));
}

// The in-process work as the supervisor starts it: one task that, when `stubborn`, keeps
// running 3 s past the stop.
class Work {
public:
    // The counter is captured as a shared pointer, so the spawner may be moved into the config and
    // run on the supervisor thread while the test reads the count.
    std::function<background::BackgroundWork()> spawner(bool stubborn = false) {
        return [count = count_, stubborn] {
            ++*count;
            std::vector<background::BackgroundWork::Task> tasks;
            tasks.push_back({"probe", [stubborn](const background::Stop& stop) {
                                 if (stubborn) {
                                     // Does not look at the stop at all, like a pass that cannot
                                     // be interrupted.
                                     std::this_thread::sleep_for(3s);
                                     return;
                                 }
                                 // The sleep returns true once the stop is asked for, so the
                                 // ordinary task ends within about 20 ms.
                                 while (!stop.sleep(20ms)) {
                                 }
                             }});
            return background::BackgroundWork(std::move(tasks), std::make_shared<background::WorkRequests>(),
                                              util::real_clock());
        };
    }
    [[nodiscard]] int spawned() const { return count_->load(); }

private:
    std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
};

// Runs the whole supervise loop on its own thread, with the outer ends of the channels kept in the
// fixture. The tests steer it through commands and the entry, and watch the published states.
class SuperviseTest : public PhaseTest {
protected:
    // A failed assertion must not leave the supervisor running: the end of the queue ends it.
    ~SuperviseTest() override { commands_ = CommandQueue::Sender{}; }

    // The ends for the test are taken out first, then the rest is stored in links_, and the thread
    // starts last because it reads links_ right away.
    void start(HostConfig c) {
        auto w = wire(std::move(c));
        environment_ = std::move(w->environment);
        commands_ = std::move(w->commands);
        states_ = std::make_unique<StateWatch::Receiver>(w->states);
        links_ = std::move(w);
        supervisor_ = std::jthread([this] {
            supervise(std::move(links_->links.config), links_->links.environment, links_->links.commands,
                      links_->links.sink, std::move(links_->links.states));
        });
    }
    // The limit is in real time, unlike the waits of the supervisor itself.
    bool shows(const HostState& state, std::chrono::milliseconds limit = 10s) {
        return test::eventually([&] { return states_->current() == state; }, limit);
    }

    std::unique_ptr<Wiring> links_;
    EnvironmentWatch::Sender environment_{nullptr};
    CommandQueue::Sender commands_;
    std::unique_ptr<StateWatch::Receiver> states_;
    // Declared after the links and the states, so that its join comes before they are destroyed.
    // The destructor has closed the queue by then, which lets the thread end.
    std::jthread supervisor_;
    Work work_;
};

// Disabled still means that the work is done, just inside the desktop. Start then gives the
// running task 1 s of grace and moves on, although this stubborn task needs 3 s.
TEST_F(SuperviseTest, DisabledRunsTheWorkInProcessAndStartHandsItOverWithinTheGrace) {
    auto c = config();
    c.disabled_reason = "praca w tle wyłączona w ustawieniach";
    c.spawn_work = work_.spawner(/*stubborn=*/true);
    test::LogCapture logs;
    start(std::move(c));
    ASSERT_TRUE(shows({HostState::Disabled{"praca w tle wyłączona w ustawieniach"}}));
    EXPECT_TRUE(test::eventually([&] { return work_.spawned() == 1; }));
    EXPECT_TRUE(logs.contains(kTarget, "Praca w tle w procesie GUI: Disabled { reason: "));
    // Stop changes nothing while the desktop does the work.
    commands_.send(HostCommand::Stop);
    // Nothing can be awaited here, since the point is that nothing happens, so a short pause has
    // to do.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(work_.spawned(), 1);

    const auto asked = std::chrono::steady_clock::now();
    commands_.send(HostCommand::Start);
    // The configured reason is not consulted again: the daemon phase runs.
    ASSERT_TRUE(shows({HostState::Unavailable{"brak fakton-cli obok aplikacji"}}));
    // Below the 3 s of the task, so the handover cannot have waited for its end, and above the 1 s
    // of grace.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms);
    EXPECT_TRUE(logs.contains(kTarget,
                              "Pętle GUI nie skończyły przebiegu w 1 s; kończą się same po przebiegu, demon "
                              "przejmuje pracę (lease chroni firmę)"));
    // The daemon phase ended without a daemon, so the desktop takes the work back with a second
    // spawn.
    EXPECT_TRUE(test::eventually([&] { return work_.spawned() == 2; }));
    commands_ = CommandQueue::Sender{};
    supervisor_.join();
}

// The flag is set before the start, so the supervisor returns by itself without the queue being
// closed, and the initial state remains as no work was begun.
TEST_F(SuperviseTest, QuittingStartsNoWork) {
    auto c = config();
    c.disabled_reason = "wyłączona";
    c.quitting->store(true);
    c.spawn_work = work_.spawner();
    start(std::move(c));
    supervisor_.join();
    EXPECT_EQ(work_.spawned(), 0);
    EXPECT_EQ(states_->current(), HostState{});
}

// One run along virtual time, with the shown reason noted at the end of each wait. The work is
// spawned once and goes on in the desktop while just the reason changes.
TEST_F(SuperviseTest, WhileTheEntrysDaemonStartsItTellsStartingThenLateThenUnreadable) {
    const std::string w1 = "demon ze wpisu startowego jeszcze startuje; aplikacja odda mu pracę, gdy zacznie działać";
    const std::string w2 =
        "demon ze wpisu startowego nie zaczął działać od ponad 3 min, choć zadanie wpisu działa; szczegóły w "
        "daemon.log";
    entry_->set([](auto& a) { a.job_running = true; });
    auto c = config();
    c.launch_via_entry = [] { return true; };
    c.spawn_work = work_.spawner();
    const auto begin = clock_->now();
    std::mutex seen_mutex;
    std::map<std::chrono::seconds, std::string> seen;  // what was shown as each wait ended
    // The hook runs on the supervisor thread during its own waits, so each change below falls at
    // an exact point of virtual time, independent of how fast the test runs.
    clock_->set_on_sleep([&](std::chrono::system_clock::time_point at) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(at - begin);
        const auto current = states_->current();
        {
            std::lock_guard lock(seen_mutex);
            // Records what the user saw while this wait lasted, before the supervisor looks at the
            // entry again.
            if (const auto* u = std::get_if<HostState::Unavailable>(&current.state)) seen[elapsed] = u->reason;
        }
        // From here the state of the job cannot be read. The checks look at 200 s, by which time
        // the new answer has reached the shown reason.
        if (elapsed == 190s) entry_->set([](auto& a) { a.job_running = std::unexpected(std::string("brak D-Bus")); });
        // Ends the run; without it the supervisor would go on waiting and the join below would not
        // return.
        if (elapsed == 200s) commands_ = CommandQueue::Sender{};
    });
    start(std::move(c));
    supervisor_.join();
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(seen[5s], w1);
    // At exactly 3 min the daemon is not yet late; the next wait, ending at 185 s, is the first to
    // show the other text.
    EXPECT_EQ(seen[180s], w1);
    EXPECT_EQ(seen[185s], w2);
    EXPECT_EQ(seen[200s],
              "demon ze wpisu startowego jeszcze nie działa, a stanu zadania wpisu nie da się odczytać: brak D-Bus");
    EXPECT_EQ(work_.spawned(), 1);
    EXPECT_EQ(entry_->installs.load(), 0);
}

// An entry job that ends without a daemon is not a reason to reinstall at first. The second end in
// a row is, and the work stays in the desktop meanwhile.
TEST_F(SuperviseTest, AnEntryJobThatEndsIsCountedAndTheSecondEndReinstallsTheEntry) {
    // Each start through the entry finds the job running twice (before and after its wait);
    // each 5 s check in between finds it ended.
    entry_->set([](auto& a) {
        a.job_running = true;
        // Read in groups: true, true, false is one start and a check that finds the job ended. The
        // second such group makes two ends, and the last four answers belong to the attempt that
        // reinstalls and what follows it.
        a.job_running_script = {true, true, false, true, true, false, true, true, true, true};
    });
    auto c = config();
    c.launch_via_entry = [] { return true; };
    c.spawn_work = work_.spawner();
    auto recovery = c.recovery;
    test::LogCapture logs;
    start(std::move(c));
    ASSERT_TRUE(test::eventually([&] { return entry_->installs.load() == 1; }, 20s));
    // Awaited on its own, because the install is counted before the recovery state is updated.
    ASSERT_TRUE(test::eventually([&] { return recovery->check_on_connect(); }));
    EXPECT_EQ(recovery->stage(), RecoveryStage::Reinstalled);
    // The reinstall sets the count back, so the new entry begins with no ends against it.
    EXPECT_EQ(recovery->job_exits(), 0);
    // The job was found running at every attempt, so no start was ever asked for.
    EXPECT_EQ(entry_->starts.load(), 0);
    EXPECT_TRUE(logs.contains(kTarget,
                              "Praca w tle: zadanie wpisu startowego się zakończyło, a demon nie słucha; "
                              "ponowny start"));
    EXPECT_TRUE(logs.contains(kTarget,
                              "; zadanie wpisu zakończyło się już 2 razy z rzędu w czekaniu na demona; "
                              "instaluję wpis startowy ponownie"));
    commands_ = CommandQueue::Sender{};
    supervisor_.join();
}

// The desktop keeps its work until a daemon without a parent answers. A daemon that belongs to a
// desktop is listening too, but it will not stay as the entry's daemon would.
TEST_F(SuperviseTest, TheWorkGoesToTheEntrysDaemonOnlyOnceOneWithoutAParentListens) {
    const std::string w1 = "demon ze wpisu startowego jeszcze startuje; aplikacja odda mu pracę, gdy zacznie działać";
    entry_->set([](auto& a) { a.job_running = true; });
    auto c = config();
    c.launch_via_entry = [] { return true; };
    c.spawn_work = work_.spawner();
    // Virtual time runs fast here; the daemon is not late within this test.
    c.times.entry_late = std::chrono::hours(100'000);
    start(std::move(c));
    ASSERT_TRUE(shows({HostState::Unavailable{w1}}));
    const auto pid = static_cast<std::uint32_t>(::getpid());
    // Appears only after the waiting state is shown, so the supervisor really has to discover
    // daemon.json during its wait.
    Scripted daemon(dir_.path());
    daemon.serve(status_of(pid, "1.0.0", KsefEnvironment::test, 4242));
    // A daemon that follows a desktop is not the entry's: the wait goes on.
    ASSERT_TRUE(test::eventually([&] { return daemon->seen("/status").size() >= 3; }));
    EXPECT_EQ(states_->current(), HostState{HostState::Unavailable{w1}});
    // The same daemon now reports no parent, and this alone lets the supervisor hand over and show
    // it as not hosted.
    daemon.serve(status_of(pid));
    ASSERT_TRUE(shows({HostState::Running{.pid = pid, .version = "1.0.0", .started_at = kStartedAt, .hosted = false}}));
    // No second spawn: the work ran in the desktop once and then went to the daemon.
    EXPECT_EQ(work_.spawned(), 1);
    commands_ = CommandQueue::Sender{};
    supervisor_.join();
}

}  // namespace
}  // namespace fakton::daemon
