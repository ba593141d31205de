#pragma once

// window_state/ holds what keeps a saved window geometry from breaking a start: the path of
// .window-state.json, the sanitiser that drops oversized entries before the window-state
// store reads the file, the decision on a restored size, and the off-screen test.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fakton::window_state {

inline constexpr std::string_view kStateFileName = ".window-state.json";
inline constexpr double kMaxSide = 10922;
inline constexpr double kMaxArea = 59652323;

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

inline constexpr Size kMinimumSize{960, 600};
inline constexpr Size kFallbackSize{1280, 800};

struct Rect {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

struct GeometryFix {
    Size target;  // logical pixels
    std::string reason;
    bool operator==(const GeometryFix&) const = default;
};

// $XDG_CONFIG_HOME (when absolute) or ~/.config, the identifier, the file; none without either.
std::optional<std::filesystem::path> state_file_path(std::string_view app_identifier);

// Drops every entry whose width or height is above 10922 or whose area is above 59652323
// and rewrites the file; the note for the log, or none when there was nothing to say.
std::optional<std::string> sanitize_file(const std::filesystem::path& path);

// Whether the restored inner size must change, and to what.
std::optional<GeometryFix> decide_geometry_fix(double physical_width, double physical_height,
                                               std::optional<Size> logical, std::optional<Size> screen,
                                               Size minimum = kMinimumSize, Size fallback = kFallbackSize);

// A monitor's logical size, or none (with a warning naming `label`) for an unusable scale or size.
std::optional<Size> logical_size_of(double scale, double physical_width, double physical_height,
                                    std::string_view label);

// True when the window overlaps no monitor; touching edges are not an overlap.
bool is_off_screen(const Rect& window, std::span<const Rect> monitors);

// The shortest decimal text that reads back as the same value ("1280", "853.3333333333334").
std::string shortest_number(double value);

}  // namespace fakton::window_state
