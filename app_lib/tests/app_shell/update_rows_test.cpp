// The update and command-line alias rows through the router: what the page receives.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <filesystem>
#include <optional>
#include <vector>

#include "app_shell/app_restart.hpp"
#include "app_shell/managed_state.hpp"
#include "app_shell/router.hpp"
#include "app_shell/worker_pool.hpp"
#include "updates/updater.hpp"
#include "support/command_db.hpp"
#include "support/fake_updates.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "usage/usage.hpp"

namespace fakton::app_shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A minisign public key file in Base64 (its secret half was not kept): checks need a readable key.
constexpr const char* kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQkVFOTc1ODNDQzIxOUQ4NgpSV1NHblNITWczWHB2dkRTeTI0bi9MSi9iemplVH"
    "Q4d1lNaGRESUxDNzhaTmJMZjBhTUN4cndybQo=";

// Members are built top to bottom and destroyed in reverse. The router is built from state and
// workers, so both stand above it, and home stands above home_env because its path is the value
// given to HOME. HOME, PATH and APPIMAGE are replaced for every test here, so an installation on
// the developer's machine does not leak into the expected answers.
class UpdateRowsTest : public ::testing::Test {
protected:
    // Turns the router's callback into a plain return value. The callback holds the promise by
    // reference, so the get() at the end also keeps this frame in place until the reply has
    // arrived. The checks are EXPECT because a fatal gtest assertion cannot be used in a function
    // that returns a value.
    CommandResult call(const std::string& name) {
        std::promise<CommandResult> answer;
        EXPECT_TRUE(
            router.dispatch(name, json::object(), [&](CommandResult result) { answer.set_value(std::move(result)); }));
        // Taking the future after the dispatch is fine: a value set earlier waits in the promise's
        // shared state.
        auto future = answer.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return future.get();
    }

    ManagedState state;
    WorkerPool workers{2};
    Router router{command_rows(), state, workers};
    test::TempDir home;
    test::ScopedEnv home_env{"HOME", home.path().c_str()};
    test::ScopedEnv path_env{"PATH", "/nowhere"};
    test::ScopedEnv appimage_env{"APPIMAGE", nullptr};
};

TEST_F(UpdateRowsTest, AliasRowsAnswerTheStatusOrTheRefusal) {
    auto status = call("cli_get_status");
    ASSERT_TRUE(status) << status.error();
    // The whole text is compared, so the order of the keys and the explicit nulls are part of what
    // is pinned down.
    EXPECT_EQ(
        status->dump(),
        R"({"bundled_path":null,"installed_path":null,"external_path":null,"version":null,"bundled_version":null,)"
        R"("update_available":false,"packaged":false})");
    auto install = call("cli_install");
    ASSERT_FALSE(install);
    // This refusal is a bare JSON string, unlike the object with a code that install_update gives
    // below.
    EXPECT_EQ(install.error(), ordered_json("CLI nie jest dołączone do aplikacji"));
    auto uninstall = call("cli_uninstall");
    // Uninstalling when nothing is installed counts as success and reports a null path.
    ASSERT_TRUE(uninstall) << uninstall.error();
    EXPECT_EQ((*uninstall)["installed_path"], nullptr);
}

TEST_F(UpdateRowsTest, UpdateRowsAskTheConfiguredService) {
    test::FakeUpdates server;
    // The manifest offers 99.0.0 so that it is newer than the running build.
    server.serve("/latest.json", 200,
                 R"({"version":"99.0.0","notes":"Poprawki","platforms":{"linux-x86_64":{"url":"https://127.0.0.1:1/p",)"
                 R"("size":1,"signature":"s"}}})");
    test::ScopedEnv base(usage::update_base_address_env, server.base().c_str());
    test::ScopedEnv ca(updates::update_ca_bundle_env, server.ca_bundle().c_str());
    test::ScopedEnv key(updates::update_key_env, kPublicKey);
    test::ScopedEnv mirrors(updates::update_mirrors_env, nullptr);
    // The two values come back as request headers below: "launch" as X-Fakton-Event and "tag-7" as
    // X-Fakton-Install.
    state.put<usage::UsageInfo>(std::make_shared<usage::UsageInfo>("launch", "tag-7"));

    const std::string program = (home / "Fakton.AppImage").string();
    // Held in an optional so that the variable can be given back in the middle of the test, before
    // install_update is called.
    std::optional<test::ScopedEnv> appimage(std::in_place, "APPIMAGE", program.c_str());
    auto found = call("check_for_updates");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->dump(), R"({"version":"99.0.0","body":"Poprawki","download_url":null})");
    const auto seen = server.seen();
    // Fatal, because seen[0] is read next. It also shows that one check costs one request.
    ASSERT_EQ(seen.size(), 1u);
    // A prefix is compared because the value after "&a=" is left open here.
    EXPECT_TRUE(seen[0].path.starts_with(std::string("/latest.json?v=") + FAKTON_VERSION + "&t=linux&a="))
        << seen[0].path;
    EXPECT_EQ(seen[0].headers.at("X-Fakton-Install"), "tag-7");
    EXPECT_EQ(seen[0].headers.at("X-Fakton-Event"), "launch");

    // Not an AppImage: nothing the program can replace itself.
    appimage.reset();
    auto install = call("install_update");
    ASSERT_FALSE(install);
    EXPECT_EQ(install.error()["code"], "UPDATE_NOT_INSTALLABLE");
}

class RestartRowTest : public test::CommandDb {};

// Shows the order of the steps by measuring the log inside the restart callback. A size taken
// after the call had returned could not tell a checkpoint before the restart from one after it.
TEST_F(RestartRowTest, TheRestartComesAfterTheLogIsCheckpointed) {
    // SQLite keeps the write-ahead log beside the database, under the same name with "-wal" added.
    const std::filesystem::path wal = pool().settings().path.string() + "-wal";
    run("UPDATE company_config SET company_name = 'Firma po aktualizacji' WHERE id = ?", {a_.id});
    // The log must hold something first, or the zero expected later would prove nothing.
    ASSERT_GT(std::filesystem::file_size(wal), 0u);
    // The outcome is what the registered restart returns; the answer is what the page must get for
    // it. Success becomes JSON null, and the text of a refusal is passed on as a JSON string.
    struct Case {
        const char* name;
        util::Result<void> outcome;
        CommandResult answer;
    };
    const Case cases[] = {
        {"restarted", {}, ordered_json(nullptr)},
        {"refused", std::unexpected(std::string("nie można uruchomić programu")),
         std::unexpected(ordered_json("nie można uruchomić programu"))},
    };
    // The callback captures this pointer by reference, so one registered AppRestart serves both
    // cases. It has to be set before each call.
    const Case* current = nullptr;
    std::vector<std::uintmax_t> wal_at_restart;
    managed_.put<AppRestart>(std::make_shared<AppRestart>(AppRestart{[&]() -> util::Result<void> {
        wal_at_restart.push_back(std::filesystem::file_size(wal));
        return current->outcome;
    }}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        wal_at_restart.clear();
        EXPECT_EQ(call("restart_for_update"), c.answer);
        // One restart, asked for once every page of the log was in the database file.
        EXPECT_EQ(wal_at_restart, std::vector<std::uintmax_t>{0});
        // Fills the log again, so that the next case also starts with pages to fold in.
        run("UPDATE company_config SET company_name = 'Firma znów' WHERE id = ?", {a_.id});
    }
}

}  // namespace
}  // namespace fakton::app_shell
