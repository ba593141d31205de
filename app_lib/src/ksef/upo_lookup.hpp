#pragma once

// UPO receipts: the download of one invoice's UPO in one session, the map of KSeF numbers to
// the sessions they were sent in, and the search of a company's past sessions for an invoice
// whose session was never recorded, within fixed request budgets (KSeF limits session queries).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/pool.hpp"
#include "ksef/error.hpp"

namespace fakton::ksef {

class KsefClient;

// The UPO XML of a 2xx answer whose body begins (after blanks) with "<"; `RateLimited` for 429,
// `Http` (status, body) for any other status; `Parse` for an empty or non-XML body.
KsefResult<std::string> fetch_upo(KsefClient& client, std::string_view access_token,
                                  std::string_view session_reference, std::string_view ksef_number);

// Records the session of a KSeF number; false (logged) when the write failed.
bool remember_session(const db::Pool& pool, std::int64_t company_id, std::string_view ksef_number,
                      std::string_view session_reference);
// The same on a connection the caller holds, inside its transaction when it has one.
bool remember_session(db::Connection& conn, std::int64_t company_id, std::string_view ksef_number,
                      std::string_view session_reference);

// The acceptance date inside a KSeF number ("{nip}-YYYYMMDD-…").
std::optional<std::chrono::year_month_day> ksef_number_date(std::string_view ksef_number);

// Midnight-UTC texts of the days around the acceptance date.
// A receipt whose bytes differ from the hash KSeF states for them: damaged on the way, not
// stored, to be fetched again.
inline constexpr std::string_view kDamagedUpo =
    "Potwierdzenie UPO dotarło z KSeF uszkodzone (jego skrót nie zgadza się z podanym przez KSeF), więc go nie "
    "zapisano. Spróbuj pobrać je ponownie za chwilę.";

struct UpoSearch {
    std::string created_from;   // D - 2 days
    std::string created_to;     // D + 1 day
    std::string modified_from;  // D - 1 day
    bool operator==(const UpoSearch&) const = default;
};
std::optional<UpoSearch> search_window(std::string_view ksef_number);

struct UpoFound {
    std::string session_reference;
    std::string upo_xml;
};
struct UpoNotYetAvailable {
    std::string session_reference;
};
struct UpoUnavailable {
    std::string session_reference;
    std::uint16_t status = 0;
};
struct UpoNotFound {
    std::uint64_t sessions_examined = 0;
    bool budget_exhausted = false;
};
using UpoLookup = std::variant<UpoFound, UpoNotYetAvailable, UpoUnavailable, UpoNotFound>;

// "Today" for telling a UPO not served yet from one that should exist; the local date by default.
std::chrono::year_month_day local_today();

// The UPO of an invoice in a session believed to hold it: a 400/404/406 is `NotYetAvailable`
// while the invoice is at most a day old, else `Unavailable`.
KsefResult<UpoLookup> fetched(KsefClient& client, std::string_view access_token, std::string_view session_reference,
                              std::string_view ksef_number, std::chrono::year_month_day today = local_today());

UpoNotFound not_found(std::string_view ksef_number, std::uint64_t examined, bool budget_exhausted);

// Finds the session of an invoice (the session map first, then the listing of the days around
// its acceptance) and downloads its UPO. What it learns is remembered for later lookups.
KsefResult<UpoLookup> find_and_fetch_upo(const db::Pool& pool, KsefClient& client, std::string_view access_token,
                                         std::int64_t company_id, std::string_view ksef_number,
                                         std::chrono::year_month_day today = local_today());

}  // namespace fakton::ksef
