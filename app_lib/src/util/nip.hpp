#pragma once

// Canonical forms of a Polish tax number (NIP), as the FA(3) writer, payment files, payment
// codes and the whitelist journal use them: 10 digits, with or without the checksum tested.

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace fakton::util {

// White space and hyphens removed, upper-cased, one leading "PL" dropped; exactly 10 ASCII
// digits, or none. The checksum is not looked at.
std::optional<std::string> normalize_nip(std::string_view nip);

// Exactly 10 ASCII digits whose weighted sum (6, 5, 7, 2, 3, 4, 5, 6, 7) modulo 11 is the
// tenth digit (a remainder of 10 is never valid).
bool nip_checksum_valid(std::string_view nip);

// The canonical NIP when the text is present, normalises and passes the checksum.
std::optional<std::string> valid_nip(const std::optional<std::string>& nip);

// Whether a party's identifier is a Polish NIP: of the type "NIP", or of no type at all.
bool is_nip_type(const std::optional<std::string>& tax_id_type);

// A party's identifier as it is kept: a Polish NIP in its canonical form and only with a valid
// check digit, else the sentence "Niepoprawny NIP <whose> …"; an identifier of another kind, or
// a blank one, as it was given.
Result<std::optional<std::string>> checked_nip(const std::optional<std::string>& nip,
                                               const std::optional<std::string>& tax_id_type, std::string_view whose);

}  // namespace fakton::util
