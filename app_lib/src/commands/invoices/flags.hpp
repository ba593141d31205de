#pragma once

// The company's own flags on its invoices, kept apart from the document: whether the user has
// read an invoice (`is_read`) and whether they settled it (`internal_is_paid`), and the count
// of unread invoices behind the window's badge. Every statement is limited to the active
// company; a marking command touches any of its rows, pro-formas included.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class WindowEmitter;
}

namespace fakton::commands::invoices {

// "get_unread_count": the company's unread invoices (not pro-formas) within its internal unit.
util::Result<nlohmann::ordered_json> get_unread_count(const app_state::AppState& state);

// "mark_invoice_read" ("id"): marks it read; "invoice:read-status-changed" when it was unread.
util::Result<nlohmann::ordered_json> mark_invoice_read(const app_state::AppState& state,
                                                       core_events::WindowEmitter& window, const nlohmann::json& args);

// "mark_invoices_read" ("ids", "isRead") and "mark_invoices_paid" ("ids", "isPaid"): the flag
// set on every listed invoice of the company in one statement; the number of rows changed,
// and one event naming the first id when any changed.
util::Result<nlohmann::ordered_json> mark_invoices_read(const app_state::AppState& state,
                                                        core_events::WindowEmitter& window, const nlohmann::json& args);
util::Result<nlohmann::ordered_json> mark_invoices_paid(const app_state::AppState& state,
                                                        core_events::WindowEmitter& window, const nlohmann::json& args);

// "set_invoice_paid" ("id", "isPaid"): no event.
util::Result<nlohmann::ordered_json> set_invoice_paid(const app_state::AppState& state, const nlohmann::json& args);

}  // namespace fakton::commands::invoices
