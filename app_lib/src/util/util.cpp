/*
 * Writes files so that a reader finds the old or the new content and not a half, reads user files
 * and standard input under a size limit, and makes hex text and random tokens. A write goes
 * through AtomicFile: create opens a temporary file beside the target, write_all fills it, and
 * commit renames it over the target; leaving out commit discards it. Both kinds of read end in
 * read_bounded. The one piece of mutable state shared between calls is the counter that keeps
 * temporary names apart.
 */
#include "util/util.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <utility>

#include "util/log.hpp"
#include "util/text_util.hpp"

namespace fakton::util {

std::string log_and_err(std::string_view context, std::string_view cause) {
    std::string text = std::string(context) + ": " + std::string(cause);
    // The text is passed as an argument and not as the format, so braces in a path or a cause are
    // printed as they are.
    util::log::get("app_lib::util")->error("{}", text);
    return text;
}

std::string log_warn_and_err(std::string_view context, std::string_view cause) {
    std::string text = std::string(context) + ": " + std::string(cause);
    util::log::get("app_lib::util")->warn("{}", text);
    return text;
}

namespace {

// Atomic, so that threads writing at the same time get different numbers; the process id in the
// name keeps processes apart.
std::atomic<std::uint64_t> temp_counter{0};

// The one failure of write_atomic that is not the operating system's.
class NoFileNameCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "fakton.write_atomic"; }
    std::string message(int) const override { return "ścieżka pliku nie ma nazwy"; }
};

std::error_code no_file_name() {
    // One static object, because error codes compare their categories by address. The value 1 is
    // used since a code of 0 would read as success.
    static NoFileNameCategory category;
    return {1, category};
}

// The target's name cut to `max_bytes` on a character boundary, so that the temporary name
// stays a legal file name whenever the target's is.
std::string temp_stem(std::string name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return name;
    std::size_t cut = max_bytes;
    while (cut > 0 && !util::text_util::is_char_boundary(name, cut)) --cut;
    name.resize(cut);
    return name;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    int close() {
        int rc = 0;
        if (fd_ >= 0) rc = ::close(fd_);
        // Forgetting the number makes a second close, such as the destructor's, do nothing.
        // Closing it twice could hit a descriptor that was opened in the meantime under the same
        // number.
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

}  // namespace

std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // write may take fewer bytes than it was given, so the loop goes on with the rest. A
        // signal that interrupts it before any byte is written leads to a plain retry.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

std::error_code create_private_directories(const std::filesystem::path& path) {
    std::filesystem::path built;
    for (const auto& part : path.lexically_normal()) {
        built /= part;
        // The root needs no creating, and a trailing slash yields an empty last part: "a/b/" is
        // walked as "a", "b" and "".
        if (part.empty() || part == built.root_path()) continue;
        if (::mkdir(built.c_str(), 0700) == 0) continue;
        // mkdir is tried first and an existing entry accepted afterwards, so another process
        // creating the same folder in between does no harm. The 0700 mode applies to newly made
        // folders; those already there keep theirs.
        if (errno != EEXIST) return last_error();
        std::error_code ec;
        if (!std::filesystem::is_directory(built, ec))
            return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    }
    return {};
}

std::expected<AtomicFile, std::error_code> AtomicFile::create(const std::filesystem::path& path, bool owner_only) {
    const auto file_name = path.filename();
    if (file_name.empty() || file_name == "." || file_name == "..") {
        return std::unexpected(no_file_name());
    }
    const auto parent = path.parent_path();
    // The process umask can take further bits away from either mode.
    const mode_t mode = owner_only ? 0600 : 0666;

    std::filesystem::path temp;
    int raw_fd = -1;
    // A name left behind by an earlier crash (or planted by someone else) is never reused:
    // the next counter value is tried instead.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto n = temp_counter.fetch_add(1);
        const std::string suffix = "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp";
        // The temporary file lies in the target's own folder because rename works only within one
        // file system. With a NAME_MAX of 255 and the suffix ".1234.7.tmp" of 11 bytes, up to 244
        // bytes of the name are kept.
        temp = parent / (temp_stem(file_name.string(), NAME_MAX - suffix.size()) + suffix);
        // O_EXCL makes open fail with EEXIST when the name is taken, even by a symbolic link, and
        // that is the one error the loop tries again on.
        raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (raw_fd >= 0 || errno != EEXIST) break;
    }
    if (raw_fd < 0) return std::unexpected(last_error());
    return AtomicFile(path, std::move(temp), raw_fd);
}

// The source is left with no descriptor and nothing pending, so its destructor neither closes the
// file nor deletes the temporary one that now belongs to the new object.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::move(other.temp_)), fd_(std::exchange(other.fd_, -1)),
      pending_(std::exchange(other.pending_, false)) {}

AtomicFile::~AtomicFile() { (void)discard(); }

std::error_code AtomicFile::close_fd() {
    if (fd_ < 0) return {};
    // The member is cleared before the close, so even a failed close is not repeated.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? std::error_code{} : last_error();
}

std::error_code AtomicFile::discard() {
    (void)close_fd();
    // Repeated calls, and the destructor after a commit, stop here; the temporary file is removed
    // at most once.
    if (!std::exchange(pending_, false)) return {};
    std::error_code ec;
    std::filesystem::remove(temp_, ec);
    return ec;
}

std::expected<void, std::error_code> AtomicFile::commit() {
    // A second commit, or one after discard, ends here without touching the target.
    if (!pending_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    // The caller's error code is built before this runs, so the close and the removal in discard
    // cannot change the reported errno.
    auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
        (void)discard();
        return std::unexpected(ec);
    };
    // The content has to reach the disk before the rename. In the other order a crash could leave
    // the target's name on a file whose data was not yet written.
    if (fd_ >= 0 && ::fsync(fd_) != 0) return fail(last_error());
    if (auto ec = close_fd()) return fail(ec);
    if (::rename(temp_.c_str(), path_.c_str()) != 0) return fail(last_error());
    // From here the temporary name no longer exists, and the destructor must not try to remove it.
    pending_ = false;

    const auto parent = path_.parent_path();
    if (!parent.empty()) {
        // Syncing the folder makes the rename itself last through a crash. A failure here is not
        // reported, because the new content already stands under the target's name.
        int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            (void)::fsync(dir);
            ::close(dir);
        }
    }
    return {};
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                  bool owner_only) {
    auto file = AtomicFile::create(path, owner_only);
    if (!file) return std::unexpected(file.error());
    if (auto ec = write_all(file->fd(), bytes)) {
        (void)file->discard();
        return std::unexpected(ec);
    }
    return file->commit();
}

std::string system_cause(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT: return "brak miejsca na dysku";
        case EROFS: return "system plików jest tylko do odczytu";
        case EACCES:
        case EPERM: return "brak uprawnień";
        case ENOENT: return "plik lub folder nie istnieje";
        case ENOTDIR: return "część ścieżki nie jest folderem";
        case EISDIR: return "to jest folder, a nie plik";
        case EIO: return "błąd odczytu lub zapisu dysku";
        case ENOMEM: return "brak pamięci";
        case EMFILE:
        case ENFILE: return "otwarto zbyt wiele plików";
        case ENAMETOOLONG: return "ścieżka jest za długa";
        case EFBIG: return "plik byłby większy, niż system pozwala zapisać";
        // Codes without a sentence of their own keep their number, so the cause can still be
        // looked up.
        default: return "błąd systemu (kod " + std::to_string(error) + ")";
    }
}

namespace {

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Everything up to the end of `fd`, stopping one byte past the limit; `of_source` names it in
// the genitive ("pliku 'a'").
std::expected<std::string, ReadFailure> read_bounded(int fd, std::size_t max_bytes, std::string_view of_source) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        // Asks for at most one byte beyond the limit. With a limit of 10 and 10 bytes held, room
        // is 1: getting a byte means too much, getting none means exactly 10. It is at least 1
        // here, so a read of 0 bytes does mean the end.
        const std::size_t room = max_bytes + 1 - bytes.size();
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room));
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::string cause = system_text(errno);
            return std::unexpected(
                ReadFailure{"Nie udało się odczytać " + std::string(of_source) + ": " + cause, cause});
        }
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > max_bytes)
            return std::unexpected(ReadFailure{"Zawartość " + std::string(of_source) + " przekracza dopuszczalne " +
                                                   std::to_string(max_bytes) + " bajtów",
                                               "zawartość przekracza dopuszczalne " + std::to_string(max_bytes) +
                                                   " bajtów"});
    }
}

}  // namespace

std::expected<std::string, ReadFailure> read_user_file_detailed(const std::filesystem::path& path,
                                                                std::size_t max_bytes, bool pipes) {
    // The order of the tests matters: an accepted pipe returns before the size test, as st_size
    // tells the length of regular files and not of pipes. Nothing returned means the file may be
    // read.
    auto refuse_kind = [&](const struct stat& st) -> std::optional<ReadFailure> {
        if (S_ISDIR(st.st_mode))
            return ReadFailure{"Ścieżka '" + path.string() + "' jest katalogiem, a nie plikiem", "to jest katalog"};
        if (pipes && S_ISFIFO(st.st_mode)) return std::nullopt;
        if (!S_ISREG(st.st_mode) && pipes)
            return ReadFailure{"Ścieżka '" + path.string() + "' nie jest zwykłym plikiem ani potokiem (urządzenie albo gniazdo)",
                               "to nie jest zwykły plik ani potok (urządzenie albo gniazdo)"};
        if (!S_ISREG(st.st_mode))
            return ReadFailure{"Ścieżka '" + path.string() + "' nie jest zwykłym plikiem (urządzenie, potok albo gniazdo)",
                               "to nie jest zwykły plik (urządzenie, potok albo gniazdo)"};
        if (static_cast<std::uintmax_t>(st.st_size) > max_bytes)
            return ReadFailure{"Zawartość pliku '" + path.string() + "' przekracza dopuszczalne " +
                                   std::to_string(max_bytes) + " bajtów",
                               "zawartość przekracza dopuszczalne " + std::to_string(max_bytes) + " bajtów"};
        return std::nullopt;
    };
    const auto failed = [&](std::string_view what) {
        // errno is turned into text first, before the string building below can change it.
        const std::string cause = system_text(errno);
        return std::unexpected(ReadFailure{std::string(what) + " pliku '" + path.string() + "': " + cause, cause});
    };
    // Looked at before opening, so that no device is opened; again on the open file, which is
    // what is read.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return failed("Nie udało się otworzyć");
    if (auto refused = refuse_kind(st)) return std::unexpected(std::move(*refused));
    // O_NONBLOCK keeps the open from hanging on a pipe that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return failed("Nie udało się otworzyć");
    if (::fstat(fd.get(), &st) != 0) return failed("Nie udało się odczytać");
    // The path may have come to name something else between stat and open, so the same tests are
    // applied to what was really opened.
    if (auto refused = refuse_kind(st)) return std::unexpected(std::move(*refused));
    // Opened without waiting for a writer; read waiting for its bytes, up to its end.
    if (S_ISFIFO(st.st_mode)) {
        const int flags = ::fcntl(fd.get(), F_GETFL);
        // Left non-blocking, a read from a pipe whose writer is still at work would fail with
        // EAGAIN and be reported as an error.
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return failed("Nie udało się odczytać");
    }
    // The limit is counted again while reading, since a file can grow after its size was looked
    // at.
    return read_bounded(fd.get(), max_bytes, "pliku '" + path.string() + "'");
}

Result<std::string> read_user_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto read = read_user_file_detailed(path, max_bytes);
    // Keeps the full sentence and drops the separate short cause, which only the detailed form
    // hands on.
    if (!read) return std::unexpected(std::move(read.error().sentence));
    return std::move(*read);
}

std::expected<std::string, ReadFailure> read_standard_input_detailed(std::size_t max_bytes) {
    // The descriptor is passed bare, without the closing wrapper, so standard input stays open
    // afterwards.
    return read_bounded(STDIN_FILENO, max_bytes, "standardowego wejścia");
}

Result<std::string> read_standard_input(std::size_t max_bytes) {
    auto read = read_standard_input_detailed(max_bytes);
    if (!read) return std::unexpected(std::move(read.error().sentence));
    return std::move(*read);
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High half first and always two digits: 0x0A becomes "0a", so n bytes give exactly 2n
        // characters.
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0x0f]);
    }
    return out;
}

// The 32 random bytes come back as 64 hex characters. There is no error to handle for the caller:
// when RAND_bytes fails, the whole process is aborted.
std::string random_token() {
    std::uint8_t bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // The OS generator is the only acceptable source; without it no token can be made safely.
        std::abort();
    }
    return lower_hex(bytes);
}

}  // namespace fakton::util
