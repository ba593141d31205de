// Starting and stopping the real daemon as the desktop and `daemon start` do: a detached child
// that answers with its own pid, a second start refused by the lock, a stop that releases.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_link/lifecycle.hpp"
#include "daemon_link/spawn.hpp"
#include "serve_fixture.hpp"
#include "support/scoped_env.hpp"

namespace fakton::test {
namespace {

class DaemonStartTest : public ServeTest {
protected:
    // The child inherits our environment, so it is the machine's for the test's length.
    void SetUp() override {
        ServeTest::SetUp();
        spec_ = machine_.spec(serve_run());
        for (const auto& [name, value] : spec_.env) env_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value.c_str()));
    }

    ProcessSpec spec_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(DaemonStartTest, StartAnswersWithTheChildSecondStartHitsTheLockStopReleases) {
    auto started = daemon_link::start(spec_.program, machine_.data_dir(), records::KsefEnvironment::test, std::nullopt);
    ASSERT_TRUE(started.has_value()) << started.error() << "\n" << log_text();
    auto& [client, status] = *started;
    EXPECT_FALSE(status.parent_pid.has_value());
    EXPECT_EQ(status.environment, records::KsefEnvironment::test);
    EXPECT_TRUE(daemon_link::alive(status.pid));

    auto second = daemon_link::start(spec_.program, machine_.data_dir(), records::KsefEnvironment::test, std::nullopt);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().ends_with(") zakończył się: blokadę katalogu danych trzyma inny demon")) << second.error();

    EXPECT_TRUE(daemon_link::stop(client, machine_.data_dir(), status.pid, std::chrono::seconds(20)));
    EXPECT_FALSE(fs::exists(info_file()));
    EXPECT_TRUE(eventually([&] { return !daemon_link::alive(status.pid); }, 10s));
}

}  // namespace
}  // namespace fakton::test
