#pragma once

// The company's stored KSeF token: kept encrypted in its configuration row, together with the
// environment it was saved in. Nothing here logs or returns the token in any form.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/enums.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Pool;
}

namespace fakton::ksef {

// The longest token KSeF issues, in characters.
inline constexpr std::size_t kMaxKsefTokenLength = 160;

// Refuses, before anything is encrypted, a text that cannot be a KSeF token: empty, longer than
// kMaxKsefTokenLength characters or than RSA-OAEP of KSeF's key carries, not well-formed UTF-8,
// holding white space, control or invisible format characters, or anything beyond printable
// ASCII. The sentences name the fault, never the token.
util::Result<void> check_ksef_token_form(std::string_view token);

// Trims the token, checks its form (check_ksef_token_form), encrypts it and replaces any
// earlier token of the company. Fails with "Token nie może być pusty." for a blank token (nothing written) and with
// "Nie znaleziono konfiguracji firmy — token nie został zapisany." when the company has no
// configuration row.
util::Result<void> save_ksef_token_core(const db::Pool& pool, std::int64_t company_id, records::KsefEnvironment env,
                                        std::string_view token);

}  // namespace fakton::ksef
