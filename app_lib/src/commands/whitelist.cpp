/*
 * Runs the VAT whitelist checks behind the window's commands and condenses their results. The two
 * user-started checks begin with check_setup, while the read-only view and the payment preflight
 * treat an unavailable environment as a normal result. Query results are written to a journal in
 * the database, and the state shown for an account is derived from journal rows, not straight from
 * an answer. The bulk check and the preflight leave querying to recheck_core; the single check
 * does its own querying, quota use and writing here.
 */
#include "commands/whitelist.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "app_state/app_state.hpp"
#include "commands/payment_file.hpp"
#include "db/pool.hpp"
#include "whitelist/quota.hpp"
#include "whitelist/state.hpp"
#include "whitelist/store.hpp"

namespace fakton::commands::whitelist {

namespace wl = ::fakton::whitelist;

namespace {

using wl::client::MfError;
using wl::client::MfErrorKind;
using wl::state::StateKind;
using wl::store::AccountCheckRow;
using wl::store::CheckSource;
using wl::store::SubjectCheckRow;

// Wraps the plain text error in an AppError carrying the NO_ACTIVE_COMPANY code, so callers can
// tell this case from other failures without reading the message.
std::expected<std::int64_t, util::AppError> company_of(const app_state::AppState& state) {
    auto company = state.require_company_id();
    if (!company)
        return std::unexpected(util::AppError(std::string(no_active_company_code), std::move(company.error())));
    return *company;
}

std::expected<wl::client::MfClient, util::AppError> production_client() {
    auto client = wl::client::MfClient::production();
    if (!client) return std::unexpected(util::AppError(std::move(client.error())));
    return std::move(*client);
}

// What every check a user starts needs first: the company, production, a client.
struct CheckSetup {
    std::int64_t company_id;
    wl::client::MfClient client;
};

// The first failure wins: with no active company the user gets that error even where the whitelist
// is unavailable. No client is made until availability has been confirmed.
std::expected<CheckSetup, util::AppError> check_setup(const app_state::AppState& state) {
    auto company = company_of(state);
    if (!company) return std::unexpected(std::move(company.error()));
    if (auto available = require_available(state); !available) return std::unexpected(std::move(available.error()));
    auto client = production_client();
    if (!client) return std::unexpected(std::move(client.error()));
    return CheckSetup{.company_id = *company, .client = std::move(*client)};
}

}  // namespace

std::expected<void, util::AppError> require_available(const app_state::AppState& state) {
    if (wl::availability(state) == Availability::available) return {};
    return std::unexpected(util::AppError(util::error_codes::whitelist_unavailable, std::string(unavailable_message)));
}

// Taken from the same Stamp type that dates the journal rows, so queries, quota and rows share one
// date format.
std::string today() { return wl::store::Stamp::now().check_date; }

std::expected<BulkWhitelistResult, util::AppError> bulk_check_core(const app_state::AppState& state,
                                                                   std::span<const std::int64_t> invoice_ids) {
    auto setup = check_setup(state);
    if (!setup) return std::unexpected(std::move(setup.error()));
    const std::int64_t company_id = setup->company_id;
    wl::client::MfClient& mf = setup->client;
    const db::Pool pool = state.db();
    // Read once and passed on, so a run that crosses midnight keeps a single date for its queries.
    const std::string date = today();

    auto entries = wl::load_invoice_accounts(pool, company_id, invoice_ids);
    if (!entries) return std::unexpected(util::AppError(std::move(entries.error())));
    BulkWhitelistResult result;
    // Repeated ids must not count as skipped. For ids 5, 5, 7 where only invoice 5 yields an
    // entry, distinct holds 2, entries holds 1, and skipped_invoices becomes 1. The size
    // comparison before the subtraction keeps the unsigned difference from wrapping.
    const std::set<std::int64_t> distinct(invoice_ids.begin(), invoice_ids.end());
    if (distinct.size() > entries->size())
        result.skipped_invoices = static_cast<std::uint32_t>(distinct.size() - entries->size());
    // With nothing to check it returns before recheck_core is called; the skipped count is already
    // set and goes back with zero counters.
    if (entries->empty()) return result;

    auto outcome = wl::recheck::recheck_core(pool, company_id, *entries, mf, state.data_dir(), date);
    if (!outcome) return std::unexpected(util::AppError(std::move(outcome.error())));
    // Counts each pair of NIP and account once, however many invoices share it: two invoices from
    // one seller with the same account add 1 in total. The state counters therefore count
    // accounts, while skipped_invoices counts invoices.
    std::set<std::pair<std::string, std::string>> counted;
    for (const auto& entry : *entries) {
        for (const std::string& account : entry.accounts) {
            if (!counted.insert({entry.nip, account}).second) continue;
            // The state comes from the journal that the recheck returns, by the same derive call
            // the other commands use, so an account gets the same verdict from the same rows.
            const auto kind = wl::state::derive(outcome->journal.subjects_for(entry.nip),
                                                outcome->journal.accounts_for(entry.nip), account)
                                  .state;
            switch (kind) {
                case StateKind::listed: ++result.listed; break;
                case StateKind::not_listed: ++result.not_listed; break;
                case StateKind::not_applicable: ++result.not_applicable; break;
                // An account still unchecked after the recheck is counted as failed, so it does
                // not vanish from the totals.
                case StateKind::failed:
                case StateKind::unchecked: ++result.failed; break;
            }
        }
    }
    result.rate_limited = outcome->rate_limited;
    return result;
}

// Works in two steps, a search by NIP and then a check of the account, and records a row for each
// step it performs. A failed query or a used-up quota is not an error of this function: it is
// stored as a failed row and reported in the result's error fields. The error return is kept for
// setup, an account that does not belong to the invoice, and database failures.
std::expected<ManualCheckResult, util::AppError> check_invoice_account_core(const app_state::AppState& state,
                                                                            std::int64_t invoice_id,
                                                                            std::string_view account) {
    auto setup = check_setup(state);
    if (!setup) return std::unexpected(std::move(setup.error()));
    const std::int64_t company_id = setup->company_id;
    wl::client::MfClient& mf = setup->client;
    const db::Pool pool = state.db();

    const std::int64_t ids[] = {invoice_id};
    auto entries = wl::load_invoice_accounts(pool, company_id, ids);
    if (!entries) return std::unexpected(util::AppError(std::move(entries.error())));
    if (entries->empty())
        return std::unexpected(util::AppError("Faktura nie ma rachunku do sprawdzenia na białej liście VAT"));
    const wl::InvoiceAccounts& entry = entries->front();
    // The text must match exactly, without trimming or removal of spaces. The test comes before
    // any quota is consumed or row written, so a wrong account costs nothing.
    if (std::ranges::find(entry.accounts, account) == entry.accounts.end())
        return std::unexpected(util::AppError("Ten rachunek nie występuje na fakturze"));
    const std::string& nip = entry.nip;
    const std::string nrb(account);
    const std::string date = today();
    const std::filesystem::path& data_dir = state.data_dir();

    std::optional<MfError> last_failure;
    // Keeps the failure as the last one and gives it back.
    const auto fail = [&](MfError error) -> const MfError& {
        // When the service itself reports a rate limit, the local quota for the day is marked as
        // exhausted. The comparison with limit_error leaves out the refusal produced here when
        // try_consume says no, since that one did not come from the service.
        if (error.kind == MfErrorKind::rate_limited && error != limit_error()) wl::quota::exhaust(data_dir, date);
        // The returned reference points into last_failure, so it holds only until the next call of
        // fail. The callers below use it within the same expression.
        return last_failure.emplace(std::move(error));
    };

    auto stamp = wl::store::Stamp::now();
    SubjectCheckRow subject_row;
    // Quota is consumed before the request goes out, so a search that then fails has still used
    // its share. With no quota left, no request is made.
    if (!wl::quota::try_consume(data_dir, date, wl::quota::QuotaKind::search, true)) {
        fail(limit_error());
    } else if (auto answer = mf.search_nips(std::span(&nip, 1), date); !answer) {
        fail(answer.error());
    } else {
        // The answer as a whole can succeed while the NIP asked for is absent from it or carries
        // its own error. Both count as failures of the search; only a Subject gives a successful
        // row.
        const auto found = std::ranges::find_if(answer->results, [&](const auto& r) { return r.first == nip; });
        if (found == answer->results.end()) {
            fail({.message = "Odpowiedź MF nie zawiera zapytanego NIP-u", .kind = MfErrorKind::temporary});
        } else if (const auto* error = std::get_if<MfError>(&found->second)) {
            fail(*error);
        } else {
            subject_row = SubjectCheckRow::from_subject(nip, std::get<wl::client::Subject>(found->second),
                                                        answer->request_id, answer->request_date_time,
                                                        CheckSource::manual, stamp);
        }
    }
    // At this point last_failure can come only from the search. The failure is stored as a row
    // too, so the journal shows that the attempt was made.
    if (last_failure) subject_row = SubjectCheckRow::failed(nip, *last_failure, CheckSource::manual, stamp);
    if (auto written = wl::store::insert_subject_check(pool, company_id, subject_row); !written)
        return std::unexpected(util::AppError(std::move(written.error())));

    // A failed search ends the querying: the account's own check is skipped, no check quota is
    // spent, and no account row is written.
    if (!subject_row.error_kind) {
        // A new stamp, because the search may have taken a while and the account row should carry
        // its own time.
        stamp = wl::store::Stamp::now();
        AccountCheckRow row;
        if (!wl::quota::try_consume(data_dir, date, wl::quota::QuotaKind::check, true)) {
            row = AccountCheckRow::failed(nip, nrb, fail(limit_error()), CheckSource::manual, stamp);
        } else if (auto answer = mf.check(nip, nrb, date); answer) {
            row = AccountCheckRow::from_check(nip, nrb, *answer, CheckSource::manual, stamp);
        } else {
            row = AccountCheckRow::failed(nip, nrb, fail(answer.error()), CheckSource::manual, stamp);
        }
        if (auto written = wl::store::insert_account_check(pool, company_id, row); !written)
            return std::unexpected(util::AppError(std::move(written.error())));
    }

    // Reading the journal back after both writes lets derive weigh the new rows together with
    // those already stored for this NIP, so the state shown can rest on more than this one
    // attempt.
    const std::string nips[] = {nip};
    auto journal = wl::store::load_journal(pool, company_id, nips);
    if (!journal) return std::unexpected(util::AppError(std::move(journal.error())));
    ManualCheckResult result;
    result.account = {.nrb = nrb, .state = wl::state::derive(journal->subjects_for(nip), journal->accounts_for(nip), nrb)};
    // The error stands beside the state and does not replace it. It describes the search if that
    // failed, otherwise the account check; both fields stay empty when the two queries succeed.
    if (last_failure) {
        result.error_kind = std::string(wl::client::kind_text(last_failure->kind));
        result.error = last_failure->message;
    }
    return result;
}

// Outside production it returns the availability with an empty list and does not touch the
// database. An invoice without an entry among the loaded states also gives an empty list, so a
// caller must look at availability to tell the two apart.
util::Result<InvoiceWhitelist> get_invoice_whitelist_core(const app_state::AppState& state, std::int64_t invoice_id) {
    auto company = state.require_company_id();
    if (!company) return std::unexpected(std::move(company.error()));
    InvoiceWhitelist result{.availability = wl::availability(state), .accounts = {}};
    if (result.availability != Availability::available) return result;
    const db::Pool pool = state.db();
    const std::int64_t ids[] = {invoice_id};
    auto states = wl::invoice_states(pool, *company, ids);
    if (!states) return std::unexpected(std::move(states.error()));
    if (auto it = states->find(invoice_id); it != states->end()) result.accounts = std::move(it->second);
    return result;
}

// Takes the pool, client and date as arguments instead of the application state. Without
// availability or a client it returns an empty flagged list, which then means that nothing was
// checked, not that the accounts were confirmed; availability shows the difference only when it is
// the cause.
util::Result<PaymentPreflight> preflight_payment_core(const db::Pool& pool, std::int64_t company_id,
                                                      std::span<const std::int64_t> invoice_ids,
                                                      Availability availability, wl::client::MfClient* client,
                                                      const std::filesystem::path& data_dir, std::string_view today) {
    PaymentPreflight result{.availability = availability, .flagged = {}, .rate_limited = false};
    if (availability != Availability::available || client == nullptr) return result;

    std::vector<std::pair<std::int64_t, payment_file::TransferTarget>> transfers;
    std::set<std::int64_t> seen;
    for (const std::int64_t id : invoice_ids) {
        // A repeated id is handled once, at its first position, so one invoice cannot be flagged
        // twice; the order of the input carries over to flagged.
        if (!seen.insert(id).second) continue;
        auto target = payment_file::transfer_target(pool, company_id, id);
        if (!target) return std::unexpected(std::move(target.error()));
        // An id for which no transfer would be made is left out without an error, whereas a failed
        // lookup above ends the whole preflight.
        if (auto& found = *target) transfers.emplace_back(id, std::move(*found));
    }
    if (transfers.empty()) return result;

    std::vector<wl::InvoiceAccounts> entries;
    // Transfers without a seller NIP cannot be queried, so they are kept out of the recheck. They
    // stay in transfers and get their failed state in the loop below.
    for (const auto& [id, transfer] : transfers)
        if (transfer.seller_nip)
            entries.push_back({.invoice_id = id, .nip = *transfer.seller_nip, .accounts = {transfer.nrb}});
    auto outcome = wl::recheck::recheck_core(pool, company_id, entries, *client, data_dir, today);
    if (!outcome) return std::unexpected(std::move(outcome.error()));

    for (auto& [id, transfer] : transfers) {
        auto account_state =
            transfer.seller_nip
                ? wl::state::derive(outcome->journal.subjects_for(*transfer.seller_nip),
                                    outcome->journal.accounts_for(*transfer.seller_nip), transfer.nrb)
                : wl::state::AccountWhitelistState::failed_without_query(std::string(missing_seller_nip_message));
        // Only listed and not_applicable pass silently. Accounts that are not listed, failed or
        // unchecked are flagged, so a payment whose check stopped at the quota still comes to the
        // user's notice.
        if (account_state.state == StateKind::listed || account_state.state == StateKind::not_applicable) continue;
        // The texts are moved out of the transfer, which is not read again after this step.
        result.flagged.push_back({.invoice_id = id,
                                  .invoice_number = std::move(transfer.invoice_number),
                                  .seller_name = std::move(transfer.payee_name),
                                  .amount = transfer.amount,
                                  .mpp_possible = transfer.mpp_possible,
                                  .account = {.nrb = transfer.nrb, .state = std::move(account_state)}});
    }
    result.rate_limited = outcome->rate_limited;
    return result;
}

// Unlike the checks that go through check_setup, an unavailable environment is not an error here:
// no client is made, the core gets a null pointer, and the result carries the availability. A
// client that cannot be created in production does end the call with an error.
std::expected<PaymentPreflight, util::AppError> preflight_payment_whitelist(const app_state::AppState& state,
                                                                            std::span<const std::int64_t> invoice_ids) {
    auto company = company_of(state);
    if (!company) return std::unexpected(std::move(company.error()));
    const Availability availability = wl::availability(state);
    std::optional<wl::client::MfClient> client;
    if (availability == Availability::available) {
        auto made = production_client();
        if (!made) return std::unexpected(std::move(made.error()));
        client.emplace(std::move(*made));
    }
    const db::Pool pool = state.db();
    auto result = preflight_payment_core(pool, *company, invoice_ids, availability, client ? &*client : nullptr,
                                         state.data_dir(), today());
    if (!result) return std::unexpected(util::AppError(std::move(result.error())));
    return std::move(*result);
}

// The functions from here to body's last overload differ only in the type they take; each type's
// layout comes from its record description.
std::string availability_body(Availability availability) { return records::write_json_compact(availability); }
std::string body(const InvoiceWhitelist& value) { return records::write_json_compact(value); }
std::string body(const PaymentPreflight& value) { return records::write_json_compact(value); }
std::string body(const ManualCheckResult& value) { return records::write_json_compact(value); }
std::string body(const BulkWhitelistResult& value) { return records::write_json_compact(value); }

const records::RecordSpec<BulkWhitelistResult>& BulkWhitelistResult::json_spec() {
    using records::field;
    using R = BulkWhitelistResult;
    // The description is built on the first call and shared afterwards. The quoted names are the
    // JSON keys, so renaming one changes the body the page receives even if the C++ field keeps
    // its name.
    static const auto spec = records::record_spec<R>(
        "BulkWhitelistResult", field("listed", &R::listed), field("not_listed", &R::not_listed),
        field("failed", &R::failed), field("not_applicable", &R::not_applicable),
        field("skipped_invoices", &R::skipped_invoices), field("rate_limited", &R::rate_limited));
    return spec;
}

const records::RecordSpec<ManualCheckResult>& ManualCheckResult::json_spec() {
    using records::field;
    using R = ManualCheckResult;
    // error_kind and error are set together in check_invoice_account_core, so they are either both
    // filled or both empty.
    static const auto spec =
        records::record_spec<R>("ManualCheckResult", field("account", &R::account),
                                field("error_kind", &R::error_kind), field("error", &R::error));
    return spec;
}

const records::RecordSpec<InvoiceWhitelist>& InvoiceWhitelist::json_spec() {
    using records::field;
    using R = InvoiceWhitelist;
    static const auto spec = records::record_spec<R>("InvoiceWhitelist", field("availability", &R::availability),
                                                     field("accounts", &R::accounts));
    return spec;
}

const records::RecordSpec<FlaggedTransfer>& FlaggedTransfer::json_spec() {
    using records::field;
    using R = FlaggedTransfer;
    // Describes one element of the flagged list in PaymentPreflight.
    static const auto spec = records::record_spec<R>(
        "FlaggedTransfer", field("invoice_id", &R::invoice_id), field("invoice_number", &R::invoice_number),
        field("seller_name", &R::seller_name), field("amount", &R::amount), field("mpp_possible", &R::mpp_possible),
        field("account", &R::account));
    return spec;
}

const records::RecordSpec<PaymentPreflight>& PaymentPreflight::json_spec() {
    using records::field;
    using R = PaymentPreflight;
    static const auto spec =
        records::record_spec<R>("PaymentPreflight", field("availability", &R::availability),
                                field("flagged", &R::flagged), field("rate_limited", &R::rate_limited));
    return spec;
}

}  // namespace fakton::commands::whitelist
