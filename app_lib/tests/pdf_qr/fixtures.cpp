/*
 * Reads generated PNG images back for the QR tests in three ways: the header is parsed by hand,
 * the pixels are decoded by cairo, and the text is read by the external program zbarimg. The
 * functions share no state and report unreadable input as an empty optional, leaving it to the
 * calling test to fail. Bit depth and colour type come from the raw header because cairo converts
 * pixels to its own format while loading.
 */
#include "fixtures.hpp"

#include <cairo/cairo.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "support/command.hpp"
#include "support/temp_dir.hpp"

namespace fakton::test::pdf_qr {

std::optional<PngHeader> png_header(const Bytes& png) {
    static constexpr std::array<std::uint8_t, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // 33 bytes are the 8-byte signature plus a whole IHDR chunk: length 4, type 4, data 13,
    // checksum 4. The check keeps the fixed offsets below, up to 25, within the buffer.
    if (png.size() < 33 || !std::equal(signature.begin(), signature.end(), png.begin())) return std::nullopt;
    if (std::memcmp(png.data() + 12, "IHDR", 4) != 0) return std::nullopt;
    // PNG stores numbers with the high byte first: 00 00 00 E8 gives 232.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) | (std::uint32_t{png[at + 2]} << 8) |
               png[at + 3];
    };
    return PngHeader{.width = be32(16), .height = be32(20), .bit_depth = png[24], .colour_type = png[25]};
}

std::optional<std::vector<std::uint8_t>> png_grey_pixels(const Bytes& png, std::uint32_t& width,
                                                         std::uint32_t& height) {
    // Cairo asks for the stream in pieces, so the position must survive from one callback to the
    // next.
    struct Reader {
        const Bytes* png;
        std::size_t at = 0;
    } reader{&png};
    auto read = [](void* closure, unsigned char* data, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        if (r->at + length > r->png->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, r->png->data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
    };
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(read, &reader);
    // On failure cairo returns a surface in an error state rather than null, so the status has to
    // be asked for before the pixels are used.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return std::nullopt;
    }
    width = static_cast<std::uint32_t>(cairo_image_surface_get_width(surface));
    height = static_cast<std::uint32_t>(cairo_image_surface_get_height(surface));
    // Rows may be padded, so they are stepped by the stride and not by width times 4.
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    std::vector<std::uint8_t> grey;
    grey.reserve(std::size_t{width} * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint32_t pixel = 0;
            std::memcpy(&pixel, data + static_cast<std::ptrdiff_t>(y) * stride + std::size_t{x} * 4, 4);
            // In a grey image red, green and blue are equal, so the lowest byte (blue) is already
            // the grey value.
            grey.push_back(static_cast<std::uint8_t>(pixel & 0xFF));
        }
    }
    cairo_surface_destroy(surface);
    return grey;
}

std::optional<std::string> decode_qr(const Bytes& png) {
    TempDir dir;
    const auto path = dir / "code.png";
    write_bytes(path, png);
    // --raw drops the symbology prefix and -Sbinary keeps the payload bytes unconverted, which
    // lets callers compare with exact strings. A machine without zbarimg looks the same as an
    // image without a code.
    auto result = run_command("zbarimg --quiet --raw -Sbinary '" + path.string() + "' 2>/dev/null");
    if (result.status != 0) return std::nullopt;
    return std::move(result.out);
}

}  // namespace fakton::test::pdf_qr
