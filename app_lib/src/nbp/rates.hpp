#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "records/json_record.hpp"
#include "db/models/payment_adjustment.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Pool;
}
namespace fakton::db::models {
struct Invoice;
struct InvoiceWithDetails;
}  // namespace fakton::db::models

// NBP table A mid rates for foreign-currency invoices: the client with its process-wide
// cache, and the storing of a rate on an invoice row.
namespace fakton::nbp {

// One NBP table A rate: "mid" unrounded, the table's "effectiveDate" and "no" as sent.
using NbpExchangeRate = db::models::NbpExchangeRate;

inline constexpr std::string_view default_nbp_base_address = "https://api.nbp.pl";
// Overrides the base address (tests point it at a loopback server); an empty value turns
// the rate source off.
inline constexpr const char* nbp_base_address_env = "FAKTON_NBP_BASE_URL";

struct NbpSettings {
    // Scheme and host, without a trailing slash; absent means no rate source.
    std::optional<std::string> base_address = std::string(default_nbp_base_address);
    std::chrono::milliseconds connect_timeout{5'000};
    std::chrono::milliseconds request_timeout{10'000};
    // The n-th repeat after a 429 or 5xx reply waits n times this.
    std::chrono::milliseconds retry_delay_unit{500};

    // The defaults, with the base address taken from FAKTON_NBP_BASE_URL when set.
    static NbpSettings from_environment();
};

struct NbpRequest {
    std::string currency_code;  // upper-cased
    std::chrono::year_month_day date;
};

// Checks a currency code and a "YYYY-MM-DD" date before anything is asked of NBP.
util::Result<NbpRequest> validate_nbp_request(std::string_view currency_code, std::string_view date);

// Reads the first rate of an NBP reply body, which must be for `currency_code` and carry a
// positive rate and a "YYYY-MM-DD" date. `date` only names the attempt in log lines.
util::Result<NbpExchangeRate> parse_nbp_response(std::string_view body, std::string_view currency_code,
                                                 std::string_view date);

// Shared by every task of the process; fetch may run on several threads at once.
class NbpRates {
public:
    // The settings of NbpSettings::from_environment().
    NbpRates();
    explicit NbpRates(NbpSettings settings);
    NbpRates(const NbpRates&) = delete;
    NbpRates& operator=(const NbpRates&) = delete;

    // The rate of the last day with a published table before `date` (the day before it,
    // walking back over days without a table). Blocking: run it off the UI thread; `stop`
    // aborts a request in flight and the waits between repeats.
    util::Result<NbpExchangeRate> fetch(std::string_view currency_code, std::string_view date,
                                        const std::stop_token& stop = {});

    [[nodiscard]] const NbpSettings& settings() const { return settings_; }

private:
    NbpSettings settings_;
    // Keyed by (upper-cased code, date text as the caller gave it); never trimmed.
    std::map<std::pair<std::string, std::string>, NbpExchangeRate, std::less<>> cache_;
    std::shared_mutex cache_mutex_;
};

// The rows a stored rate goes to. Each member selects one fixed SQL condition; nothing a
// caller passes ever becomes SQL text.
enum class NbpRateTarget {
    IdAndCompany,           // "id = ? AND company_id = ?": invoice id, company id
    Id,                     // "id = ?": invoice id
    IdWithoutRate,          // "id = ? AND nbp_rate IS NULL": invoice id; a rate set meanwhile stays
    KsefNumberAndCompany,   // "ksef_number = ? AND company_id = ?": KSeF number, company id
};

using NbpConditionParam = std::variant<std::int64_t, std::string>;

// Sets nbp_rate, nbp_rate_date, nbp_rate_table_no and updated_at on the rows the target
// selects with `params` bound in order; returns how many rows changed (zero is no error).
util::Result<int> store_invoice_nbp_rate(const db::Pool& pool, NbpRateTarget target, const NbpExchangeRate& rate,
                                         std::span<const NbpConditionParam> params);

// Payload of "invoice:nbp-rate-missing": which invoice went without a rate, and why.
struct InvoiceNbpRateMissingPayload {
    std::int64_t invoice_id = 0;
    std::optional<std::string> invoice_number;  // null for a draft without one
    std::string currency_code;
    std::string issue_date;
    std::string error;
    bool operator==(const InvoiceNbpRateMissingPayload&) const = default;

    static const records::RecordSpec<InvoiceNbpRateMissingPayload>& json_spec();
};

// The payload for an invoice whose rate could not be had; an empty invoice number (a draft
// without one) is written as null.
InvoiceNbpRateMissingPayload nbp_rate_missing_payload(const db::models::Invoice& invoice, std::string error);
InvoiceNbpRateMissingPayload nbp_rate_missing_payload(const db::models::InvoiceWithDetails& invoice,
                                                      std::string error);

}  // namespace fakton::nbp
