// The environment switch from the page, on a program of its own (the switch changes the
// database the whole window works on): the answer, then the environment the page reads back.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "db/pool.hpp"
#include "support/desktop_session.hpp"

namespace fakton::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class EnvironmentSwitchWindow : public DesktopSession {
protected:
    static void SetUpTestSuite() {
        start([](const fs::path& dir) {
            auto pool = db::create_pool(dir, records::KsefEnvironment::production);
            ASSERT_TRUE(pool) << pool.error();
        });
    }
    // The program is gone before the next suite starts one: a second start would only raise it.
    static void TearDownTestSuite() {
        const pid_t app = app_pid();
        stop();
        if (app <= 0) return;
        if (!eventually([&] { return ::kill(app, 0) != 0; }, 5s)) ::kill(app, SIGTERM);
        EXPECT_TRUE(eventually([&] { return ::kill(app, 0) != 0; }, 10s));
    }
};

TEST_F(EnvironmentSwitchWindow, TheSwitchedEnvironmentIsTheOneThePageReadsBack) {
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(invoke("get_current_environment"), (json{{"ok", true}, {"v", "production"}}));
    EXPECT_EQ(invoke("switch_environment", {{"environment", "demo"}}), (json{{"ok", true}, {"v", "demo"}}));
    EXPECT_EQ(invoke("get_current_environment"), (json{{"ok", true}, {"v", "demo"}}));
    EXPECT_TRUE(fs::exists(db::db_path_for_env(data_dir, records::KsefEnvironment::demo)));
}

}  // namespace
}  // namespace fakton::e2e
