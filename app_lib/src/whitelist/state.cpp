/*
 * Turns the journal rows of one NIP into the state of a single account. derive filters the account
 * rows, gets the state of the successful evidence from verdict, and then decides whether a later
 * failure replaces it. Rows are ranked by the text of checked_at and compared by day through
 * check_date. verdict calls itself on older searches when the newest one cannot settle the account
 * because of virtual accounts.
 */
#include "whitelist/state.hpp"

#include <algorithm>

namespace fakton::whitelist::state {

namespace {

using store::AccountCheckRow;
using store::SubjectCheckRow;

bool subject_ok(const SubjectCheckRow& r) { return !r.error_kind; }
// A row with neither an error nor an answer proves nothing, so it does not count as a success.
bool account_ok(const AccountCheckRow& r) { return !r.error_kind && r.account_assigned.has_value(); }

// The row with the greatest `checked_at` among those passing `keep`; on equal stamps the
// later one in the list.
template <class Row, class Keep>
const Row* newest(std::span<const Row> rows, Keep keep) {
    const Row* best = nullptr;
    for (const Row& row : rows)
        if (keep(row) && (!best || row.checked_at >= best->checked_at)) best = &row;
    return best;
}

template <class Keep>
const AccountCheckRow* newest_account(std::span<const AccountCheckRow* const> rows, Keep keep) {
    const AccountCheckRow* best = nullptr;
    for (const AccountCheckRow* row : rows)
        if (keep(*row) && (!best || row->checked_at >= best->checked_at)) best = row;
    return best;
}

template <class Row>
AccountWhitelistState failed_from(const Row& row) {
    AccountWhitelistState s;
    s.state = StateKind::failed;
    s.check_date = row.check_date;
    s.error_kind = row.error_kind;
    s.error = row.error;
    return s;
}

// A status outside the known ones is reported as a temporary failure but keeps the request data,
// because the list did answer.
AccountWhitelistState unknown_status(const SubjectCheckRow& s) {
    AccountWhitelistState out;
    out.state = StateKind::failed;
    out.check_date = s.check_date;
    out.request_id = s.request_id;
    out.request_date_time = s.request_date_time;
    out.status_vat = s.status_vat;
    out.error_kind = "temporary";
    out.error = "Nieznany status VAT w odpowiedzi MF: " + s.status_vat.value_or("brak");
    return out;
}

}  // namespace

AccountWhitelistState AccountWhitelistState::from_subject(const SubjectCheckRow& row, StateKind kind) {
    AccountWhitelistState s;
    s.state = kind;
    s.check_date = row.check_date;
    s.request_id = row.request_id;
    s.request_date_time = row.request_date_time;
    s.status_vat = row.status_vat;
    return s;
}

// There was no query, so the check date and the request data stay absent.
AccountWhitelistState AccountWhitelistState::failed_without_query(std::string message) {
    AccountWhitelistState s;
    s.state = StateKind::failed;
    s.error_kind = "permanent";
    s.error = std::move(message);
    return s;
}

// The newest successful search decides first. Without one the result is unchecked, and a NIP that
// was not found, is exempt or is not registered makes the account not applicable.
AccountWhitelistState verdict(std::span<const SubjectCheckRow> subjects,
                              std::span<const AccountCheckRow* const> accounts, std::string_view nrb) {
    const SubjectCheckRow* s = newest(subjects, subject_ok);
    if (!s) return {};
    if (!s->found) return AccountWhitelistState::from_subject(*s, StateKind::not_applicable);
    if (!s->status_vat) return unknown_status(*s);
    const std::string& status = *s->status_vat;
    if (status == "Zwolniony" || status == "Niezarejestrowany")
        return AccountWhitelistState::from_subject(*s, StateKind::not_applicable);
    if (status != "Czynny") return unknown_status(*s);

    if (std::find(s->account_numbers.begin(), s->account_numbers.end(), nrb) != s->account_numbers.end())
        return AccountWhitelistState::from_subject(*s, StateKind::listed);

    // An account check counts only from the day of the search onwards. A check made earlier on the
    // same day still counts, as days are compared and not stamps.
    const std::string& search_day = s->check_date;
    if (const AccountCheckRow* a = newest_account(
            accounts, [&](const AccountCheckRow& r) { return account_ok(r) && r.check_date >= search_day; })) {
        AccountWhitelistState out;
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): account_ok checks it
        out.state = *a->account_assigned ? StateKind::listed : StateKind::not_listed;
        out.check_date = a->check_date;
        out.request_id = a->request_id;
        out.request_date_time = a->request_date_time;
        out.status_vat = s->status_vat;
        return out;
    }
    if (!s->has_virtual_accounts) return AccountWhitelistState::from_subject(*s, StateKind::not_listed);

    // Virtual accounts: the list cannot show every account, so older evidence decides.
    std::vector<SubjectCheckRow> older;
    // The strict comparison drops the newest search and those with its stamp, so each recursion
    // has fewer rows and must end.
    for (const SubjectCheckRow& row : subjects)
        if (row.checked_at < s->checked_at) older.push_back(row);
    // Example: a search on 2024-05-07 lacks the account, a check on 2024-05-08 says it is
    // assigned, and a search on 2024-05-10 lacks it but shows virtual accounts. The check is too
    // old for the last search, but fits the one of 2024-05-07, so the account stays listed.
    AccountWhitelistState r = verdict(older, accounts, nrb);
    if (r.state == StateKind::not_listed) return r;
    // An older listed state holds only if an account check gave it, which the shared request id
    // shows. An account that was merely on an older search's list and is gone from the newest one
    // becomes unchecked.
    if (r.state == StateKind::listed && r.request_id) {
        const bool from_account_check = std::any_of(accounts.begin(), accounts.end(), [&](const AccountCheckRow* a) {
            return account_ok(*a) && a->request_id == r.request_id;
        });
        if (from_account_check) return r;
    }
    return {};
}

AccountWhitelistState derive(std::span<const SubjectCheckRow> subjects, std::span<const AccountCheckRow> accounts,
                             std::string_view nrb) {
    std::vector<const AccountCheckRow*> kept;
    for (const AccountCheckRow& row : accounts)
        if (row.nrb == nrb) kept.push_back(&row);

    AccountWhitelistState v = verdict(subjects, kept, nrb);

    // A failed search matters only if it is later than every success, and a failed account check
    // only if it is later than the last successful account check; a newer search does not cancel
    // it.
    const SubjectCheckRow* subject_success = newest(subjects, subject_ok);
    const AccountCheckRow* account_success = newest_account(kept, account_ok);
    std::optional<std::string> last_success;
    if (subject_success) last_success = subject_success->checked_at;
    if (account_success && (!last_success || account_success->checked_at > *last_success))
        last_success = account_success->checked_at;

    const SubjectCheckRow* subject_failure = newest(subjects, [](const SubjectCheckRow& r) { return !subject_ok(r); });
    if (subject_failure && last_success && !(subject_failure->checked_at > *last_success)) subject_failure = nullptr;

    const AccountCheckRow* account_failure =
        newest_account(kept, [](const AccountCheckRow& r) { return !account_ok(r); });
    if (account_failure && account_success && !(account_failure->checked_at > account_success->checked_at))
        account_failure = nullptr;

    if (!subject_failure && !account_failure) return v;

    AccountWhitelistState failed;
    std::string failure_day;
    // On equal stamps the failed account check is reported, being the more specific of the two.
    if (subject_failure && (!account_failure || subject_failure->checked_at > account_failure->checked_at)) {
        failed = failed_from(*subject_failure);
        failure_day = subject_failure->check_date;
    } else {
        failed = failed_from(*account_failure);
        failure_day = account_failure->check_date;
    }

    // With no evidence any remaining failure is shown, and not_listed is kept whatever failed
    // later. Otherwise the day decides: an account listed on 2024-05-10 stays listed after a
    // failure that day and turns failed after one on 2024-05-11.
    if (v.state == StateKind::unchecked) return failed;
    if (v.state == StateKind::not_listed) return v;
    if (failure_day > v.check_date.value_or(std::string())) return failed;
    return v;
}

const records::RecordSpec<AccountWhitelistState>& AccountWhitelistState::json_spec() {
    using records::field;
    using S = AccountWhitelistState;
    static const auto spec = records::record_spec<S>(
        "AccountWhitelistState", field("state", &S::state), field("check_date", &S::check_date),
        field("request_id", &S::request_id), field("request_date_time", &S::request_date_time),
        field("status_vat", &S::status_vat), field("error_kind", &S::error_kind), field("error", &S::error));
    return spec;
}

}  // namespace fakton::whitelist::state
