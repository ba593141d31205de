#pragma once

// The full read of one invoice of one company: the row with every child list, the live
// contractor and the frozen snapshots. A fixed number of statements per invoice on one
// connection, whatever the number of lines or links.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "db/models/invoice_details.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Connection;
class Pool;
}  // namespace fakton::db
namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class WindowEmitter;
}

namespace fakton::commands::invoices {

// Holds one pooled connection for the whole read.
util::Result<db::models::InvoiceWithDetails> fetch_invoice_details(const db::Pool& pool, std::int64_t invoice_id,
                                                                   std::int64_t company_id);

// The same on a connection the caller holds; inside the caller's transaction it sees that
// transaction's uncommitted rows. Opens no transaction of its own.
util::Result<db::models::InvoiceWithDetails> fetch_invoice_details_conn(db::Connection& conn, std::int64_t invoice_id,
                                                                        std::int64_t company_id);

// The window command "get_invoice" ("id"): the full read, and an unread invoice marked read
// with "invoice:read-status-changed". A failed mark is logged and the invoice still answered
// as read, so opening it never fails over the flag.
util::Result<nlohmann::ordered_json> get_invoice(const app_state::AppState& state, core_events::WindowEmitter& window,
                                                 const nlohmann::json& args);

}  // namespace fakton::commands::invoices
