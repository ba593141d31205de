/*
 * Embeds the two font files into the library's own data and exposes them as byte spans, each
 * measured from a begin and an end symbol, so nothing is opened or copied at run time.
 */
#include "invoice_pdf/fonts.hpp"

#include <array>

// The TrueType files are copied into the read-only data of the library by the assembler.
__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    "fakton_font_regular_begin:\n"
    ".incbin \"" FAKTON_FONT_REGULAR "\"\n"
    "fakton_font_regular_end:\n"
    ".balign 16\n"
    "fakton_font_bold_begin:\n"
    ".incbin \"" FAKTON_FONT_BOLD "\"\n"
    "fakton_font_bold_end:\n"
    ".previous\n");

extern "C" {
// The asm labels pin the exact symbol names defined above; the end symbol marks the first byte
// past the font and is never read.
extern const std::uint8_t fakton_font_regular_begin[] __asm__("fakton_font_regular_begin");
extern const std::uint8_t fakton_font_regular_end[] __asm__("fakton_font_regular_end");
extern const std::uint8_t fakton_font_bold_begin[] __asm__("fakton_font_bold_begin");
extern const std::uint8_t fakton_font_bold_end[] __asm__("fakton_font_bold_end");
}

namespace fakton::invoice_pdf {

std::span<const EmbeddedFont> embedded_fonts() {
    // Static storage keeps the returned span valid after the call.
    static const std::array<EmbeddedFont, 2> fonts{{
        {"LiberationSans-Regular.ttf",
         {fakton_font_regular_begin, static_cast<std::size_t>(fakton_font_regular_end - fakton_font_regular_begin)}},
        {"LiberationSans-Bold.ttf",
         {fakton_font_bold_begin, static_cast<std::size_t>(fakton_font_bold_end - fakton_font_bold_begin)}},
    }};
    return fonts;
}

}  // namespace fakton::invoice_pdf
