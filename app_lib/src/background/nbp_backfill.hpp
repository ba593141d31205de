#pragma once

// Fills missing NBP rates of foreign-currency invoices, once per start of the background work.

#include "background/work.hpp"

namespace fakton::background {

inline constexpr std::chrono::seconds nbp_backfill_delay{5};
inline constexpr std::chrono::milliseconds nbp_backfill_pause{200};

// One pass over the whole database (all companies), 5 s after the start and 200 ms after
// each fetch. Ends after the pass, at the stop signal, or at an environment switch.
void run_nbp_backfill(app_state::AppState& state, const Stop& stop);

}  // namespace fakton::background
