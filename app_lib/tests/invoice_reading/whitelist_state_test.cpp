// The account state behind the list's whitelist marks, and the account numbers it compares.

#include <gtest/gtest.h>

#include "payment_file/account_numbers.hpp"
#include "util/nip.hpp"
#include "whitelist/invoice_states.hpp"
#include "whitelist/state.hpp"

namespace fakton::whitelist {
namespace {

using payment_file::account_to_valid_nrb;
using util::valid_nip;
using state::StateKind;
using store::AccountCheckRow;
using store::SubjectCheckRow;

// Derives the whitelist state of one bank account from rows of subject searches and account
// checks, all built in memory without a database. Small builders produce a successful search, a
// failed search and an account check, and the tests pass lists of them to the derivation together
// with the account number. One test goes through the rules case by case, one looks at the evidence
// and the JSON form of a state, and the last checks how NIPs and account numbers are normalised
// before they are compared.
constexpr const char* kNrb = "61109010140000071219812874";

// A null status stands for a subject that was not found: found is then false and the VAT status
// stays unset. An empty account list with a status means a found subject with no accounts listed.
SubjectCheckRow search(const char* day, const char* at, const char* status, std::vector<std::string> accounts = {},
                       bool virtual_accounts = false, const char* request = "R") {
    return {.nip = "5260250274",
            .check_date = day,
            .checked_at = at,
            .source = "auto",
            .found = status != nullptr,
            .status_vat = status ? std::optional<std::string>(status) : std::nullopt,
            .has_virtual_accounts = virtual_accounts,
            .account_numbers = std::move(accounts),
            .request_id = std::string(request)};
}
// Carries an error and neither a request id nor a VAT status.
SubjectCheckRow failed_search(const char* day, const char* at) {
    return {.nip = "5260250274",
            .check_date = day,
            .checked_at = at,
            .source = "auto",
            .error_kind = "temporary",
            .error = "timeout"};
}
// An unset answer makes a failed check, with an error kind and no request id. Otherwise the row
// holds the yes or no and the id "A", which differs from the "R" of the searches.
AccountCheckRow check(const char* day, const char* at, std::optional<bool> assigned, const char* nrb = kNrb) {
    AccountCheckRow row{.nip = "5260250274", .nrb = nrb, .check_date = day, .checked_at = at, .source = "manual"};
    if (assigned) {
        row.account_assigned = assigned;
        row.request_id = "A";
    } else {
        row.error_kind = "temporary";
    }
    return row;
}

// The state depends on calendar days as well as times. A listing of 1 March survives a failure at
// 11:00 that day but not one on 2 March. A not_listed result survives even a failure four days
// later, so an outage cannot hide an alert.
TEST(WhitelistState, DerivationExamples) {
    struct Case {
        const char* name;
        std::vector<SubjectCheckRow> subjects;
        std::vector<AccountCheckRow> accounts;
        StateKind expected;
    };
    // A search that reports virtual accounts does not settle the state when the number is missing
    // from its list. A check of the same day can: the one at 10:05 gives listed, while one from 27
    // February is ignored. Without such a check an older search without virtual accounts may still
    // give not_listed, but an older listing found only by search gives unchecked. Status words
    // match exactly, so "czynny" counts as an unknown word and gives failed.
    const std::vector<Case> cases = {
        {"no rows", {}, {}, StateKind::unchecked},
        {"listed by the search",
         {search("2025-03-01", "2025-03-01T10:00:00.000Z", "Czynny", {kNrb})},
         {},
         StateKind::listed},
        {"a failure the next day overrides",
         {search("2025-03-01", "2025-03-01T10:00:00.000Z", "Czynny", {kNrb}),
          failed_search("2025-03-02", "2025-03-02T08:00:00.000Z")},
         {},
         StateKind::failed},
        {"a failure the same day does not",
         {search("2025-03-01", "2025-03-01T10:00:00.000Z", "Czynny", {kNrb}),
          failed_search("2025-03-01", "2025-03-01T11:00:00.000Z")},
         {},
         StateKind::listed},
        {"not on the list", {search("2025-03-01", "2025-03-01T10:00:00.000Z", "Czynny")}, {}, StateKind::not_listed},
        {"an alert survives a later failure",
         {search("2025-03-01", "2025-03-01T10:00:00.000Z", "Czynny"),
          failed_search("2025-03-05", "2025-03-05T10:00:00.000Z")},
         {},
         StateKind::not_listed},
        {"an account check the same day decides",
         {search("2025-03-01", "2025-03-01T10:00:00.000Z", "Czynny", {}, true)},
         {check("2025-03-01", "2025-03-01T10:05:00.000Z", true)},
         StateKind::listed},
        {"an older check does not count with virtual accounts",
         {search("2025-03-01", "2025-03-01T10:00:00.000Z", "Czynny", {}, true)},
         {check("2025-02-27", "2025-02-27T10:05:00.000Z", false)},
         StateKind::unchecked},
        {"virtual accounts fall back on an older search without them",
         {search("2025-02-01", "2025-02-01T10:00:00.000Z", "Czynny"),
          search("2025-03-01", "2025-03-01T10:00:00.000Z", "Czynny", {}, true)},
         {},
         StateKind::not_listed},
        {"checks of another account play no part",
         {search("2025-03-01", "2025-03-01T10:00:00.000Z", "Czynny", {kNrb})},
         {check("2025-03-09", "2025-03-09T10:00:00.000Z", std::nullopt, "60102010260000042270201111")},
         StateKind::listed},
        {"exempt payer",
         {search("2025-03-01", "2025-03-01T10:00:00.000Z", "Zwolniony")},
         {},
         StateKind::not_applicable},
        {"not found", {search("2025-03-01", "2025-03-01T10:00:00.000Z", nullptr)}, {}, StateKind::not_applicable},
        {"unknown status word", {search("2025-03-01", "2025-03-01T10:00:00.000Z", "czynny")}, {}, StateKind::failed},
        {"only a failed check", {}, {check("2025-03-01", "2025-03-01T10:00:00.000Z", std::nullopt)}, StateKind::failed},
        {"a check without a search", {}, {check("2025-03-01", "2025-03-01T10:00:00.000Z", true)}, StateKind::unchecked},
        {"a success on the failure's day restores the state",
         {search("2025-03-01", "2025-03-01T10:00:00.000Z", "Czynny", {kNrb}),
          failed_search("2025-03-02", "2025-03-02T08:00:00.000Z"),
          search("2025-03-02", "2025-03-02T09:00:00.000Z", "Czynny", {kNrb})},
         {},
         StateKind::listed},
        {"equal stamps: the later row decides",
         {search("2025-03-01", "2025-03-01T10:00:00.000Z", "Czynny", {kNrb}),
          search("2025-03-01", "2025-03-01T10:00:00.000Z", "Czynny")},
         {},
         StateKind::not_listed},
        {"a newer failed check of the account",
         {search("2025-03-01", "2025-03-01T10:00:00.000Z", "Czynny", {}, true)},
         {check("2025-03-01", "2025-03-01T10:05:00.000Z", true),
          check("2025-03-02", "2025-03-02T10:05:00.000Z", std::nullopt)},
         StateKind::failed},
        {"virtual fallback keeps an older listing only when it rests on a check",
         {search("2025-02-01", "2025-02-01T10:00:00.000Z", "Czynny", {kNrb}, false, "B"),
          search("2025-03-01", "2025-03-01T10:00:00.000Z", "Czynny", {}, true)},
         {check("2025-01-01", "2025-01-01T10:00:00.000Z", true)},
         StateKind::unchecked},
    };
    // Rows in each list run from the oldest to the newest. Where two stamps are equal the position
    // decides, so swapping the two rows of that case would change its result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The account is the same for every case, so a row for any other number must have no
        // effect, even when it is a newer failure.
        EXPECT_EQ(state::derive(c.subjects, c.accounts, kNrb).state, c.expected);
    }
}

TEST(WhitelistState, EvidenceAndJsonForm) {
    // With no rows, every evidence field is written as null and none is left out. The account
    // number comes first, on the same level as the state's own fields.
    const InvoiceAccountState none{.nrb = kNrb, .state = state::derive({}, {}, kNrb)};
    EXPECT_EQ(records::write_json_compact(none),
              std::string(R"({"nrb":")") + kNrb +
                  R"(","state":"unchecked","check_date":null,"request_id":null,"request_date_time":null,)"
                  R"("status_vat":null,"error_kind":null,"error":null})");

    SubjectCheckRow no_status = search("2025-03-01", "2025-03-01T10:00:00.000Z", "Czynny");
    // The subject still counts as found, so this is an answer without a status word and not a
    // missing subject.
    no_status.status_vat.reset();
    const std::vector<SubjectCheckRow> rows{no_status};
    const auto unknown = state::derive(rows, {}, kNrb);
    EXPECT_EQ(unknown.state, StateKind::failed);
    EXPECT_EQ(unknown.error_kind, "temporary");
    EXPECT_EQ(unknown.error, "Nieznany status VAT w odpowiedzi MF: brak");
    // The search did get an answer, so its request id is kept as evidence even though the state is
    // failed.
    EXPECT_EQ(unknown.request_id, "R");
    EXPECT_EQ(unknown.status_vat, std::nullopt);

    // The state describes the failure alone: the date is 2 March, and the request id and the
    // status "Czynny" of the earlier search are not carried over.
    const std::vector<SubjectCheckRow> failing{search("2025-03-01", "2025-03-01T10:00:00.000Z", "Czynny", {kNrb}),
                                               failed_search("2025-03-02", "2025-03-02T08:00:00.000Z")};
    EXPECT_EQ(state::derive(failing, {}, kNrb),
              (state::AccountWhitelistState{.check_date = "2025-03-02", .error_kind = "temporary", .error = "timeout",
                                            .state = StateKind::failed}));

    // Nothing was asked, so there is no check date, and the error is permanent where a timeout is
    // temporary.
    const auto unqueried = state::AccountWhitelistState::failed_without_query("Brak NIP");
    EXPECT_EQ(records::write_json_compact(unqueried),
              R"({"state":"failed","check_date":null,"request_id":null,"request_date_time":null,)"
              R"("status_vat":null,"error_kind":"permanent","error":"Brak NIP"})");
}

TEST(WhitelistState, AccountNumbersAndNips) {
    // The country prefix, space and hyphens are stripped before the checksum is tested.
    EXPECT_EQ(valid_nip(std::string("PL 526-025-02-74")), "5260250274");
    // The weighted sum of the first nine digits is 169, and 169 mod 11 = 4, so the last digit must
    // be 4 and not 5.
    EXPECT_EQ(valid_nip(std::string("5260250275")), std::nullopt);  // checksum
    EXPECT_EQ(valid_nip(std::nullopt), std::nullopt);
    // A blank account number falls through to the IBAN, whose lower-case prefix and spaces are
    // removed.
    EXPECT_EQ(account_to_valid_nrb("  ", std::string("pl61 1090 1014 0000 0712 1981 2874")), kNrb);
    // The changed last digit breaks the check digits, and the empty IBAN offers nothing to fall
    // back on.
    EXPECT_EQ(account_to_valid_nrb("61109010140000071219812875", ""), std::nullopt);
    EXPECT_EQ(account_to_valid_nrb("61109010140000071219812875", kNrb), kNrb);  // the IBAN when the number fails
}

}  // namespace
}  // namespace fakton::whitelist
