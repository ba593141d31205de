#pragma once

// The HTTP client of one KSeF environment. The application state keeps at most one, shared,
// and drops it when the environment is switched.

#include "db/enums.hpp"

namespace fakton::ksef {

class KsefClient {
public:
    explicit KsefClient(db::KsefEnvironment environment) : environment_(environment) {}

    // The environment the client talks to; a client never changes it.
    [[nodiscard]] db::KsefEnvironment environment() const { return environment_; }

private:
    db::KsefEnvironment environment_;
};

}  // namespace fakton::ksef
