/*
 * Ties the JSON keys of the backed-up whitelist journal to the members of its structs. Each
 * `json_spec` builds its table in a function-local static on the first call and returns a
 * reference to that one object from then on, so the reference stays valid for callers that keep
 * it.
 */
#include "whitelist/store.hpp"

namespace fakton::whitelist::store {

// The quoted keys are the stored format: renaming a member is harmless, while changing a key stops
// matching backups already written with it.
const records::RecordSpec<SubjectCheckRow>& SubjectCheckRow::json_spec() {
    using records::field;
    using R = SubjectCheckRow;
    static const auto spec = records::record_spec<R>(
        "SubjectCheckRow", field("nip", &R::nip), field("check_date", &R::check_date),
        field("checked_at", &R::checked_at), field("source", &R::source), field("found", &R::found),
        field("status_vat", &R::status_vat), field("removal_date", &R::removal_date),
        field("restoration_date", &R::restoration_date), field("has_virtual_accounts", &R::has_virtual_accounts),
        field("account_numbers", &R::account_numbers), field("request_id", &R::request_id),
        field("request_date_time", &R::request_date_time), field("error_kind", &R::error_kind),
        field("error", &R::error));
    return spec;
}

const records::RecordSpec<AccountCheckRow>& AccountCheckRow::json_spec() {
    using records::field;
    using R = AccountCheckRow;
    // `nrb` and `account_assigned` occur only in this table; subject rows carry `found` and the
    // status fields instead.
    static const auto spec = records::record_spec<R>(
        "AccountCheckRow", field("nip", &R::nip), field("nrb", &R::nrb), field("check_date", &R::check_date),
        field("checked_at", &R::checked_at), field("source", &R::source),
        field("account_assigned", &R::account_assigned), field("request_id", &R::request_id),
        field("request_date_time", &R::request_date_time), field("error_kind", &R::error_kind),
        field("error", &R::error));
    return spec;
}

const records::RecordSpec<JournalExport>& JournalExport::json_spec() {
    using records::field;
    // Both lists are marked `or_default`, which no field of the two row tables is.
    static const auto spec = records::record_spec<JournalExport>(
        "JournalExport", field("subjects", &JournalExport::subjects).or_default(),
        field("accounts", &JournalExport::accounts).or_default());
    return spec;
}

}  // namespace fakton::whitelist::store
