#pragma once

// The window's exchange-rate and issue-date commands: an NBP rate looked up for the editor,
// a rate looked up and stored on an invoice, and the issue date of an invoice that has not
// gone to KSeF changed. Errors are plain sentences.

#include <cstdint>
#include <optional>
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
// date. A rate the program chose for the old dates is chosen again for the new ones (see
// rates_chosen_for); a draft whose new rate NBP cannot give now owes it (filled before its
// document is made). NBP's rate of the new issue date replaces that of the old one (when NBP
// answers; else the background pass fills it). "invoice:updated" with the id; JSON null.
util::Result<nlohmann::ordered_json> update_invoice_issue_date(app_state::AppState& state,
                                                               core_events::EventSink& events,
                                                               const nlohmann::json& args);

// The day whose preceding business day's NBP rate converts a foreign invoice (the date passed
// to NbpRates::fetch): the sale date, or the issue date when the invoice is issued before the
// sale (VAT Act art. 31a ust. 2) or states no sale date. Both "YYYY-MM-DD".
std::string rate_reference_date(const std::optional<std::string>& sale_date, std::string_view issue_date);

// Which of an invoice's rates are NBP's rate for `reference_date` (so the program chose them,
// or the user took exactly that rate): those are chosen again when the dates change. NBP is
// asked (its cache answers a rate fetched before); none when it cannot answer.
struct ChosenRates {
    bool exchange_rate = false;
    bool vat_exchange_rate = false;
    [[nodiscard]] bool any() const { return exchange_rate || vat_exchange_rate; }
};
ChosenRates rates_chosen_for(nbp::NbpRates& rates, std::string_view currency_code, std::string_view reference_date,
                             std::optional<double> exchange_rate, std::optional<std::string_view> exchange_rate_date,
                             std::optional<double> vat_exchange_rate);

// A foreign draft saved while NBP could not be reached owes a rate: its exchange rate (NULL
// marks it missing), or, with the agreed rate given and VAT borne, the rate its VAT is stated
// in PLN at. This fetches NBP's rate for rate_reference_date, as the creation would have, and
// stores it where it is owed, keeping the rates given; only a draft of the company that still
// owes a rate is written. NBP's rate of the issue date is kept on the invoice too when it has
// none, so that the rates kept are judged by it while NBP cannot be asked. A draft issued
// before its sale that holds NBP's rate of the sale date (as an earlier version chose it) owes
// the rate of the issue date instead. Whether a rate was stored; the error of the fetch or of
// the database otherwise.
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
