#pragma once

// The tray icon's picture: the PNG built into the program, decoded to straight RGBA, with the
// badge when there is something new; and the files the indicator reads it from (the indicator
// takes an image only by file name).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace fakton::tray_app {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width × height × 4, rows without gaps
};

// The built-in picture, with the badge drawn when `badge` is set; "niepoprawny PNG ikony: {}"
// when it cannot be decoded.
util::Result<RgbaImage> load_icon(bool badge);

// PNG files of the icon under $XDG_RUNTIME_DIR (else a private temporary folder), written under
// two names in turn, so that a host that caches by name sees every change.
class IconFiles {
public:
    static util::Result<IconFiles> create();
    // Writes the image under the next name; its path.
    util::Result<std::filesystem::path> write(const RgbaImage& image);
    // Removes the files (and a folder made for them).
    void remove() const;

private:
    IconFiles(std::filesystem::path dir, bool own_dir) : dir_(std::move(dir)), own_dir_(own_dir) {}
    std::filesystem::path dir_;
    bool own_dir_ = false;
    int next_ = 0;
};

}  // namespace fakton::tray_app
