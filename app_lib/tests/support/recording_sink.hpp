/*
 * Stores emitted events in a list guarded by one mutex, in the order in which emitters get the
 * lock. Readers work on a copy taken by events(), so filtering never holds up an emitter.
 */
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
    // The name is copied into a string of its own. As the method is noexcept, a failed allocation
    // here ends the program.
    void emit(records::Event event, nlohmann::json payload) noexcept override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event.name()), std::move(payload)});
    }
    [[nodiscard]] std::vector<Emitted> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    [[nodiscard]] std::vector<Emitted> named(const std::string& name) const {
        std::vector<Emitted> out;
        // No lock is taken here, since events() takes it; its returned copy lives until the loop
        // ends.
        for (auto& e : events())
            if (e.name == name) out.push_back(e);
        return out;
    }
    // The payloads of the events of that name, in order.
    [[nodiscard]] std::vector<nlohmann::json> payloads(std::string_view name) const {
        std::vector<nlohmann::json> out;
        for (auto& e : events())
            if (e.name == name) out.push_back(e.payload);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Emitted> events_;
};

}  // namespace fakton::test_support
