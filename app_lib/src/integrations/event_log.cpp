#include "integrations/event_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "integrations/payload_text.hpp"
#include "ksef/sync_payloads.hpp"
#include "util/util.hpp"

namespace fakton::integrations::event_log {
namespace {

std::string errno_text(int code) { return std::generic_category().message(code); }

std::string parent_of(const std::string& path) {
    const auto parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? "<no parent>" : parent.string();
}

}  // namespace

util::Result<void> check_path(std::string_view path) {
    if (!std::filesystem::path(path).is_absolute())
        return std::unexpected("Ścieżka dziennika zdarzeń musi być bezwzględna (od katalogu głównego): " +
                               std::string(path));
    return {};
}

util::Result<void> append_line(const std::string& path, std::string_view json) {
    if (auto absolute = check_path(path); !absolute) return std::unexpected("event_log: open " + path + ": " + absolute.error());
    std::string line(json);
    line.push_back('\n');
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int code = errno;
        if (code == ENOENT)
            return std::unexpected("event_log: open " + path + ": parent directory does not exist: " + parent_of(path));
        return std::unexpected("event_log: open " + path + ": " + errno_text(code));
    }
    const std::error_code written = util::write_all(fd, line);
    // A close that fails is the last word of a delayed write error (a full disk on NFS).
    const int closed = ::close(fd);
    const int close_code = errno;
    if (written) return std::unexpected("event_log: write line: " + written.message());
    if (closed != 0) return std::unexpected("event_log: flush: " + errno_text(close_code));
    return {};
}

util::Result<void> append(const std::string& path, const ksef::ReceivedFromSyncPayload& payload) {
    auto json = payload_text(payload);
    if (!json) return std::unexpected("event_log: serialize payload: " + json.error());
    return append_line(path, *json);
}

util::Result<std::uint64_t> size(const std::string& path) {
    std::error_code error;
    const auto bytes = std::filesystem::file_size(path, error);
    if (!error) return static_cast<std::uint64_t>(bytes);
    if (error == std::errc::no_such_file_or_directory) return std::uint64_t{0};
    return std::unexpected("event log size: " + error.message());
}

util::Result<void> clear(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int code = errno;
        if (code == ENOENT)
            return std::unexpected("Plik event logu nie istnieje: " + path + ". Sprawdź konfigurację.");
        return std::unexpected("truncate event log: " + errno_text(code));
    }
    ::close(fd);
    return {};
}

}  // namespace fakton::integrations::event_log
