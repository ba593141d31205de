#pragma once

// Files the page saves through the window shell: downloads, exports, receipts, settings.

#include <filesystem>
#include <string_view>

#include "util/error.hpp"

namespace fakton::app_shell {

// Replaces the file at `path` with `bytes` as a whole (util::write_atomic): a write that fails
// part way, a full disk above all, leaves the earlier file as it was. The error is a Polish
// sentence naming the file.
util::Result<void> write_page_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace fakton::app_shell
