#include "app_shell/page_fonts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ui_assets.hpp"

namespace fakton::app_shell {
namespace {

// A machine with these families and no others.
auto machine_with(std::set<std::string, std::less<>> families) {
    return [families = std::move(families)](std::string_view family) { return families.contains(family); };
}

TEST(PageFonts, FamilyListsKeepQuotedNamesWhole) {
    const std::pair<std::string_view, std::vector<std::string>> cases[] = {
        {R"(Roboto, "Noto Sans", Arial, sans-serif)", {"Roboto", R"("Noto Sans")", "Arial", "sans-serif"}},
        {R"(  'A, B' ,"C \" D",e  )", {"'A, B'", R"("C \" D")", "e"}},
        {"monospace", {"monospace"}},
        {" , ,", {}},
        {"", {}},
    };
    for (const auto& [value, families] : cases) EXPECT_EQ(font_family_list(value), families) << value;
}

TEST(PageFonts, StacksLoseOnlyTheNamedFamiliesTheMachineLacks) {
    struct Case {
        std::string_view css;
        std::optional<std::string> sheet;
    };
    const Case cases[] = {
        // Missing families go wherever they stand; generic ones stay; the order stays.
        {R"(:root,:host{--font-sans:Roboto, "Noto Sans", Arial, sans-serif, "Noto Color Emoji";--font-mono:"Liberation Mono", monospace})",
         R"(:root { --font-sans: Arial, sans-serif !important; })"},
        // Declarations after blanks and other declarations, quoted names unquoted for the machine.
        {":root {\n  --color-a: red;\n  --font-serif: 'Gone Serif', \"DejaVu Serif\", serif;\n}",
         R"(:root { --font-serif: "DejaVu Serif", serif !important; })"},
        // Every stack that loses a family, in the sheet's order.
        {":root{--font-mono:Gone Mono,monospace;--font-sans:Gone,sans-serif}",
         ":root { --font-mono: monospace !important; --font-sans: sans-serif !important; }"},
        // Nothing to drop: no sheet.
        {R"(:root{--font-sans:Arial, sans-serif;--font-mono:"Liberation Mono", monospace})", std::nullopt},
        // A use of a stack is no declaration; weights and sizes name no generic family.
        {".a{font-family:var(--font-sans, Gone, sans-serif)}:root{--font-weight-medium:500;--font-size:Gone}",
         std::nullopt},
        // Declared twice with different values: which one holds is the cascade's business.
        {":root{--font-sans:Gone, sans-serif}.dark{--font-sans:Arial, sans-serif}", std::nullopt},
        // Declared twice alike: one stack.
        {":root{--font-sans:Gone, sans-serif}:host{--font-sans:Gone, sans-serif}",
         ":root { --font-sans: sans-serif !important; }"},
        // Generic families are never asked about, quoted ones are names like any other.
        {R"(:root{--font-x:"serif", SYSTEM-UI, ui-monospace, emoji})",
         R"(:root { --font-x: SYSTEM-UI, ui-monospace, emoji !important; })"},
        // A sheet cut off inside a value.
        {R"(:root{--font-sans:Gone, sans-serif)", ":root { --font-sans: sans-serif !important; }"},
        {"", std::nullopt},
    };
    const auto installed = machine_with({"Arial", "DejaVu Serif", "Liberation Mono"});
    for (const auto& c : cases) EXPECT_EQ(installed_font_stacks(c.css, installed), c.sheet) << c.css;
}

TEST(PageFonts, OnlyNamedFamiliesAreLookedUp) {
    std::vector<std::string> asked;
    (void)installed_font_stacks(R"(:root{--font-x:"serif", sans-serif, SYSTEM-UI, 'A \' B', C})",
                                [&](std::string_view family) {
                                    asked.emplace_back(family);
                                    return true;
                                });
    EXPECT_EQ(asked, (std::vector<std::string>{"serif", "A ' B", "C"}));
}

// The page's own sheet declares its stacks in a form the shell reads: a stack of families
// the machine lacks before the one it has comes back without them.
TEST(PageFonts, TheBuiltSheetsStacksAreFound) {
    const std::string css = page_style_sheets(ui_assets::embedded_files());
    ASSERT_FALSE(css.empty());
    std::vector<std::string> asked;
    const auto sheet = installed_font_stacks(css, [&](std::string_view family) {
        asked.emplace_back(family);
        return false;
    });
    ASSERT_TRUE(sheet) << "no font stack found in the page's sheet";
    EXPECT_NE(sheet->find("--font-sans: sans-serif"), std::string::npos) << *sheet;
    EXPECT_NE(sheet->find("--font-mono: monospace"), std::string::npos) << *sheet;
    EXPECT_NE(std::ranges::find(asked, "Arial"), asked.end());
}

}  // namespace
}  // namespace fakton::app_shell
