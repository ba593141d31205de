/*
 * Keeps window geometry as one JSON object per label, in a file that both directions read whole
 * through the same lenient reader. Saving multiplies GTK's logical values by the window's scale
 * factor, changes one label's entry and writes the whole document back; restoring divides by a
 * monitor's scale. With no file path, restoring does nothing and saving returns an error.
 */
#include "window_store.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "util/util.hpp"

namespace fakton::desktop {
namespace {

nlohmann::json read_state(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return nlohmann::json::object();
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions off, malformed text gives a discarded value, which fails the object test
    // below, so a broken file counts as empty.
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

int scale_of(GtkWindow* window) {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    return scale > 0 ? scale : 1;
}

}  // namespace

void WindowStore::restore(GtkWindow* window, const std::string& label, unsigned flags) const {
    if (!file_) return;
    const auto state = read_state(*file_);
    auto entry = state.find(label);
    if (entry == state.end() || !entry->is_object()) return;
    // Saved values are physical pixels; GTK works in logical ones.
    int scale = 1;
    if (GdkDisplay* display = gdk_display_get_default())
        if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display) ? gdk_display_get_primary_monitor(display)
                                                                           : gdk_display_get_monitor(display, 0))
            scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    // Gives nothing for a missing key or a non-integer, so 800.0 is passed over just like a
    // string.
    auto number = [&](const char* key) -> std::optional<long long> {
        auto found = entry->find(key);
        if (found == entry->end() || !found->is_number_integer()) return std::nullopt;
        return found->get<long long>();
    };
    if (flags & kStateSize) {
        auto width = number("width");
        auto height = number("height");
        // The zeros that save puts in for an unknown size fail this test, leaving the window's
        // size as it was.
        if (width && height && *width > 0 && *height > 0)
            gtk_window_resize(window, static_cast<int>(*width / scale), static_cast<int>(*height / scale));
    }
    if (flags & kStatePosition) {
        auto x = number("x");
        auto y = number("y");
        if (x && y) gtk_window_move(window, static_cast<int>(*x / scale), static_cast<int>(*y / scale));
    }
}

util::Result<void> WindowStore::save(GtkWindow* window, const std::string& label, unsigned flags) const {
    if (!file_) return std::unexpected(std::string("brak katalogu konfiguracji"));
    auto state = read_state(*file_);
    auto& entry = state[label];
    // A label's entry may hold a number or string, on which the keyed writes below would throw.
    if (!entry.is_object()) entry = nlohmann::json::object();
    const int scale = scale_of(window);
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    gtk_window_get_size(window, &width, &height);
    gtk_window_get_position(window, &x, &y);
    const bool maximized = gtk_window_is_maximized(window);
    // A maximized window leaves its earlier numbers in place. Otherwise 800 logical pixels at
    // scale 2 are stored as 1600.
    if (flags & kStateSize && !maximized) {
        entry["width"] = static_cast<unsigned>(width * scale);
        entry["height"] = static_cast<unsigned>(height * scale);
    }
    if (flags & kStatePosition && !maximized) {
        entry["x"] = x * scale;
        entry["y"] = y * scale;
        entry["prev_x"] = x * scale;
        entry["prev_y"] = y * scale;
    }
    // Written for completeness of the record; never restored.
    entry["maximized"] = maximized;
    entry["visible"] = static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window)));
    entry["decorated"] = static_cast<bool>(gtk_window_get_decorated(window));
    entry["fullscreen"] = false;
    // Fills only absent keys, so values kept from an earlier save survive.
    for (const char* key : {"width", "height", "x", "y", "prev_x", "prev_y"})
        if (!entry.contains(key)) entry[key] = 0;
    (void)util::create_private_directories(file_->parent_path());
    // The directory call's result is dropped; only a failed write is reported.
    if (auto written = util::write_atomic(*file_, state.dump(2), false); !written)
        return std::unexpected(written.error().message());
    return {};
}

}  // namespace fakton::desktop
