/*
 * Answers a user's request in two rounds: first the NIPs are searched in chunks, then the accounts
 * those searches left open are checked singly. Both rounds append their rows to the database and
 * then to the same in-memory journal, so needs_check in the second round sees what the first one
 * found. An error from the list or a spent quota becomes a failed row and the run goes on, whereas
 * a database error ends it.
 */
#include "whitelist/recheck.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "db/pool.hpp"
#include "whitelist/quota.hpp"

namespace fakton::whitelist::recheck {

namespace {

// One chunk costs one search unit however many NIPs it holds: 65 NIPs make chunks of 30, 30 and 5
// and take three units.
constexpr std::size_t kSearchChunk = 30;

using client::MfError;
using client::MfErrorKind;
using store::AccountCheckRow;
using store::CheckSource;
using store::SubjectCheckRow;

constexpr CheckSource kManual = CheckSource::manual;

}  // namespace

client::MfError limit_error() {
    return MfError{.message = "Dzienny limit zapytań do MF wyczerpany. Kolejne sprawdzenie po północy.",
                   .kind = MfErrorKind::rate_limited};
}

bool needs_check(const store::Journal& journal, std::string_view nip, std::string_view nrb, std::string_view today) {
    const auto subjects = journal.subjects_for(nip);
    if (subjects.empty()) return false;
    const SubjectCheckRow* newest = nullptr;
    // Failed searches are passed over, so an older success still counts. The stamps are compared
    // as text, and on equal ones the later row wins.
    for (const SubjectCheckRow& row : subjects)
        if (!row.error_kind && (!newest || row.checked_at >= newest->checked_at)) newest = &row;
    // Without virtual accounts a missing account is already a definite no, and for a payer that is
    // not active the account does not matter, so a check would waste a unit. An absent status
    // compares unequal too.
    if (!newest || !newest->found || newest->status_vat != std::optional<std::string>("Czynny") ||
        !newest->has_virtual_accounts)
        return false;
    if (std::ranges::find(newest->account_numbers, nrb) != newest->account_numbers.end()) return false;
    // Only an answer dated today spares the query; a failed check does not, so the next run tries
    // the account again.
    return std::ranges::none_of(journal.accounts_for(nip), [&](const AccountCheckRow& row) {
        return row.nrb == nrb && !row.error_kind && row.account_assigned && row.check_date == today;
    });
}

util::Result<RecheckOutcome> recheck_core(const db::Pool& pool, std::int64_t company_id,
                                          std::span<const InvoiceAccounts> entries, client::MfClient& client,
                                          const std::filesystem::path& data_dir, std::string_view today) {
    // A refusal by the list stops the queries of both rounds, while the two spent-quota flags are
    // separate: with no searches left, accounts can still be checked.
    bool limited = false;
    bool search_out = false;
    bool check_out = false;

    // The set removes repeated NIPs, so several invoices of one payee cost one place in a search.
    std::set<std::string> nip_set;
    for (const InvoiceAccounts& entry : entries) nip_set.insert(entry.nip);
    const std::vector<std::string> nips(nip_set.begin(), nip_set.end());
    auto journal = store::load_journal(pool, company_id, nips);
    if (!journal) return std::unexpected(std::move(journal.error()));

    std::vector<std::string> to_search;
    for (const std::string& nip : nips) {
        const auto rows = journal->subjects_for(nip);
        // One successful search dated today is enough to leave the NIP out; a failed one is
        // repeated.
        if (std::ranges::none_of(rows, [&](const SubjectCheckRow& r) { return !r.error_kind && r.check_date == today; }))
            to_search.push_back(nip);
    }

    for (std::size_t start = 0; start < to_search.size(); start += kSearchChunk) {
        const std::span<const std::string> chunk(to_search.data() + start,
                                                 std::min(kSearchChunk, to_search.size() - start));
        const auto stamp = store::Stamp::now();
        std::vector<SubjectCheckRow> rows;
        const auto all_failed = [&](const MfError& error) {
            for (const std::string& nip : chunk) rows.push_back(SubjectCheckRow::failed(nip, error, kManual, stamp));
        };
        // The order of the conditions matters: no unit is taken once the list has refused or the
        // quota has run out.
        if (!limited && !search_out && !quota::try_consume(data_dir, today, quota::QuotaKind::search, true))
            search_out = true;
        if (limited || search_out) {
            all_failed(limit_error());
        } else if (auto answer = client.search_nips(chunk, today); !answer) {
            all_failed(answer.error());
            if (answer.error().kind == MfErrorKind::rate_limited) limited = true;
        } else {
            for (const std::string& nip : chunk) {
                const auto entry = std::ranges::find_if(answer->results, [&](const auto& r) { return r.first == nip; });
                // A NIP the answer leaves out still gets a row, marked temporary, so that the
                // journal shows it was asked for.
                if (entry == answer->results.end()) {
                    rows.push_back(SubjectCheckRow::failed(
                        nip, {.message = "Odpowiedź MF nie zawiera zapytanego NIP-u", .kind = MfErrorKind::temporary},
                        kManual, stamp));
                } else if (const auto* error = std::get_if<MfError>(&entry->second)) {
                    rows.push_back(SubjectCheckRow::failed(nip, *error, kManual, stamp));
                    // A single rate-limited entry stops the later queries, but the other entries
                    // of this answer are still recorded.
                    if (error->kind == MfErrorKind::rate_limited) limited = true;
                } else {
                    rows.push_back(SubjectCheckRow::from_subject(nip, std::get<client::Subject>(entry->second),
                                                                 answer->request_id, answer->request_date_time,
                                                                 kManual, stamp));
                }
            }
        }
        // This runs before the rows are written, so the spent day is noted even if the insert
        // below fails.
        if (limited) quota::exhaust(data_dir, today);
        if (auto written = store::insert_subject_batch(pool, company_id, rows); !written)
            return std::unexpected(std::move(written.error()));
        // The rows are moved into the journal only after the insert succeeded, as the insert still
        // reads them.
        for (SubjectCheckRow& row : rows) journal->push_subject(std::move(row));
    }

    // An account that appears on several invoices of the same NIP is checked once.
    std::set<std::pair<std::string, std::string>> pairs;
    for (const InvoiceAccounts& entry : entries)
        for (const std::string& account : entry.accounts) pairs.insert({entry.nip, account});
    for (const auto& [nip, nrb] : pairs) {
        // A NIP whose searches have all failed gets no account check, since needs_check finds no
        // successful search to start from.
        if (!needs_check(*journal, nip, nrb, today)) continue;
        const auto stamp = store::Stamp::now();
        AccountCheckRow row;
        if (!limited && !check_out && !quota::try_consume(data_dir, today, quota::QuotaKind::check, true))
            check_out = true;
        if (limited || check_out) {
            row = AccountCheckRow::failed(nip, nrb, limit_error(), kManual, stamp);
        } else if (auto answer = client.check(nip, nrb, today); answer) {
            row = AccountCheckRow::from_check(nip, nrb, *answer, kManual, stamp);
        } else {
            row = AccountCheckRow::failed(nip, nrb, answer.error(), kManual, stamp);
            if (answer.error().kind == MfErrorKind::rate_limited) {
                limited = true;
                quota::exhaust(data_dir, today);
            }
        }
        if (auto written = store::insert_account_check(pool, company_id, row); !written)
            return std::unexpected(std::move(written.error()));
        journal->push_account(std::move(row));
    }

    return RecheckOutcome{.journal = std::move(*journal), .rate_limited = limited || search_out || check_out};
}

}  // namespace fakton::whitelist::recheck
