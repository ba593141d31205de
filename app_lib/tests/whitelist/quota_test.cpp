// The daily query budget: the two modes, the day turning, exhaustion seen by other processes,
// damaged and unwritable counter files.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "whitelist/quota.hpp"

namespace fakton::whitelist::quota {
namespace {

// Each call takes the day as text, so the tests turn the day by passing another string and do not
// depend on the clock.
constexpr const char* kToday = "2026-03-05";

// Replaces the whole file. The temporary stream closes at the end of the statement, so the text is
// on disk before the next call reads it.
void write_file(const std::filesystem::path& dir, const std::string& text) {
    std::ofstream(dir / file_name, std::ios::binary) << text;
}

std::string file_of(const test::TempDir& dir) { return test::read_text(dir / file_name); }

// Counts grants up to the first refusal, which is not counted itself. Afterwards that kind is used
// up for the given mode, so the order of calls in a test matters.
int take_all(const std::filesystem::path& dir, QuotaKind kind, bool manual) {
    int taken = 0;
    while (try_consume(dir, kToday, kind, manual)) ++taken;
    return taken;
}

TEST(WhitelistQuota, AutomaticShareAndUserReserve) {
    test::TempDir dir;
    EXPECT_TRUE(try_consume(dir.path(), kToday, QuotaKind::search, false));
    EXPECT_EQ(file_of(dir), R"({"date":"2026-03-05","search":1,"check":0})");

    // Automatic queries stop at 90 searches and 4000 checks, manual ones at 100 and 5000. From 89
    // the automatic mode gets one search, the user the ten after it, and 4000 checks already shut
    // out the automatic mode.
    write_file(dir.path(), R"({"date":"2026-03-05","search":89,"check":4000})");
    EXPECT_EQ(take_all(dir.path(), QuotaKind::search, false), 1);
    EXPECT_EQ(take_all(dir.path(), QuotaKind::search, true), 10);
    EXPECT_EQ(take_all(dir.path(), QuotaKind::check, false), 0);
    EXPECT_TRUE(try_consume(dir.path(), kToday, QuotaKind::check, true));
    EXPECT_EQ(file_of(dir), R"({"date":"2026-03-05","search":100,"check":4001})");

    // The file now says 4999 while this process last counted 4001. The higher number from the file
    // counts, leaving one check.
    write_file(dir.path(), R"({"date":"2026-03-05","search":100,"check":4999})");
    EXPECT_EQ(take_all(dir.path(), QuotaKind::check, true), 1);
    EXPECT_EQ(file_of(dir), R"({"date":"2026-03-05","search":100,"check":5000})");
}

TEST(WhitelistQuota, ANewDayStartsFromZero) {
    test::TempDir dir;
    write_file(dir.path(), R"({"date":"2026-03-04","search":100,"check":5000})");
    EXPECT_TRUE(try_consume(dir.path(), kToday, QuotaKind::search, false));
    EXPECT_EQ(file_of(dir), R"({"date":"2026-03-05","search":1,"check":0})");

    // Marks the whole day: one search was used, yet even a manual check is refused next.
    exhaust(dir.path(), kToday);
    EXPECT_FALSE(try_consume(dir.path(), kToday, QuotaKind::check, true));
    // The memory of yesterday is no floor for tomorrow.
    EXPECT_TRUE(try_consume(dir.path(), "2026-03-06", QuotaKind::check, false));
    EXPECT_EQ(file_of(dir), R"({"date":"2026-03-06","search":0,"check":1})");
}

TEST(WhitelistQuota, OtherProcessesShareTheFile) {
    test::TempDir dir;
    EXPECT_TRUE(try_consume(dir.path(), kToday, QuotaKind::search, true));
    // Another process counted 89 searches meanwhile.
    write_file(dir.path(), R"({"date":"2026-03-05","search":89,"check":0})");
    // This process remembers one search, but the file says 89, so this grant is the 90th and the
    // next automatic one is refused.
    EXPECT_TRUE(try_consume(dir.path(), kToday, QuotaKind::search, false));
    EXPECT_FALSE(try_consume(dir.path(), kToday, QuotaKind::search, false));

    // A child process hears the Ministry's "limit reached" and marks the day.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither runs the remaining tests nor the parent's exit
    // handlers. Its memory is separate, so the mark can reach the parent through the file alone.
    if (child == 0) {
        exhaust(dir.path(), kToday);
        _exit(0);
    }
    int status = 0;
    // Waiting here guarantees that the child has finished with the file before the parent reads
    // it.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    for (const auto kind : {QuotaKind::search, QuotaKind::check})
        for (const bool manual : {false, true}) EXPECT_FALSE(try_consume(dir.path(), kToday, kind, manual));
}

TEST(WhitelistQuota, DamagedOrLostFile) {
    // A negative count, a text count, a missing field, cut-off JSON, and 2^32, one more than 32
    // unsigned bits hold.
    for (const std::string text : {R"({"date":"2026-03-05","search":-1,"check":0})",
                                   R"({"date":"2026-03-05","search":"5","check":0})",
                                   R"({"date":"2026-03-05","search":5})", R"({"date":"2026-03-05","search":5)",
                                   R"({"date":"2026-03-05","search":4294967296,"check":0})"}) {
        // A fresh directory and log capture for each case keep an earlier count or warning from
        // deciding this one.
        test::TempDir dir;
        test::LogCapture logs;
        write_file(dir.path(), text);
        EXPECT_TRUE(try_consume(dir.path(), kToday, QuotaKind::search, false)) << text;
        EXPECT_TRUE(logs.contains("app_lib::whitelist::quota", "Biała lista: uszkodzony licznik zapytań")) << text;
        EXPECT_EQ(file_of(dir), R"({"date":"2026-03-05","search":1,"check":0})") << text;
    }

    // Deleted during the day: this process still counts from its own numbers.
    test::TempDir dir;
    EXPECT_EQ(take_all(dir.path(), QuotaKind::search, false), 90);
    std::filesystem::remove(dir / file_name);
    EXPECT_FALSE(try_consume(dir.path(), kToday, QuotaKind::search, false));
    EXPECT_TRUE(try_consume(dir.path(), kToday, QuotaKind::search, true));
    EXPECT_EQ(file_of(dir), R"({"date":"2026-03-05","search":91,"check":0})");

    // A file that cannot be written still lets queries through, within the budget.
    test::LogCapture logs;
    const auto gone = dir / "missing" / "dir";
    EXPECT_EQ(take_all(gone, QuotaKind::check, false), 4000);
    EXPECT_TRUE(logs.contains("app_lib::whitelist::quota", "Biała lista: nie udało się zapisać licznika zapytań"));
    // Another spelling of the same directory must reach the same remembered counter: 4000 + 1 +
    // 999 makes 5000. A separate counter would leave 1000 for the last line.
    EXPECT_TRUE(try_consume(dir.path() / "missing//dir/", kToday, QuotaKind::check, true));
    EXPECT_EQ(take_all(gone, QuotaKind::check, true), 999);
}

}  // namespace
}  // namespace fakton::whitelist::quota
