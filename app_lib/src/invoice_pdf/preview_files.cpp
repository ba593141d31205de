/*
 * Writes each PDF preview as an owner-only file in a folder of its own and clears out what earlier
 * runs left. A write checks the name, creates the root if needed, then the UUID folder and the
 * file, and removes what it made when opening or writing the file fails. The clean-up goes through
 * the entries of the root and turns its problems into warnings. No state is kept between calls
 * except the folders on disk.
 */
#include "invoice_pdf/preview_files.hpp"

#include <fcntl.h>
#include <spdlog/fmt/fmt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "db/enums.hpp"
#include "startup/data_dir.hpp"
#include "util/log.hpp"
#include "util/util.hpp"
#include "util/uuid.hpp"

namespace fakton::invoice_pdf::preview_files {

namespace {

auto logger() { return util::log::get("app_lib::preview_files"); }

std::string uuid_hex() {
    std::string id = util::uuid_v4();
    std::erase(id, '-');
    return id;
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

util::Result<std::filesystem::path> root_dir() {
    auto cache = startup::app_cache_dir();
    if (!cache)
        return std::unexpected(fmt::format("Nie udało się ustalić katalogu podręcznego aplikacji: {}", cache.error()));
    return *cache / "preview";
}

util::Result<void> validate_file_name(std::string_view name) {
    // The view is given its length of 3, because a plain literal would end at the NUL and leave it
    // out of the search.
    const bool refused = name.empty() || name == "." || name == ".." ||
                         name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
    if (refused)
        return std::unexpected(fmt::format("Nieprawidłowa nazwa pliku podglądu: {}", records::quote_text(name)));
    return {};
}

util::Result<std::filesystem::path> write_preview(const std::filesystem::path& root, std::string_view name,
                                                  std::span<const std::uint8_t> pdf) {
    // Checked before anything touches the disk, because the name is joined to the folder path
    // below and a slash or ".." could lead out of it.
    if (auto valid = validate_file_name(name); !valid) return std::unexpected(std::move(valid.error()));

    const std::filesystem::path folder = root / uuid_hex();
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    // mkdir sets the mode at creation and fails when the folder already exists, which
    // create_directories would accept.
    if (!ec && ::mkdir(folder.c_str(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
    if (ec)
        return std::unexpected(
            fmt::format("Nie udało się utworzyć katalogu podglądu {}: {}", folder.string(), ec.message()));

    std::filesystem::path file = folder / std::string(name);
    // O_EXCL makes the open fail if the name is already there, and 0600 keeps the file to its
    // owner.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Saved at once, because the removal below can overwrite errno.
        const int open_error = errno;
        // The folder is ours and empty: leave nothing behind (a name too long, a full disk).
        std::filesystem::remove(folder, ec);
        return std::unexpected(
            fmt::format("Nie udało się zapisać podglądu PDF {}: {}", file.string(), errno_text(open_error)));
    }
    std::error_code error =
        util::write_all(fd, std::string_view(reinterpret_cast<const char*>(pdf.data()), pdf.size()));
    // Called after a failed write too, so the descriptor is not leaked. A delayed write error can
    // surface here, and the first error is the one kept.
    if (::close(fd) != 0 && !error) error = std::error_code(errno, std::generic_category());
    if (error) {
        // The file goes first, since remove deletes a folder only when it is empty.
        std::filesystem::remove(file, ec);
        std::filesystem::remove(folder, ec);
        return std::unexpected(
            fmt::format("Nie udało się zapisać podglądu PDF {}: {}", file.string(), error.message()));
    }
    return file;
}

std::size_t clean_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    // Iterating over a link would empty the folder it points to, so a linked root is left alone.
    const auto status = std::filesystem::symlink_status(dir, ec);
    if (!ec && std::filesystem::is_symlink(status)) {
        logger()->warn("Podgląd PDF: {} jest dowiązaniem symbolicznym, pomijam sprzątanie", dir.string());
        return 0;
    }
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory)
            logger()->warn("Podgląd PDF: nie udało się odczytać {}: {}", dir.string(), ec.message());
        return 0;
    }
    std::size_t removed = 0;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            logger()->warn("Podgląd PDF: nie udało się odczytać wpisu w {}: {}", dir.string(), ec.message());
            break;
        }
        const std::filesystem::path path = it->path();
        std::error_code type_ec;
        // When the type cannot be read, the entry goes to the plain remove, which refuses a folder
        // that is not empty.
        const auto own = it->symlink_status(type_ec);  // the entry's own type, links not followed
        const bool is_dir = !type_ec && own.type() == std::filesystem::file_type::directory;
        std::error_code remove_ec;
        if (is_dir)
            std::filesystem::remove_all(path, remove_ec);  // remove_all never follows links inside
        else
            std::filesystem::remove(path, remove_ec);
        if (remove_ec)
            logger()->warn("Podgląd PDF: nie udało się usunąć {}: {}", path.string(), remove_ec.message());
        else
            ++removed;
    }
    return removed;
}

void clean_at_startup() {
    auto root = root_dir();
    if (!root) {
        logger()->warn("Podgląd PDF: pomijam sprzątanie: {}", root.error());
        return;
    }
    logger()->debug("Podgląd PDF: usunięto {} pozostałości z poprzednich uruchomień", clean_dir(*root));
}

}  // namespace fakton::invoice_pdf::preview_files
