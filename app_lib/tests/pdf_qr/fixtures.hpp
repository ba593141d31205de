#pragma once

// Image readers and settings shared by the QR tests; keys come from support/keys.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/keys.hpp"

namespace fakton::test::pdf_qr {

struct PngHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int colour_type = 0;
};
// The IHDR of a PNG, or none when the bytes are no PNG.
std::optional<PngHeader> png_header(const Bytes& png);
// The grey value (0..255) of each pixel, row by row; none when the PNG cannot be read.
std::optional<std::vector<std::uint8_t>> png_grey_pixels(const Bytes& png, std::uint32_t& width, std::uint32_t& height);

using test::ScopedEnv;

// What zbarimg reads from the image, byte for byte; none when it finds no code.
std::optional<std::string> decode_qr(const Bytes& png);

}  // namespace fakton::test::pdf_qr
