/*
 * Paints a round badge with a transparent ring into the top-right corner of an RGBA picture, in
 * place. Each pixel's distance from the disc's centre gives two coverages: one wipes the icon out,
 * the other lays the colour over what is left. Pixels beyond the ring keep their bytes.
 */
#include "tray/badge.hpp"

#include <algorithm>
#include <cmath>

// Single precision throughout, built with -ffp-contract=off: a fused multiply-add would round
// differently and move edge pixels by one level.

namespace fakton::tray {
namespace {

float clamp01(float v) { return std::clamp(v, 0.0F, 1.0F); }

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0F, 255.0F)); }

}  // namespace

void add_badge(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, std::uint32_t colour) {
    if (width == 0 || height == 0) return;
    // Dividing avoids the overflow that width × height × 4 could hit; a buffer too short is left
    // unchanged.
    if (pixels.size() / 4 / width < height) return;
    const float side = static_cast<float>(std::min(width, height));
    const float r = 0.18F * side;
    const float ring = r + 0.07F * side;
    // Half a pixel of margin keeps the soft edge inside the picture: at 32 × 32, r is 5.76 and the
    // centre is (25.74, 6.26).
    const float cx = static_cast<float>(width) - r - 0.5F;
    const float cy = r + 0.5F;
    const float badge[3] = {static_cast<float>(colour & 0xFFU), static_cast<float>((colour >> 8) & 0xFFU),
                            static_cast<float>((colour >> 16) & 0xFFU)};
    const float badge_alpha = static_cast<float>((colour >> 24) & 0xFFU);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const float dx = static_cast<float>(x) + 0.5F - cx;
            const float dy = static_cast<float>(y) + 0.5F - cy;
            const float d = std::sqrt(dx * dx + dy * dy);
            const float cut = clamp01(ring - d + 0.5F);
            if (cut == 0.0F) continue;
            const float fill = clamp01(r - d + 0.5F);
            std::uint8_t* px = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
            const float a_icon = static_cast<float>(px[3]) * (1.0F - cut);
            const float a_badge = fill * badge_alpha;
            const float a_out = (1.0F - fill) * a_icon + a_badge;
            // Straight alpha needs the division; at zero alpha it is skipped and the old colour
            // bytes stay.
            if (a_out > 0.0F) {
                for (int c = 0; c < 3; ++c)
                    px[c] = to_byte((a_badge * badge[c] + (1.0F - fill) * a_icon * static_cast<float>(px[c])) / a_out);
            }
            px[3] = to_byte(a_out);
        }
    }
}

}  // namespace fakton::tray
