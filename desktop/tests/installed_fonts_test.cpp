// Which families of the page's stacks count as the machine's: fontconfig's match, under a
// configuration of the test's own (one folder of fonts and aliases of each binding).

#include "installed_fonts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace fakton::desktop {
namespace {

constexpr std::string_view kConfig = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>)" FAKTON_TEST_FONT_DIR R"(</dir>
  <cachedir>CACHE</cachedir>
  <alias binding="same"><family>Fakton Same</family><accept><family>Liberation Sans</family></accept></alias>
  <alias binding="strong"><family>Fakton Strong</family><prefer><family>Liberation Mono</family></prefer></alias>
  <alias><family>Fakton Weak</family><default><family>Liberation Sans</family></default></alias>
  <alias binding="same"><family>Fakton Gone</family><accept><family>Nowhere Sans</family></accept></alias>
</fontconfig>
)";

TEST(InstalledFonts, AFamilyIsThereByItsOwnFontsOrAStandInBoundAsStrongly) {
    // fontconfig keeps what it read of the folder in a cache of the test's own.
    const test::TempDir cache;
    std::string text(kConfig);
    text.replace(text.find("CACHE"), 5, cache.path().string());
    FcConfig* config = FcConfigCreate();
    ASSERT_TRUE(FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(text.c_str()), FcTrue));
    ASSERT_TRUE(FcConfigBuildFonts(config));
    const std::pair<std::string_view, bool> cases[] = {
        {"Liberation Sans", true},
        {"liberation SANS", true},
        {"Liberation Mono", true},
        {"Fakton Same", true},
        {"Fakton Strong", true},
        // A weak default is the configuration's fallback, which the page's engine turns down.
        {"Fakton Weak", false},
        {"Fakton Gone", false},
        {"Roboto", false},
        {"", false},
    };
    for (const auto& [family, there] : cases) EXPECT_EQ(has_font_family(config, family), there) << family;
    FcConfigDestroy(config);
}

}  // namespace
}  // namespace fakton::desktop
