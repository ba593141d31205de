// The icon badge, pixel by pixel.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tray/badge.hpp"

namespace fakton::tray {
namespace {

using Pixel = std::array<int, 4>;

// A small RGBA picture filled with one colour, so a pixel that differs from the fill was changed
// by the badge.
struct Image {
    std::uint32_t width;
    std::uint32_t height;
    std::vector<std::uint8_t> bytes;

    Image(std::uint32_t w, std::uint32_t h, Pixel fill) : width(w), height(h), bytes(std::size_t{w} * h * 4) {
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(fill[i % 4]);
    }
    [[nodiscard]] Pixel at(std::uint32_t x, std::uint32_t y) const {
        // Rows follow each other without padding, four bytes a pixel: in a 32-wide image (25, 6)
        // starts at (6 * 32 + 25) * 4 = 868.
        const auto* p = bytes.data() + (std::size_t{y} * width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};

// The colour bytes all differ, so swapped channels would show.
constexpr Pixel kIcon{10, 120, 200, 255};
constexpr Pixel kRed{229, 57, 53, 255};

TEST(TrayBadge, AnOpaqueIconGetsTheDiscTheRingAndTheirSoftEdges) {
    Image image(32, 32, kIcon);
    add_badge(image.bytes, 32, 32, kBadgeColour);
    // Row 6 is walked outwards from the disc: solid red at 20, a faint red edge at 19, the ring at
    // 18 with alpha 0, its soft edge at 17, and the untouched icon at 16. The ring lowers only
    // alpha and keeps the icon's colour bytes.
    const std::vector<std::tuple<std::uint32_t, std::uint32_t, Pixel>> cases{
        {25, 6, kRed},
        {20, 6, kRed},
        {19, 6, {229, 57, 53, 4}},
        {18, 6, {10, 120, 200, 0}},
        {17, 6, {10, 120, 200, 190}},
        {31, 0, {10, 120, 200, 165}},
        {16, 6, kIcon},
        {25, 15, kIcon},
        {0, 31, kIcon},
    };
    for (const auto& [x, y, expected] : cases) EXPECT_EQ(image.at(x, y), expected) << x << "," << y;
}

TEST(TrayBadge, ATransparentIconTakesTheBadgeWithItsCoverage) {
    Image image(32, 32, {1, 2, 3, 0});
    add_badge(image.bytes, 32, 32, kBadgeColour);
    // Inside the disc the result is the same as on the opaque icon.
    EXPECT_EQ(image.at(25, 6), kRed);
    EXPECT_EQ(image.at(19, 6), (Pixel{229, 57, 53, 4}));
    // Outside the disc nothing is visible, and the colour bytes stay.
    EXPECT_EQ(image.at(17, 6), (Pixel{1, 2, 3, 0}));
}

TEST(TrayBadge, ZeroSizeAndNonSquareImages) {
    Image empty(4, 4, kIcon);
    const auto before = empty.bytes;
    // The buffer holds 4 × 4 pixels, but a zero in either dimension must leave it unchanged.
    add_badge(empty.bytes, 0, 4, kBadgeColour);
    add_badge(empty.bytes, 4, 0, kBadgeColour);
    EXPECT_EQ(empty.bytes, before);

    // 64 × 32: radii from the 32 side, the disc against the right and top edges.
    Image wide(64, 32, kIcon);
    add_badge(wide.bytes, 64, 32, kBadgeColour);
    // The square's columns move right by 64 - 32 = 32, so 25 becomes 57 and 17 becomes 49, while
    // the old place at 25 stays plain icon.
    EXPECT_EQ(wide.at(57, 6), kRed);
    EXPECT_EQ(wide.at(51, 6), (Pixel{229, 57, 53, 4}));
    EXPECT_EQ(wide.at(49, 6), (Pixel{10, 120, 200, 190}));
    EXPECT_EQ(wide.at(63, 0), (Pixel{10, 120, 200, 165}));
    EXPECT_EQ(wide.at(25, 6), kIcon);
    // 32 × 64: the same disc at the top right; the lower part untouched.
    Image tall(32, 64, kIcon);
    add_badge(tall.bytes, 32, 64, kBadgeColour);
    EXPECT_EQ(tall.at(25, 6), kRed);
    EXPECT_EQ(tall.at(17, 6), (Pixel{10, 120, 200, 190}));
    EXPECT_EQ(tall.at(25, 40), kIcon);
}

}  // namespace
}  // namespace fakton::tray
