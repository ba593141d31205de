// The window geometry guard: the file sanitiser, the size decision and the off-screen test.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "window_state/guard.hpp"

namespace fakton::window_state {
namespace {

TEST(SanitizeFile, DropsOnlyOversizedEntries) {
    struct Case {
        nlohmann::json entry;
        bool kept;
    };
    const Case cases[]{
        {{{"width", 10922}, {"height", 5461}}, true},
        {{{"width", 10923}, {"height", 10}}, false},
        {{{"width", 7724}, {"height", 7724}}, false},
        {{{"width", -5}, {"height", 900000}}, false},
        {{{"width", "wide"}, {"height", 600}}, true},
        {{{"height", 600}}, true},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const auto file = dir / ".window-state.json";
        nlohmann::json state{{"main", c.entry}, {"aux", {{"width", 800}, {"height", 600}}}};
        std::ofstream(file) << state.dump();
        const auto note = sanitize_file(file);
        const auto after = nlohmann::json::parse(test::read_text(file));
        EXPECT_EQ(after.contains("main"), c.kept) << c.entry;
        EXPECT_TRUE(after.contains("aux"));
        if (c.kept) {
            EXPECT_FALSE(note);
        } else {
            ASSERT_TRUE(note);
            EXPECT_NE(note->find("(10922 px na bok albo 59652323 px pola)"), std::string::npos);
            EXPECT_NE(note->find(file.string()), std::string::npos);
            EXPECT_EQ(test::read_text(file), after.dump(2)) << "sorted keys, two-space indentation";
        }
    }
}

TEST(SanitizeFile, LeavesUnreadableAndForeignContentAlone) {
    test::TempDir dir;
    EXPECT_FALSE(sanitize_file(dir / "missing.json"));
    const auto empty = dir / "empty.json";
    std::ofstream(empty) << "";
    auto note = sanitize_file(empty);
    ASSERT_TRUE(note);
    EXPECT_NE(note->find("nie jest poprawnym JSON-em"), std::string::npos);
    EXPECT_EQ(test::read_text(empty), "");
    const auto array = dir / "array.json";
    std::ofstream(array) << "[1,2]";
    EXPECT_FALSE(sanitize_file(array));
    EXPECT_EQ(test::read_text(array), "[1,2]");
}

TEST(DecideGeometryFix, Cases) {
    struct Case {
        const char* name;
        double pw, ph;
        std::optional<Size> logical, screen;
        std::optional<GeometryFix> fix;
    };
    const Case cases[]{
        {"fits at scale 2", 2000, 1200, Size{1000, 600}, Size{1920, 1080}, std::nullopt},
        {"below minimum at scale 2.5", 2000, 1200, Size{800, 480}, Size{1920, 1080},
         GeometryFix{{1280, 800}, "rozmiar 800x480 poniżej minimum (960x600)"}},
        {"oversized on a small monitor", 12000, 800, Size{12000, 800}, Size{1366, 768},
         GeometryFix{{1280, 768},
                     "rozmiar fizyczny 12000x800 ponad maksimum (10922 px na bok albo 59652323 px pola) i nie mieści "
                     "się na ekranie"}},
        {"larger than the screen", 1900, 1000, Size{1900, 1000}, Size{1366, 768},
         GeometryFix{{1366, 768}, "rozmiar 1900x1000 nie mieści się na ekranie"}},
        {"fractional logical size", 2560, 1600, Size{2560 / 3.0, 1600 / 3.0}, std::nullopt,
         GeometryFix{{1280, 800}, "rozmiar 853.3333333333334x533.3333333333334 poniżej minimum (960x600)"}},
        {"unknown logical size", 3000, 2000, std::nullopt, Size{800, 600}, std::nullopt},
        {"screen smaller than the minimum", 1280, 800, Size{1280, 800}, Size{800, 500},
         GeometryFix{{960, 600}, "rozmiar 1280x800 nie mieści się na ekranie"}},
        {"unusable screen bound", 1280, 800, Size{1280, 800}, Size{0, 768}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_geometry_fix(c.pw, c.ph, c.logical, c.screen), c.fix) << c.name;
}

TEST(LogicalSizeOf, RefusesUnusableScalesAndSizes) {
    test::LogCapture capture;
    EXPECT_EQ(logical_size_of(2, 3840, 2160, "current_monitor()"), (Size{1920, 1080}));
    EXPECT_FALSE(logical_size_of(0, 3840, 2160, "current_monitor()"));
    EXPECT_FALSE(logical_size_of(std::numeric_limits<double>::quiet_NaN(), 3840, 2160, "available_monitors()[1]"));
    EXPECT_FALSE(logical_size_of(1, 0, 2160, "available_monitors()[0]"));
    EXPECT_TRUE(capture.contains("app_lib::startup::window", "available_monitors()[1] zwróciło nieużyteczną skalę"));
    EXPECT_TRUE(capture.contains("app_lib::startup::window", "zwróciło monitor o rozmiarze 0x2160 — pomijam"));
}

TEST(IsOffScreen, TouchingEdgesAreApartOnePixelOverlaps) {
    const Rect monitors[]{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    EXPECT_TRUE(is_off_screen({-800, 100, 800, 600}, monitors));
    EXPECT_FALSE(is_off_screen({-799, 100, 800, 600}, monitors));
    EXPECT_FALSE(is_off_screen({3000, 1000, 800, 600}, monitors));
    EXPECT_TRUE(is_off_screen({3200, 0, 800, 600}, monitors));
    EXPECT_TRUE(is_off_screen({0, 0, 10, 10}, {}));
}

TEST(StateFilePath, FollowsTheConfigurationDirectory) {
    test::TempDir dir;
    test::TempDir home;
    const test::ScopedEnv home_env("HOME", home.path().c_str());
    {
        const test::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
        EXPECT_EQ(state_file_path("pl.quell.fakton"), dir / "pl.quell.fakton" / ".window-state.json");
    }
    const test::ScopedEnv xdg("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(state_file_path("x"), home / ".config" / "x" / ".window-state.json");
}

}  // namespace
}  // namespace fakton::window_state
