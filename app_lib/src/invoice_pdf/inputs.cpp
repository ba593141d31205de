#include "invoice_pdf/inputs.hpp"

#include "text_util.hpp"

namespace fakton::invoice_pdf {

std::optional<LogoFormat> logo_format_from_filename(std::string_view filename) {
    const std::size_t dot = filename.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view extension = filename.substr(dot + 1);
    if (text_util::equals_ignore_ascii_case(extension, "png")) return LogoFormat::png;
    if (text_util::equals_ignore_ascii_case(extension, "svg")) return LogoFormat::svg;
    return std::nullopt;
}

}  // namespace fakton::invoice_pdf
