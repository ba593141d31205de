/*
 * Turns the built-in PNG into tightly packed RGBA pixels and writes such images back out as PNG
 * files. load_icon produces the picture; IconFiles::create picks the folder, write encodes an
 * image into it and remove clears up. The two file names follow from the process id and an index
 * of 0 or 1, so remove needs no record of what was written.
 */
#include "icon.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "tray/badge.hpp"
#include "util/util.hpp"

namespace fakton::tray_app {
std::string_view icon_png();  // generated from assets/fakton-tray.png
}

namespace fakton::tray_app {
namespace fs = std::filesystem;
namespace {

// Takes ownership of the error: the message is copied before the free, and a null error gives the
// fallback text.
std::string take_error(GError* error) {
    std::string text = error != nullptr ? error->message : "nieznany błąd";
    if (error != nullptr) g_error_free(error);
    return text;
}

fs::path file_name(int index) { return "fakton-tray-" + std::to_string(::getpid()) + "-" + std::to_string(index) + ".png"; }

}  // namespace

util::Result<RgbaImage> load_icon(bool badge) {
    const std::string_view png = icon_png();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    if (loader == nullptr) return std::unexpected("niepoprawny PNG ikony: brak dekodera PNG");
    const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error);
    // The loader must be closed even after a failed write. The close then gets no error pointer,
    // because error already holds the write's GError and a second one must not be stored over it.
    const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
    if (!written || !closed) {
        g_object_unref(loader);
        return std::unexpected("niepoprawny PNG ikony: " + take_error(error));
    }
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
    if (decoded == nullptr || gdk_pixbuf_get_bits_per_sample(decoded) != 8) {
        g_object_unref(loader);
        return std::unexpected("niepoprawny PNG ikony: nieobsługiwany format");
    }
    // gdk-pixbuf keeps straight (not premultiplied) alpha; an image without alpha gets an opaque one.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
    // decoded belongs to the loader, while rgba is a new pixbuf, so the loader can be released
    // only from here on.
    g_object_unref(loader);
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
    image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba));
    const guchar* source = gdk_pixbuf_read_pixels(rgba);
    const std::size_t row = std::size_t{image.width} * 4;
    image.pixels.resize(row * image.height);
    // Source rows are stride bytes apart and may carry padding, so they are copied one by one: at
    // width 22 a row is 88 bytes and row 2 lands at offset 176.
    for (std::uint32_t y = 0; y < image.height; ++y) std::memcpy(image.pixels.data() + y * row, source + y * stride, row);
    g_object_unref(rgba);
    if (badge) tray::add_badge(image.pixels, image.width, image.height, tray::kBadgeColour);
    return image;
}

util::Result<IconFiles> IconFiles::create() {
    std::error_code error;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        if (fs::is_directory(runtime, error)) return IconFiles(runtime, false);
    }
    std::string pattern = (fs::temp_directory_path(error) / "fakton-tray-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected("nie można utworzyć folderu ikony: " + std::system_category().message(errno));
    return IconFiles(pattern, true);
}

util::Result<fs::path> IconFiles::write(const RgbaImage& image) {
    // The pixbuf borrows image.pixels without copying, so it must be released while the image is
    // still alive.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(image.width), static_cast<int>(image.height),
                                                 static_cast<int>(image.width * 4), nullptr, nullptr);
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) return std::unexpected("nie można zapisać PNG ikony: " + take_error(error));
    fs::path path = dir_ / file_name(next_);
    const auto stored = util::write_atomic(path, std::string_view(buffer, size), true);
    g_free(buffer);
    if (!stored) return std::unexpected("nie można zapisać " + path.string() + ": " + stored.error().message());
    // Flips between 0 and 1 only after a successful write; after a failed one the next call uses
    // the same name again.
    next_ = 1 - next_;
    return path;
}

void IconFiles::remove() const {
    std::error_code ignored;
    // Files go first, because fs::remove deletes a folder only when it is empty; a file that was
    // never written is no error.
    for (int i = 0; i < 2; ++i) fs::remove(dir_ / file_name(i), ignored);
    if (own_dir_) fs::remove(dir_, ignored);
}

}  // namespace fakton::tray_app
