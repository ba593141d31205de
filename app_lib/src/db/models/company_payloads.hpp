#pragma once

// The requests that create a company profile (`create_company`) and change one
// (`update_company` for a named row, `update_company_config` for the active profile), and
// the algorithms that apply them. Neither request is ever written as JSON.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/enums.hpp"
#include "db/models/company.hpp"
#include "records/json_record.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Connection;
class Pool;
}

namespace fakton::db::models {

// The six required fields come first. Texts are stored as given, without trimming.
struct CreateCompanyPayload {
    std::string company_name;
    std::string nip;
    std::string street;
    std::string building_number;
    std::string postal_code;
    std::string city;
    std::optional<std::string> regon;
    std::optional<std::string> krs;
    std::optional<std::string> apartment_number;
    // Absent: "PL"; given: normalised and checked against the FA(3) dictionary.
    std::optional<std::string> country_code;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::optional<std::string> invoice_number_pattern;
    std::optional<std::string> download_filename_pattern;
    std::optional<records::AccentColor> accent_color;

    bool operator==(const CreateCompanyPayload&) const = default;

    static const records::RecordSpec<CreateCompanyPayload>& json_spec();
};

// Every field optional: a missing key and null both leave the stored value.
struct UpdateCompanyConfigPayload {
    std::optional<std::string> company_name;
    std::optional<std::string> nip;
    std::optional<std::string> regon;
    std::optional<std::string> krs;
    std::optional<std::string> street;
    std::optional<std::string> building_number;
    std::optional<std::string> apartment_number;
    std::optional<std::string> postal_code;
    std::optional<std::string> city;
    std::optional<std::string> country_code;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    // Stored only in its encrypted form.
    std::optional<std::string> ksef_token;
    std::optional<records::KsefEnvironment> ksef_environment;
    std::optional<std::string> invoice_number_pattern;
    std::optional<std::string> download_filename_pattern;
    std::optional<std::int64_t> next_invoice_sequence;
    std::optional<std::string> correction_number_pattern;
    std::optional<std::int64_t> next_correction_sequence;
    std::optional<bool> disable_correction_numbering;
    std::optional<records::AccentColor> accent_color;

    bool operator==(const UpdateCompanyConfigPayload&) const = default;

    static const records::RecordSpec<UpdateCompanyConfigPayload>& json_spec();
};

// Which command applies an update: `update_company` takes the correction-numbering fields,
// `update_company_config` refuses them. Both check invoice patterns and write the download
// pattern.
enum class CompanyUpdateCommand : std::uint8_t { update_company, update_company_config };

// What the company requests take from numbering and credentials.
struct CompanyRequestServices {
    // Whether the pattern holds exactly one sequence token and compiles.
    std::function<bool(std::string_view pattern)> pattern_is_valid;
    // The numbering period of a date under a pattern ("2026-03", "2026" or "").
    std::function<std::string(std::string_view pattern, std::chrono::year_month_day date)> current_period;
    // The at-rest form of a KSeF token, or the sentence why the text is no token.
    std::function<util::Result<std::string>(std::string_view token)> seal_token;
    // The current local date.
    std::function<std::chrono::year_month_day()> today;
};

// Stores a new profile (country code and free lines checked first) and reads it back.
// Making it the active profile is the command's.
util::Result<CompanyConfig> create_company_row(const Pool& pool, const CreateCompanyPayload& payload);

// Checks every given field, then writes them in one update of the still active row `id`
// and reads the profile back; with nothing to change it writes nothing. For
// `update_company_config` the caller passes the active profile's id.
util::Result<CompanyConfig> update_company_row(const Pool& pool, std::int64_t id,
                                               const UpdateCompanyConfigPayload& payload, CompanyUpdateCommand command,
                                               const CompanyRequestServices& services);

// The profile of row `id`, deleted or not.
util::Result<CompanyConfig> read_company_row(const Pool& pool, std::int64_t id);
// The same on a connection the caller holds.
util::Result<CompanyConfig> read_company_row(Connection& conn, std::int64_t id);

}  // namespace fakton::db::models
