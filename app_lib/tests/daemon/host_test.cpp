// The desktop's supervisor of background work: the plan for a found daemon, the publishing
// rule, the relay of a daemon's events, and the daemon and in-process phases against a
// scripted daemon, a login-start entry whose answers the test sets, and virtual time.

#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "background/work.hpp"
#include "daemon/host.hpp"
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
using db::KsefEnvironment;
using namespace std::chrono_literals;

constexpr const char* kTarget = "app_lib::daemon::host";
constexpr const char* kToken = "token-of-the-test";

const auto kStartedAt = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + 6h;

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

std::string record(const std::string& name, const std::string& data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
}

std::string state_text(const HostState& state) { return debug_text(state); }

TEST(HostPlan, DecidesInOrderShuttingDownVersionEnvironment) {
    struct Case {
        const char* name;
        std::optional<DaemonStatus> found;
        Plan plan;
    };
    const std::vector<Case> cases = {
        {"none", std::nullopt, {Plan::Kind::Absent, ""}},
        {"shutting down, other version", status_of(7, "0.9", KsefEnvironment::demo, std::nullopt, true),
         {Plan::Kind::Busy, "demon (PID 7) kończy bieżący przebieg"}},
        {"other version", status_of(7, "0.9"), {Plan::Kind::Restart, "demon w wersji 0.9 (PID 7), aplikacja 1.0.0"}},
        {"same version and environment", status_of(7), {Plan::Kind::Adopt, ""}},
        {"same version, other environment", status_of(7, "1.0.0", KsefEnvironment::production),
         {Plan::Kind::Restart, "demon na środowisku production (PID 7), aplikacja na test"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plan(c.found ? &*c.found : nullptr, KsefEnvironment::test, "1.0.0"), c.plan);
    }
}

TEST(HostPublish, AnEqualStateIsNeitherLoggedNorWakesReaders) {
    auto [sender, receiver] = StateWatch::channel(HostState{});
    auto reader = sender.subscribe();
    const HostState running{HostState::Running{.pid = 4, .version = "1.0.0", .started_at = kStartedAt, .hosted = false}};
    HostState hosted = running;
    std::get<HostState::Running>(hosted.state).hosted = true;
    struct Step {
        HostState state;
        bool stored;
        spdlog::level::level_enum level;
        std::string line;
    };
    const std::vector<Step> steps = {
        {HostState{}, false, spdlog::level::off, ""},
        {{HostState::Unavailable{"powód"}}, true, spdlog::level::info, "Praca w tle: Unavailable { reason: \"powód\" }"},
        {{HostState::Unavailable{"powód"}}, false, spdlog::level::off, ""},
        {{HostState::Unavailable{"inny powód"}}, true, spdlog::level::info,
         "Praca w tle: Unavailable { reason: \"inny powód\" }"},
        {running, true, spdlog::level::info,
         "Praca w tle: Running { pid: 4, version: \"1.0.0\", started_at: 2026-03-05T06:00:00Z, hosted: false }"},
        {hosted, true, spdlog::level::info, "hosted: true }"},
        {{HostState::Disconnected{}}, true, spdlog::level::warn, "Praca w tle: demon rozłączony, ponawianie"},
        {{HostState::Stopping{}}, true, spdlog::level::debug, "Praca w tle: Stopping"},
        {{HostState::Disabled{"wyłączone"}}, true, spdlog::level::info, "Praca w tle: Disabled { reason: \"wyłączone\" }"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(state_text(step.state));
        test::LogCapture logs;
        EXPECT_EQ(publish(sender, step.state), step.stored);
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

TEST(HostStoppedState, AStopThatDidNotReleaseNamesThe42Seconds) {
    EXPECT_EQ(stopped_state(true, 9), HostState{HostState::Stopped{}});
    test::LogCapture logs;
    EXPECT_EQ(stopped_state(false, 9),
              (HostState{HostState::Unavailable{"demon (PID 9) nie zatrzymał się w 42 s; pętle GUI przejęły pracę obok niego"}}));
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
    void serve(const DaemonStatus& status) { daemon_->answer("GET", "/status", {200, daemon_link::format_status(status)}); }
    test::FakeDaemon& operator*() { return *daemon_; }
    test::FakeDaemon* operator->() { return daemon_.get(); }
    // Gone as a daemon that stopped: its port closed, its daemon.json removed.
    void end() {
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

class EventRelayTest : public ::testing::Test {
protected:
    // follow_events on a thread of its own until the daemon closes its stream.
    daemon_link::ClientResult<void> follow_until_closed(const std::function<void()>& while_open) {
        std::optional<daemon_link::ClientResult<void>> result;
        std::jthread follower([&] { result = follow_events(daemon_.client(), sink_, recovered_callback(), clock_); });
        daemon_->wait_for_streams(1);
        while_open();
        daemon_->close_events();
        follower.join();
        return *result;
    }
    RecoveredCallback recovered_callback() {
        return [this](SendingRecoveredPayload notice) {
            std::lock_guard lock(mutex_);
            recovered_.push_back(std::move(notice));
        };
    }
    std::vector<SendingRecoveredPayload> recovered() {
        std::lock_guard lock(mutex_);
        return recovered_;
    }

    test::TempDir dir_;
    Scripted daemon_{dir_.path()};
    std::shared_ptr<test_support::RecordingSink> sink_ = std::make_shared<test_support::RecordingSink>();
    std::shared_ptr<test_support::ManualClock> clock_ = std::make_shared<test_support::ManualClock>();
    std::mutex mutex_;
    std::vector<SendingRecoveredPayload> recovered_;
};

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

TEST_F(EventRelayTest, AnUnreadableRecoveryEventIsStillRelayedAndTheDaemonsCopyTaken) {
    test::LogCapture logs;
    const std::string readable = R"({"resent":[],"reverted":[],"stuck":[],"listing_failed":true})";
    auto result = follow_until_closed([&] {
        daemon_->push(record("ksef:sending-recovered", R"({"resent":7})"));
        daemon_->push(record("ksef:sending-recovered", readable));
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

TEST_F(EventRelayTest, AFailedFirstNoticeCallAndAnEmptySecondWarnOfAPossiblyLostNotice) {
    daemon_->answer("POST", "/recovery-notice", {500, R"({"error":"awaria"})"});
    clock_->set_on_sleep([&](auto) { daemon_->answer("POST", "/recovery-notice", {200, R"({"notice":null})"}); });
    test::LogCapture logs;
    auto result = follow_until_closed([&] {
        EXPECT_TRUE(test::eventually([&] { return daemon_->seen("/recovery-notice").size() == 2; }));
    });
    ASSERT_TRUE(result.has_value());
    int lost = 0;
    for (const auto& line : logs.lines(kTarget))
        if (line.message.find("po nieudanej próbie demon nie ma kopii") != std::string::npos) ++lost;
    EXPECT_EQ(lost, 1);
}

}  // namespace
}  // namespace fakton::daemon
