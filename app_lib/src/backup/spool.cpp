/*
 * Appended bytes gather in a memory buffer and go to the file in order once it would overflow,
 * while reads fetch them by offset. Appending uses the descriptor's own file position; reads use
 * pread or a mapping, which leave that position alone, so the two can alternate. Bytes still in
 * the buffer are not in the file yet, so read and view write them out first, and read_written
 * relies on the caller having done so through write_buffered.
 */
#include "backup/spool.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace fakton::backup {

namespace {

constexpr std::size_t kBuffer = std::size_t{256} << 10;

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Takes its cause from errno, so it must be called straight after the failing call, before
// anything else can change errno.
util::Result<void> failed(std::string_view what) {
    return std::unexpected(fmt::format("Nie udało się {} pliku tymczasowego kopii: {}", what, system_text(errno)));
}

}  // namespace

util::Result<Spool> Spool::open(const std::filesystem::path& folder) {
    const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a named one, unlinked at once.
        std::string name = (dir / ".fakton-spool-XXXXXX").string();
        // mkostemp puts the name it chose into the string in place, so the unlink below removes
        // that very file while the descriptor keeps it usable.
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0)
        return std::unexpected(
            fmt::format("Nie udało się utworzyć pliku tymczasowego w '{}': {}", dir.string(), system_text(errno)));
    return Spool(fd);
}

// The source's descriptor becomes -1, so its destructor does not close the file that this object
// now owns.
Spool::Spool(Spool&& other) noexcept : fd_(other.fd_), size_(other.size_), buffer_(std::move(other.buffer_)) {
    other.fd_ = -1;
}

Spool::~Spool() {
    if (fd_ >= 0) ::close(fd_);
}

// Flushing before a large write keeps the bytes in order. With 200 KiB buffered, 100 KiB more
// flushes the 200 and buffers the 100; a piece of 256 KiB or more then skips the buffer. The size
// grows only after success and counts buffered bytes too.
util::Result<void> Spool::append(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kBuffer)
        if (auto flushed = flush(); !flushed) return flushed;
    if (bytes.size() >= kBuffer) {
        if (auto written = write_out(bytes); !written) return written;
    } else {
        buffer_ += bytes;
    }
    size_ += bytes.size();
    return {};
}

util::Result<void> Spool::flush() {
    if (auto written = write_out(buffer_); !written) return written;
    buffer_.clear();
    return {};
}

util::Result<void> Spool::write_out(std::string_view left) {
    while (!left.empty()) {
        // One write may take fewer bytes than asked, so the loop goes on with the rest; an
        // interrupted call is simply repeated.
        const ssize_t n = ::write(fd_, left.data(), left.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed("zapisać");
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

util::Result<void> Spool::read(std::uint64_t offset, std::size_t length, std::string& out) {
    if (auto written = write_buffered(); !written) return written;
    return read_written(offset, length, out);
}

util::Result<void> Spool::write_buffered() {
    if (buffer_.empty()) return {};
    return flush();
}

util::Result<void> Spool::read_written(std::uint64_t offset, std::size_t length, std::string& out) const {
    out.resize(length);
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd_, out.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed("odczytać");
        }
        if (n == 0) {
            // The file ended before the requested stretch did. pread sets no errno for that, so
            // one is set here for the message.
            errno = EIO;
            return failed("odczytać");
        }
        got += static_cast<std::size_t>(n);
    }
    return {};
}

SpoolView::SpoolView(SpoolView&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), mapped_(std::exchange(other.mapped_, 0)), skip_(other.skip_),
      length_(std::exchange(other.length_, 0)) {}

// The mapping held so far is released before the other one is taken over; the self-check keeps an
// object from unmapping what it is about to keep.
SpoolView& SpoolView::operator=(SpoolView&& other) noexcept {
    if (this != &other) {
        if (base_ != nullptr) ::munmap(base_, mapped_);
        base_ = std::exchange(other.base_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
        skip_ = other.skip_;
        length_ = std::exchange(other.length_, 0);
    }
    return *this;
}

SpoolView::~SpoolView() {
    if (base_ != nullptr) ::munmap(base_, mapped_);
}

std::string_view SpoolView::text() const {
    if (base_ == nullptr) return {};
    return {static_cast<const char*>(base_) + skip_, length_};
}

void SpoolView::release() const {
    // The file keeps the bytes: dropped pages come back from it when read again.
    if (base_ != nullptr) (void)::madvise(base_, mapped_, MADV_DONTNEED);
}

util::Result<SpoolView> Spool::view(std::uint64_t offset, std::size_t length) {
    if (!buffer_.empty())
        if (auto flushed = flush(); !flushed) return std::unexpected(std::move(flushed.error()));
    SpoolView out;
    // mmap refuses a zero length, so an empty stretch is a view with no mapping, whose text is
    // empty.
    if (length == 0) return out;
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // A mapping must start on a page boundary. With 4096-byte pages, offset 10000 and length 500
    // give start 8192, skip 1808 and 2308 bytes mapped.
    const std::uint64_t start = offset / page * page;
    out.skip_ = static_cast<std::size_t>(offset - start);
    out.mapped_ = out.skip_ + length;
    void* base = ::mmap(nullptr, out.mapped_, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(start));
    if (base == MAP_FAILED) return std::unexpected(failed("odczytać").error());
    out.base_ = base;
    out.length_ = length;
    return out;
}

util::Result<void> Spool::clear() {
    buffer_.clear();
    size_ = 0;
    // Truncating does not move the file position; without the seek the next write would land at
    // the old offset and leave a gap of zeros before it.
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0) return failed("wyczyścić");
    return {};
}

}  // namespace fakton::backup
