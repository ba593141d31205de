#pragma once

// The whitelist state of one payee account, derived from the journal rows of its NIP. Pure
// functions: nothing is stored, so a state always reflects every query made so far.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/enums.hpp"
#include "records/json_record.hpp"
#include "whitelist/store.hpp"

namespace fakton::whitelist::state {

enum class StateKind { unchecked, listed, not_listed, not_applicable, failed };

}  // namespace fakton::whitelist::state

// The JSON form of a kind is its bare name.
template <>
struct fakton::records::EnumSpec<fakton::whitelist::state::StateKind> {
    static constexpr std::string_view name = "StateKind";
    static constexpr std::array<std::string_view, 5> codes{"unchecked", "listed", "not_listed", "not_applicable",
                                                           "failed"};
};

namespace fakton::whitelist::state {

struct AccountWhitelistState {
    std::optional<std::string> check_date;
    std::optional<std::string> request_id;
    std::optional<std::string> request_date_time;
    std::optional<std::string> status_vat;
    std::optional<std::string> error_kind;
    std::optional<std::string> error;
    StateKind state = StateKind::unchecked;
    bool operator==(const AccountWhitelistState&) const = default;

    // The given kind, with the date, request data and VAT status of the search.
    static AccountWhitelistState from_subject(const store::SubjectCheckRow& row, StateKind kind);
    // Failed for an account that cannot be queried at all.
    static AccountWhitelistState failed_without_query(std::string message);

    // Written flattened into the object that holds it, kind first, absent values as null.
    static const records::RecordSpec<AccountWhitelistState>& json_spec();
};

// The state of `nrb` from all subject rows and all account rows of one NIP (account rows of
// other numbers are ignored); a later failure overrides older evidence only from a later day,
// and never hides not_listed.
AccountWhitelistState derive(std::span<const store::SubjectCheckRow> subjects,
                             std::span<const store::AccountCheckRow> accounts, std::string_view nrb);

// The state from the newest successful evidence alone; `accounts` hold rows of `nrb` only.
AccountWhitelistState verdict(std::span<const store::SubjectCheckRow> subjects,
                              std::span<const store::AccountCheckRow* const> accounts, std::string_view nrb);

}  // namespace fakton::whitelist::state
