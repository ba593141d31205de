#pragma once

// Fills missing NBP rates of foreign-currency invoices: the whole pass once per start of the
// background work, and the rates drafts owe again while the program runs.

#include "background/work.hpp"

namespace fakton::background {

inline constexpr std::chrono::seconds nbp_backfill_delay{5};
inline constexpr std::chrono::milliseconds nbp_backfill_pause{200};

// One pass over the whole database (all companies), 5 s after the start and 200 ms after
// each fetch. Ends after the pass, at the stop signal, or at an environment switch.
void run_nbp_backfill(app_state::AppState& state, const Stop& stop);

// How often the rates drafts owe (saved while NBP could not be reached) are asked for again.
inline constexpr std::chrono::minutes nbp_refill_interval{10};

// The background task: the pass above, then every `interval` the rates drafts owe, until the
// stop signal. A draft saved during an outage gets its rate once NBP answers, not at the next
// start.
void run_nbp_backfill_loop(app_state::AppState& state, const Stop& stop,
                           std::chrono::milliseconds interval = nbp_refill_interval);

}  // namespace fakton::background
