#pragma once

// Canonical form of a payee's bank account, as payment files, payment codes and the whitelist
// journal use it: 26 digits with a valid NRB checksum. The NIP forms are util/nip.hpp.

#include <optional>
#include <string>
#include <string_view>

namespace fakton::payment_file {

// Exactly 26 ASCII digits passing the IBAN modulo-97 test with the country code PL.
bool nrb_checksum_valid(std::string_view nrb);

// The 26-digit NRB of the account number, else of the IBAN; each text is skipped when
// blank, loses its white space and case, may start with "PL" and must then hold 26 digits.
std::optional<std::string> account_to_valid_nrb(std::string_view account_number, std::string_view iban);

}  // namespace fakton::payment_file
