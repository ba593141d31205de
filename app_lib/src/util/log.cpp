#include "util/log.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#include <spdlog/sinks/dist_sink.h>

namespace fakton::log {
namespace {

struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    spdlog::level::level_enum level = spdlog::level::debug;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.fanout);
    logger->set_level(r.level);
    r.loggers.emplace(std::string(target), logger);
    return logger;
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

}  // namespace fakton::log
