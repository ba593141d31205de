/*
 * Turns a request path into bytes held in memory: `serve_request` normalises the path with
 * `request_key`, tries a row of table keys through `lookup_file`, and takes the content type from
 * the normalised path. Each lookup scans the table and decompresses the stream anew, with nothing
 * kept between calls. A missing key and a stream that fails to decode look the same to the caller,
 * so both move on to the next key.
 */
#include "app_shell/embedded_files.hpp"

#include <brotli/decode.h>

#include "util/log.hpp"

namespace fakton::app_shell {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence at `i`, or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte's top bits give the length: 0xC5 >> 5 is 6, so two bytes. A continuation byte
    // in lead position matches none and yields 0.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return 0;
    // The mask keeps the lead's payload bits. For C5 82: 0xC5 & 0x1F = 0x05, then (0x05 << 6) |
    // 0x02 = 0x142.
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms decode to a value a shorter sequence could hold: C0 AF gives 0x2F, below
    // 0x80, and is refused.
    const bool overlong = (length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// Works in two passes, because one character may be spread over several escapes and can be checked
// only once all bytes are decoded.
std::string percent_decode(std::string_view path) {
    std::string raw;
    raw.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // An incomplete or non-hex escape stays as written: "%4" at the end and "%zz" pass through
        // unchanged.
        if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
            raw += static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
            i += 2;
        } else {
            raw += path[i];
        }
    }
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        if (auto length = utf8_sequence(raw, i)) {
            text.append(raw, i, length);
            i += length;
        } else {
            text += "\xEF\xBF\xBD";
            // Advancing by one byte gives each bad byte its own replacement; a cut-off E2 82
            // becomes two.
            ++i;
        }
    }
    return text;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> lookup_file(std::span<const EmbeddedFile> table, std::string_view key) {
    for (const auto& file : table) {
        if (file.key != key) continue;
        // `served_size` is only a first guess at the buffer; a wrong value costs a resize or a
        // trim, not a wrong result.
        std::vector<std::uint8_t> out(std::max(file.stored.size(), file.served_size));
        std::size_t available_in = file.stored.size();
        const std::uint8_t* next_in = file.stored.data();
        std::size_t written = 0;
        BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        if (state == nullptr) return std::nullopt;
        BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
        while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            // The added 1024 lets even an empty buffer grow. `next_out` is taken afresh below
            // because a resize may move the data.
            if (written == out.size()) out.resize(out.size() * 2 + 1024);
            std::size_t available_out = out.size() - written;
            std::uint8_t* next_out = out.data() + written;
            result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
            written = out.size() - available_out;
        }
        BrotliDecoderDestroyInstance(state);
        // The whole input was offered at once, so a truncated stream ends by asking for more input
        // and is rejected here.
        if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
        out.resize(written);
        return out;
    }
    return std::nullopt;
}

// The trailing slash goes before decoding and the leading one after it, so an encoded "%2F" at the
// end survives. "/invoices/" becomes "invoices"; "/" and "" become "index.html".
std::string request_key(std::string_view request_path) {
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    std::string path = percent_decode(request_path);
    if (path.empty()) return "index.html";
    if (path.front() == '/') path.erase(0, 1);
    return path.empty() ? std::string("index.html") : path;
}

std::string content_type_for(std::string_view request_path) {
    const auto slash = request_path.rfind('/');
    // Cutting at the last slash first keeps a dot in a directory name from being taken for an
    // extension.
    const std::string_view name = slash == std::string_view::npos ? request_path : request_path.substr(slash + 1);
    const auto dot = name.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (extension == "js" || extension == "mjs") return "text/javascript";
    if (extension == "css") return "text/css";
    if (extension == "svg") return "image/svg+xml";
    return "text/html";
}

std::optional<ServedFile> serve_request(std::span<const EmbeddedFile> table, std::string_view request_path) {
    const std::string path = request_key(request_path);
    auto logger = util::log::get("app_lib::app_shell::assets");
    // For "invoices" the order is "/invoices", "/invoices.html", "/invoices/index.html",
    // "/index.html".
    for (const std::string& key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
        if (auto bytes = lookup_file(table, key))
            return ServedFile{std::move(*bytes), content_type_for(path), key};
        logger->debug("Brak pliku {} w osadzonym interfejsie", key);
    }
    return std::nullopt;
}

}  // namespace fakton::app_shell
