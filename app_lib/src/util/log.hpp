#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

// One spdlog logger per module target ("app_lib::db::pool", …). All loggers share one
// fan-out sink, so a program installs its outputs once and tests can capture a target.
namespace fakton::log {

std::shared_ptr<spdlog::logger> get(std::string_view target);

void add_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Level applied to every logger, present and future.
void set_level(spdlog::level::level_enum level);

// The level FAKTON_LOG names ("debug", "warn", "off", …); `fallback` when it is unset, empty
// or not a level's name.
spdlog::level::level_enum level_from_env(spdlog::level::level_enum fallback);

}  // namespace fakton::log
