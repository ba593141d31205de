/*
 * Decides whether a file may serve as a logo and keeps accepted ones under "logos" in the data
 * folder. `store_logo` goes from extension to bounded read to content check, and touches the
 * folder only when all three have passed. A PNG is judged by its header alone, an SVG by parsing
 * it and testing each element, attribute and piece of CSS against allow-lists. The checks answer
 * with an empty optional for acceptance and a `LogoError` for refusal. File names derive from the
 * content, and deletion accepts only bare names.
 */
#include "invoice_pdf/logo.hpp"

#include <algorithm>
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

namespace fakton::invoice_pdf::logo {

namespace {

namespace fs = std::filesystem;

LogoError read_failure(std::string detail) {
    return LogoError{.kind = LogoError::Kind::read_failure, .detail = std::move(detail)};
}
LogoError write_failure(std::string detail) {
    return LogoError{.kind = LogoError::Kind::write_failure, .detail = std::move(detail)};
}

// Changes A to Z only, whatever the locale, and keeps the length. `css_is_local` relies on that:
// it finds a position in the lowered copy and cuts the original there.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The format by the source path's extension only; ".png" alone has none.
std::optional<LogoFormat> format_of_source(const fs::path& source) {
    // "Logo.PNG" gives ".png" and is accepted; for a file named just ".png" the library reports an
    // empty extension, hence no format.
    const std::string ext = lower_ascii(source.filename().extension().string());
    if (ext == ".png") return LogoFormat::Png;
    if (ext == ".svg") return LogoFormat::Svg;
    return std::nullopt;
}

// Most significant byte first, as PNG stores its numbers: 00 00 01 2C gives 300. The cast to
// unsigned char keeps a byte of 0x80 or more from being sign-extended over the higher bits. The
// caller must make sure that `at + 4` bytes exist.
std::uint32_t read_be32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The size sits in the IHDR chunk, which must follow the signature directly.
std::optional<LogoError> check_png_size(std::string_view bytes, bool sidebar) {
    static constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
    // 24 bytes cover everything read below: signature (0 to 7), chunk length (8), chunk type (12),
    // width (16) and height (20), four bytes each after the signature.
    if (bytes.size() < 24 || !bytes.starts_with(signature)) return read_failure("invalid PNG signature");
    // 13 is the fixed length of IHDR data; another value means that the width and height are not
    // where they are read next.
    if (read_be32(bytes, 8) != 13 || bytes.substr(12, 4) != "IHDR") return read_failure("PNG header chunk missing");
    const std::uint32_t width = read_be32(bytes, 16);
    const std::uint32_t height = read_be32(bytes, 20);
    const std::uint32_t want_w = sidebar ? kSidebarLogoSide : kInvoiceLogoWidth;
    const std::uint32_t want_h = sidebar ? kSidebarLogoSide : kInvoiceLogoHeight;
    // Both sides must match exactly, since nothing here scales an image. The refusal carries both
    // sizes for the message.
    if (width == want_w && height == want_h) return std::nullopt;
    return LogoError{.kind = LogoError::Kind::wrong_png_size,
                     .expected_width = want_w,
                     .expected_height = want_h,
                     .actual_width = width,
                     .actual_height = height};
}

// ---------------------------------------------------------------- SVG content
//
// A logo is drawn by librsvg into the PDF and shown by the window's web view: it must not run
// code or pull in anything from outside. Elements and attributes of SVG come from an
// allow-list of what draws a static picture; every reference stays inside the document.

constexpr std::string_view svg_ns = "http://www.w3.org/2000/svg";
constexpr std::string_view xlink_ns = "http://www.w3.org/1999/xlink";
constexpr std::string_view xml_ns = "http://www.w3.org/XML/1998/namespace";

// Namespaces whose elements a renderer acts on: HTML runs scripts and frames, XInclude pulls
// in files, XSLT transforms, XML Events attach handlers. Other foreign namespaces (the
// editors' own metadata) are ignored by every renderer.
constexpr std::string_view live_foreign_ns[] = {
    "http://www.w3.org/1999/xhtml", "http://www.w3.org/2001/XInclude", "http://www.w3.org/2003/XInclude",
    "http://www.w3.org/1999/XSL/Transform", "http://www.w3.org/2001/xml-events"};

// Names absent here, such as "script" and "foreignObject", are refused in SVG. A name added to
// this list is let through with only its attributes checked; "style" alone has its text examined
// too, so an element whose text or children a renderer acts on needs its own check in
// `element_is_safe`.
constexpr std::string_view allowed_elements[] = {
    "svg", "g", "defs", "desc", "title", "metadata", "symbol", "use", "switch", "a", "view",
    "path", "rect", "circle", "ellipse", "line", "polyline", "polygon", "text", "tspan", "textPath", "image",
    "style", "linearGradient", "radialGradient", "stop", "pattern", "clipPath", "mask", "marker",
    "filter", "feBlend", "feColorMatrix", "feComponentTransfer", "feComposite", "feConvolveMatrix",
    "feDiffuseLighting", "feDisplacementMap", "feDistantLight", "feDropShadow", "feFlood", "feFuncA", "feFuncB",
    "feFuncG", "feFuncR", "feGaussianBlur", "feImage", "feMerge", "feMergeNode", "feMorphology", "feOffset",
    "fePointLight", "feSpecularLighting", "feSpotLight", "feTile", "feTurbulence",
    // Animation draws nothing in a PDF; it may not set a reference (see `attribute_is_safe`).
    "animate", "animateColor", "animateMotion", "animateTransform", "set", "mpath", "solidcolor"};

// Attributes without a namespace on SVG elements: geometry, presentation, text, paint
// servers, filters, animation timing. Values are CSS-checked as well.
constexpr std::string_view allowed_attributes[] = {
    "id", "class", "style", "lang", "tabindex", "role", "version", "baseProfile", "x", "y", "width", "height",
    "viewBox", "preserveAspectRatio", "transform", "d", "points", "cx", "cy", "r", "rx", "ry", "x1", "y1", "x2",
    "y2", "dx", "dy", "rotate", "textLength", "lengthAdjust", "pathLength", "offset", "gradientUnits",
    "gradientTransform", "spreadMethod", "fx", "fy", "fr", "patternUnits", "patternContentUnits",
    "patternTransform", "clipPathUnits", "maskUnits", "maskContentUnits", "markerUnits", "markerWidth",
    "markerHeight", "refX", "refY", "orient", "startOffset", "method", "spacing", "side", "href", "filterUnits",
    "primitiveUnits", "result", "in", "in2", "stdDeviation", "mode", "operator", "k1", "k2", "k3", "k4", "values",
    "type", "tableValues", "slope", "intercept", "amplitude", "exponent", "radius", "scale", "xChannelSelector",
    "yChannelSelector", "baseFrequency", "numOctaves", "seed", "stitchTiles", "order", "kernelMatrix", "divisor",
    "bias", "targetX", "targetY", "edgeMode", "kernelUnitLength", "preserveAlpha", "surfaceScale",
    "diffuseConstant", "specularConstant", "specularExponent", "azimuth", "elevation", "z", "pointsAtX",
    "pointsAtY", "pointsAtZ", "limitingConeAngle", "requiredFeatures", "requiredExtensions", "systemLanguage",
    "externalResourcesRequired", "enable-background", "zoomAndPan", "contentScriptType", "contentStyleType",
    "media", "title", "attributeName", "attributeType", "begin", "dur", "end", "min", "max", "restart",
    "repeatCount", "repeatDur", "calcMode", "keyTimes", "keySplines", "keyPoints", "from", "to", "by", "additive",
    "accumulate", "path", "alignment-baseline", "baseline-shift", "clip", "clip-path", "clip-rule", "color",
    "color-interpolation", "color-interpolation-filters", "color-profile", "color-rendering", "direction",
    "display", "dominant-baseline", "fill", "fill-opacity", "fill-rule", "filter", "flood-color",
    "flood-opacity", "font", "font-family", "font-size", "font-size-adjust", "font-stretch", "font-style",
    "font-variant", "font-weight", "glyph-orientation-horizontal", "glyph-orientation-vertical",
    "image-rendering", "isolation", "kerning", "letter-spacing", "lighting-color", "marker", "marker-start",
    "marker-mid", "marker-end", "mask", "mask-type", "mix-blend-mode", "opacity", "overflow", "paint-order",
    "pointer-events", "shape-rendering", "solid-color", "solid-opacity", "stop-color", "stop-opacity", "stroke",
    "stroke-dasharray", "stroke-dashoffset", "stroke-linecap", "stroke-linejoin", "stroke-miterlimit",
    "stroke-opacity", "stroke-width", "text-anchor", "text-decoration", "text-rendering", "text-orientation",
    "transform-origin", "transform-box", "unicode-bidi", "vector-effect", "visibility", "white-space",
    "word-spacing", "writing-mode", "line-height", "inline-size", "shape-inside", "shape-padding",
    "shape-margin", "shape-subtract", "cursor"};

// Exact and case-sensitive, as XML names are: "lineargradient" does not match "linearGradient".
// Taking the array by reference lets the compiler deduce its length.
template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view name) {
    return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// The view borrows the tree's memory and is valid only while the document lives; null becomes an
// empty view.
std::string_view as_view(const xmlChar* text) {
    return text != nullptr ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view{};
}

// Empty for a node without a namespace, which both checks below treat as plain SVG.
std::string_view ns_of(const xmlNs* ns) { return ns != nullptr ? as_view(ns->href) : std::string_view{}; }

// An embedded SVG ("data:image/svg+xml") is not among the prefixes, because it would bring in a
// second document that this check never walks. The longest prefix has 15 characters, so lowering
// the first 16 is enough and spares copying a large embedded image.
bool is_raster_data_uri(std::string_view uri) {
    const std::string lower = lower_ascii(uri.substr(0, 16));
    for (std::string_view prefix : {"data:image/png", "data:image/jpeg", "data:image/gif", "data:image/webp"})
        if (lower.starts_with(prefix)) return true;
    return false;
}

// A reference that stays inside the document: a fragment, or an embedded raster image.
bool is_local_reference(std::string_view value) {
    value = util::text_util::trim(value);
    return value.starts_with('#') || is_raster_data_uri(value);
}

// CSS of a style element, a style attribute or a presentation attribute. An escape
// ("@\69mport", "u\72l(") would hide a name from this check, so a backslash is refused
// outright; so are imports and the functions that load images other than through url().
bool css_is_local(std::string_view css) {
    if (css.find('\\') != std::string_view::npos) return false;
    const std::string lower = lower_ascii(css);
    for (std::string_view refused : {"@import", "@font-face", "image-set(", "image(", "cross-fade(", "element(",
                                     "src(", "expression("})
        if (lower.find(refused) != std::string::npos) return false;
    // Each url() is tested, as one value may hold several. For `url( "#a")` the argument starts as
    // `"#a")` after trimming, the quote is dropped, and `#a")` passes by its first character. An
    // empty `url()` leaves `)` and is refused.
    for (std::size_t at = lower.find("url("); at != std::string::npos; at = lower.find("url(", at + 4)) {
        std::string_view arg = util::text_util::trim(css.substr(at + 4));
        if (!arg.empty() && (arg.front() == '"' || arg.front() == '\'')) arg.remove_prefix(1);
        if (!is_local_reference(arg)) return false;
    }
    return true;
}

// libxml2 allocates the text, so it is copied and then released with `xmlFree`. Null counts as
// empty text. Text in CDATA sections is included, so CSS wrapped that way is checked as well.
std::string node_text(const xmlNode* node) {
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return text;
}

// Accepts whatever prefix stands before ":href", because a document may bind the XLink namespace
// to a name of its own: "xlink:href" and "q:href" are both references.
bool is_reference_name(std::string_view name) {
    name = util::text_util::trim(name);
    return name == "href" || (name.size() > 5 && name.ends_with(":href"));
}

bool attribute_is_safe(const xmlNode* element, const xmlAttr* attr) {
    const std::string_view name = as_view(attr->name);
    const std::string_view ns = ns_of(attr->ns);
    // The last argument asks for entities to be replaced, so the checks see the value as a
    // renderer would. The string belongs to us and is freed once copied; null is read as an empty
    // value.
    xmlChar* raw = xmlNodeListGetString(element->doc, attr->children, 1);
    const std::string value = raw != nullptr ? reinterpret_cast<const char*>(raw) : "";
    xmlFree(raw);
    if (ns.empty()) {
        // Event handlers such as "onload" fall here, simply by not being listed. The "data-" and
        // "aria-" families are open-ended, so they pass by prefix, but their values still go
        // through the CSS check.
        if (!listed(allowed_attributes, name) && !name.starts_with("data-") && !name.starts_with("aria-"))
            return false;
        if (name == "href" && !is_local_reference(value)) return false;
        // <set attributeName="href" to="https://…"> swaps a reference in after loading.
        if (name == "attributeName" && is_reference_name(value)) return false;
        // Runs for each accepted attribute, not just "style", since presentation attributes take
        // url() too: fill="url(#g)" passes, while the same with a web address does not.
        return css_is_local(value);
    }
    // Of the XLink attributes only "href" is tested; the others, such as "xlink:title", pass with
    // any value.
    if (ns == xlink_ns) return name != "href" || is_local_reference(value);
    // Refuses "xml:base" in particular, which would change the document that a reference like "#a"
    // resolves against.
    if (ns == xml_ns) return name == "space" || name == "lang";
    if (listed(live_foreign_ns, ns)) return false;
    return true;  // an editor's own attribute (inkscape:label, sodipodi:nodetypes, …)
}

bool element_is_safe(const xmlNode* element) {
    const std::string_view ns = ns_of(element->ns);
    const std::string_view name = as_view(element->name);
    // An element without a namespace is held to the SVG list, so leaving out the xmlns declaration
    // does not get "script" past it.
    if (ns.empty() || ns == svg_ns) {
        if (!listed(allowed_elements, name)) return false;
        if (name == "style" && !css_is_local(node_text(element))) return false;
    } else if (listed(live_foreign_ns, ns)) {
        return false;
    }
    // Reached by foreign elements too: an editor's own element is accepted only if its attributes
    // pass.
    for (const xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next)
        if (!attribute_is_safe(element, attr)) return false;
    return true;
}

// Walks the tree through the nodes' own links: the depth of a document must not decide the
// depth of our stack.
bool tree_is_safe(const xmlNode* node) {
    while (node != nullptr) {
        switch (node->type) {
            case XML_ELEMENT_NODE:
                if (!element_is_safe(node)) return false;
                break;
            case XML_PI_NODE:           // an xml-stylesheet instruction loads a stylesheet
            case XML_ENTITY_REF_NODE:   // entities come from a DTD, which is refused as well
            case XML_XINCLUDE_START:
                return false;
            default: break;
        }
        // Goes down before sideways, and only from elements. The children of an accepted foreign
        // element are visited as well, so a script inside an editor's metadata is still found.
        if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
            node = node->children;
            continue;
        }
        // Climbs until a node has a next sibling. With a "rect" as the last child of a "g" that a
        // "path" follows, the walk goes from rect up to g and on to path, without entering g
        // again. Arriving at the document node means that the last top-level node is done.
        while (node != nullptr && node->next == nullptr) {
            node = node->parent;
            if (node != nullptr && node->type == XML_DOCUMENT_NODE) return true;
        }
        if (node != nullptr) node = node->next;
    }
    return true;
}

std::optional<LogoError> check_svg(std::string_view bytes) {
    auto document = libxml::XmlDocument::parse(bytes);
    // Text that does not parse is reported as unreadable, with the parser's message; `unsafe_svg`
    // is kept for well-formed files with refused content.
    if (!document) return read_failure(document.error());
    const auto* doc = static_cast<const xmlDoc*>(document->raw());
    LogoError unsafe{.kind = LogoError::Kind::unsafe_svg};
    // Any DOCTYPE with a subset is refused before the walk, since a DTD can define entities that
    // stand for other content.
    if (doc->intSubset != nullptr || doc->extSubset != nullptr) return unsafe;
    // Starts at the document's first child, not at the root element, so that processing
    // instructions before the root are seen too.
    if (!tree_is_safe(doc->children)) return unsafe;
    return std::nullopt;
}

// The whole source, refused unless it is a regular file (not a device, pipe or folder) of
// at most kMaxLogoBytes.
std::expected<std::string, LogoError> read_source(const fs::path& source) {
    std::error_code ec;
    // Follows symbolic links, so a link to a regular file is accepted and a link to a folder is
    // not.
    const fs::file_status status = fs::status(source, ec);
    if (ec) return std::unexpected(read_failure(ec.message()));
    if (!fs::is_regular_file(status)) return std::unexpected(read_failure("to nie jest zwykły plik"));
    const std::uintmax_t size = fs::file_size(source, ec);
    if (ec) return std::unexpected(read_failure(ec.message()));
    // Tested before opening, so an oversized file is refused without reading any of it.
    if (size > kMaxLogoBytes)
        return std::unexpected(read_failure("plik ma " + std::to_string(size) + " bajtów, dopuszczalne " +
                                            std::to_string(kMaxLogoBytes)));
    std::ifstream in(source, std::ios::binary);
    if (!in) return std::unexpected(read_failure(std::error_code(errno, std::generic_category()).message()));
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(read_failure("read failed"));
    // The file may have grown since it was measured.
    if (bytes.size() > kMaxLogoBytes) return std::unexpected(read_failure("plik jest za duży"));
    return bytes;
}

}  // namespace

// Works on the last four characters alone, so unlike `format_of_source` it gives ".png" by itself
// a format.
std::optional<LogoFormat> format_from_filename(std::string_view name) {
    if (name.size() < 4) return std::nullopt;
    const std::string tail = lower_ascii(name.substr(name.size() - 4));
    if (tail == ".png") return LogoFormat::Png;
    if (tail == ".svg") return LogoFormat::Svg;
    return std::nullopt;
}

// An empty result means accepted. `sidebar` selects the expected PNG dimensions and has no effect
// on an SVG, whose size is not checked.
std::optional<LogoError> check_logo_content(std::string_view bytes, LogoFormat format, bool sidebar) {
    return format == LogoFormat::Png ? check_png_size(bytes, sidebar) : check_svg(bytes);
}

std::string_view extension_of(LogoFormat format) { return format == LogoFormat::Png ? "png" : "svg"; }

std::string_view media_type_of(LogoFormat format) { return format == LogoFormat::Png ? "image/png" : "image/svg+xml"; }

// The four sizes are used only for `wrong_png_size` and `detail` only for the read and write
// failures, so whoever creates an error must fill the members that its kind prints.
std::string LogoError::message() const {
    switch (kind) {
        case Kind::unsupported_format: return "Obsługiwane formaty logo: PNG lub SVG";
        case Kind::wrong_png_size:
            return "Logo PNG musi mieć wymiary dokładnie " + std::to_string(expected_width) + "x" +
                   std::to_string(expected_height) + " pikseli (otrzymano: " + std::to_string(actual_width) + "x" +
                   std::to_string(actual_height) + ")";
        case Kind::read_failure: return "Nie można odczytać pliku logo: " + detail;
        case Kind::write_failure: return "Nie można zapisać pliku logo: " + detail;
        case Kind::unsafe_svg:
            return "Logo SVG nie może zawierać skryptów, obsługi zdarzeń ani odwołań do zasobów zewnętrznych";
    }
    return {};
}

// "." and ".." contain no separator yet name folders, hence their own test. The length of 3 is
// given explicitly because a view built from the literal alone would stop at the null character
// and leave it out of the refused set. A backslash is refused on every platform.
bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The first four digest bytes become eight hex digits, which with the terminating null fill the
// nine-byte buffer. Company 7 with a sidebar PNG whose digest starts ab 01 ff 3c gets
// "7_sb_ab01ff3c.png". The same content gives the same name again, while changed content normally
// gets a new one.
std::string logo_filename(std::int64_t company_id, bool sidebar, std::string_view content, LogoFormat format) {
    const auto digest =
        crypto::sha256_hash(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    char hash[9];
    std::snprintf(hash, sizeof hash, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
    return std::to_string(company_id) + "_" + (sidebar ? "sb_" : "") + hash + "." + std::string(extension_of(format));
}

// Returns the bare name inside "logos", the form that `delete_logo_file` takes, not a path. An
// earlier logo stored under another name is left in place.
std::expected<std::string, LogoError> store_logo(const fs::path& data_dir, std::int64_t company_id, bool sidebar,
                                                 const fs::path& source) {
    const auto format = format_of_source(source);
    if (!format) return std::unexpected(LogoError{.kind = LogoError::Kind::unsupported_format});
    auto bytes = read_source(source);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Judges the bytes already in memory, and these same bytes are hashed and written below, so a
    // source changed in the meantime cannot slip in unchecked content.
    if (auto refusal = check_logo_content(*bytes, *format, sidebar)) return std::unexpected(*refusal);

    std::string name = logo_filename(company_id, sidebar, *bytes, *format);
    const fs::path folder = data_dir / "logos";
    if (const std::error_code ec = util::create_private_directories(folder))
        return std::unexpected(write_failure(ec.message()));
    if (auto written = util::write_atomic(folder / name, *bytes, false); !written)
        return std::unexpected(write_failure(written.error().message()));
    return name;
}

std::expected<void, std::string> delete_logo_file(const fs::path& data_dir, std::string_view name) {
    // Must come before the path is built: a name like "../x" would otherwise lead out of the logo
    // folder.
    if (!is_plain_file_name(name))
        return std::unexpected("Nieprawidłowa nazwa pliku logo: '" + std::string(name) + "'");
    std::error_code ec;
    fs::remove(data_dir / "logos" / std::string(name), ec);
    // A file that is already gone counts as deleted, so the call may be repeated.
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    return {};
}

}  // namespace fakton::invoice_pdf::logo
