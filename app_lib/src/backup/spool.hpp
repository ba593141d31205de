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

// A stretch of a spool seen in place, read-only: its pages come from the file as they are read
// and leave the process's memory again on `release` (read from the file once more if touched
// after), so that a large text need not stay in memory while what was read from it is built.
class SpoolView {
public:
    SpoolView() = default;
    SpoolView(SpoolView&& other) noexcept;
    SpoolView& operator=(SpoolView&& other) noexcept;
    SpoolView(const SpoolView&) = delete;
    SpoolView& operator=(const SpoolView&) = delete;
    ~SpoolView();

    [[nodiscard]] std::string_view text() const;
    void release() const;

private:
    friend class Spool;
    void* base_ = nullptr;
    std::size_t mapped_ = 0;
    std::size_t skip_ = 0;  // bytes of the first page before the stretch
    std::size_t length_ = 0;
};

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
    // Writes out what the buffer holds, so that `read_written` sees every byte appended.
    util::Result<void> write_buffered();
    // The same as `read`, of bytes already written out: touches nothing but the file, so that
    // other threads may read at once while nothing is appended.
    util::Result<void> read_written(std::uint64_t offset, std::size_t length, std::string& out) const;
    // The same bytes seen in place; valid until the spool is cleared or gone.
    util::Result<SpoolView> view(std::uint64_t offset, std::size_t length);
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
