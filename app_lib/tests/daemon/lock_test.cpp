// The daemon's lock and discovery file on a real data folder, its reply forms and its log names.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/http.hpp"
#include "daemon/lock.hpp"
#include "daemon/logging.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace fakton::daemon {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened gives an empty
// string, so a missing file shows up as a failed comparison, not as an exception.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Only the nine permission bits are returned, so the file type does not disturb the comparison. If
// stat fails, the failure is recorded and the zeroed struct makes the result 0.
unsigned mode_of(const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    return info.st_mode & 0777;
}

// The ordered JSON type keeps keys as they stand in the file, so callers check the order of the
// fields as well as their names.
std::vector<std::string> keys_of(const fs::path& file) {
    std::vector<std::string> keys;
    const auto document = nlohmann::ordered_json::parse(read_text(file));
    for (const auto& [key, value] : document.items()) keys.push_back(key);
    return keys;
}

TEST(DaemonLock, SecondAcquireNamesTheFirstAndLeavesItsFile) {
    test::TempDir dir;
    // Held until the end of the test, so both later attempts meet a lock that is still taken.
    auto first = DaemonLock::acquire(dir.path(), "0.19.1");
    ASSERT_TRUE(first.has_value()) << first.error().message;
    const fs::path info = dir.path() / "daemon.json";
    EXPECT_EQ(keys_of(info), (std::vector<std::string>{"pid", "version", "started_at"}));
    const std::string before = read_text(info);

    // The different version would show in daemon.json if the losing attempt rewrote it.
    auto second = DaemonLock::acquire(dir.path(), "9.9.9");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, LockError::Kind::already_running);
    // Both attempts come from this one process, so the PID named is our own. The lock therefore
    // has to refuse a second holder within a process, which per-process fcntl locks would not do.
    EXPECT_EQ(second.error().message, "Demon już działa (PID " + std::to_string(::getpid()) + ")");
    EXPECT_EQ(read_text(info), before);

    // Publishing adds the port and token after the three fields written on acquire. The file now
    // carries a token, hence the check for owner-only access.
    ASSERT_TRUE(first->publish_endpoint(4100, daemon_link::AuthToken(std::string(64, 'b'))).has_value());
    EXPECT_EQ(keys_of(info), (std::vector<std::string>{"pid", "version", "started_at", "port", "token"}));
    EXPECT_EQ(mode_of(info), 0600U);
    EXPECT_EQ(mode_of(dir.path() / "daemon.lock"), 0600U);
    EXPECT_EQ(daemon_link::read_info(dir.path())->port, 4100);

    // The lock is still held without the discovery file, but there is no PID left to read, so the
    // message loses its bracketed part.
    fs::remove(info);
    EXPECT_EQ(DaemonLock::acquire(dir.path(), "9.9.9").error().message, "Demon już działa");
}

TEST(DaemonLock, DroppingRemovesTheFileAndFreesTheLock) {
    test::TempDir dir;
    { auto lock = DaemonLock::acquire(dir.path(), "0.19.1"); ASSERT_TRUE(lock.has_value()); }
    // The block above has dropped the lock. The lock file itself stays behind, so its presence
    // does not mean that a daemon is running.
    EXPECT_FALSE(fs::exists(dir.path() / "daemon.json"));
    EXPECT_TRUE(fs::exists(dir.path() / "daemon.lock"));
    EXPECT_TRUE(DaemonLock::acquire(dir.path(), "0.19.1").has_value());
}

TEST(DaemonLock, LockFileOthersCouldOpenIsNarrowed) {
    test::TempDir dir;
    const fs::path lock_file = dir.path() / "daemon.lock";
    std::ofstream(lock_file).close();
    // 0777 without the three execute bits is 0666. Setting it explicitly makes the starting mode
    // independent of the umask.
    fs::permissions(lock_file, fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec);
    ASSERT_EQ(mode_of(lock_file), 0666U);
    auto lock = DaemonLock::acquire(dir.path(), "0.19.1");
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(mode_of(lock_file), 0600U);
}

TEST(DaemonReplies, RateLimitRoundsSecondsAndMinutesUp) {
    using namespace std::chrono;
    struct Case {
        nanoseconds remaining;
        std::string secs;
        std::string minutes;
    };
    // Both figures round up: 59.2 s becomes 60 s and 1 min, while 61 s stays 61 s but becomes 2
    // min.
    const Case cases[] = {{milliseconds(300), "1", "1"},
                          {milliseconds(59'200), "60", "1"},
                          {seconds(60), "60", "1"},
                          {seconds(61), "61", "2"},
                          {seconds(3600), "3600", "60"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secs);
        const Reply reply = rate_limited(c.remaining);
        EXPECT_EQ(reply.status, 429);
        ASSERT_EQ(reply.headers.size(), 1U);
        EXPECT_EQ(reply.headers[0], (std::pair<std::string, std::string>{"Retry-After", c.secs}));
        EXPECT_EQ(reply.body, R"({"error":"KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. )" +
                                  c.minutes + R"( min.","retry_after_secs":)" + c.secs + "}");
    }
    EXPECT_EQ(accepted().body, R"({"accepted":true})");
    EXPECT_EQ(error(400, "zły \"tekst\"").body, R"({"error":"zły \"tekst\""})");
}

TEST(DaemonLog, DaemonFilesAreKnownByName) {
    // The bare "daemon_r" counts too, so the prefix alone decides for rotated files; "daemon.log"
    // has to match in full.
    for (const char* name : {"daemon.log", "daemon_r2026-03-01_10-00-00.log", "daemon_r"})
        EXPECT_TRUE(is_daemon_log(fs::path("/x") / name)) << name;
    for (const char* name : {"fakton-app.log", "daemon.log.1", "daemon.log2", "xdaemon.log", "daemon_log"})
        EXPECT_FALSE(is_daemon_log(fs::path("/x") / name)) << name;
}

TEST(DaemonLog, PastFiveMebibytesTheLogRotatesAndKeepsTheThreeNewest) {
    test::TempDir dir;
    int last_line = 0;
    // The copy of every line on standard error goes nowhere here.
    const int saved_stderr = ::dup(STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDERR_FILENO);
    {
        auto handle = init(dir.path());
        ASSERT_TRUE(handle.has_value()) << handle.error();
        // The loop counts only these 1000 characters, not the prefix of each log line. More than
        // four full files are therefore written, and at least one rotated file must have been
        // deleted to end with the kept number.
        const std::string line(1000, 'x');
        // A little over four files' worth.
        for (std::uintmax_t written = 0; written < 4 * kLogRotateBytes + 100'000; written += line.size())
            util::log::get("app_lib::daemon::test")->info("{}", line);
        // Must stay directly above the logging call: the +1 is that call's line, which the log is
        // searched for below.
        last_line = __LINE__ + 1;
        util::log::get("app_lib::daemon::test")->info("last line");
    }
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stderr);
    ::close(null_fd);

    std::vector<fs::path> rotated;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.path().filename() != "daemon.log") rotated.push_back(entry.path());
    ASSERT_EQ(rotated.size(), kLogRotatedKept);
    for (const auto& file : rotated) {
        EXPECT_TRUE(is_daemon_log(file)) << file;
        EXPECT_LE(fs::file_size(file), kLogRotateBytes);
        // Rotation comes before the line that would pass the limit, so a full file falls short by
        // less than one line, here 1000 characters plus its prefix.
        EXPECT_GT(fs::file_size(file), kLogRotateBytes - 2000);
    }
    const std::string current = read_text(dir.path() / "daemon.log");
    // The place in the source that logged it, named from the repository's top.
    EXPECT_NE(current.find("] INFO [app_lib::daemon::test] app_lib/tests/daemon/lock_test.cpp:" +
                           std::to_string(last_line) + ": last line\n"),
              std::string::npos)
        << current.substr(current.size() > 300 ? current.size() - 300 : 0);
    EXPECT_EQ(mode_of(dir.path() / "daemon.log"), 0600U);
}

}  // namespace
}  // namespace fakton::daemon
