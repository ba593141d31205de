#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/common.h>

namespace fakton::test {

struct LogLine {
    std::string target;
    spdlog::level::level_enum level;
    std::string message;
};

// Records every line logged through fakton::log while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::vector<LogLine> lines() const;
    [[nodiscard]] std::vector<LogLine> lines(const std::string& target) const;
    // Whether some line of the target contains `needle`.
    [[nodiscard]] bool contains(const std::string& target, const std::string& needle) const;

    struct Sink;

private:
    std::shared_ptr<Sink> sink_;
};

}  // namespace fakton::test
