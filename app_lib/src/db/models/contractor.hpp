#pragma once

// A stored counterparty of the company profiles, and the request that creates or changes one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/enums.hpp"
#include "db/models/address.hpp"
#include "records/json_record.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db::models {

struct Contractor {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> short_name;
    std::optional<std::string> nip;
    // "NIP", "PESEL", "VAT_EU", "OTHER" or "NONE"; the table refuses any other code.
    std::string tax_id_type = "NIP";
    std::optional<std::string> tax_id_value;
    std::optional<std::string> regon;
    std::optional<std::string> street;
    std::optional<std::string> building_number;
    std::optional<std::string> apartment_number;
    std::optional<std::string> postal_code;
    std::optional<std::string> city;
    std::string country_code = "PL";
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::optional<std::string> notes;
    bool is_active = true;
    // Absent: shared by every company profile.
    std::optional<std::int64_t> company_id;
    bool is_jst = false;
    bool is_gv = false;
    records::EmailLanguage email_language = records::EmailLanguage::pl;
    std::string created_at;
    std::string updated_at;

    bool operator==(const Contractor&) const = default;

    static const records::RecordSpec<Contractor>& json_spec();
};

// A `contractors` row, every column under the field of the same name. A stored e-mail
// language outside the three codes reads as "pl", with a warning.
util::Result<Contractor> row_to_contractor(SQLite::Statement& row);

// The request of the contractor create and update operations. The operations store "NIP",
// "PL" and "pl" for an absent tax-id type, country code and e-mail language.
struct CreateContractorPayload {
    std::string name;
    std::optional<std::string> short_name;
    std::optional<std::string> nip;
    std::optional<std::string> tax_id_type;
    std::optional<std::string> tax_id_value;
    std::optional<std::string> regon;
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
    std::optional<std::string> notes;
    bool is_jst = false;
    bool is_gv = false;
    std::optional<records::EmailLanguage> email_language;
    // Lets a create store a contractor whose NIP or name an active one already has.
    bool allow_duplicate = false;

    bool operator==(const CreateContractorPayload&) const = default;

    static const records::RecordSpec<CreateContractorPayload>& json_spec();
};

// The free lines of a partial contractor update (command line and MCP), before they pass
// `normalize_free_address_lines` with the same country code: the code the contractor will
// have after the update. For a Polish code the request's lines (the stored ones are
// dropped); for a foreign one a line not given keeps the stored one, and a blank first
// line alone clears both. Never fails.
FreeAddressLines merge_free_address_lines_for_update(std::string_view country_code,
                                                     const std::optional<std::string>& request_line1,
                                                     const std::optional<std::string>& request_line2,
                                                     const std::optional<std::string>& stored_line1,
                                                     const std::optional<std::string>& stored_line2);

}  // namespace fakton::db::models
