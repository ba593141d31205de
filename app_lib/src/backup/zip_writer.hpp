#pragma once

// A ZIP archive written entry by entry to an open file: every entry a regular file compressed
// with Deflate, mode 0644 and no time of its own (the format's earliest time, 1980-01-01 00:00,
// is stored), so the same entries give the same bytes wherever and whenever they are written.
// The document export writes its archives with it, and so can any other export of files.

#include <cstdint>
#include <memory>
#include <string_view>

#include "util/error.hpp"

struct archive;

namespace fakton::backup::zip {

class ZipWriter {
public:
    // A writer on the descriptor, which stays the caller's to close; the library's error.
    static util::Result<ZipWriter> open(int fd);
    ZipWriter(ZipWriter&&) noexcept;
    ZipWriter& operator=(ZipWriter&&) = delete;
    ~ZipWriter();

    // Starts an entry of `size` bytes named `name` ("/" separates folders); the library's error.
    util::Result<void> start_entry(std::string_view name, std::int64_t size);
    // More bytes of the entry started last; the library's error.
    util::Result<void> write(std::string_view bytes);
    // The central directory written and the archive closed; the library's error.
    util::Result<void> finish();

private:
    struct Free {
        void operator()(::archive* a) const;
    };
    explicit ZipWriter(std::unique_ptr<::archive, Free> archive) : archive_(std::move(archive)) {}
    std::unique_ptr<::archive, Free> archive_;
};

}  // namespace fakton::backup::zip
