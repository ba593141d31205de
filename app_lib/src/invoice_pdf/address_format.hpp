#pragma once

// How addresses are written per country on the invoice PDF (which comes first, house number
// or street, city or postal code, and the word before a bare apartment number), and the
// country names printed under foreign addresses.

#include <optional>
#include <string>
#include <string_view>

#include "invoice_pdf/inputs.hpp"

namespace fakton::invoice_pdf::address_format {

struct AddressFormat {
    // Put before an apartment that begins with a digit ("Apt 21B").
    std::optional<std::string_view> apartment_prefix;
    bool number_before_street = false;
    bool city_before_postal_code = false;
    bool operator==(const AddressFormat&) const = default;
};

// The format of a country code (trimmed, any case). Every country without a record of its
// own, Poland included, gets the default; a code outside the FA(3) dictionary is logged.
AddressFormat format_for(std::string_view country_code);

// "Długa 12/4", or "350 Fifth Avenue, Apt 21B" where the number comes first. Without
// street and number only the apartment is left.
std::string street_line(const AddressFormat& format, std::string_view street, std::string_view building_number,
                        std::optional<std::string_view> apartment);

// "00-950 Warszawa", or "London SW1A 1AA" where the city comes first.
std::string city_line(const AddressFormat& format, std::string_view postal_code, std::string_view city);

// The upper-case country name in the language; an unknown code is printed as the code itself
// (upper-cased) and logged.
std::string country_name(std::string_view country_code, PdfLanguage language);

}  // namespace fakton::invoice_pdf::address_format
