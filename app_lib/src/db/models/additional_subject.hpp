#pragma once

// Further parties of an invoice beside seller and buyer (FA(3) Podmiot3): a factor, a
// recipient unit, a payer, … each with its role code. One row of
// `invoice_additional_subjects`, without its time stamps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/models/address.hpp"
#include "db/models/record_fields.hpp"
#include "records/json_record.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db::models {

struct AdditionalSubject {
    std::int64_t id = 0;
    std::int64_t invoice_id = 0;
    std::optional<std::int64_t> contractor_id;
    std::string name;
    std::optional<std::string> short_name;
    std::optional<std::string> nip;
    std::string tax_id_type;  // the contractor kinds, and "IDWEW" for an internal unit
    std::optional<std::string> tax_id_value;
    std::string country_code;
    std::optional<std::string> street;
    std::optional<std::string> building_number;
    std::optional<std::string> apartment_number;
    std::optional<std::string> postal_code;
    std::optional<std::string> city;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    std::int64_t rola = 0;
    std::optional<std::string> rola_inna;
    std::optional<std::string> opis_roli;
    std::optional<std::string> udzial;
    std::optional<std::string> nr_klienta;
    std::int64_t sort_order = 0;

    bool operator==(const AdditionalSubject&) const = default;

    static const records::RecordSpec<AdditionalSubject>& json_spec();

    // The free lines that apply instead of the structured address, as trimmed views into
    // this entry; none for a Polish or empty country or a blank line 1.
    [[nodiscard]] std::optional<FreeAddressLineViews> free_address_lines() const;
};

// The label of a role code; "Inny podmiot" for a code outside 1 to 11.
std::string_view role_label(std::int64_t rola);

// Roles of a unit receiving (2, 8, 10) and issuing (5, 7, 9) on the company's behalf.
bool is_recipient_role(std::int64_t rola);
bool is_issuer_role(std::int64_t rola);

// An `invoice_additional_subjects` row, each field from the column of its name.
util::Result<AdditionalSubject> row_to_additional_subject(SQLite::Statement& row);

}  // namespace fakton::db::models
