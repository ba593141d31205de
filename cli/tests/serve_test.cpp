// `fakton-cli serve` as a process: its lock and discovery file, and every way it starts and
// stops. Its loopback API is in serve_api_test.cpp.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <httplib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_fixture.hpp"
#include "daemon_link/daemon_info.hpp"
#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "support/fake_ksef.hpp"
#include "support/loopback_server.hpp"
#include "usage/usage.hpp"

#include "serve_fixture.hpp"

namespace fakton::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(ServeTest, SecondDaemonRefusesAndLeavesTheFirstAloneUntilItIsKilled) {
    auto first = start();
    const auto info = published(first->pid());
    const std::string before = read_text(info_file());

    const auto second = machine_.run(serve_run());
    EXPECT_EQ(second.status, 5);
    EXPECT_EQ(stdout_json(second), nlohmann::json({{"error", "Demon już działa (PID " + std::to_string(first->pid()) + ")"}}));
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(read_text(info_file()), before);

    first->signal(SIGKILL);
    ASSERT_TRUE(first->wait_for(10s).has_value());
    EXPECT_EQ(read_text(info_file()), before);  // left behind by the killed one
    auto next = start();
    const auto next_info = published(next->pid());
    ASSERT_TRUE(next_info.token);
    EXPECT_NE(next_info.token, info.token);
    next->signal(SIGTERM);
    expect_clean_stop(*next);
}

TEST_F(ServeTest, EachStopSignalEndsItCleanly) {
    for (const auto& [number, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"},
                                       std::pair{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        auto daemon = start();
        published(daemon->pid());
        daemon->signal(number);
        expect_clean_stop(*daemon);
        EXPECT_NE(log_text().find(std::string("Demon kończy pracę: ") + name), std::string::npos);
    }
}

TEST_F(ServeTest, UnderNohupHangUpIsIgnored) {
    auto daemon = start(serve_run(), /*nohup=*/true);
    const auto info = published(daemon->pid());
    daemon->signal(SIGHUP);
    EXPECT_FALSE(daemon->wait_for(1500ms).has_value());
    EXPECT_EQ(call(info, "POST", "/recovery-notice").status, 200);
    EXPECT_NE(log_text().find("SIGHUP ignorowany (nohup); demon go nie obsługuje"), std::string::npos);
    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
}

TEST_F(ServeTest, StartRefusalsLeaveNoDiscoveryFile) {
    // Not a process id at all: the parser refuses it before anything starts.
    const auto out_of_range = machine_.run({"--env", "test", "serve", "--follow-parent", "4294967296"});
    EXPECT_EQ(out_of_range.status, 2) << out_of_range.out << out_of_range.err;
    EXPECT_FALSE(fs::exists(machine_.data_dir() / "daemon.lock"));

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string error;
        std::string preferences;
    };
    const Case cases[] = {
        {"not the parent", {"--env", "test", "serve", "--follow-parent", "1"},
         "--follow-parent: proces 1 nie jest rodzicem demona (rodzic: " + std::to_string(::getpid()) + ")"},
        {"no database", {"--env", "demo", "serve"},
         "Baza danych nie istnieje: " + (machine_.data_dir() / "fakton-demo.db").string() +
             ". Uruchom najpierw aplikację Fakton."},
        {"unreadable preferences", {"serve"}, "", "{\"environment\": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.preferences.empty()) machine_.write_preferences(c.preferences);
        const auto result = machine_.run(c.args);
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        const std::string error = stdout_json(result).value("error", "");
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(fs::exists(info_file()));
        EXPECT_NE(log_text().find(error), std::string::npos);
    }
}

TEST_F(ServeTest, FollowedParentEndingStopsItOnlyInWithAppMode) {
    // Orphans come to this process, so that it can reap them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const auto mode : {db::BackgroundMode::with_app, db::BackgroundMode::until_logout}) {
        SCOPED_TRACE(std::string(records::to_code(mode)));
        ASSERT_TRUE(db::store_background_mode(machine_.pool(), mode).has_value());
        const fs::path pid_file = machine_.home() / "daemon.pid";
        fs::remove(pid_file);
        CliRun shell = serve_run();
        // The shell is the parent the daemon follows; it waits for it until killed.
        std::string command = "\"$0\"";
        for (const auto& arg : shell.args) command += " '" + arg + "'";
        command += " --follow-parent $$ & echo $! > '" + pid_file.string() + "'; wait";
        ProcessSpec spec = machine_.spec(shell);
        spec.args = {"-c", command, spec.program.string()};
        spec.program = "/bin/sh";
        BackgroundProcess parent(spec, machine_.home() / "sh.out", machine_.home() / "sh.err");
        ASSERT_TRUE(eventually([&] { return !read_text(pid_file).empty(); }, 10s));
        const pid_t pid = std::stoi(read_text(pid_file));
        published(pid);
        parent.signal(SIGKILL);
        ASSERT_TRUE(parent.wait_for(5s).has_value());
        if (mode == db::BackgroundMode::with_app) {
            EXPECT_TRUE(eventually([&] { return !fs::exists(info_file()); }, 12s)) << log_text();
            EXPECT_NE(log_text().find("Demon kończy pracę: rodzic (GUI) zakończył pracę"), std::string::npos);
        } else {
            EXPECT_FALSE(eventually([&] { return !fs::exists(info_file()); }, 8s));
            EXPECT_NE(log_text().find("Rodzic (PID " + std::to_string(parent.pid()) + ") zakończył pracę"),
                      std::string::npos);
            ::kill(pid, SIGTERM);
            EXPECT_TRUE(eventually([&] { return !fs::exists(info_file()); }, 40s));
        }
        EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 10s));
        int status = 0;
        ::waitpid(pid, &status, WNOHANG);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A stop while the sync's login waits for KSeF's answer cuts the request off: the daemon ends
// at the first signal, without waiting for the answer or for a second signal.
TEST_F(ServeTest, AStopDuringASyncsLoginEndsItWithoutWaitingForKsef) {
    FakeKsef ksef;
    // KSeF answers the first step of the login only after a long while.
    ksef.script({KsefReply{.status = 503, .body = "{}", .delay = 15s, .route = "/auth/challenge"}});
    CliRun authorize{.args = {"--env", "test", "ksef-authorize", "test-ksef-token"}};
    ASSERT_EQ(machine_.run(authorize).status, 0);
    machine_.exec("UPDATE company_config SET background_enabled = 1 WHERE id = " + std::to_string(company_));
    machine_.exec("INSERT OR REPLACE INTO app_preferences (key, value) VALUES ('sync_interval_minutes', '15')");

    CliRun run = serve_run();
    run.extra_env["FAKTON_KSEF_API_HOST_TEST"] = ksef.base_address().substr(std::string("https://").size());
    run.extra_env["FAKTON_KSEF_CA_BUNDLE"] = ksef.ca_bundle();
    run.extra_env["FAKTON_LOG"] = "debug";
    auto daemon = start(run);
    published(daemon->pid());
    ASSERT_TRUE(eventually([&] { return log_text().find("ksef:background-sync-started") != std::string::npos; }, 20s))
        << log_text();
    std::this_thread::sleep_for(500ms);

    daemon->signal(SIGTERM);
    // KSeF answers 15 s after the request.
    expect_clean_stop(*daemon, 5s);
    EXPECT_NE(log_text().find("/auth/challenge (empty body) cut off: the process ends"), std::string::npos)
        << log_text();
    EXPECT_EQ(log_text().find("koniec bez czekania na przebieg"), std::string::npos) << log_text();
}

// A stop waits for the background work's pass (here a sync held at its first write by another
// program's transaction): a second signal ends that wait at once.
TEST_F(ServeTest, ASecondSignalEndsTheWaitForTheBackgroundWork) {
    FakeKsef ksef;
    CliRun authorize{.args = {"--env", "test", "ksef-authorize", "test-ksef-token"}};
    ASSERT_EQ(machine_.run(authorize).status, 0);
    machine_.exec("UPDATE company_config SET background_enabled = 1 WHERE id = " + std::to_string(company_));
    // Only the sync asked for below runs.
    machine_.exec("INSERT OR REPLACE INTO app_preferences (key, value) VALUES ('auto_sync', 'false')");
    CliRun run = serve_run();
    run.extra_env["FAKTON_KSEF_API_HOST_TEST"] = ksef.base_address().substr(std::string("https://").size());
    run.extra_env["FAKTON_KSEF_CA_BUNDLE"] = ksef.ca_bundle();
    run.extra_env["FAKTON_LOG"] = "debug";
    auto daemon = start(run);
    const auto info = published(daemon->pid());
    // The first pass (the queue left from before) is over: it took the company's lease and gave it back.
    ASSERT_TRUE(eventually([&] { return log_text().find("zwolniona") != std::string::npos; }, 30s)) << log_text();

    // Another program writes: the daemon's lease for the sync waits for the database.
    SQLite::Database other(db::db_path_for_env(machine_.data_dir(), records::KsefEnvironment::test).string(),
                           SQLite::OPEN_READWRITE);
    other.exec("BEGIN IMMEDIATE");
    ASSERT_EQ(call(info, "POST", "/sync-now", R"({"company_id":)" + std::to_string(company_) + "}").status, 202);
    ASSERT_TRUE(eventually([&] { return log_text().find("requested (sync-now)") != std::string::npos; }, 20s))
        << log_text();
    std::this_thread::sleep_for(300ms);

    daemon->signal(SIGTERM);
    EXPECT_FALSE(daemon->wait_for(1500ms).has_value()) << "the stop did not wait for the sync";
    const auto second = std::chrono::steady_clock::now();
    daemon->signal(SIGTERM);
    const std::string ended = "Sygnał (SIGTERM) w trakcie zamykania: koniec bez czekania na przebieg";
    EXPECT_TRUE(eventually([&] { return log_text().find(ended) != std::string::npos; }, 3s)) << log_text();
    // Well before the database's own wait for the lease (10 s) would have let the sync go on.
    EXPECT_LT(std::chrono::steady_clock::now() - second, 3s);
    other.exec("ROLLBACK");
    expect_clean_stop(*daemon, 10s);
}

// A stop lets the requests in progress finish (here one whose body never comes): a second signal
// ends that wait at once.
TEST_F(ServeTest, ASecondSignalEndsTheWaitForTheRequestsInProgress) {
    auto daemon = start();
    const auto info = published(daemon->pid());
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(*info.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string head = "POST /data-changed HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth(info) +
                             "\r\nContent-Length: 100\r\n\r\n{";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::this_thread::sleep_for(300ms);

    daemon->signal(SIGTERM);
    // The request may take the 5 s a request has to arrive whole.
    EXPECT_FALSE(daemon->wait_for(1500ms).has_value()) << "the stop did not wait for the request";
    const auto second = std::chrono::steady_clock::now();
    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon, 2s);
    EXPECT_LT(std::chrono::steady_clock::now() - second, 2s);
    EXPECT_NE(log_text().find("Sygnał (SIGTERM) w trakcie zamykania serwera: przerywam żądania w toku"),
              std::string::npos)
        << log_text();
    ::close(fd);
}

// The update service as a fake: counts the manifest requests and keeps their headers.
class FakeUpdates {
public:
    FakeUpdates() {
        server_.Get("/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            requests_.push_back({req.get_header_value("X-Fakton-Install"), req.get_header_value("X-Fakton-Event"),
                                 req.get_param_value("v") + "/" + req.get_param_value("t") + "/" +
                                     req.get_param_value("a")});
            res.status = 204;
        });
        port_ = serve_on_loopback(server_, thread_, "updates");
    }
    ~FakeUpdates() {
        server_.stop();
        thread_.join();
    }
    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] std::vector<std::vector<std::string>> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<std::vector<std::string>> requests_;
};

TEST_F(ServeTest, OnlyADaemonWithoutParentReportsItsStart) {
    FakeUpdates updates;
    ASSERT_TRUE(usage::write_stored_checked(machine_.data_dir() / "usage.json", {"tag-1", "0.19.1"}).has_value());
    for (const bool follow : {true, false}) {
        SCOPED_TRACE(follow ? "with parent" : "alone");
        CliRun run = serve_run(follow ? std::vector<std::string>{"--follow-parent", std::to_string(::getpid())}
                                      : std::vector<std::string>{});
        run.extra_env[usage::update_base_address_env] = updates.base();
        auto daemon = start(run);
        published(daemon->pid());
        if (follow) {
            std::this_thread::sleep_for(1500ms);
            EXPECT_TRUE(updates.requests().empty());
        } else {
            ASSERT_TRUE(eventually([&] { return !updates.requests().empty(); }, 10s)) << log_text();
            EXPECT_EQ(updates.requests(),
                      (std::vector<std::vector<std::string>>{{"tag-1", "daemon_start", "0.19.1/linux/x86_64"}}));
        }
        daemon->signal(SIGTERM);
        expect_clean_stop(*daemon);
    }
}

}  // namespace
}  // namespace fakton::test
