#pragma once

// The outcome of one background sync of the active company.

#include <cstdint>
#include <string>
#include <variant>

#include "ksef_sync/sync_result.hpp"
#include "app_state/lease.hpp"

namespace fakton::background {

struct BgSyncOutcome {
    struct Synced {
        ksef_sync::SyncResult result;  // the last-sync failures are already recorded
    };
    struct EnvironmentSwitched {};
    struct CompanyChanged {};
    struct LeaseLost {
        app_state::LeaseLoss loss;
    };
    struct RateLimited {
        std::uint64_t seconds = 0;  // "ksef:rate-limited" was already emitted
    };
    struct Failed {
        std::string message;  // the user-facing reason
    };
    std::variant<Synced, EnvironmentSwitched, CompanyChanged, LeaseLost, RateLimited, Failed> value;

    template <class T>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<T>(value);
    }
};

}  // namespace fakton::background
