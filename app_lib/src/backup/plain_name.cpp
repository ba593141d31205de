/*
 * Checks a name part by part from the left, stopping at the first bad one, by text alone without
 * touching the disk.
 */
#include "backup/plain_name.hpp"

namespace fakton::backup {

bool is_plain_relative_name(std::string_view filename) {
    if (filename.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = filename.find('/', start);
        const std::string_view part =
            filename.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // The empty test also refuses absolute names and doubled or trailing slashes: "/a" yields
        // an empty part at once.
        if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos ||
            part.find('\0') != std::string_view::npos)
            return false;
        if (slash == std::string_view::npos) return true;
        // At most the name's size, which substr accepts: "a/" gives start 2 and an empty last
        // part, so it is refused.
        start = slash + 1;
    }
}

}  // namespace fakton::backup
