// The environment switch of the desktop program, through its row and its body, on the commands'
// fixture and a second environment's file: the current environment touches nothing, another one
// is opened, recorded and installed whole, a refused preferences file leaves the old environment
// working, and overlapping switches end in one agreed environment.

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "app_shell/environment_switch.hpp"
#include "app_state/preferences.hpp"
#include "db/pool.hpp"
#include "support/command_db.hpp"
#include "support/log_capture.hpp"

namespace fakton::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Switches environments either through the command row or by calling app_shell::switch_environment
// with a sink of the test's own, and then checks that several places tell the same story. Those
// places are the environment in the state, the path of the open pool, preferences.json and
// environment_generation. The helpers first fill the state with leftovers of the old environment,
// which must survive a switch that does nothing or fails and vanish after a real one. Each test
// starts in the test environment.
constexpr const char* kSwitchTarget = "app_lib::commands::environment";

// Collects names alone, not contents, and doesn't enter subdirectories. The set makes the order in
// which the directory is read irrelevant.
std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// Records the environment in force at the moment each event goes out.
class EnvironmentAtEmit final : public core_events::EventSink {
public:
    // Keeps a reference, so the state has to outlive the sink.
    explicit EnvironmentAtEmit(const app_state::AppState& state) : state_(state) {}
    // The environment is read inside the call, not when the test looks at the list. An event sent
    // before the new environment is installed would be caught here with the old one.
    void emit(records::Event event, json payload) noexcept override {
        seen.push_back({std::string(event.name()), state_.environment.get(), std::move(payload)});
    }
    struct Seen {
        std::string name;
        records::KsefEnvironment environment;
        json payload;
    };
    std::vector<Seen> seen;

private:
    const app_state::AppState& state_;
};

// Adds the two starting points the switches need: a state full of leftovers to clear, and a demo
// file prepared before the program opens it.
class EnvironmentSwitch : public CommandDb {
protected:
    // Leaves the session, sync and outage bookkeeping of the old environment filled.
    void fill_old_environment() {
        // Each value set here has a matching check in the tests below, so a new field that a
        // switch must clear belongs in both places.
        state().access_token.set("access");
        state().refresh_token.set("refresh");
        state().session_tokens.set({{b_.id, {"a", "r"}}});
        state().record_sync_error(a_.id, "błąd");
        state().syncing_companies.set({a_.id});
        state().record_rate_limit(a_.id, 300);
        // Three failures are enough for is_ksef_outage() to answer true, which the first test
        // confirms before the others expect it to be cleared.
        for (int i = 0; i < 3; ++i) state().record_ksef_outage_failure();
    }
    // The demo file with one company and a queued correction that names no corrected invoice.
    std::int64_t seed_demo() {
        // Opening the pool creates the demo file with its tables. Connection and pool are local
        // and close on return, so the switch has to open the file by itself.
        auto pool = db::create_pool(data_dir(), records::KsefEnvironment::demo);
        EXPECT_TRUE(pool) << pool.error();
        auto conn = *pool->acquire();
        conn.db().exec(
            "INSERT INTO company_config (id, company_name, nip, is_active) VALUES (41, 'Firma Demo', '5260250274', "
            "1)");
        // A correction in ready_to_send without a row in invoice_correction_links. Opening this
        // file must return it to draft and announce it, and the fixed id 7 lets the test find it
        // in both places.
        conn.db().exec(
            "INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, ksef_status, invoice_type, "
            "document_kind) VALUES (7, 41, 'issued', 'KOR/7', '2026-03-01', 'ready_to_send', 'VAT_CORRECTING', "
            "'invoice')");
        return 41;
    }
    // Takes the pool as an argument because state().db() refers to another file after a switch.
    std::string status_in(const db::Pool& pool, std::int64_t id) {
        return sql_scalar(pool, "SELECT ksef_status FROM invoices WHERE id = ?", {id});
    }
};

TEST_F(EnvironmentSwitch, TheCurrentEnvironmentIsAnsweredAndNothingIsTouched) {
    LogCapture logs;
    fill_old_environment();
    // Taken after the leftovers are filled in, so any difference later comes from the command.
    const auto before = files_in(data_dir());
    const auto generation = state().environment_generation.load();

    EXPECT_EQ(call("switch_environment", {{"environment", "test"}}), ordered_json("test"));

    // Equal listings mean that no other environment's database and no preferences file appeared.
    EXPECT_EQ(files_in(data_dir()), before);
    EXPECT_FALSE(fs::exists(data_dir() / "preferences.json"));
    EXPECT_TRUE(logs.lines(kSwitchTarget).empty());
    EXPECT_TRUE(sink_->events().empty());
    // The counter must stand still when the environment stays the same, while a real switch moves
    // it by two.
    EXPECT_EQ(state().environment_generation.load(), generation);
    EXPECT_EQ(state().access_token.get(), "access");
    EXPECT_TRUE(state().rate_limit_remaining(a_.id));
    EXPECT_TRUE(state().is_ksef_outage());
    EXPECT_EQ(state().db().settings().path, db::db_path_for_env(data_dir(), records::KsefEnvironment::test));
}

// A wrong case, a number and a missing key: the codes are matched exactly and there is no default.
TEST_F(EnvironmentSwitch, ArgumentsOutsideTheThreeCodesAreRefusedBeforeTheBody) {
    for (const json& args : {json{{"environment", "Demo"}}, json{{"environment", 2}}, json::object()}) {
        EXPECT_FALSE(call("switch_environment", args).has_value()) << args;
        EXPECT_EQ(state().environment.get(), records::KsefEnvironment::test) << args;
    }
    // Had the body run for "Demo", it would have left a database file behind.
    EXPECT_FALSE(fs::exists(db::db_path_for_env(data_dir(), records::KsefEnvironment::demo)));
}

TEST_F(EnvironmentSwitch, AnotherEnvironmentIsOpenedRecordedAndInstalledWhole) {
    const struct {
        records::KsefEnvironment target;
        bool seeded;
    } cases[]{{records::KsefEnvironment::demo, true}, {records::KsefEnvironment::production, false}};
    // The rounds build on each other: the second one starts from demo, not from test.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(records::to_code(c.target)));
        // Demo already has a company and a queued correction, while production has no file yet.
        // That covers opening an existing database and creating a new one.
        const std::optional<std::int64_t> company = c.seeded ? std::optional(seed_demo()) : std::nullopt;
        // Filled again in each round, since the switch before it has emptied everything.
        fill_old_environment();
        const auto generation = state().environment_generation.load();
        EnvironmentAtEmit sink(state());

        // Called directly so that the events reach the local sink and not the fixture's.
        auto now = app_shell::switch_environment(state(), sink, c.target);

        ASSERT_TRUE(now.has_value()) << now.error();
        EXPECT_EQ(*now, c.target);
        EXPECT_EQ(state().environment.get(), c.target);
        const auto file = db::db_path_for_env(data_dir(), c.target);
        EXPECT_EQ(state().db().settings().path, file);
        // Created and migrated when it was not there.
        EXPECT_EQ(sql_scalar(state().db(), "SELECT COUNT(*) FROM company_config"), c.seeded ? "1" : "0");
        EXPECT_EQ(app_state::preferences::read_preferences(data_dir()), c.target);
        // One switch moves the counter twice, for example from 0 to 2. Code that compares
        // generations sees a change in either case.
        EXPECT_EQ(state().environment_generation.load(), generation + 2);
        // The company comes from the newly opened file: 41 for demo, none for the empty production
        // file. An id from the old environment must not linger.
        EXPECT_EQ(state().company_id(), company);
        EXPECT_FALSE(state().access_token.get());
        EXPECT_FALSE(state().refresh_token.get());
        EXPECT_TRUE(state().session_tokens.get().empty());
        EXPECT_TRUE(state().sync_errors.get().empty());
        EXPECT_TRUE(state().syncing_companies.get().empty());
        EXPECT_FALSE(state().rate_limit_remaining(a_.id));
        EXPECT_FALSE(state().is_ksef_outage());
        if (c.seeded) {
            EXPECT_EQ(status_in(state().db(), 7), "draft");
            // Announced once the new environment is in force, for no company.
            ASSERT_EQ(sink.seen.size(), 1u);
            EXPECT_EQ(sink.seen[0].name, "ksef:queue-returned-to-draft");
            EXPECT_EQ(sink.seen[0].environment, c.target);
            EXPECT_EQ(sink.seen[0].payload["documents"][0]["invoice_id"], 7);
            // value() falls back to null for a missing key, so an absent company_id and an
            // explicit null both pass.
            EXPECT_TRUE(sink.seen[0].payload.value("company_id", json()).is_null());
        } else {
            EXPECT_TRUE(sink.seen.empty());
        }
    }
    // The test file is untouched by the switches and is the one a switch back opens.
    EXPECT_EQ(call("switch_environment", {{"environment", "test"}}), ordered_json("test"));
    EXPECT_EQ(state().company_id(), a_.id);
    // An invoice that was queued before is still queued, so opening a file does not send its whole
    // queue back to draft.
    EXPECT_EQ(status_of(a_.issued.at("ready_to_send")), "ready_to_send");
}

TEST_F(EnvironmentSwitch, AnUnusablePreferencesFileFailsTheSwitchAndTheOldEnvironmentWorksOn) {
    { std::ofstream(data_dir() / "preferences.json") << "{\"environment\": "; }
    // The file now ends in the middle of its JSON. Counter and token are noted beforehand, since
    // the failure must leave both as they are.
    const auto generation = state().environment_generation.load();
    state().access_token.set("access");

    auto answer = call("switch_environment", {{"environment", "demo"}});

    ASSERT_FALSE(answer.has_value());
    ASSERT_TRUE(answer.error().is_string());
    EXPECT_FALSE(answer.error().get<std::string>().empty());
    EXPECT_EQ(state().environment.get(), records::KsefEnvironment::test);
    // An unchanged counter shows that the switch gave up before it began to replace anything in
    // the state.
    EXPECT_EQ(state().environment_generation.load(), generation);
    EXPECT_EQ(state().access_token.get(), "access");
    EXPECT_EQ(state().company_id(), a_.id);
    EXPECT_EQ(call("get_current_environment"), ordered_json("test"));
    // The old pool must still be open and answer; the 2 are the companies of the fixture's test
    // file.
    EXPECT_EQ(sql_scalar(state().db(), "SELECT COUNT(*) FROM company_config"), "2");
    // The damaged file has to remain byte for byte, neither replaced by defaults nor completed
    // with the refused choice.
    std::ifstream kept(data_dir() / "preferences.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{\"environment\": ");
}

TEST_F(EnvironmentSwitch, OverlappingSwitchesRunOneAfterTheOtherAndEndAgreed) {
    using namespace std::chrono_literals;
    // Declared outside the block on purpose. Futures from std::async wait for their thread when
    // destroyed, so on an early return the reader has to go first or the test would hang.
    std::future<app_shell::CommandResult> first;
    std::future<app_shell::CommandResult> second;
    {
        // A command still reading the old pool holds the first switch just before it installs.
        auto reader = state().db_hold();
        // Runs on another thread because the call can't finish while the reader is held here.
        first = std::async(std::launch::async, [&] { return call("switch_environment", {{"environment", "demo"}}); });
        // The choice is recorded before the pool is installed, so the file tells when the first
        // switch has come that far. The wait ends after about 5 seconds, 500 times 10 ms.
        for (int i = 0;
             i < 500 && app_state::preferences::read_preferences(data_dir()) != records::KsefEnvironment::demo; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(app_state::preferences::read_preferences(data_dir()), records::KsefEnvironment::demo);
        second = std::async(std::launch::async, [&] {
            return call("switch_environment", {{"environment", "production"}});
        });
        // The second waits for the first as a whole: it has not even recorded its choice.
        std::this_thread::sleep_for(300ms);
        // Without the waiting, 300 ms would be enough for the second switch to write "production"
        // here.
        EXPECT_EQ(app_state::preferences::read_preferences(data_dir()), records::KsefEnvironment::demo);
        // The first switch has recorded demo but not installed it, so commands still see the test
        // environment as long as the reader holds the pool.
        EXPECT_EQ(state().environment.get(), records::KsefEnvironment::test);
    }
    // Asked for after the block, when the reader is released. Inside it, get() would wait forever.
    EXPECT_EQ(first.get(), ordered_json("demo"));
    EXPECT_EQ(second.get(), ordered_json("production"));
    EXPECT_EQ(state().environment.get(), records::KsefEnvironment::production);
    EXPECT_EQ(app_state::preferences::read_preferences(data_dir()), records::KsefEnvironment::production);
    EXPECT_EQ(state().db().settings().path, db::db_path_for_env(data_dir(), records::KsefEnvironment::production));

    // Both at once, in any order: state, open file and preferences.json agree.
    for (int round = 0; round < 3; ++round) {
        auto to_demo = std::async(std::launch::async, [&] {
            return call("switch_environment", {{"environment", "demo"}});
        });
        auto to_test = std::async(std::launch::async, [&] {
            return call("switch_environment", {{"environment", "test"}});
        });
        // Both results are collected before anything is compared, as a look in between could meet
        // a switch halfway.
        ASSERT_TRUE(to_demo.get().has_value());
        ASSERT_TRUE(to_test.get().has_value());
        // Either switch may come last, so the test doesn't expect a certain environment. It takes
        // the one in the state and requires the other two places to match it.
        const auto now = state().environment.get();
        EXPECT_EQ(app_state::preferences::read_preferences(data_dir()), now) << round;
        EXPECT_EQ(state().db().settings().path, db::db_path_for_env(data_dir(), now)) << round;
    }
}

}  // namespace
}  // namespace fakton::test
