#pragma once

// Where core events go. Operations receive a sink and call `emit`; the desktop program
// passes a WindowEventSink, the command line a LogSink, the daemon its own sink that feeds
// its event stream and then logs like LogSink.

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/event.hpp"
#include "util/error.hpp"

namespace fakton::core_events {

// Shared as std::shared_ptr and called from any thread at the same time. `emit` never fails
// towards the caller: delivery problems are the sink's to log.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(records::Event event, nlohmann::json payload) noexcept = 0;
};

// One log line per event under app_lib::core_events: routine events at debug level with the
// payload, the others at warn level with what they are about (`payload_ids`).
class LogSink final : public EventSink {
public:
    void emit(records::Event event, nlohmann::json payload) noexcept override;
};

// The window shell's event bus, as the desktop program provides it.
class WindowEmitter {
public:
    virtual ~WindowEmitter() = default;
    // Sends the named event with its payload to every window; the shell's error text when it
    // could not.
    virtual util::Result<void> emit_to_all(std::string_view name, const nlohmann::json& payload) = 0;
};

// Forwards every event to the windows of the desktop program under its wire name.
class WindowEventSink final : public EventSink {
public:
    explicit WindowEventSink(std::shared_ptr<WindowEmitter> app) : app_(std::move(app)) {}
    void emit(records::Event event, nlohmann::json payload) noexcept override;

private:
    std::shared_ptr<WindowEmitter> app_;
};

}  // namespace fakton::core_events
