#pragma once

// What the contractor create and update tools share: the table entries of the fields both
// records hold, the production warning of the writing tools, and the checks before a write.

#include <optional>
#include <string>
#include <string_view>

#include "cli/registry/contractors.hpp"
#include "db/models/contractor.hpp"

namespace fakton::cli::registry::contractors {

namespace detail {

using F = ContractorFields;

inline constexpr std::string_view kAddressLine2Help =
    "Free address line 2 (Wolna linia adresu 2) — optional, requires address_line1";
inline constexpr std::string_view kAddressLine2Schema =
    "Free address line 2 (Wolna linia adresu 2) — optional, requires address_line1.";
inline constexpr std::string_view kProductionWarning =
    "⚠️ When the current environment is `production`, you MUST confirm the action with the user before calling "
    "this tool. Call `get_environment` first if unsure which environment is active or which company is selected "
    "(the active company can change mid-session via `switch_company`).";

// The NIP and the structured address, alike in the create and update tables.
inline auto nip_and_address_params() {
    return records::field_group(
        param("nip", &F::nip)
            .option("NIP")
            .help("Polish NIP: 10 digits with a valid checksum, dashes allowed and dropped (NIP); a foreign identifier "
                  "goes in tax_id_type and tax_id_value"),
        param("street", &F::street).option("STREET").help("Street (Ulica)"),
        param("building_number", &F::building_number).option("BUILDING_NUMBER").help("Building number (Numer budynku)"),
        param("apartment_number", &F::apartment_number)
            .option("APARTMENT_NUMBER")
            .help("Apartment number (Numer lokalu)"),
        param("postal_code", &F::postal_code).option("POSTAL_CODE").help("Postal code (Kod pocztowy)"),
        param("city", &F::city).option("CITY").help("City (Miasto)"));
}

// The second free line and the short name, alike in both tables.
inline auto second_line_and_short_name_params() {
    return records::field_group(
        param("address_line2", &F::address_line2)
            .option("ADDRESS_LINE2")
            .help(kAddressLine2Help)
            .schema_help(kAddressLine2Schema),
        param("short_name", &F::short_name).option("SHORT_NAME").help("Short name / alias (Nazwa skrócona)"));
}

// The foreign identifier's value, REGON, contact, notes and the two flags, alike in both tables.
inline auto registers_and_contact_params() {
    return records::field_group(param("tax_id_value", &F::tax_id_value)
                                    .option("TAX_ID_VALUE")
                                    .help("Foreign tax ID value (Zagraniczny identyfikator podatkowy)"),
                                param("regon", &F::regon).option("REGON").help("REGON number"),
                                param("email", &F::email).option("EMAIL").help("Email address"),
                                param("phone", &F::phone).option("PHONE").help("Phone number"),
                                param("notes", &F::notes).option("NOTES").help("Internal notes (Notatki)"),
                                param("is_jst", &F::is_jst)
                                    .optional_value("IS_JST")
                                    .help("Jednostka samorządu terytorialnego — local government unit (JST)"),
                                param("is_gv", &F::is_gv).optional_value("IS_GV").help("Grupa VAT — VAT group member"));
}

}  // namespace detail

// The checks every contractor write makes before the core: a name, and a NIP that is one.
util::Result<void> check_identity(db::models::CreateContractorPayload& payload);

util::Result<nlohmann::json> contractor_reply(util::Result<db::models::Contractor> contractor);

}  // namespace fakton::cli::registry::contractors
