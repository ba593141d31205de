#pragma once

// The window's exchange-rate and issue-date commands: an NBP rate looked up for the editor,
// a rate looked up and stored on an invoice, and the issue date of an invoice that has not
// gone to KSeF changed. Errors are plain sentences.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class EventSink;
}
namespace fakton::db {
class Pool;
}
namespace fakton::nbp {
class NbpRates;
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

// A foreign draft saved while NBP could not be reached owes a rate: its exchange rate (NULL
// marks it missing), or, with the agreed rate given and VAT borne, the rate its VAT is stated
// in PLN at. This fetches NBP's rate for its sale date (else its issue date), as the creation
// would have, and stores it where it is owed, keeping the rates given; only a draft of the
// company that still owes a rate is written. Whether a rate was stored; the error of the fetch
// or of the database otherwise.
util::Result<bool> fill_missing_exchange_rate(const db::Pool& pool, nbp::NbpRates& rates, std::int64_t company_id,
                                              std::int64_t invoice_id);

// The drafts of every company that owe a rate as above, by id.
struct DraftOwingRate {
    std::int64_t invoice_id = 0;
    std::int64_t company_id = 0;
};
util::Result<std::vector<DraftOwingRate>> drafts_missing_exchange_rates(const db::Pool& pool);

// How a foreign draft saved without its exchange rate (or, with the agreed rate given,
// without its VAT rate) is told, at saving; the cause goes to the log.
std::string saved_without_exchange_rate_notice(std::string_view currency_code, bool agreed_rate_given);
// How finalisation refuses a foreign invoice without its exchange rate.
std::string missing_exchange_rate_error(std::string_view invoice_number, std::string_view currency_code);

}  // namespace fakton::commands::invoices
