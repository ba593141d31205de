#pragma once

// The window shell's event bus as a test sees it: every event sent to the windows, in order.
// With `fail_with` set each send is refused with that text (and still recorded).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_events/sinks.hpp"

namespace fakton::test_support {

class RecordingEmitter final : public core_events::WindowEmitter {
public:
    struct Sent {
        std::string name;
        nlohmann::json payload;
        bool operator==(const Sent&) const = default;
    };

    util::Result<void> emit_to_all(std::string_view name, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        sent_.push_back({std::string(name), payload});
        changed_.notify_all();
        if (refusal_) return std::unexpected(*refusal_);
        return {};
    }

    void fail_with(std::optional<std::string> refusal) {
        std::lock_guard lock(mutex_);
        refusal_ = std::move(refusal);
    }
    [[nodiscard]] std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // The payloads of the events of that name, in order.
    [[nodiscard]] std::vector<nlohmann::json> payloads(std::string_view name) const {
        std::vector<nlohmann::json> out;
        for (const auto& s : sent())
            if (s.name == name) out.push_back(s.payload);
        return out;
    }
    // Waits until at least `count` events were sent, at most `limit`; what was sent by then.
    std::vector<Sent> wait_for(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return sent_.size() >= count; });
        return sent_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Sent> sent_;
    std::optional<std::string> refusal_;
};

}  // namespace fakton::test_support
