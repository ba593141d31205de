#pragma once

// util/ holds what every layer may use: errors and logging, atomic writes, text helpers
// (text_util.hpp, file names from patterns), money rounding and the HTTP client.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "util/error.hpp"

namespace fakton::util {

// "context: cause", logged at error level under app_lib::util and returned.
std::string log_and_err(std::string_view context, std::string_view cause);
// The same text, logged at warn level.
std::string log_warn_and_err(std::string_view context, std::string_view cause);

// Writes every byte to the open descriptor, retrying interrupted writes; the system's error.
std::error_code write_all(int fd, std::string_view bytes);

// A file that replaces `path` only when it is complete: written through `fd()` into a
// temporary sibling created exclusively (never following a link; with `owner_only` readable
// by the owner alone), renamed over `path` by `commit`. Until then `path` is untouched, and a
// file dropped or discarded without a commit is removed.
class AtomicFile {
public:
    static std::expected<AtomicFile, std::error_code> create(const std::filesystem::path& path, bool owner_only);
    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] const std::filesystem::path& temp_path() const { return temp_; }
    // Flushed to disk, closed and renamed over the target; on failure the sibling is removed.
    std::expected<void, std::error_code> commit();
    // Closes and removes the sibling; the removal's error.
    std::error_code discard();

private:
    AtomicFile(std::filesystem::path path, std::filesystem::path temp, int fd)
        : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}
    std::error_code close_fd();
    std::filesystem::path path_;
    std::filesystem::path temp_;
    int fd_ = -1;
    bool pending_ = true;  // the sibling exists and was not renamed
};

// Replaces the file at `path` with `bytes` so that no reader ever sees a partial file
// (an `AtomicFile` written whole).
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                  bool owner_only);

// Creates `path` and every missing folder above it readable by the owner alone (0700, less
// what the umask takes); folders already there keep their mode. The data, configuration, cache
// and log folders are made this way: they hold the databases, tokens and invoice texts.
std::error_code create_private_directories(const std::filesystem::path& path);

// A file the user named (a --from-json argument, a machine-id path): its bytes when it is a
// regular file of at most `max_bytes`, else a Polish sentence naming it. A directory, a device
// or a FIFO is refused without reading from it or waiting on it.
Result<std::string> read_user_file(const std::filesystem::path& path, std::size_t max_bytes);
// Standard input up to its end, refused past `max_bytes`.
Result<std::string> read_standard_input(std::size_t max_bytes);

// What a system error number means to a user, in Polish ("brak miejsca na dysku"); an
// unusual one as "błąd systemu (kod N)". The C library's English belongs in the log.
std::string system_cause(int error);

// A refused read: the whole sentence, and its cause alone for a caller with its own sentence.
struct ReadFailure {
    std::string sentence;
    std::string cause;
};
// With `pipes` a pipe is taken too and read to its end within the same bound, as standard
// input is (a --from-json of `<(…)`): the user who names one writes into it.
std::expected<std::string, ReadFailure> read_user_file_detailed(const std::filesystem::path& path,
                                                                std::size_t max_bytes, bool pipes = false);
std::expected<std::string, ReadFailure> read_standard_input_detailed(std::size_t max_bytes);

// The bytes as lowercase hex, two characters each.
std::string lower_hex(std::span<const std::uint8_t> bytes);

// 32 bytes from the secure generator as 64 lowercase hex characters.
std::string random_token();

}  // namespace fakton::util
