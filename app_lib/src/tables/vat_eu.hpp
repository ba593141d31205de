#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

// The VAT identifier of a business registered for VAT in another EU country, as FA(3) states
// it: a country prefix from its list of EU codes and the number after it.
namespace fakton::tables::vat_eu {

struct VatEuId {
    std::string code;    // KodUE: two upper-case letters of the EU list ("EL" for Greece)
    std::string number;  // NrVatUE: 1 to 12 characters, digits, A-Z, "+" or "*"
    bool operator==(const VatEuId&) const = default;
};

// Blanks dropped and letters upper-cased (the identifier is the same either way), then split
// into the prefix and the number; a prefix outside the EU list or a number FA(3) cannot take
// is refused with a Polish sentence naming the value.
util::Result<VatEuId> parse_vat_eu_id(std::string_view value);

}  // namespace fakton::tables::vat_eu
