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

    static const auto& json_spec() {
        static const auto spec = records::json_record<Contractor>(
            "Contractor",                                                                                          //
            records::field("id", &Contractor::id),                                                                 //
            records::field("name", &Contractor::name),                                                             //
            records::field("short_name", &Contractor::short_name),                                                 //
            records::field("nip", &Contractor::nip),                                                               //
            records::field("tax_id_type", &Contractor::tax_id_type),                                               //
            records::field("tax_id_value", &Contractor::tax_id_value),                                             //
            records::field("regon", &Contractor::regon),                                                           //
            records::field("street", &Contractor::street),                                                         //
            records::field("building_number", &Contractor::building_number),                                       //
            records::field("apartment_number", &Contractor::apartment_number),                                     //
            records::field("postal_code", &Contractor::postal_code),                                               //
            records::field("city", &Contractor::city),                                                             //
            records::field("country_code", &Contractor::country_code),                                             //
            records::field("address_line1", &Contractor::address_line1).or_default(),                              //
            records::field("address_line2", &Contractor::address_line2).or_default(),                              //
            records::field("email", &Contractor::email),                                                           //
            records::field("phone", &Contractor::phone),                                                           //
            records::field("notes", &Contractor::notes),                                                           //
            records::field("is_active", &Contractor::is_active),                                                   //
            records::field("company_id", &Contractor::company_id),                                                 //
            records::field("is_jst", &Contractor::is_jst).or_default(),                                            //
            records::field("is_gv", &Contractor::is_gv).or_default(),                                              //
            records::field("email_language", &Contractor::email_language).or_default(records::EmailLanguage::pl),  //
            records::field("created_at", &Contractor::created_at),                                                 //
            records::field("updated_at", &Contractor::updated_at));
        return spec;
    }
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

    static const auto& json_spec() {
        static const auto spec = records::json_record<CreateContractorPayload>(
            "CreateContractorPayload",                                                                //
            records::field("name", &CreateContractorPayload::name),                                   //
            records::field("short_name", &CreateContractorPayload::short_name),                       //
            records::field("nip", &CreateContractorPayload::nip),                                     //
            records::field("tax_id_type", &CreateContractorPayload::tax_id_type),                     //
            records::field("tax_id_value", &CreateContractorPayload::tax_id_value),                   //
            records::field("regon", &CreateContractorPayload::regon),                                 //
            records::field("street", &CreateContractorPayload::street),                               //
            records::field("building_number", &CreateContractorPayload::building_number),             //
            records::field("apartment_number", &CreateContractorPayload::apartment_number),           //
            records::field("postal_code", &CreateContractorPayload::postal_code),                     //
            records::field("city", &CreateContractorPayload::city),                                   //
            records::field("country_code", &CreateContractorPayload::country_code),                   //
            records::field("address_line1", &CreateContractorPayload::address_line1).or_default(),    //
            records::field("address_line2", &CreateContractorPayload::address_line2).or_default(),    //
            records::field("email", &CreateContractorPayload::email),                                 //
            records::field("phone", &CreateContractorPayload::phone),                                 //
            records::field("notes", &CreateContractorPayload::notes),                                 //
            records::field("is_jst", &CreateContractorPayload::is_jst).or_default(),                  //
            records::field("is_gv", &CreateContractorPayload::is_gv).or_default(),                    //
            records::field("email_language", &CreateContractorPayload::email_language).or_default(),  //
            records::field("allow_duplicate", &CreateContractorPayload::allow_duplicate).or_default());
        return spec;
    }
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
