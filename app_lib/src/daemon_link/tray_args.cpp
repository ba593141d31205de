/*
 * Turns the tray's settings into an argument list and back. The reader walks the list in pairs of
 * option and value, stops at the first fault, and only after the last pair checks that both
 * options were given.
 */
#include "daemon_link/tray_args.hpp"

#include <charconv>
#include <optional>

#include "records/enum_codes.hpp"
#include "util/text_util.hpp"

namespace fakton::daemon_link {
namespace {

// Decimal digits with one optional leading "+", within 32 bits.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
    // Only one sign is dropped: "+812" gives 812, while "++812" fails the digit check below.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still overflow: 4294967296 is one past the range and is refused here.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<std::string> TrayArgs::to_args() const {
    return {std::string(kTrayFollowParentOption), std::to_string(follow_parent), std::string(kTrayDataDirOption),
            data_dir.native()};
}

util::Result<TrayArgs> TrayArgs::parse(std::span<const std::string> args) {
    std::optional<std::uint32_t> pid;
    std::optional<std::filesystem::path> dir;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        // The name may end up in an error message, so invalid bytes are replaced first. The
        // directory value below is taken raw, since a path need not be valid UTF-8.
        const std::string option = util::text_util::to_valid_utf8(args[i]);
        // Checked before the name is looked at, so a lone unknown option is reported as lacking
        // its value.
        if (i + 1 >= args.size()) return std::unexpected(option + ": brak wartości");
        const std::string& value = args[i + 1];
        if (option == kTrayDataDirOption) {
            dir = std::filesystem::path(value);
        } else if (option == kTrayFollowParentOption) {
            auto parsed = parse_pid(value);
            if (!parsed)
                return std::unexpected(option + ": niepoprawny PID " +
                                       records::quote_text(util::text_util::to_valid_utf8(value)));
            pid = parsed;
        } else {
            return std::unexpected("nieznany argument " + option);
        }
    }
    // With both options missing, as for an empty list, this message is the one returned.
    if (!pid) return std::unexpected("brak " + std::string(kTrayFollowParentOption));
    if (!dir) return std::unexpected("brak " + std::string(kTrayDataDirOption));
    return TrayArgs{.data_dir = *dir, .follow_parent = *pid};
}

}  // namespace fakton::daemon_link
