#pragma once

// An event sink that keeps what was emitted, in order.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_events/sinks.hpp"

namespace fakton::test_support {

class RecordingSink final : public core_events::EventSink {
public:
    struct Emitted {
        std::string name;
        nlohmann::json payload;
    };
    void emit(core_events::Event event, nlohmann::json payload) noexcept override;
    [[nodiscard]] std::vector<Emitted> events() const;
    [[nodiscard]] std::vector<Emitted> named(const std::string& name) const;
    // The payloads of the events of that name, in order.
    [[nodiscard]] std::vector<nlohmann::json> payloads(std::string_view name) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Emitted> events_;
};

}  // namespace fakton::test_support

namespace fakton::test {
using test_support::RecordingSink;
}
