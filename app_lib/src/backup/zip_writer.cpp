/*
 * Writes a ZIP archive through libarchive, streaming entries one after another to a descriptor. A
 * writer comes from open with format and compression already set; then each start_entry is
 * followed by the writes of that entry's bytes, and finish ends the archive. The calls share one
 * libarchive handle, whose last error text becomes the error returned.
 */
#include "backup/zip_writer.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace fakton::backup::zip {

namespace {

std::string error_of(::archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? std::string(text) : std::string("nieznany błąd biblioteki archiwów");
}

}  // namespace

// Freeing a handle still open closes it too, but the result is dropped here, so an error in the
// last bytes is seen only through finish.
void ZipWriter::Free::operator()(::archive* a) const { archive_write_free(a); }

util::Result<ZipWriter> ZipWriter::open(int fd) {
    std::unique_ptr<::archive, Free> a(archive_write_new());
    if (!a) return std::unexpected(std::string("brak pamięci na zapis archiwum"));
    if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
        // A file gets exactly the archive's bytes, no padding to a block.
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
        archive_write_open_fd(a.get(), fd) != ARCHIVE_OK)
        return std::unexpected(error_of(a.get()));
    return ZipWriter(std::move(a));
}

ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

util::Result<void> ZipWriter::start_entry(std::string_view name, std::int64_t size) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    if (!entry) return std::unexpected(std::string("brak pamięci na wpis archiwum"));
    // libarchive reads the name up to a zero byte, which a string_view need not have, hence the
    // copy.
    const std::string path(name);
    archive_entry_set_pathname(entry.get(), path.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), size);
    // No modification time is set: the writer stores its earliest one, the same for everyone.
    if (archive_write_header(archive_.get(), entry.get()) != ARCHIVE_OK)
        return std::unexpected(error_of(archive_.get()));
    return {};
}

util::Result<void> ZipWriter::write(std::string_view bytes) {
    // One call may take fewer bytes than offered. For an entry of 10 bytes and a write of 12, the
    // first call takes 10 and the second 0, which is the error.
    while (!bytes.empty()) {
        const la_ssize_t n = archive_write_data(archive_.get(), bytes.data(), bytes.size());
        if (n < 0) return std::unexpected(error_of(archive_.get()));
        // The entry is full: more bytes than its size were offered.
        if (n == 0) return std::unexpected(std::string("dane dłuższe niż zapowiedziany rozmiar wpisu"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

util::Result<void> ZipWriter::finish() {
    if (archive_write_close(archive_.get()) != ARCHIVE_OK) return std::unexpected(error_of(archive_.get()));
    return {};
}

}  // namespace fakton::backup::zip
