// The tray's command line and the graphical-session test.

#include <gtest/gtest.h>

#include "daemon_link/tray_args.hpp"
#include "tray/session.hpp"

namespace fakton::tray {
namespace {

using daemon_link::TrayArgs;

// Each case compares a single string, either the pid and directory or the error text, so accepted
// and refused command lines share one table.
TEST(TrayArgsParse, OptionsInPairsTheLaterWinsAndEachFaultIsNamed) {
    struct Case {
        std::vector<std::string> args;
        std::string result;  // "pid dir" or the error
    };
    // The pid limit is 32 bits: 4294967295 passes and 4294967296 does not. A leading plus is
    // accepted, a minus or a plus alone is not. An empty data directory counts as given. With no
    // arguments the missing pid is the one named, and a lone --verbose is reported for its missing
    // value, not as unknown. Quotes and newlines are escaped in messages, and a byte that is not
    // UTF-8 becomes U+FFFD.
    const std::vector<Case> cases{
        {{"--data-dir", "/d", "--follow-parent", "42"}, "42 /d"},
        {{"--follow-parent", "+42", "--data-dir", "/d"}, "42 /d"},
        {{"--follow-parent", "4294967295", "--data-dir", ""}, "4294967295 "},
        {{"--follow-parent", "1", "--data-dir", "/a", "--data-dir", "/b", "--follow-parent", "2"}, "2 /b"},
        {{"--data-dir", "/d"}, "brak --follow-parent"},
        {{"--follow-parent", "7"}, "brak --data-dir"},
        {{}, "brak --follow-parent"},
        {{"--follow-parent", "-5", "--data-dir", "/d"}, "--follow-parent: niepoprawny PID \"-5\""},
        {{"--follow-parent", "", "--data-dir", "/d"}, "--follow-parent: niepoprawny PID \"\""},
        {{"--follow-parent", "4294967296", "--data-dir", "/d"}, "--follow-parent: niepoprawny PID \"4294967296\""},
        {{"--follow-parent", "+", "--data-dir", "/d"}, "--follow-parent: niepoprawny PID \"+\""},
        {{"--follow-parent", "4\"2\n", "--data-dir", "/d"}, "--follow-parent: niepoprawny PID \"4\\\"2\\n\""},
        {{"--follow-parent", "7", "--data-dir"}, "--data-dir: brak wartości"},
        {{"--verbose"}, "--verbose: brak wartości"},
        {{"--verbose", "1", "--follow-parent", "7"}, "nieznany argument --verbose"},
        {{"--v\xff", "1"}, "nieznany argument --v\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        auto parsed = TrayArgs::parse(c.args);
        const std::string got =
            parsed ? std::to_string(parsed->follow_parent) + " " + parsed->data_dir.string() : parsed.error();
        EXPECT_EQ(got, c.result) << testing::PrintToString(c.args);
    }
    // The daemon's form reads back, a data directory that is no UTF-8 included.
    const TrayArgs args{.data_dir = "/home/ala/dane \xff", .follow_parent = 4242};
    // The byte 0xFF never occurs in UTF-8, so the comparison holds only if the path passes through
    // both directions unconverted.
    auto back = TrayArgs::parse(args.to_args());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data_dir, args.data_dir);
}

TEST(TraySession, ADisplayOrAWaylandDisplayThatIsNotEmpty) {
    using Opt = std::optional<std::string_view>;
    // The columns are required, display, wayland and the expected answer. When no session is
    // required the answer is true with neither variable set. Otherwise one non-empty value is
    // enough, and a single space counts because nothing is trimmed.
    const std::vector<std::tuple<bool, Opt, Opt, bool>> cases{
        {false, std::nullopt, std::nullopt, true}, {true, std::nullopt, std::nullopt, false},
        {true, "", std::nullopt, false},           {true, "", "", false},
        {true, ":0", std::nullopt, true},          {true, std::nullopt, "wayland-0", true},
        {true, " ", std::nullopt, true},
    };
    for (const auto& [required, display, wayland, expected] : cases)
        EXPECT_EQ(graphical_session(required, display, wayland), expected)
            << required << " " << display.value_or("-") << " " << wayland.value_or("-");
}

}  // namespace
}  // namespace fakton::tray
