#pragma once

// Canonical forms of a payee's NIP and bank account, as payment files, payment codes and the
// whitelist journal use them: 10 digits with a valid NIP checksum, 26 digits with a valid NRB
// checksum.

#include <optional>
#include <string>
#include <string_view>

namespace fakton::payment_file {

// White space and hyphens removed, upper-cased, one leading "PL" dropped; exactly 10 ASCII
// digits, or none. The checksum is not looked at.
std::optional<std::string> normalize_nip(std::string_view nip);

// Exactly 10 ASCII digits whose weighted sum (6, 5, 7, 2, 3, 4, 5, 6, 7) modulo 11 is the
// tenth digit (a remainder of 10 is never valid).
bool nip_checksum_valid(std::string_view nip);

// The canonical NIP when the text is present, normalises and passes the checksum.
std::optional<std::string> valid_nip(const std::optional<std::string>& nip);

// Exactly 26 ASCII digits passing the IBAN modulo-97 test with the country code PL.
bool nrb_checksum_valid(std::string_view nrb);

// The 26-digit NRB of the account number, else of the IBAN; each text is skipped when
// blank, loses its white space and case, may start with "PL" and must then hold 26 digits.
std::optional<std::string> account_to_valid_nrb(std::string_view account_number, std::string_view iban);

}  // namespace fakton::payment_file
