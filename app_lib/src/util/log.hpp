#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <concepts>
#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "util/error.hpp"

// One spdlog logger per module target ("app_lib::db::pool", …). All loggers share one
// fan-out sink, so a program installs its outputs once and tests can capture a target.
namespace fakton::util::log {

// A format string with the place in the source that logs it: checked when compiled, like
// spdlog's own, and given with every line so that a log names the file and line.
template <class... Args>
struct Located {
    template <class S>
        requires std::convertible_to<const S&, std::string_view>
    consteval Located(const S& text, std::source_location where = std::source_location::current())
        : format(text), where(where) {}
    // A format chosen at run time (one of a few fixed texts).
    Located(fmt::basic_runtime<char> text, std::source_location where = std::source_location::current())
        : format(text), where(where) {}
    spdlog::format_string_t<Args...> format;
    std::source_location where;
};

// spdlog's logger whose level calls carry their source location.
class Logger : public spdlog::logger {
public:
    using spdlog::logger::logger;

    template <class... Args>
    void trace(Located<std::type_identity_t<Args>...> f, Args&&... args) {
        write(spdlog::level::trace, f, std::forward<Args>(args)...);
    }
    template <class T>
    void trace(const T& message, std::source_location where = std::source_location::current()) {
        spdlog::logger::log(at(where), spdlog::level::trace, message);
    }
    template <class... Args>
    void debug(Located<std::type_identity_t<Args>...> f, Args&&... args) {
        write(spdlog::level::debug, f, std::forward<Args>(args)...);
    }
    template <class T>
    void debug(const T& message, std::source_location where = std::source_location::current()) {
        spdlog::logger::log(at(where), spdlog::level::debug, message);
    }
    template <class... Args>
    void info(Located<std::type_identity_t<Args>...> f, Args&&... args) {
        write(spdlog::level::info, f, std::forward<Args>(args)...);
    }
    template <class T>
    void info(const T& message, std::source_location where = std::source_location::current()) {
        spdlog::logger::log(at(where), spdlog::level::info, message);
    }
    template <class... Args>
    void warn(Located<std::type_identity_t<Args>...> f, Args&&... args) {
        write(spdlog::level::warn, f, std::forward<Args>(args)...);
    }
    template <class T>
    void warn(const T& message, std::source_location where = std::source_location::current()) {
        spdlog::logger::log(at(where), spdlog::level::warn, message);
    }
    template <class... Args>
    void error(Located<std::type_identity_t<Args>...> f, Args&&... args) {
        write(spdlog::level::err, f, std::forward<Args>(args)...);
    }
    template <class T>
    void error(const T& message, std::source_location where = std::source_location::current()) {
        spdlog::logger::log(at(where), spdlog::level::err, message);
    }
    template <class... Args>
    void critical(Located<std::type_identity_t<Args>...> f, Args&&... args) {
        write(spdlog::level::critical, f, std::forward<Args>(args)...);
    }
    template <class T>
    void critical(const T& message, std::source_location where = std::source_location::current()) {
        spdlog::logger::log(at(where), spdlog::level::critical, message);
    }

private:
    // The arguments go to the one formatting function in log.cpp, as fmt's type-erased list:
    // spdlog's own formatting call, a template, would build fmt's whole formatter into every
    // source that logs (about 11 s of compile time each under the sanitizers).
    template <class... Args>
    void write(spdlog::level::level_enum level, const Located<std::type_identity_t<Args>...>& f, Args&&... args) {
        if (!should_log(level) && !should_backtrace()) return;
        write_formatted(at(f.where), level, fmt::string_view(f.format), fmt::make_format_args(args...));
    }
    // Formats and logs as spdlog's own formatting call does: a format that fails is reported
    // to the logger's error handler, not thrown.
    void write_formatted(spdlog::source_loc where, spdlog::level::level_enum level, fmt::string_view format,
                         fmt::format_args args);
    static spdlog::source_loc at(const std::source_location& where) {
        return {where.file_name(), static_cast<int>(where.line()), where.function_name()};
    }
};

std::shared_ptr<Logger> get(std::string_view target);

// The source file of a log line as the repository names it ("app_lib/src/db/pool.cpp"),
// whatever folder the program was built in.
std::string_view source_file_for_log(std::string_view compiled_path);

void add_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Level applied to every logger, present and future.
void set_level(spdlog::level::level_enum level);

// The level FAKTON_LOG names ("debug", "warn", "off", …); `fallback` when it is unset, empty
// or not a level's name.
spdlog::level::level_enum level_from_env(spdlog::level::level_enum fallback);

// A program's log file: its folder created private (util::create_private_directories), every
// file it opens (the rotated ones too) kept to the owner (0600), rotated past `max_bytes` with
// `max_files` old files kept, and flushed after each line, so a crash loses none.
Result<std::shared_ptr<spdlog::sinks::sink>> private_file_sink(const std::filesystem::path& file,
                                                               std::size_t max_bytes, std::size_t max_files);

}  // namespace fakton::util::log
