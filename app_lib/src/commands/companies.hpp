#pragma once

// Company profiles: the three reads of a profile (the active one, an active one by id, any
// one by id), the partial update of a profile, and the free-address SET fragments of the
// window's own configuration update.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models/company.hpp"
#include "db/models/company_payloads.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::db {
class Connection;
class Pool;
}

namespace fakton::commands {

// What a profile update needs of invoice numbering.
struct NumberingRules {
    // Whether the pattern holds exactly one sequence token and compiles.
    std::function<bool(std::string_view pattern)> pattern_is_valid;
    // The numbering period of a date under a pattern ("2026-03", "2026" or "").
    std::function<std::string(std::string_view pattern, std::chrono::year_month_day date)> current_period;
};

// The services of the profile requests: the given numbering rules, the at-rest encryption of
// KSeF tokens and today's local date.
db::models::CompanyRequestServices company_request_services(const NumberingRules& numbering);

// The active company's profile; without an active company "Brak aktywnej firmy. Utwórz firmę
// w ustawieniach.".
util::Result<db::models::CompanyConfig> get_company_config(const app_state::AppState& state);

// The profile with this id if it is active, else "Firma o ID {} nie istnieje lub jest nieaktywna".
util::Result<db::models::CompanyConfig> get_company_config_core(const db::Pool& pool, std::int64_t company_id);

// The profile with this id if it is active; none without such a row.
util::Result<std::optional<db::models::CompanyConfig>> find_active_profile(const db::Pool& pool,
                                                                           std::int64_t company_id);

// Every active profile, by id.
util::Result<std::vector<db::models::CompanyConfig>> list_active_profiles(const db::Pool& pool);

// The profile with this id, active or not.
util::Result<db::models::CompanyConfig> get_company_by_id(const db::Pool& pool, std::int64_t company_id);

// Every profile sharing this company's NIP (the company itself included), by id; empty when the
// company does not exist or has no NIP.
util::Result<std::vector<std::int64_t>> same_nip_company_ids(const db::Pool& pool, std::int64_t company_id);

// Whose data may replace the company's: only its own taxpayer's, so that a file of another
// (a backup, a configuration file) never leaves two profiles with one NIP nor turns this one
// into another firm. A company without a NIP yet takes any. What the caller shows is its own
// sentence; `file_nip` and the company's NIP go into it.
struct TaxpayerMismatch {
    std::string file_nip;
    std::string company_nip;
};
// None when the file's NIP is the company's (dashes, blanks and a "PL" prefix aside), else the
// two NIPs; an error text when the company cannot be read.
util::Result<std::optional<TaxpayerMismatch>> other_taxpayer(db::Connection& conn, std::int64_t company_id,
                                                            std::string_view file_nip);

// Applies the present fields of the payload to the still active profile in one UPDATE (all
// checks come first, so a refusal changes nothing) and reads the profile back. The KSeF
// token is stored only encrypted.
util::Result<db::models::CompanyConfig> update_company_core(const db::Pool& pool, std::int64_t company_id,
                                                            const db::models::UpdateCompanyConfigPayload& payload,
                                                            const NumberingRules& numbering);

// Appends "address_line1 = ?"/"… = NULL" fragments (and the values of the "?" ones) for an
// UPDATE of the profile being built, when a country code or a free line is given: for a
// Polish address the given lines (so both clear), for a foreign one the given lines over
// the stored ones; nothing when only a foreign country changes. `sets` and `values` only
// ever receive fragments and values of the two fixed columns.
util::Result<void> push_free_address_sets(const db::Pool& pool, std::int64_t company_id, std::vector<std::string>& sets,
                                          std::vector<std::string>& values,
                                          const std::optional<std::string>& country_code,
                                          const std::optional<std::string>& address_line1,
                                          const std::optional<std::string>& address_line2);

}  // namespace fakton::commands
