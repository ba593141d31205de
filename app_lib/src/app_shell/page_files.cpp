/*
 * Saves one file through util::write_atomic and turns a failure into a Polish sentence with the
 * path and a cause.
 */
#include "app_shell/page_files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <string>

#include "util/util.hpp"

namespace fakton::app_shell {

util::Result<void> write_page_file(const std::filesystem::path& path, std::string_view bytes) {
    auto written = util::write_atomic(path, bytes, false);
    if (written) return {};
    const std::error_code& error = written.error();
    std::string cause = error.message();
    // ENOSPC, EDQUOT and EFBIG are errno numbers, so they are compared only within the generic
    // category; any other error keeps its own message text.
    if (error.category() == std::generic_category()) {
        if (error.value() == ENOSPC || error.value() == EDQUOT) cause = "na dysku zabrakło miejsca";
        if (error.value() == EFBIG) cause = "plik byłby większy, niż system pozwala zapisać";
    }
    return std::unexpected(
        fmt::format("Nie można zapisać pliku {}: {}; wcześniejsza wersja pliku, jeśli była, pozostała bez zmian",
                    path.string(), cause));
}

}  // namespace fakton::app_shell
