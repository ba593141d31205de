#pragma once

// The engine of the checks a user starts (bulk check, payment-file preflight): the NIPs not
// searched successfully today are searched with the manual quota, the accounts the search
// cannot decide are checked one by one, and every answer, or the reason no query was made,
// is appended to the journal with the source "manual".

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "util/error.hpp"
#include "whitelist/client.hpp"
#include "whitelist/invoice_states.hpp"
#include "whitelist/store.hpp"

namespace fakton::db {
class Pool;
}

namespace fakton::whitelist::recheck {

struct RecheckOutcome {
    // The journal of the request's NIPs with every row this run wrote.
    store::Journal journal;
    // The list rate-limited, or the manual search or check quota of the day ran out.
    bool rate_limited = false;
};

// "Dzienny limit zapytań do MF wyczerpany. Kolejne sprawdzenie po północy." (rate_limited)
client::MfError limit_error();

util::Result<RecheckOutcome> recheck_core(const db::Pool& pool, std::int64_t company_id,
                                          std::span<const InvoiceAccounts> entries, client::MfClient& client,
                                          const std::filesystem::path& data_dir, std::string_view today);

// The NIP's newest successful search shows an active payer with virtual accounts whose list
// lacks the account, and no definite answer for the account was recorded today.
bool needs_check(const store::Journal& journal, std::string_view nip, std::string_view nrb, std::string_view today);

}  // namespace fakton::whitelist::recheck
