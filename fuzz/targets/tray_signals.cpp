// The tray's reading of the daemon's events: a stream cut into records, each folded into the
// signals, and the view drawn from them over a small status.
#include "fuzz.hpp"

#include <chrono>
#include <string_view>

#include "daemon_link/events.hpp"
#include "tray/model.hpp"

void fuzz_one(std::string_view input) {
    using namespace fakton;
    daemon_link::SseParser parser;
    auto events = parser.push(input);
    if (!events) return;
    tray::Signals signals;
    for (const auto& event : *events) (void)signals.apply(event.event, event.data);
    daemon_link::DaemonStatus status;
    for (const auto& [id, text] : signals.sync_errors) {
        daemon_link::CompanyStatus company;
        company.id = id;
        company.name = text;
        company.background = (id & 1) == 0;
        company.rate_limited_for_secs = static_cast<std::uint64_t>(id);
        status.companies.push_back(company);
    }
    const auto now = std::chrono::system_clock::now();
    (void)tray::view(tray::StatusSnapshot{.status = status, .received_at = now}, signals, now, nullptr);
}
