#pragma once

// The window-state store: size and position of each window in .window-state.json under the
// configuration directory, restored when the window is created and saved on request.

#include <filesystem>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "util/error.hpp"

namespace fakton::desktop {

// The flags of what is saved or restored: size is bit 0, position bit 1.
enum StateFlags : unsigned { kStateSize = 1U << 0, kStatePosition = 1U << 1 };

class WindowStore {
public:
    explicit WindowStore(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

    // Applies the saved size and position of `label` to a window not yet shown.
    void restore(GtkWindow* window, const std::string& label, unsigned flags) const;
    // Writes the fields of `flags` for `label`, keeping the rest of the file.
    util::Result<void> save(GtkWindow* window, const std::string& label, unsigned flags) const;

private:
    std::optional<std::filesystem::path> file_;
};

}  // namespace fakton::desktop
