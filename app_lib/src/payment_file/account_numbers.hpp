#pragma once

// Polish account numbers (NRB, 26 digits) and IBANs: what a user typed or an invoice carries
// turned into their canonical form, and their check digits. Payment files, payment codes, the
// bank-account forms and the whitelist journal all go through here (the NIP forms are
// util/nip.hpp).
// White space means the Unicode White_Space characters; nothing here fails otherwise than by
// giving none or false.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace fakton::payment_file {

// White space removed and upper-cased, an optional leading "PL", then exactly 26 ASCII digits:
// those digits, or none. Hyphens stay (and so make the text no NRB); check digits are not tested.
std::optional<std::string> to_nrb(std::string_view text);

// Exactly 26 ASCII digits passing the IBAN modulo-97 test with the country code PL; no cleaning.
bool nrb_checksum_valid(std::string_view nrb);

// Digits 3 to 10 of a text of exactly 26 ASCII digits (the bank's routing number), else none.
std::optional<std::string> routing_number(std::string_view nrb);

// 5 to 34 characters: two letters A-Z, two digits, letters and digits; the modulo-97 test on
// the text with its first four characters moved to the end. Lower-case letters fail.
bool iban_checksum_valid(std::string_view iban);

// White space removed and upper-cased, "PL" put before 26 bare digits; the result when its
// check digits hold, else none. A foreign IBAN passes as it is.
std::optional<std::string> to_iban(std::string_view text);

// The first of (account number, IBAN text) that is not blank and gives an NRB with valid check
// digits; a wrong account number falls back to a good IBAN.
std::optional<std::string> account_to_valid_nrb(std::string_view account_number, std::string_view iban);

// The same NRB held in place, for callers that check many accounts at once.
using NrbDigits = std::array<char, 26>;
std::optional<NrbDigits> account_to_valid_nrb_digits(std::string_view account_number, std::string_view iban);

// The first of (IBAN text, account number) that is not blank and gives a valid IBAN.
std::optional<std::string> account_to_valid_iban(std::string_view account_number, std::string_view iban);

}  // namespace fakton::payment_file
