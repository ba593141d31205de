#pragma once

// One company profile: a row of `company_config`. Its KSeF token and background-work
// settings are columns of the same row but no fields of the record, so no JSON form of a
// profile ever carries them.

#include <cstdint>
#include <optional>
#include <string>

#include "db/enums.hpp"
#include "db/models/address.hpp"
#include "records/json_record.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db::models {

inline constexpr const char* kDefaultInvoiceNumberPattern = "FV/{YYYY}/{MM}/{NNN}";
inline constexpr const char* kDefaultDownloadFilenamePattern = "{KIERUNEK}-{NUMER}";

struct CompanyConfig {
    std::int64_t id = 0;
    std::string company_name;
    std::string nip;
    std::optional<std::string> regon;
    std::optional<std::string> krs;
    std::string street;
    std::string building_number;
    std::optional<std::string> apartment_number;
    std::string postal_code;
    std::string city;
    std::string country_code = "PL";
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    records::KsefEnvironment ksef_environment = records::KsefEnvironment::production;
    std::string invoice_number_pattern = kDefaultInvoiceNumberPattern;
    std::string download_filename_pattern = kDefaultDownloadFilenamePattern;
    std::int64_t next_invoice_sequence = 1;
    std::string last_sequence_period;
    // Absent: corrections take their numbers from the regular pool.
    std::optional<std::string> correction_number_pattern;
    std::optional<std::int64_t> next_correction_sequence;
    std::optional<std::string> last_correction_period;
    records::AccentColor accent_color = records::AccentColor::blue;
    bool is_active = true;
    std::optional<std::string> logo_filename;
    std::optional<std::string> invoice_extra_text;
    std::optional<std::string> sidebar_logo_filename;
    std::optional<std::string> last_vat_exemption_reason_type;
    std::optional<std::string> last_vat_exemption_reason;
    std::optional<std::string> podmiot3_filter;
    std::optional<std::string> auth_context_idwew;
    bool payment_qr_on_pdf = false;
    std::string created_at;
    std::string updated_at;

    bool operator==(const CompanyConfig&) const = default;

    // The free lines that apply instead of the structured seller address, as trimmed views
    // into this profile; none for a Polish address or a blank first line.
    [[nodiscard]] std::optional<FreeAddressLineViews> free_address_lines() const {
        return effective_free_address_lines(country_code, address_line1, address_line2);
    }

    static const records::RecordSpec<CompanyConfig>& json_spec();
};

// A `company_config` row, each column under the field of the same name; a blank
// `podmiot3_filter` and an `auth_context_idwew` blank after trimming read as absent.
util::Result<CompanyConfig> row_to_config(SQLite::Statement& row);

}  // namespace fakton::db::models
