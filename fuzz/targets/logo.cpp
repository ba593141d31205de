// Logo content: the SVG allow-list (and the PNG header for inputs that start like one).
#include "fuzz.hpp"

#include <string_view>

#include "invoice_pdf/logo.hpp"

void fuzz_one(std::string_view input) {
    using fakton::invoice_pdf::logo::LogoFormat;
    const auto format = input.starts_with("\x89PNG") ? LogoFormat::Png : LogoFormat::Svg;
    (void)fakton::invoice_pdf::logo::check_logo_content(input, format, false);
}
