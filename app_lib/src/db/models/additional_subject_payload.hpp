#pragma once

// One additional subject (FA(3) Podmiot3) as a request brings it: the invoice requests and
// the template requests carry a list of them. Reading checks types only; the storing
// operations check names, identifiers, country codes and address lines.

#include <cstdint>
#include <optional>
#include <string>

#include "db/models/record_fields.hpp"
#include "records/json_record.hpp"

namespace fakton::db::models {

struct AdditionalSubjectPayload {
    std::optional<std::int64_t> contractor_id;
    std::string name;
    std::optional<std::string> short_name;
    std::optional<std::string> nip;
    std::optional<std::string> tax_id_type;  // stored as "NIP" when absent
    std::optional<std::string> tax_id_value;
    std::optional<std::string> country_code;  // stored as "PL" when absent
    std::optional<std::string> street;
    std::optional<std::string> building_number;
    std::optional<std::string> apartment_number;
    std::optional<std::string> postal_code;
    std::optional<std::string> city;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    // The FA(3) role code; any integer is kept as sent.
    std::int64_t rola = 0;
    std::optional<std::string> rola_inna;
    std::optional<std::string> opis_roli;
    std::optional<std::string> udzial;
    std::optional<std::string> nr_klienta;

    bool operator==(const AdditionalSubjectPayload&) const = default;

    static const records::RecordSpec<AdditionalSubjectPayload>& json_spec();
};

}  // namespace fakton::db::models
