// The install tag in usage.json and the class of each start.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "usage/usage.hpp"

namespace fakton::usage {
namespace {

// The whole string has to match: lower-case hex groups of 8-4-4-4-12, the third starting with the
// version digit 4 and the fourth with 8, 9, a or b. The fixture tag "abc" can't pass, so a kept
// tag and a fresh one are never confused.
bool is_v4_uuid(const std::string& tag) {
    return std::regex_match(tag, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

TEST(ParseVersion, Cases) {
    EXPECT_EQ(parse_version("1.4.2"), (VersionTriple{1, 4, 2}));
    EXPECT_EQ(parse_version("2.0.0-beta.3"), (VersionTriple{2, 0, 0}));
    EXPECT_EQ(parse_version("1.4.2.7"), (VersionTriple{1, 4, 2}));
    EXPECT_EQ(parse_version("1.4.2+build"), (VersionTriple{1, 4, 2}));
    // Too few parts, an empty part, a leading or trailing letter; the last one overflows, its
    // first part being too large even for 64 bits.
    for (const char* none : {"1.4", "1..2", "", "v1.4.2", "1.4.x", "99999999999999999999.0.0"})
        EXPECT_FALSE(parse_version(none)) << none;
}

TEST(Init, ClassesTheStart) {
    struct Case {
        const char* stored;  // null: no file
        const char* current;
        const char* event;
        bool tag_kept;
    };
    // Event and tag are decided separately: an empty last_version makes an install that keeps its
    // tag, an empty tag makes a launch with a new one. Going back from 1.5.0 to 1.4.9 is a launch.
    // A stored "1.4" or "dev" has no version triple and counts as an upgrade. A null tag, a
    // repeated key or a cut text starts afresh like no file.
    const Case cases[]{
        {nullptr, "1.4.2", "install", false},
        {R"({"install_tag":"abc","last_version":""})", "1.4.2", "install", true},
        {R"({"install_tag":"","last_version":"1.4.2"})", "1.4.2", "launch", false},
        {R"({"install_tag":"abc","last_version":"1.4.2"})", "1.5.0", "upgrade", true},
        {R"({"install_tag":"abc","last_version":"1.5.0"})", "1.4.9", "launch", true},
        {R"({"install_tag":"abc","last_version":"1.4.2-rc.1"})", "1.4.2", "launch", true},
        {R"({"install_tag":"abc","last_version":"1.4"})", "1.4.0", "upgrade", true},
        {R"({"install_tag":"abc","last_version":"dev"})", "1.0.0", "upgrade", true},
        {R"({"install_tag":"abc","last_version":"1.4.2.1"})", "1.4.2", "launch", true},
        {R"({"install_tag":"abc","last_version":"1.4.2","extra":1})", "1.4.2", "launch", true},
        {R"({"install_tag":null,"last_version":"1.4.2"})", "1.4.2", "install", false},
        {R"({"install_tag":"abc","install_tag":"abd","last_version":"1.4.2"})", "1.4.2", "install", false},
        {R"({"install_tag":"abc","last_ver)", "1.4.2", "install", false},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before init reads it.
        if (c.stored) std::ofstream(dir / "usage.json") << c.stored;
        const auto info = init(dir.path(), c.current);
        EXPECT_EQ(info.event(), c.event) << (c.stored ? c.stored : "no file");
        if (c.tag_kept)
            EXPECT_EQ(info.install_tag(), "abc");
        else
            EXPECT_TRUE(is_v4_uuid(info.install_tag())) << info.install_tag();
        // Comparing the full text also shows that "extra" is dropped and that last_version becomes
        // the current version, even a lower one.
        EXPECT_EQ(test::read_text(dir / "usage.json"),
                  "{\n  \"install_tag\": \"" + info.install_tag() + "\",\n  \"last_version\": \"" + c.current + "\"\n}");
    }
}

TEST(Init, ACorruptFileIsWarnedAbout) {
    test::TempDir dir;
    std::ofstream(dir / "usage.json") << "{";
    // The capture has to exist before init runs, or the warning would go by unseen.
    test::LogCapture capture;
    init(dir.path(), "1.0.0");
    EXPECT_TRUE(capture.contains("app_lib::usage", "usage.json is corrupt ("));
}

TEST(Reset, AFileInTheWayOfTheWriteKeepsTheOldTag) {
    test::TempDir dir;
    auto info = init(dir.path(), "1.0.0");
    const auto before = info.install_tag();
    // Nothing creates this folder, so the write fails; info must then still hold the tag it had.
    auto result = reset(dir.path() / "not-a-folder", "1.0.0", info);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("zapis usage.json: "));
    EXPECT_EQ(info.install_tag(), before);
}

TEST(ReadInstallTag, NeverCreatesTheFile) {
    test::TempDir dir;
    EXPECT_FALSE(read_install_tag(dir.path()));
    EXPECT_FALSE(std::filesystem::exists(dir / "usage.json"));
    // An empty tag reads as no tag. The next stream truncates the file, so the two texts don't
    // mix.
    std::ofstream(dir / "usage.json") << R"({"install_tag":"","last_version":"1.0.0"})";
    EXPECT_FALSE(read_install_tag(dir.path()));
    std::ofstream(dir / "usage.json") << R"({"install_tag":"t","last_version":"1.0.0"})";
    EXPECT_EQ(read_install_tag(dir.path()), "t");
}

}  // namespace
}  // namespace fakton::usage
