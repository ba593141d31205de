/*
 * Sends the process's log lines to a rotating file and to standard error. init() opens the file
 * sink, adds both sinks to the shared loggers and returns a handle whose destructor takes them out
 * again. Both sinks build their text with format_line(). The file sink counts the bytes it has
 * written and, before a line that would pass the limit, renames the file, prunes old ones and
 * opens a new one.
 */
#include "daemon/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/fmt/fmt.h>
#include <spdlog/sinks/base_sink.h>

#include "startup/data_dir.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogFile = "daemon.log";
constexpr std::string_view kRotatedPrefix = "daemon_r";

// Critical shares the text of err, and trace along with anything unlisted becomes TRACE.
std::string_view level_text(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::critical:
        case spdlog::level::err: return "ERROR";
        case spdlog::level::warn: return "WARN";
        case spdlog::level::info: return "INFO";
        case spdlog::level::debug: return "DEBUG";
        default: return "TRACE";
    }
}

// "[2026-03-01 12:00:00.123456 +01:00] INFO [target] file:line: message\n"
std::string format_line(const spdlog::details::log_msg& msg) {
    using namespace std::chrono;
    const std::time_t seconds_since = system_clock::to_time_t(msg.time);
    std::tm local{};
    ::localtime_r(&seconds_since, &local);
    const auto micros = duration_cast<microseconds>(msg.time.time_since_epoch()).count() % 1'000'000;
    const long offset = local.tm_gmtoff;
    // The sign is printed on its own, so hours and minutes are taken from the absolute value:
    // -12600 s gives 12600 / 3600 = 3 and 1800 / 60 = 30, printed as "-03:30".
    const long offset_abs = offset < 0 ? -offset : offset;
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    // A message logged without a source location has a null file name and shows as "<unnamed>".
    const std::string_view file =
        msg.source.filename != nullptr ? util::log::source_file_for_log(msg.source.filename) : "<unnamed>";
    return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} {}{:02}:{:02}] {} [{}] {}:{}: {}\n",
                       local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                       local.tm_sec, micros, offset < 0 ? '-' : '+', offset_abs / 3600, (offset_abs % 3600) / 60,
                       level_text(msg.level), target.empty() ? std::string_view("<unnamed>") : target, file,
                       msg.source.line, std::string_view(msg.payload.data(), msg.payload.size()));
}

std::string rotated_name(std::time_t at) {
    std::tm local{};
    ::localtime_r(&at, &local);
    char stamp[32];
    // The stamp, such as "2026-03-01_12-00-00", is 19 characters long. rotate() counts on that
    // width when it cuts a name back before adding "-1", so a change of format must change the
    // number there too.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
    return std::string(kRotatedPrefix) + stamp + ".log";
}

// Written straight to the file after every line: the daemon can be killed at any moment and
// other processes read the log while it runs.
class DaemonFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    static util::Result<std::shared_ptr<DaemonFileSink>> open(const fs::path& folder) {
        // The constructor is private, so make_shared cannot reach it. Opening is a separate step
        // because it can fail and has to report why.
        auto sink = std::shared_ptr<DaemonFileSink>(new DaemonFileSink(folder));
        if (auto opened = sink->open_file(); !opened) return std::unexpected(opened.error().message());
        return sink;
    }
    ~DaemonFileSink() override {
        if (fd_ >= 0) ::close(fd_);
    }

protected:
    // base_sink calls this with its mutex held, so fd_ and written_ need no lock of their own.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (fd_ < 0) return;
        const std::string line = format_line(msg);
        // The limit is tested before the write: with 5242800 bytes written, a line of 100 would
        // pass 5242880 and goes into a new file. An empty file is never rotated, so a line longer
        // than the limit is still written whole.
        if (written_ + line.size() > kLogRotateBytes && written_ > 0) rotate();
        // rotate() closes the descriptor and may fail to open a new one.
        if (fd_ < 0) return;
        if (!util::write_all(fd_, line)) written_ += line.size();
    }
    void flush_() override {
        if (fd_ >= 0) ::fdatasync(fd_);
    }

private:
    explicit DaemonFileSink(fs::path folder) : folder_(std::move(folder)) {}

    std::expected<void, std::error_code> open_file() {
        const fs::path file = folder_ / kLogFile;
        // O_APPEND keeps what earlier runs wrote, and O_NOFOLLOW makes the open fail if the name
        // is a symbolic link.
        fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return std::unexpected(std::error_code(errno, std::system_category()));
        struct stat info {};
        // Counting starts from the size already on disk, so the limit holds across restarts.
        written_ = ::fstat(fd_, &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
        return {};
    }

    void rotate() {
        ::close(fd_);
        fd_ = -1;
        std::error_code ec;
        const fs::path current = folder_ / kLogFile;
        fs::path target = folder_ / rotated_name(std::time(nullptr));
        // Two rotations within one second keep both files.
        for (int n = 1; fs::exists(target, ec) && n < 100; ++n)
            target = folder_ / (target.stem().string().substr(0, kRotatedPrefix.size() + 19) + "-" +
                                std::to_string(n) + ".log");
        // If the rename fails, open_file() opens the same file again and goes on appending to it.
        fs::rename(current, target, ec);
        // Runs after the rename, so the file just rotated counts among those kept.
        prune();
        (void)open_file();
    }

    // Only the newest rotated files stay (by the time they were last written: two rotations
    // within one second share the time in their names).
    void prune() {
        std::vector<std::pair<fs::file_time_type, fs::path>> rotated;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder_, ec)) {
            const std::string name = entry.path().filename().string();
            // "daemon.log" does not match the prefix, so the current file is never pruned.
            if (!name.starts_with(kRotatedPrefix) || !name.ends_with(".log")) continue;
            std::error_code time_error;
            // When the time cannot be read, the call returns the smallest time value, so that file
            // sorts as the oldest.
            rotated.emplace_back(fs::last_write_time(entry.path(), time_error), entry.path());
        }
        std::sort(rotated.begin(), rotated.end());
        // Pairs sort by time and then by path, oldest first. With 5 files and 3 kept, i + 3 < 5
        // holds for 0 and 1, so the two oldest go; with 3 or fewer nothing does.
        for (std::size_t i = 0; i + kLogRotatedKept < rotated.size(); ++i) fs::remove(rotated[i].second, ec);
    }

    fs::path folder_;
    int fd_ = -1;
    std::uintmax_t written_ = 0;
};

// The same lines from info up on standard error, for whoever started the daemon in a terminal.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override { (void)util::write_all(STDERR_FILENO, format_line(msg)); }
    void flush_() override {}
};

}  // namespace

std::optional<fs::path> log_dir() {
    auto data = startup::app_data_dir();
    if (!data) return std::nullopt;
    return *data / "logs";
}

// Looks at the file name alone and, unlike prune(), does not ask for a ".log" ending.
bool is_daemon_log(const fs::path& file) {
    const std::string name = file.filename().string();
    return name == kLogFile || name.starts_with(kRotatedPrefix);
}

DaemonLog::~DaemonLog() {
    flush();
    if (file_) util::log::remove_sink(file_);
    if (console_) util::log::remove_sink(console_);
}

void DaemonLog::flush() {
    if (file_) file_->flush();
    if (console_) console_->flush();
}

util::Result<std::unique_ptr<DaemonLog>> init(const fs::path& folder) {
    // Opened before anything is installed, so a failure leaves the loggers as they were.
    auto file = DaemonFileSink::open(folder);
    if (!file) return std::unexpected(std::move(file.error()));
    auto handle = std::unique_ptr<DaemonLog>(new DaemonLog());
    handle->file_ = *file;
    handle->console_ = std::make_shared<StderrSink>();
    // This level belongs to the console sink alone. If the environment sets the loggers to debug,
    // debug lines reach the file but not the terminal.
    handle->console_->set_level(spdlog::level::info);
    util::log::add_sink(handle->file_);
    util::log::add_sink(handle->console_);
    util::log::set_level(util::log::level_from_env(spdlog::level::info));
    return handle;
}

}  // namespace fakton::daemon
