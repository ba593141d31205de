/*
 * Keeps a window's saved and current size within limits. `sanitize_file` works on the JSON file,
 * deleting the entries whose size is too large, while `decide_geometry_fix` judges sizes passed to
 * it and returns a replacement with its reason. Both apply the same `kMaxSide` and `kMaxArea`.
 * `logical_size_of` and `is_off_screen` are pure geometry over monitors and share no state with
 * the rest; the first yields the optional `Size` form that `decide_geometry_fix` takes.
 */
#include "window_state/guard.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::window_state {
namespace {

// Yields 0 for a side that is missing, negative or not an integer (1280.0 counts as 0 too), and 0
// can't exceed a limit, so such an entry stays in the file. Without the cut at zero, two negative
// sides would multiply to a positive area.
double side_of(const nlohmann::json& entry, const char* key) {
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_number_integer()) return 0;
    // Unsigned is read first because a value above the int64 range would turn negative in the
    // signed read and pass as 0.
    if (found->is_number_unsigned()) return static_cast<double>(found->get<std::uint64_t>());
    const auto value = found->get<std::int64_t>();
    return value < 0 ? 0 : static_cast<double>(value);
}

// `isnormal` rejects zero, subnormals, infinity and NaN, so dividing by an accepted value is well
// defined.
bool usable(double value) { return std::isnormal(value) && value > 0; }

}  // namespace

// The shortest text that reads back as the same double: 1280.0 gives "1280", 1.5 gives "1.5".
// `to_chars` writes no terminating zero, hence the string built from the range.
std::string shortest_number(double value) {
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc{}) return fmt::format("{}", value);
    return std::string(buffer, end);
}

std::optional<std::filesystem::path> state_file_path(std::string_view app_identifier) {
    std::filesystem::path base;
    // A relative or empty XDG_CONFIG_HOME is ignored and HOME decides; with neither usable there
    // is no path.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && std::filesystem::path(config).is_absolute()) {
        base = config;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".config";
    } else {
        return std::nullopt;
    }
    return base / std::string(app_identifier) / std::string(kStateFileName);
}

// Returns a message for the caller both when something failed and when entries were removed; none
// means there was nothing to report.
std::optional<std::string> sanitize_file(const std::filesystem::path& path) {
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::error_code code;
            // A file that does not exist is no problem and gives no message. If the existence
            // check itself fails, its error code explains the message.
            if (!std::filesystem::exists(path, code) && !code) return std::nullopt;
            return fmt::format("Nie można odczytać stanu okna z {}: {}", path.string(),
                               code ? code.message() : std::string("brak dostępu"));
        }
        std::ostringstream bytes;
        bytes << in.rdbuf();
        text = bytes.str();
    }
    nlohmann::json state;
    try {
        state = nlohmann::json::parse(text);
    } catch (const std::exception& error) {
        return fmt::format("Zapisany stan okna w {} nie jest poprawnym JSON-em ({}) — zostawiam bez zmian", path.string(),
                           error.what());
    }
    if (!state.is_object()) return std::nullopt;
    // Labels are collected first and erased afterwards, since erasing inside the loop would
    // invalidate the iterator it runs on.
    std::vector<std::string> oversized;
    for (const auto& [label, entry] : state.items()) {
        const double width = entry.is_object() ? side_of(entry, "width") : 0;
        const double height = entry.is_object() ? side_of(entry, "height") : 0;
        // The area is computed in double, so huge stored sides can't overflow the product as
        // integers would.
        if (width > kMaxSide || height > kMaxSide || width * height > kMaxArea) oversized.push_back(label);
    }
    if (oversized.empty()) return std::nullopt;
    for (const auto& label : oversized) state.erase(label);
    if (auto written = util::write_atomic(path, state.dump(2), false); !written)
        return fmt::format(
            "Nie można zapisać wyczyszczonego stanu okna do {}: {}. Rozdęty rozmiar zostaje na dysku — na sesji Wayland "
            "aplikacja może się nie uruchomić, wtedy skasuj ten plik ręcznie (#1106)",
            path.string(), written.error().message());
    return fmt::format(
        "Zapisany rozmiar okna przekraczał maksimum ({} px na bok albo {} px pola) — wpis usunięty, okno dostaje "
        "domyślne wymiary (#1106). Plik: {}",
        shortest_number(kMaxSide), shortest_number(kMaxArea), path.string());
}

// A non-empty `reason` doubles as the sign that a fix is needed. The physical limits come first
// and need no logical size; only the minimum check does.
std::optional<GeometryFix> decide_geometry_fix(double pw, double ph, std::optional<Size> logical,
                                               std::optional<Size> screen, Size minimum, Size fallback) {
    Size candidate;
    std::string reason;
    if (pw > kMaxSide || ph > kMaxSide || pw * ph > kMaxArea) {
        candidate = fallback;
        reason = fmt::format("rozmiar fizyczny {}x{} ponad maksimum ({} px na bok albo {} px pola)", shortest_number(pw),
                             shortest_number(ph), shortest_number(kMaxSide), shortest_number(kMaxArea));
    } else {
        if (!logical) return std::nullopt;
        // One side that is too short replaces both: 500x900 against a minimum of 800x600 becomes
        // the whole fallback, not 800x900.
        if (minimum.width > logical->width || minimum.height > logical->height) {
            candidate = fallback;
            reason = fmt::format("rozmiar {}x{} poniżej minimum ({}x{})", shortest_number(logical->width),
                                 shortest_number(logical->height), shortest_number(minimum.width),
                                 shortest_number(minimum.height));
        } else {
            candidate = *logical;
        }
    }
    // An unknown, empty or non-finite screen skips the clamping, and the candidate stands as
    // chosen above.
    if (screen && screen->width > 0 && screen->height > 0 && std::isfinite(screen->width) &&
        std::isfinite(screen->height)) {
        // The minimum is applied last, so it wins over the screen: width 1000 on a screen of 800
        // with a minimum of 900 becomes 900. A window already at 900 there stays unchanged and
        // gets no fix.
        const Size clamped{std::max(std::min(candidate.width, screen->width), minimum.width),
                           std::max(std::min(candidate.height, screen->height), minimum.height)};
        if (clamped != candidate) {
            if (reason.empty())
                reason = fmt::format("rozmiar {}x{} nie mieści się na ekranie", shortest_number(candidate.width),
                                     shortest_number(candidate.height));
            else
                reason += " i nie mieści się na ekranie";
            candidate = clamped;
        }
    }
    if (reason.empty()) return std::nullopt;
    return GeometryFix{candidate, std::move(reason)};
}

// Divides physical pixels by the scale, so 3840x2160 at scale 2 gives 1920x1080. `label` only
// names the source in the warnings.
std::optional<Size> logical_size_of(double scale, double physical_width, double physical_height,
                                    std::string_view label) {
    auto logger = util::log::get("app_lib::startup::window");
    if (!usable(scale)) {
        logger->warn(
            "guard_window_geometry: {} zwróciło nieużyteczną skalę {} — pomijanie przeliczenia na piksele logiczne",
            label, shortest_number(scale));
        return std::nullopt;
    }
    const Size size{physical_width / scale, physical_height / scale};
    // Written as a positive test so that NaN fails it as well as zero and negative sides.
    if (size.width > 0 && size.height > 0) return size;
    logger->warn("guard_window_geometry: {} zwróciło monitor o rozmiarze {}x{} — pomijam", label,
                 shortest_number(size.width), shortest_number(size.height));
    return std::nullopt;
}

// True when no monitor overlaps the window, and so also for an empty monitor list. Both sides must
// use the same units and origin.
bool is_off_screen(const Rect& window, std::span<const Rect> monitors) {
    return std::none_of(monitors.begin(), monitors.end(), [&](const Rect& m) {
        // Touching edges count as apart: a window at x = 1920 is off a monitor spanning 0 to 1920,
        // while at x = 1919 a single shared column is enough to count as visible.
        const bool apart = m.x + m.width <= window.x || window.x + window.width <= m.x ||
                           m.y + m.height <= window.y || window.y + window.height <= m.y;
        return !apart;
    });
}

}  // namespace fakton::window_state
