#pragma once

// The faces of the invoice PDF, Liberation Sans Regular and Bold, built into the program so
// that a document never depends on the fonts a machine happens to have.

#include <cstdint>
#include <span>

namespace fakton::invoice_pdf {

struct EmbeddedFont {
    const char* file_name;  // "LiberationSans-Regular.ttf", …
    std::span<const std::uint8_t> bytes;
};

// Regular first, then Bold.
std::span<const EmbeddedFont> embedded_fonts();

}  // namespace fakton::invoice_pdf
