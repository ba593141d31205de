// The desktop's daemon phase with real daemons: one of its version and environment is adopted,
// one of another version or environment replaced by a daemon that follows the desktop, and the
// window's stop ends it.

#include "daemon/host.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "daemon_link/spawn.hpp"
#include "serve_fixture.hpp"
#include "support/recording_sink.hpp"
#include "support/scoped_env.hpp"

namespace fakton::test {
namespace {

using daemon::HostCommand;
using daemon::HostState;
using daemon::PhaseOutcome;
using records::KsefEnvironment;

// Drives the desktop's daemon phase from a test that stands in for the window. SetUp exports the
// machine's settings into this process, run() opens the three channels and starts the phase on
// phase_, and the test then reads states_ and writes to environment_ and commands_. run() has to
// come before running() and stop_and_expect_stopped(), because it fills the members they use. The
// phase's result lands in outcome_, which is read once the thread has been joined.
class HostPhaseTest : public ServeTest {
protected:
    void SetUp() override {
        ServeTest::SetUp();
        (void)machine_.pool(KsefEnvironment::demo);
        spec_ = machine_.spec(serve_run());
        // The settings go into this process's own environment because the phase runs here and
        // starts daemons itself. The vector keeps the entries until the fixture goes, so TearDown
        // still runs under them.
        for (const auto& [name, value] : spec_.env)
            env_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value.c_str()));
    }
    void TearDown() override {
        // Nothing started here outlives the test.
        if (auto info = daemon_link::read_info(machine_.data_dir())) (void)daemon_link::terminate(info->pid);
    }

    // The version is a parameter because it decides the case: the running daemon's own version
    // leads to adoption, another one to replacement. The program is the one the tests start their
    // first daemon from, and app_pid is this process, which the first test finds again as the new
    // daemon's parent_pid.
    daemon::HostConfig config(std::string version) {
        daemon::HostConfig c;
        c.data_dir = machine_.data_dir();
        c.app_version = std::move(version);
        c.cli_path = spec_.program;
        c.app_pid = static_cast<std::uint32_t>(::getpid());
        c.launch_via_entry = [] { return false; };
        c.on_recovered = [](const app_state::SendingRecoveredPayload&) {};
        c.times.stop_wait = 20s;
        return c;
    }

    // Runs the phase on a thread of its own.
    void run(daemon::HostConfig c) {
        // The window's environment begins as test, the one both tests start their first daemon in,
        // so at the start only the version can set the two apart.
        auto [env_tx, env_rx] = daemon::EnvironmentWatch::channel(KsefEnvironment::test);
        auto [cmd_tx, cmd_rx] = daemon::CommandQueue::channel();
        auto [state_tx, state_rx] = daemon::StateWatch::channel(HostState{});
        environment_ = std::make_unique<daemon::EnvironmentWatch::Sender>(std::move(env_tx));
        commands_ = std::move(cmd_tx);
        states_ = std::make_unique<daemon::StateWatch::Receiver>(state_rx);
        links_ = std::make_unique<daemon::HostLinks>(daemon::HostLinks{.config = std::move(c),
                                                                       .environment = std::move(env_rx),
                                                                       .commands = std::move(cmd_rx),
                                                                       .sink = sink_,
                                                                       .states = std::move(state_tx)});
        // The bell is a member of links_, so it is attached after links_ has its final place on
        // the heap and before the thread that uses it starts.
        links_->environment.attach(links_->bell);
        links_->commands.attach(links_->bell);
        phase_ = std::jthread([this] { outcome_ = daemon::daemon_phase(*links_); });
    }

    // The Running state once shown.
    std::optional<HostState::Running> running(std::optional<std::uint32_t> other_than = std::nullopt) {
        std::optional<HostState::Running> seen;
        eventually(
            [&] {
                const auto state = states_->current();
                const auto* r = std::get_if<HostState::Running>(&state.state);
                if (r && r->pid != other_than) seen = *r;
                return seen.has_value();
            },
            30s);
        if (!seen) ADD_FAILURE() << "no Running; log:\n" << log_text();
        return seen;
    }

    void stop_and_expect_stopped(std::uint32_t pid) {
        commands_.send(HostCommand::Stop);
        // The join comes first because the phase's thread writes outcome_; after it the value can
        // be read without a lock.
        phase_.join();
        ASSERT_TRUE(outcome_.has_value());
        ASSERT_TRUE(std::holds_alternative<PhaseOutcome::Show>(outcome_->value));
        EXPECT_EQ(std::get<PhaseOutcome::Show>(outcome_->value).state, HostState{HostState::Stopped{}}) << log_text();
        EXPECT_TRUE(eventually([&] { return !daemon_link::alive(pid); }, 10s));
        EXPECT_FALSE(fs::exists(info_file()));
    }

    ProcessSpec spec_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::shared_ptr<test_support::RecordingSink> sink_ = std::make_shared<test_support::RecordingSink>();
    std::unique_ptr<daemon::EnvironmentWatch::Sender> environment_;
    daemon::CommandQueue::Sender commands_;
    std::unique_ptr<daemon::StateWatch::Receiver> states_;
    std::unique_ptr<daemon::HostLinks> links_;
    std::optional<PhaseOutcome> outcome_;
    // Declared last so that it is destroyed first: the jthread's destructor joins, and links_ and
    // outcome_ outlive the thread that uses them.
    std::jthread phase_;
};

TEST_F(HostPhaseTest, AdoptsItsDaemonAndMovesItToTheNewEnvironmentThenStopsIt) {
    auto first = daemon_link::start(spec_.program, machine_.data_dir(), KsefEnvironment::test, std::nullopt);
    ASSERT_TRUE(first.has_value()) << first.error() << "\n" << log_text();
    const std::uint32_t first_pid = first->second.pid;
    run(config(first->second.version));
    auto adopted = running();
    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->pid, first_pid);
    EXPECT_FALSE(adopted->hosted);

    environment_->send_if_changed(KsefEnvironment::demo);
    // The old pid is passed because states_ may still show the adopted daemon for a while after
    // the change.
    auto moved = running(first_pid);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(moved->hosted);
    EXPECT_TRUE(eventually([&] { return !daemon_link::alive(first_pid); }, 10s));
    auto probed = daemon_link::DaemonClient::probe(machine_.data_dir());
    ASSERT_TRUE(probed.has_value() && probed->has_value());
    EXPECT_EQ((*probed)->second.environment, KsefEnvironment::demo);
    EXPECT_EQ((*probed)->second.parent_pid, static_cast<std::uint32_t>(::getpid()));

    stop_and_expect_stopped(moved->pid);
}

TEST_F(HostPhaseTest, ADaemonOfAnotherVersionIsReplaced) {
    auto first = daemon_link::start(spec_.program, machine_.data_dir(), KsefEnvironment::test, std::nullopt);
    ASSERT_TRUE(first.has_value()) << first.error() << "\n" << log_text();
    const std::uint32_t first_pid = first->second.pid;
    run(config("0.0.0-inna"));
    auto started = running();
    ASSERT_TRUE(started);
    EXPECT_NE(started->pid, first_pid);
    EXPECT_TRUE(started->hosted);
    // Checked without waiting: by the time the new daemon is shown as Running the old one has to
    // be gone already.
    EXPECT_FALSE(daemon_link::alive(first_pid));
    stop_and_expect_stopped(started->pid);
}

}  // namespace
}  // namespace fakton::test
