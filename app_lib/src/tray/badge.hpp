#pragma once

// The badge of the tray icon: a filled disc in the top-right corner, set off from the icon by a
// thin transparent ring so that it reads on any panel colour.

#include <cstdint>
#include <span>

namespace fakton::tray {

// The badge colour of the tray: red 229, green 57, blue 53, opaque (red in the lowest byte).
inline constexpr std::uint32_t kBadgeColour = 0xFF3539E5U;

// Draws the badge into straight (not premultiplied) 8-bit RGBA pixels, rows top to bottom
// without gaps; `pixels` holds at least width × height × 4 bytes. Anti-aliased over one pixel at
// both edges of the disc and of the ring. Nothing happens for a zero width or height.
void add_badge(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, std::uint32_t colour);

}  // namespace fakton::tray
