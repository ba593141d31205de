/*
 * Gathers log lines in memory through an spdlog sink that is registered for the lifetime of a
 * LogCapture. Logging threads append to the sink while the test reads copies of its list, from
 * which the filters by target and text work.
 */
#include "support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>

#include "util/log.hpp"

namespace fakton::test {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<LogLine> captured;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The message only refers to its text, so name and payload are copied into strings.
        captured.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                            std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

public:
    std::vector<LogLine> snapshot() {
        // base_sink holds this same mutex_ while it calls sink_it_, so the copy never overlaps an
        // append.
        std::lock_guard lock(mutex_);
        return captured;
    }
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { util::log::add_sink(sink_); }

LogCapture::~LogCapture() { util::log::remove_sink(sink_); }

std::vector<LogLine> LogCapture::lines() const { return sink_->snapshot(); }

std::vector<LogLine> LogCapture::lines(const std::string& target) const {
    std::vector<LogLine> out;
    for (auto& l : sink_->snapshot())
        if (l.target == target) out.push_back(l);
    return out;
}

bool LogCapture::contains(const std::string& target, const std::string& needle) const {
    for (auto& l : lines(target))
        if (l.message.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace fakton::test
