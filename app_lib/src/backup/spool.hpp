#pragma once

// Bytes set aside on disk while a backup is written or read: an unnamed file in a folder
// (removed by the system when it is closed, however the process ends), appended to through a
// buffer and read back by offset. A tar member's size comes before its bytes, so the export
// writes each JSON text here (deflated) first; the restore keeps each invoice here between checking it
// and writing it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace fakton::backup {

class Spool {
public:
    // "Nie udało się utworzyć pliku tymczasowego w '{folder}': {cause}" on a failure.
    static util::Result<Spool> open(const std::filesystem::path& folder);
    Spool(Spool&& other) noexcept;
    Spool& operator=(Spool&&) = delete;
    ~Spool();

    // Bytes written so far: the offset of the next one.
    [[nodiscard]] std::uint64_t size() const { return size_; }
    util::Result<void> append(std::string_view bytes);
    // `length` bytes from `offset` into `out` (replacing its text).
    util::Result<void> read(std::uint64_t offset, std::size_t length, std::string& out);
    // Drops every byte: the next append writes at offset 0.
    util::Result<void> clear();

private:
    explicit Spool(int fd) : fd_(fd) {}
    util::Result<void> flush();
    util::Result<void> write_out(std::string_view bytes);
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::string buffer_;
};

}  // namespace fakton::backup
