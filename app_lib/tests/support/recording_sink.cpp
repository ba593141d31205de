/*
 * Appends each event under the mutex and hands out copies, so a test can read while other threads
 * still emit.
 */
#include "support/recording_sink.hpp"

namespace fakton::test {

void RecordingSink::emit(core_events::Event event, nlohmann::json payload) noexcept {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event.name()), std::move(payload)});
}

std::vector<RecordingSink::Emitted> RecordingSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<RecordingSink::Emitted> RecordingSink::named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Emitted> out;
    // Walks events_ directly because events() would lock the mutex this method already holds, and
    // std::mutex is not recursive.
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

std::vector<nlohmann::json> RecordingSink::payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e.payload);
    return out;
}

// Later reads see only what is emitted after this.
void RecordingSink::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

}  // namespace fakton::test
