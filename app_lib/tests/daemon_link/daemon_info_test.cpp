// `daemon.json` as every program reads it, the daemon's writing of it, and the parent watch.

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "daemon_link/daemon_info.hpp"
#include "daemon_link/parent_watch.hpp"
#include "util/rfc3339.hpp"

namespace fakton::daemon_link {
namespace {

// Goes into the JSON text by concatenation, so it must stay free of characters that JSON would
// need escaped.
const std::string kInfoToken(64, 'a');

// One text and what reading it must give. The defaults serve the refused texts, whose loop pass
// ends before these fields are compared.
struct ReadCase {
    const char* name;
    std::string text;
    bool readable;
    std::uint32_t pid = 0;
    std::string started_at;  // as written back, in UTC
    // Port and token together; the table has no readable case with only one of them.
    bool published = false;
};

TEST(DaemonInfo, ReaderTakesWhatTheFileFormatAllowsAndNothingElse) {
    // Absent and null mean the same for port and token, and unknown keys are passed over. A
    // repeated key is refused, though many JSON readers would quietly keep one of the two, and
    // 70000 is refused because a port ends at 65535. A time must name its zone: 10:00 at +02:00
    // becomes 08:00 in UTC.
    const ReadCase cases[] = {
        {"published", R"({"pid": 7, "version": "0.19.1", "started_at": "2026-03-01T10:00:00Z", "port": 4100, "token": ")" +
                          kInfoToken + R"("})",
         true, 7, "2026-03-01T10:00:00Z", true},
        {"null port and token", R"({"pid": 7, "version": "v", "started_at": "2026-03-01T10:00:00Z", "port": null, "token": null})",
         true, 7, "2026-03-01T10:00:00Z", false},
        {"extra key", R"({"pid": 8, "extra": {"a": [1]}, "version": "v", "started_at": "2026-03-01T10:00:00Z"})", true, 8,
         "2026-03-01T10:00:00Z", false},
        {"offset to UTC", R"({"pid": 1, "version": "v", "started_at": "2026-03-01T10:00:00+02:00"})", true, 1,
         "2026-03-01T08:00:00Z", false},
        {"3 digits", R"({"pid": 1, "version": "v", "started_at": "2026-03-01T10:00:00.120Z"})", true, 1,
         "2026-03-01T10:00:00.120Z", false},
        {"6 digits", R"({"pid": 1, "version": "v", "started_at": "2026-03-01T10:00:00.000120Z"})", true, 1,
         "2026-03-01T10:00:00.000120Z", false},
        {"9 digits", R"({"pid": 1, "version": "v", "started_at": "2026-03-01T10:00:00.000000120Z"})", true, 1,
         "2026-03-01T10:00:00.000000120Z", false},
        {"no pid", R"({"version": "v", "started_at": "2026-03-01T10:00:00Z"})", false},
        {"pid twice", R"({"pid": 1, "pid": 2, "version": "v", "started_at": "2026-03-01T10:00:00Z"})", false},
        {"pid negative", R"({"pid": -1, "version": "v", "started_at": "2026-03-01T10:00:00Z"})", false},
        {"port too large", R"({"pid": 1, "version": "v", "started_at": "2026-03-01T10:00:00Z", "port": 70000})", false},
        {"no zone", R"({"pid": 1, "version": "v", "started_at": "2026-03-01T10:00:00"})", false},
        {"truncated", R"({"pid": 1, "version": "v", "start)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = parse_info(c.text);
        // The conditional asks for error() only when there is one.
        ASSERT_EQ(info.has_value(), c.readable) << (info ? std::string() : info.error());
        if (!info) continue;
        EXPECT_EQ(info->pid, c.pid);
        // Compared as text, so the fraction is checked to its last digit: .120 must come back as
        // .120, and nine digits must not be rounded to six.
        EXPECT_EQ(util::format_rfc3339_utc(info->started_at), c.started_at);
        EXPECT_EQ(info->port.has_value(), c.published);
        EXPECT_EQ(info->token.has_value(), c.published);
    }
}

TEST(DaemonInfo, WriterLeavesPortAndTokenOutUntilPublishedAndEndsWithoutNewline) {
    // Half a second is written as .5 here and comes out as .500 below: the writer pads a fraction
    // to three digits.
    DaemonInfo info{.pid = 7,
                    .version = "0.19.1",
                    .started_at = *util::parse_rfc3339("2026-03-01T10:00:00.5Z"),
                    .port = std::nullopt,
                    .token = std::nullopt};
    // Compared byte for byte, which fixes the order of the keys, the indent of two spaces and the
    // missing newline at the end. An unset port or token is left out, not written as null.
    EXPECT_EQ(format_info(info),
              "{\n  \"pid\": 7,\n  \"version\": \"0.19.1\",\n  \"started_at\": \"2026-03-01T10:00:00.500Z\"\n}");
    info.port = 4100;
    info.token = AuthToken(kInfoToken);
    EXPECT_EQ(format_info(info), "{\n  \"pid\": 7,\n  \"version\": \"0.19.1\",\n  \"started_at\": "
                                 "\"2026-03-01T10:00:00.500Z\",\n  \"port\": 4100,\n  \"token\": \"" +
                                     kInfoToken + "\"\n}");
    // Writer and reader must agree: the comparison covers every field that DaemonInfo's equality
    // looks at, with the half second included in started_at.
    EXPECT_EQ(*parse_info(format_info(info)), info);
}

// Two tokens in a row must differ, which a fixed or once-seeded value would fail. At four bits a
// digit, 64 hex digits carry 256 bits.
TEST(DaemonInfo, TokensAreFreshLowercaseHex) {
    const auto first = AuthToken::generate();
    const auto second = AuthToken::generate();
    EXPECT_NE(first, second);
    ASSERT_EQ(first.reveal().size(), 64U);
    EXPECT_EQ(first.reveal().find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Uses the test's own parent, the one process that certainly qualifies.
TEST(ParentWatch, FollowsOnlyTheRealParent) {
    const auto parent = static_cast<std::uint32_t>(::getppid());
    auto watch = ParentWatch::create(parent);
    ASSERT_TRUE(watch.has_value());
    EXPECT_TRUE(watch->alive());
    // Any other number will do, whether or not such a process runs: being alive is not enough to
    // be accepted as the parent.
    auto other = ParentWatch::create(parent + 1);
    ASSERT_FALSE(other.has_value());
    // Names both the pid that was asked for and the real parent, so a wrong argument can be
    // recognised from the message alone.
    EXPECT_EQ(other.error(), "proces " + std::to_string(parent + 1) + " nie jest rodzicem demona (rodzic: " +
                                 std::to_string(parent) + ")");
}

}  // namespace
}  // namespace fakton::daemon_link
