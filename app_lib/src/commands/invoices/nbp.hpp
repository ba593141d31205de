#pragma once

// The window's exchange-rate and issue-date commands: an NBP rate looked up for the editor,
// a rate looked up and stored on an invoice, and the issue date of an invoice that has not
// gone to KSeF changed. Errors are plain sentences.

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class EventSink;
}

namespace fakton::commands::invoices {

// "fetch_nbp_exchange_rate" ("currencyCode", "date"): the rate, nothing stored; needs no company.
util::Result<nlohmann::ordered_json> fetch_nbp_exchange_rate(app_state::AppState& state, const nlohmann::json& args);

// "update_invoice_nbp_rate" ("id", "currencyCode", "date"): the rate is looked up first, then
// stored on the company's invoice whatever its status; the rate as stored.
util::Result<nlohmann::ordered_json> update_invoice_nbp_rate(app_state::AppState& state, const nlohmann::json& args);

// "update_invoice_issue_date" ("id", "issueDate"): the date, trimmed, on an invoice in draft,
// local or rejected; the status is part of the UPDATE, so an invoice queued meanwhile keeps its
// date. "invoice:updated" with the id; JSON null.
util::Result<nlohmann::ordered_json> update_invoice_issue_date(const app_state::AppState& state,
                                                               core_events::EventSink& events,
                                                               const nlohmann::json& args);

}  // namespace fakton::commands::invoices
