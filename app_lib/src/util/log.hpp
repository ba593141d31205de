#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "util/error.hpp"

// One spdlog logger per module target ("app_lib::db::pool", …). All loggers share one
// fan-out sink, so a program installs its outputs once and tests can capture a target.
namespace fakton::util::log {

std::shared_ptr<spdlog::logger> get(std::string_view target);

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
