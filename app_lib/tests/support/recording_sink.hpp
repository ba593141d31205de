#pragma once

// An event sink that records what operations emit, in order.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_events/sinks.hpp"

namespace fakton::test {

class RecordingSink final : public core_events::EventSink {
public:
    void emit(core_events::Event event, nlohmann::json payload) noexcept override;
    struct Emitted {
        std::string name;
        nlohmann::json payload;
    };
    [[nodiscard]] std::vector<Emitted> events() const;
    // The events of that name, in order.
    [[nodiscard]] std::vector<Emitted> named(std::string_view name) const;
    // The payloads of the events of that name, in order.
    [[nodiscard]] std::vector<nlohmann::json> payloads(std::string_view name) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Emitted> events_;
};

}  // namespace fakton::test

namespace fakton::test_support {
using test::RecordingSink;
}  // namespace fakton::test_support
