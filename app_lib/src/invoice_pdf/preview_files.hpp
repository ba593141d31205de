#pragma once

// Invoice PDF previews: each one is written into a fresh folder of its own below the preview
// root (the "preview" folder of the application cache directory), under the name the user
// would get on download, so previews never collide and the viewer shows a meaningful name.
// The desktop start empties the root once, before the window can ask for a preview.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "util/error.hpp"

namespace fakton::invoice_pdf::preview_files {

// The preview root; not created here. "Nie udało się ustalić katalogu podręcznego aplikacji: {}".
util::Result<std::filesystem::path> root_dir();

// Refuses an empty name, one with a NUL, a slash or a backslash, "." and "..":
// "Nieprawidłowa nazwa pliku podglądu: {}" with the name quoted.
util::Result<void> validate_file_name(std::string_view name);

// Writes the bytes as `name` into a new folder (0700) named by a random UUID; the full path.
util::Result<std::filesystem::path> write_preview(const std::filesystem::path& root, std::string_view name,
                                                  std::span<const std::uint8_t> pdf);

// Removes everything inside `dir` (never following a link, never the folder itself); the
// number of entries removed. Problems are warnings; it never fails.
std::size_t clean_dir(const std::filesystem::path& dir);

// The start-up clean-up of the preview root, with its log lines.
void clean_at_startup();

}  // namespace fakton::invoice_pdf::preview_files
