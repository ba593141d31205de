#include "invoice_pdf/logo.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include <libxml/tree.h>

#include "crypto/aes.hpp"
#include "libxml/libxml.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton::logo {

namespace {

namespace fs = std::filesystem;

LogoError read_failure(std::string detail) {
    return LogoError{.kind = LogoError::Kind::read_failure, .detail = std::move(detail)};
}
LogoError write_failure(std::string detail) {
    return LogoError{.kind = LogoError::Kind::write_failure, .detail = std::move(detail)};
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The format by the source path's extension only; ".png" alone has none.
std::optional<LogoFormat> format_of_source(const fs::path& source) {
    const std::string ext = lower_ascii(source.filename().extension().string());
    if (ext == ".png") return LogoFormat::Png;
    if (ext == ".svg") return LogoFormat::Svg;
    return std::nullopt;
}

std::uint32_t read_be32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The size sits in the IHDR chunk, which must follow the signature directly.
std::optional<LogoError> check_png_size(std::string_view bytes, bool sidebar) {
    static constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
    if (bytes.size() < 24 || !bytes.starts_with(signature)) return read_failure("invalid PNG signature");
    if (read_be32(bytes, 8) != 13 || bytes.substr(12, 4) != "IHDR") return read_failure("PNG header chunk missing");
    const std::uint32_t width = read_be32(bytes, 16);
    const std::uint32_t height = read_be32(bytes, 20);
    const std::uint32_t want_w = sidebar ? kSidebarLogoSide : kInvoiceLogoWidth;
    const std::uint32_t want_h = sidebar ? kSidebarLogoSide : kInvoiceLogoHeight;
    if (width == want_w && height == want_h) return std::nullopt;
    return LogoError{.kind = LogoError::Kind::wrong_png_size,
                     .expected_width = want_w,
                     .expected_height = want_h,
                     .actual_width = width,
                     .actual_height = height};
}

// ---------------------------------------------------------------- SVG content

std::string_view node_name(const xmlNode* node) {
    return node->name != nullptr ? std::string_view(reinterpret_cast<const char*>(node->name)) : std::string_view{};
}

bool is_raster_data_uri(std::string_view uri) {
    const std::string lower = lower_ascii(uri.substr(0, 16));
    for (std::string_view prefix : {"data:image/png", "data:image/jpeg", "data:image/gif", "data:image/webp"})
        if (lower.starts_with(prefix)) return true;
    return false;
}

// A reference that stays inside the document: a fragment, or an embedded raster image.
bool is_local_reference(std::string_view value) {
    value = text_util::trim(value);
    return value.starts_with('#') || is_raster_data_uri(value);
}

// Every url(…) of a style text or attribute must stay inside the document, and no
// stylesheet may be imported.
bool css_is_local(std::string_view css) {
    if (lower_ascii(css).find("@import") != std::string::npos) return false;
    const std::string lower = lower_ascii(css);
    for (std::size_t at = lower.find("url("); at != std::string::npos; at = lower.find("url(", at + 4)) {
        std::string_view arg = text_util::trim(css.substr(at + 4));
        if (!arg.empty() && (arg.front() == '"' || arg.front() == '\'')) arg.remove_prefix(1);
        if (!is_local_reference(arg)) return false;
    }
    return true;
}

std::string node_text(const xmlNode* node) {
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return text;
}

bool element_is_safe(const xmlNode* element) {
    const std::string name = lower_ascii(node_name(element));
    // Scripts, embedded HTML and inclusions run code or pull in outside content when drawn.
    if (name == "script" || name == "foreignobject" || name == "include" || name == "iframe") return false;
    if (name == "style" && !css_is_local(node_text(element))) return false;
    for (const xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next) {
        const std::string attr_name = lower_ascii(attr->name != nullptr ? reinterpret_cast<const char*>(attr->name) : "");
        xmlChar* raw = xmlNodeListGetString(element->doc, attr->children, 1);
        const std::string value = raw != nullptr ? reinterpret_cast<const char*>(raw) : "";
        xmlFree(raw);
        if (attr_name.starts_with("on")) return false;
        if (attr_name == "href" && !is_local_reference(value)) return false;
        if (!css_is_local(value)) return false;
    }
    return true;
}

bool subtree_is_safe(const xmlNode* node) {
    for (; node != nullptr; node = node->next) {
        switch (node->type) {
            case XML_ELEMENT_NODE:
                if (!element_is_safe(node) || !subtree_is_safe(node->children)) return false;
                break;
            case XML_PI_NODE:           // an xml-stylesheet instruction loads a stylesheet
            case XML_ENTITY_REF_NODE:   // entities come from a DTD, which is refused as well
            case XML_XINCLUDE_START:
                return false;
            default: break;
        }
    }
    return true;
}

std::optional<LogoError> check_svg(std::string_view bytes) {
    auto document = invoice_xml::XmlDocument::parse(bytes);
    if (!document) return read_failure(document.error());
    const auto* doc = static_cast<const xmlDoc*>(document->raw());
    const LogoError unsafe{.kind = LogoError::Kind::unsafe_svg};
    if (doc->intSubset != nullptr || doc->extSubset != nullptr) return unsafe;
    if (!subtree_is_safe(doc->children)) return unsafe;
    return std::nullopt;
}

// The whole source, refused unless it is a regular file (not a device, pipe or folder) of
// at most kMaxLogoBytes.
std::expected<std::string, LogoError> read_source(const fs::path& source) {
    std::error_code ec;
    const fs::file_status status = fs::status(source, ec);
    if (ec) return std::unexpected(read_failure(ec.message()));
    if (!fs::is_regular_file(status)) return std::unexpected(read_failure("to nie jest zwykly plik"));
    const std::uintmax_t size = fs::file_size(source, ec);
    if (ec) return std::unexpected(read_failure(ec.message()));
    if (size > kMaxLogoBytes)
        return std::unexpected(read_failure("plik ma " + std::to_string(size) + " bajtow, dopuszczalne " +
                                            std::to_string(kMaxLogoBytes)));
    std::ifstream in(source, std::ios::binary);
    if (!in) return std::unexpected(read_failure(std::error_code(errno, std::generic_category()).message()));
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(read_failure("read failed"));
    // The file may have grown since it was measured.
    if (bytes.size() > kMaxLogoBytes) return std::unexpected(read_failure("plik jest za duzy"));
    return bytes;
}

}  // namespace

std::optional<LogoFormat> format_from_filename(std::string_view name) {
    if (name.size() < 4) return std::nullopt;
    const std::string tail = lower_ascii(name.substr(name.size() - 4));
    if (tail == ".png") return LogoFormat::Png;
    if (tail == ".svg") return LogoFormat::Svg;
    return std::nullopt;
}

std::string_view extension_of(LogoFormat format) { return format == LogoFormat::Png ? "png" : "svg"; }

std::string_view media_type_of(LogoFormat format) { return format == LogoFormat::Png ? "image/png" : "image/svg+xml"; }

std::string LogoError::message() const {
    switch (kind) {
        case Kind::unsupported_format: return "Obslugiwane formaty logo: PNG lub SVG";
        case Kind::wrong_png_size:
            return "Logo PNG musi miec wymiary dokladnie " + std::to_string(expected_width) + "x" +
                   std::to_string(expected_height) + " pikseli (otrzymano: " + std::to_string(actual_width) + "x" +
                   std::to_string(actual_height) + ")";
        case Kind::read_failure: return "Nie mozna odczytac pliku logo: " + detail;
        case Kind::write_failure: return "Nie mozna zapisac pliku logo: " + detail;
        case Kind::unsafe_svg:
            return "Logo SVG nie moze zawierac skryptow, obslugi zdarzen ani odwolan do zasobow zewnetrznych";
    }
    return {};
}

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string logo_filename(std::int64_t company_id, bool sidebar, std::string_view content, LogoFormat format) {
    const auto digest =
        crypto::sha256_hash(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    char hash[9];
    std::snprintf(hash, sizeof hash, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
    return std::to_string(company_id) + "_" + (sidebar ? "sb_" : "") + hash + "." + std::string(extension_of(format));
}

std::expected<std::string, LogoError> store_logo(const fs::path& data_dir, std::int64_t company_id, bool sidebar,
                                                 const fs::path& source) {
    const auto format = format_of_source(source);
    if (!format) return std::unexpected(LogoError{.kind = LogoError::Kind::unsupported_format});
    auto bytes = read_source(source);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const auto refusal = *format == LogoFormat::Png ? check_png_size(*bytes, sidebar) : check_svg(*bytes);
    if (refusal) return std::unexpected(*refusal);

    const std::string name = logo_filename(company_id, sidebar, *bytes, *format);
    const fs::path folder = data_dir / "logos";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(write_failure(ec.message()));
    if (auto written = util::write_atomic(folder / name, *bytes, false); !written)
        return std::unexpected(write_failure(written.error().message()));
    return name;
}

std::expected<void, std::string> delete_logo_file(const fs::path& data_dir, std::string_view name) {
    if (!is_plain_file_name(name))
        return std::unexpected("Nieprawidlowa nazwa pliku logo: '" + std::string(name) + "'");
    std::error_code ec;
    fs::remove(data_dir / "logos" / std::string(name), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    return {};
}

}  // namespace fakton::logo
