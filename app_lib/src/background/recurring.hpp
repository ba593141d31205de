#pragma once

// Due recurring invoices of the active company, generated without a user action.

#include <memory>

#include "background/work.hpp"

namespace fakton::background {

inline constexpr std::chrono::seconds recurring_first_delay{5};
inline constexpr std::chrono::seconds recurring_interval{3600};

// 5 s after the start, then one hour after the end of each pass, until the stop signal.
void run_recurring_task(const std::shared_ptr<app_state::AppState>& state, core_events::EventSink& sink,
                        const Stop& stop);

// One pass for the active company (none: nothing happens); reports by log and events. The
// pool is held for the whole pass, so the company and the database stay one environment.
void run_recurring_tick(app_state::AppState& state, core_events::EventSink& sink);

}  // namespace fakton::background
