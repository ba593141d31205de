/*
 * Keeps one registry of named loggers that all write into a single fan-out sink, and builds the
 * log file sink that can be attached to it. A line logged with arguments is formatted in
 * write_formatted, then goes through the fan-out to whatever sinks are attached at that moment, so
 * loggers and sinks may be set up in either order. The registry's mutex guards the logger map and
 * the current level, while the fan-out has a lock of its own. Two helpers stand apart from this
 * state: one shortens source paths, the other reads a level from the environment.
 */
#include "util/log.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "util/util.hpp"

namespace fakton::util::log {
namespace {

struct Registry {
    std::mutex mutex;
    // Must not be replaced once loggers exist: each keeps its own pointer to this sink and would
    // go on writing to the old one.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::map<std::string, std::shared_ptr<Logger>, std::less<>> loggers;
    // Given to loggers that get creates later; set_level changes it together with those already in
    // the map.
    spdlog::level::level_enum level = spdlog::level::debug;
};

// Never destroyed: a thread still running while the process exits (a background step that
// outlived its stop, a detached pass) logs to the end, after the static destructors have run.
// The file sinks flush every line, so nothing waits in them.
Registry& registry() {
    static Registry* const r = new Registry;
    return *r;
}

// The hook runs after each open, so also for the new file a rotation starts, and it narrows a file
// left by an earlier run. A failing fchmod is ignored and logging goes on.
spdlog::file_event_handlers owner_only_files() {
    spdlog::file_event_handlers handlers;
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) { (void)::fchmod(::fileno(file), 0600); };
    return handlers;
}

// The base class holds its mutex while it calls the underscored methods, which is why the wrapped
// sink can be the unlocked _st kind. Code added here must reach file_ only from those methods.
class FlushedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // The false turns off rotation at opening, so a restart appends to the present file until it
    // reaches max_bytes.
    FlushedFileSink(const std::filesystem::path& file, std::size_t max_bytes, std::size_t max_files)
        : file_(file.string(), max_bytes, max_files, false, owner_only_files()) {}

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        file_.log(message);
        file_.flush();
    }
    void flush_() override { file_.flush(); }
    // The wrapped sink does the formatting, so a pattern or formatter left in the base class would
    // change nothing in the file.
    void set_pattern_(const std::string& pattern) override { file_.set_pattern(pattern); }
    void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override {
        file_.set_formatter(std::move(formatter));
    }

private:
    spdlog::sinks::rotating_file_sink_st file_;
};

}  // namespace

Result<std::shared_ptr<spdlog::sinks::sink>> private_file_sink(const std::filesystem::path& file,
                                                               std::size_t max_bytes, std::size_t max_files) {
    // Has to come before the sink, whose constructor opens the file at once.
    if (auto ec = util::create_private_directories(file.parent_path()))
        return std::unexpected("Nie udało się utworzyć katalogu logów " + file.parent_path().string() + ": " +
                               ec.message());
    try {
        return std::make_shared<FlushedFileSink>(file, max_bytes, max_files);
    } catch (const std::exception& error) {
        return std::unexpected("Nie można otworzyć pliku logu " + file.string() + ": " + error.what());
    }
}

void Logger::write_formatted(spdlog::source_loc where, spdlog::level::level_enum level, fmt::string_view format,
                             fmt::format_args args) {
    try {
        // The text is finished here and passed on as plain text, so braces inside a logged value
        // are not read as a format again.
        spdlog::memory_buf_t buffer;
        fmt::detail::vformat_to(buffer, format, args);
        spdlog::logger::log(where, level, spdlog::string_view_t(buffer.data(), buffer.size()));
    } catch (const std::exception& e) {
        // What spdlog's own call reports: the failure and the place that logged.
        err_handler_(fmt::format("{} [{}({})]", e.what(), where.filename, where.line));
    } catch (...) {
        err_handler_("Rethrowing unknown exception in logger");
        throw;
    }
}

std::shared_ptr<Logger> get(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<Logger>(std::string(target), r.fanout);
    // Done under the same lock as the insertion, so a concurrent set_level either is seen here or
    // finds the logger in the map.
    logger->set_level(r.level);
    r.loggers.emplace(std::string(target), logger);
    return logger;
}

std::string_view source_file_for_log(std::string_view path) {
    // From the program's own top folder on: "…/app_lib/src/x.cpp" and "../app_lib/src/x.cpp"
    // alike give "app_lib/src/x.cpp"; the first such folder wins, whatever the checkout's path.
    static constexpr std::string_view kTops[] = {"app_lib/", "cli/", "desktop/", "tray/", "bench/", "fuzz/"};
    static constexpr std::string_view kSubs[] = {"src/", "tests/"};
    std::size_t best = std::string_view::npos;
    for (const auto top : kTops) {
        for (const auto sub : kSubs) {
            const std::string pattern = std::string(top) + std::string(sub);
            for (auto at = path.find(pattern); at != std::string_view::npos; at = path.find(pattern, at + 1)) {
                // A match must start a path component: in "/w/xcli/src/cli/src/a.cpp" the
                // "cli/src/" inside "xcli" is passed over and the next one gives "cli/src/a.cpp".
                if (at != 0 && path[at - 1] != '/') continue;
                best = std::min(best, at);
                break;
            }
        }
    }
    // The result is a view into path and lives no longer than the text behind it. Without a known
    // folder only the file name is left.
    if (best != std::string_view::npos) return path.substr(best);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void add_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().fanout->add_sink(sink); }

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().fanout->remove_sink(sink); }

void set_level(spdlog::level::level_enum level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.level = level;
    for (auto& [_, logger] : r.loggers) logger->set_level(level);
}

spdlog::level::level_enum level_from_env(spdlog::level::level_enum fallback) {
    const char* filter = std::getenv("FAKTON_LOG");
    if (filter == nullptr || *filter == '\0') return fallback;
    const auto parsed = spdlog::level::from_str(filter);
    // from_str gives "off" for a text it does not know.
    if (parsed != spdlog::level::off || std::string_view(filter) == "off") return parsed;
    return fallback;
}

}  // namespace fakton::util::log
