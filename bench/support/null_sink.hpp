#pragma once

// An event sink that drops every event, for the figures of cores that report progress.

#include <nlohmann/json.hpp>

#include "core_events/sinks.hpp"

namespace fakton::bench {

class NullSink final : public core_events::EventSink {
public:
    void emit(records::Event, nlohmann::json) noexcept override {}
};

}  // namespace fakton::bench
