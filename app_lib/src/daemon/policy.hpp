#pragma once

// The background mode: how long background work (KSeF sync and the send queue) outlives the
// window. One preference per environment database; the daemon, the desktop's host and the
// settings commands read it through these names.
//
// JSON form (IPC arguments and results): the mode's name as a string; on input also an object
// whose single key is a name and whose value is null. Both come from the stored enumeration's
// codec (`models::JsonCodec<db::BackgroundMode>`), which refuses anything else naming the three
// names.

#include <optional>
#include <string_view>

#include "db/prefs.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Pool;
}

namespace fakton::daemon::policy {

using db::BackgroundMode;

// Surrounding white space dropped; then exactly "with_app", "until_logout" or "always".
inline std::optional<BackgroundMode> parse(std::string_view text) { return db::parse_background_mode(text); }

// No row: `with_app`. An unknown stored text: `with_app`, warned as stored. A failed read: its
// text (already logged by the preference read).
inline util::Result<BackgroundMode> try_read_background_mode(const db::Pool& pool) {
    return db::read_background_mode(pool);
}

// The upsert of "background_mode"; a failed statement is logged and its text returned.
inline util::Result<void> write_background_mode(const db::Pool& pool, BackgroundMode mode) {
    return db::store_background_mode(pool, mode);
}

}  // namespace fakton::daemon::policy
