#include "daemon/host.hpp"

#include <type_traits>

#include "app_state/app_state.hpp"

namespace fakton::db::models {
namespace {

template <class J>
void write_host_state(const daemon::HostState& value, J& out) {
    using State = daemon::HostState;
    out = J::object();
    auto put = [&out](std::string_view key, J element) { detail::append_member(out, key, std::move(element)); };
    std::visit(
        [&]<class V>(const V& v) {
            if constexpr (std::is_same_v<V, State::Starting>) {
                put("state", "starting");
            } else if constexpr (std::is_same_v<V, State::Running>) {
                put("state", "running");
                put("pid", v.pid);
                put("version", v.version);
                put("started_at", format_rfc3339_utc(v.started_at));
                put("hosted", v.hosted);
            } else if constexpr (std::is_same_v<V, State::Disconnected>) {
                put("state", "disconnected");
            } else if constexpr (std::is_same_v<V, State::Stopping>) {
                put("state", "stopping");
            } else if constexpr (std::is_same_v<V, State::Stopped>) {
                put("state", "stopped");
            } else if constexpr (std::is_same_v<V, State::Unavailable>) {
                put("state", "unavailable");
                put("reason", v.reason);
            } else {
                static_assert(std::is_same_v<V, State::Disabled>);
                put("state", "disabled");
                put("reason", v.reason);
            }
        },
        value.state);
}

}  // namespace

void JsonCodec<daemon::HostState>::write(const daemon::HostState& value, nlohmann::json& out) {
    write_host_state(value, out);
}

void JsonCodec<daemon::HostState>::write(const daemon::HostState& value, nlohmann::ordered_json& out) {
    write_host_state(value, out);
}

}  // namespace fakton::db::models
