#pragma once

// The front-end carried inside the program: a table from key ("/index.html") to a brotli
// stream of the file, and the rule that turns a request path of the app scheme into a file
// and a content type. Every request ends with a file: anything unknown gets the page.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fakton::app_shell {

struct EmbeddedFile {
    std::string_view key;
    std::span<const std::uint8_t> stored;  // brotli stream
    std::size_t served_size = 0;
};

struct ServedFile {
    std::vector<std::uint8_t> bytes;
    std::string content_type;
    std::string key;  // the entry that answered
};

// The decompressed file, or none for a missing key or a damaged stream.
std::optional<std::vector<std::uint8_t>> lookup_file(std::span<const EmbeddedFile> table, std::string_view key);

// Percent-decoded (invalid UTF-8 becomes U+FFFD), one trailing and one leading "/" removed.
std::string request_key(std::string_view request_path);

// The content type by the requested path's extension ("text/html" without a known one).
std::string content_type_for(std::string_view request_path);

// The file for a request path: the key, then key + ".html", key + "/index.html", then
// "/index.html"; none only when even the page is missing or damaged.
std::optional<ServedFile> serve_request(std::span<const EmbeddedFile> table, std::string_view request_path);

}  // namespace fakton::app_shell
