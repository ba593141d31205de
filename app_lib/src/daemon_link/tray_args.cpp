#include "daemon_link/tray_args.hpp"

#include <charconv>
#include <optional>

namespace fakton::daemon_link {

std::vector<std::string> TrayArgs::to_args() const {
    return {std::string(kTrayFollowParentOption), std::to_string(follow_parent), std::string(kTrayDataDirOption),
            data_dir.native()};
}

Result<TrayArgs> TrayArgs::parse(std::span<const std::string> args) {
    std::optional<std::uint32_t> pid;
    std::optional<std::filesystem::path> dir;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string& option = args[i];
        if (option != kTrayFollowParentOption && option != kTrayDataDirOption)
            return std::unexpected("Nieznana opcja: " + option);
        if (i + 1 >= args.size()) return std::unexpected("Brak wartości opcji " + option);
        const std::string& value = args[i + 1];
        if (option == kTrayFollowParentOption) {
            if (pid) return std::unexpected("Opcja " + option + " podana dwa razy");
            std::uint32_t parsed = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
            if (value.empty() || error != std::errc() || end != value.data() + value.size() || parsed == 0)
                return std::unexpected("Nieprawidłowy PID w " + option + ": " + value);
            pid = parsed;
        } else {
            if (dir) return std::unexpected("Opcja " + option + " podana dwa razy");
            if (value.empty()) return std::unexpected("Pusta wartość opcji " + option);
            dir = std::filesystem::path(value);
        }
    }
    if (!pid) return std::unexpected("Brak opcji " + std::string(kTrayFollowParentOption));
    if (!dir) return std::unexpected("Brak opcji " + std::string(kTrayDataDirOption));
    return TrayArgs{.data_dir = *dir, .follow_parent = *pid};
}

}  // namespace fakton::daemon_link
