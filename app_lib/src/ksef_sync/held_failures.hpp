#pragma once

// Documents that need a newer version of the application ("needs_app_update"). The forward
// marker does not wait for them, so they are kept here, listed with every later sync's
// failures, until a sync stores them or the user dismisses them.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ksef/sync_failures.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Pool;
}

namespace fakton::ksef_sync {

// Keeps every needs_app_update failure that names a file; problems are only logged.
void hold_failures(const db::Pool& pool, std::int64_t company_id, std::span<const ksef::SyncFailure> failures);
// The document was stored after all: no longer listed. Problems are only logged.
void forget_held_failure(const db::Pool& pool, std::int64_t company_id, std::string_view file_name);
util::Result<std::vector<ksef::SyncFailure>> held_failures(const db::Pool& pool, std::int64_t company_id);
// The user's dismissal; true when such a document was listed.
util::Result<bool> dismiss_held_failure(const db::Pool& pool, std::int64_t company_id, std::string_view file_name);

}  // namespace fakton::ksef_sync
