/*
 * Runs the automatic whitelist check for a company's unpaid received invoices. run_pass claims the
 * running flag, makes the client and hands over to run_pass_core, which picks candidates, searches
 * their sellers by NIP in batches and then asks about single accounts that a search answer cannot
 * settle. Answers go to the database first and then into the journal held in memory, and the
 * states derived before and after give the report. The pass is started after a delay, at startup
 * or on request, and ends early when the company or the environment changes.
 */
#include "whitelist/pass.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/fmt/fmt.h>

#include "app_state/app_state.hpp"
#include "core_events/sinks.hpp"
#include "db/models/column_read.hpp"
#include "db/pool.hpp"
#include "payment_file/account_numbers.hpp"
#include "util/log.hpp"
#include "util/nip.hpp"
#include "whitelist/quota.hpp"
#include "whitelist/state.hpp"

namespace fakton::whitelist::pass {

namespace {

constexpr const char* kLogTarget = "app_lib::whitelist::pass";
// One batch is one request and one call on the search budget: 65 sellers take 3 requests, of 30,
// 30 and 5 NIPs.
constexpr std::size_t kSearchChunk = 30;

using client::MfErrorKind;
using state::StateKind;
using store::AccountCheckRow;
using store::CheckSource;
using store::SubjectCheckRow;

// A missing or empty payment method counts as a transfer. The parameters are the company and the
// earliest issue date, bound in that order; the date is compared as text, which works because
// YYYY-MM-DD sorts by time. created_date is cut to the local calendar day, the form later compared
// with the journal's check_date.
constexpr const char* kCandidates =
    "SELECT i.id, i.contractor_nip, a.account_number, a.iban, date(i.created_at, 'localtime') AS created_date "
    "FROM invoices i JOIN invoice_bank_accounts a ON a.invoice_id = i.id WHERE i.company_id = ? AND "
    "i.direction = 'received' AND i.document_kind = 'invoice' AND i.is_paid = 0 AND i.internal_is_paid = 0 AND "
    "(i.payment_method IS NULL OR i.payment_method IN ('', 'transfer')) AND i.is_split_payment = 0 AND "
    "i.contractor_nip IS NOT NULL AND i.contractor_nip <> '' AND i.issue_date >= ? AND "
    "COALESCE(a.kind, 'bank') = 'bank' ORDER BY i.id, a.display_order";

// "YYYY-MM-DD" of `days` before the date; the date itself when it cannot be read.
std::string days_before(std::string_view date, int days) {
    int y = 0;
    unsigned m = 0;
    unsigned d = 0;
    // NOLINTNEXTLINE(cert-err34-c): the clock's own date text; a number out of range fails ok() below
    if (std::sscanf(std::string(date).c_str(), "%d-%u-%u", &y, &m, &d) != 3) return std::string(date);
    const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
    // A text such as month 13 parses but stops here. With the date returned unchanged, the bound
    // in run_pass_core would be today itself, and only invoices issued from today on would be
    // picked.
    if (!ymd.ok()) return std::string(date);
    // Days can be subtracted from sys_days but not from a year_month_day, hence the conversion
    // both ways. It carries across months and years: 90 days before 31 March of a common year is
    // 31 December of the year before.
    const std::chrono::year_month_day back{std::chrono::sys_days{ymd} - std::chrono::days{days}};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(back.year()), static_cast<unsigned>(back.month()),
                       static_cast<unsigned>(back.day()));
}

util::Result<std::vector<Candidate>> load_candidates(const db::Pool& pool, std::int64_t company_id,
                                                     const std::string& bound) {
    std::vector<Candidate> out;
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("Błąd wyboru faktur do sprawdzenia na białej liście: " + conn.error());
    try {
        auto st = (*conn)->prepare(kCandidates);
        st->bind(1, company_id);
        st->bind(2, bound);
        while (st->executeStep()) {
            auto id = db::models::read_integer_column(*st, "id");
            auto nip = db::models::read_text_column(*st, "contractor_nip");
            auto number = db::models::read_text_column(*st, "account_number");
            auto iban = db::models::read_text_column(*st, "iban");
            auto created = db::models::read_text_column(*st, "created_date");
            if (!id) return std::unexpected(id.error());
            const std::optional<std::int64_t>& invoice_id = *id;
            if (!invoice_id) return std::unexpected(std::string("id: unexpected NULL"));
            if (!nip) return std::unexpected(nip.error());
            if (!number) return std::unexpected(number.error());
            if (!iban) return std::unexpected(iban.error());
            if (!created) return std::unexpected(created.error());
            // An invoice whose NIP or account has no valid form is passed over without an error.
            // The same pair can come up several times, from different invoices or from two rows of
            // one; the sets and maps in run_pass_core absorb this.
            auto canonical = util::valid_nip(*nip);
            if (!canonical) continue;
            auto nrb = payment_file::account_to_valid_nrb(number->value_or(""), iban->value_or(""));
            if (!nrb) continue;
            // A NULL creation date becomes an empty string, which sorts before every date, so any
            // earlier attempt then counts as recent enough.
            out.push_back({.nip = std::move(*canonical),
                           .nrb = std::move(*nrb),
                           .created_date = created->value_or(""),
                           .invoice_id = *invoice_id});
        }
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Błąd wyboru faktur do sprawdzenia na białej liście: ") + e.what());
    }
    return out;
}

StateKind derived(const store::Journal& journal, const Candidate& c) {
    return state::derive(journal.subjects_for(c.nip), journal.accounts_for(c.nip), c.nrb).state;
}

bool searched_since(const store::Journal& journal, const Candidate& c) {
    return std::ranges::any_of(journal.subjects_for(c.nip), [&](const SubjectCheckRow& row) {
        // A search that failed for a reason other than the rate limit counts as well, so the same
        // invoice does not make the pass ask again. A row without an error has an empty
        // error_kind, which also differs from "rate_limited".
        return row.check_date >= c.created_date && row.error_kind != std::optional<std::string>("rate_limited");
    });
}

using Pair = std::pair<std::string, std::string>;  // (NIP, NRB)

}  // namespace

// Applies the rule of searched_since to one account: a failed attempt counts, a rate-limited one
// does not. The dates are compared as text, so `date` must be YYYY-MM-DD or empty.
bool check_attempted_since(const store::Journal& journal, std::string_view nip, std::string_view nrb,
                           std::string_view date) {
    return std::ranges::any_of(journal.accounts_for(nip), [&](const AccountCheckRow& row) {
        return row.nrb == nrb && row.check_date >= date && row.error_kind != std::optional<std::string>("rate_limited");
    });
}

bool needs_virtual_check(const store::Journal& journal, const Candidate& candidate) {
    const SubjectCheckRow* newest = nullptr;
    // Failed rows are ignored, so an older good answer stays in force after a failed search.
    // Because of >=, the later of two rows with the same checked_at wins, in the order the journal
    // gives them.
    for (const SubjectCheckRow& row : journal.subjects_for(candidate.nip))
        if (!row.error_kind && (!newest || row.checked_at >= newest->checked_at)) newest = &row;
    if (!newest) return false;
    // Virtual accounts are the case in which a number absent from the list may still belong to the
    // seller. For a seller who is not found, not active or without such accounts, the search
    // answer is final.
    if (!newest->found || newest->status_vat != std::optional<std::string>("Czynny") || !newest->has_virtual_accounts)
        return false;
    if (std::ranges::find(newest->account_numbers, candidate.nrb) != newest->account_numbers.end()) return false;
    // An attempt made before the newest list no longer counts. With an invoice created on the 3rd,
    // a check on the 5th and a search on the 10th, `since` is the 10th and the account is asked
    // about again.
    const std::string since = std::max(candidate.created_date, newest->check_date);
    return !check_attempted_since(journal, candidate.nip, candidate.nrb, since);
}

void emit_failed(core_events::EventSink& sink, std::string_view message) {
    sink.emit(records::Event::WhitelistCheckFailed, nlohmann::json{{"error", std::string(message)}});
}

util::Result<PassReport> run_pass_core(const db::Pool& pool, std::int64_t company_id, client::MfClient& client,
                                       const std::filesystem::path& data_dir, std::string_view today,
                                       const CurrencyCheck& is_current, Availability availability) {
    PassReport report;
    // Not an error: the caller gets an untouched report, and neither the database nor the network
    // is used.
    if (availability != Availability::available) return report;
    const auto log = util::log::get(kLogTarget);

    auto candidates = load_candidates(pool, company_id, days_before(today, 90));
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    if (candidates->empty()) return report;

    std::set<std::string> nip_set;
    for (const Candidate& c : *candidates) nip_set.insert(c.nip);
    const std::vector<std::string> nips(nip_set.begin(), nip_set.end());
    auto journal = store::load_journal(pool, company_id, nips);
    if (!journal) return std::unexpected(std::move(journal.error()));

    // Has to be taken before the first push into the journal, because the states after the pass
    // are derived from the same object. The key holds the invoice too, as one account can stand on
    // several invoices.
    std::map<std::pair<std::int64_t, std::string>, StateKind> before;
    for (const Candidate& c : *candidates) before.emplace(std::pair{c.invoice_id, c.nrb}, derived(*journal, c));

    // One invoice newer than the seller's last search is enough: with invoices created on the 3rd
    // and the 8th and a search on the 5th, the second puts the NIP in.
    std::set<std::string> to_search_set;
    for (const Candidate& c : *candidates)
        if (!searched_since(*journal, c)) to_search_set.insert(c.nip);
    const std::vector<std::string> to_search(to_search_set.begin(), to_search_set.end());

    std::set<Pair> checked;

    // ---- searches, 30 NIPs at a time
    for (std::size_t start = 0; start < to_search.size(); start += kSearchChunk) {
        // Asked before each request and again before its answer is stored, so that a pass begun
        // for one company stops spending quota and writing rows once the user has switched. The
        // counts are filled at the very end, so an aborted report has none, but batches already
        // written stay in the database.
        if (!is_current()) {
            report.aborted = true;
            return report;
        }
        // Charged before the request, so one that then fails has still used its share. A spent
        // budget ends the searches but not the function: changes from the batches already stored
        // are still counted below.
        if (!quota::try_consume(data_dir, today, quota::QuotaKind::search, false)) {
            log->info("Biała lista: dzienny budżet zapytań search wyczerpany");
            report.stopped_by_limit = true;
            break;
        }
        report.queried = true;
        const std::span<const std::string> chunk(to_search.data() + start,
                                                 std::min(kSearchChunk, to_search.size() - start));
        const auto stamp = store::Stamp::now();
        auto answer = client.search_nips(chunk, today);
        // A refused batch leaves no rows, so its sellers still count as not searched and a later
        // pass takes them up again.
        if (!answer && answer.error().kind == MfErrorKind::rate_limited) {
            log->warn("Biała lista: limit MF wyczerpany ({})", answer.error().message);
            quota::exhaust(data_dir, today);
            report.stopped_by_limit = true;
            break;
        }
        std::vector<SubjectCheckRow> rows;
        bool entry_limited = false;
        if (!answer) {
            log->warn("Biała lista: zapytanie search nie powiodło się: {}", answer.error().message);
            // Any other failure is recorded for each NIP of the batch, which makes it visible to
            // state::derive and counts as a search in searched_since.
            for (const std::string& nip : chunk)
                rows.push_back(SubjectCheckRow::failed(nip, answer.error(), CheckSource::automatic, stamp));
        } else {
            for (const std::string& nip : chunk) {
                // Matched by NIP, not by position. A NIP gets one row, a failed one if the answer
                // leaves it out; the exception is an entry refused by the rate limit, which gets
                // none and so stays due.
                const auto entry = std::ranges::find_if(answer->results, [&](const auto& r) { return r.first == nip; });
                if (entry == answer->results.end()) {
                    log->warn("Biała lista: odpowiedź MF nie zawiera NIP-u {}", nip);
                    rows.push_back(SubjectCheckRow::failed(
                        nip, {.message = "Odpowiedź MF nie zawiera zapytanego NIP-u", .kind = MfErrorKind::temporary},
                        CheckSource::automatic, stamp));
                } else if (const auto* error = std::get_if<client::MfError>(&entry->second)) {
                    if (error->kind == MfErrorKind::rate_limited)
                        entry_limited = true;
                    else
                        rows.push_back(SubjectCheckRow::failed(nip, *error, CheckSource::automatic, stamp));
                } else {
                    rows.push_back(SubjectCheckRow::from_subject(nip, std::get<client::Subject>(entry->second),
                                                                 answer->request_id, answer->request_date_time,
                                                                 CheckSource::automatic, stamp));
                }
            }
        }
        // The flag is set here, but the loop is left only after the batch's other rows are stored,
        // so that their answers are not lost.
        if (entry_limited) report.stopped_by_limit = true;
        if (!is_current()) {
            report.aborted = true;
            return report;
        }
        // Database first, memory second: if the write fails, the pass ends and the journal has no
        // row that the database lacks.
        if (auto written = store::insert_subject_batch(pool, company_id, rows); !written)
            return std::unexpected(std::move(written.error()));
        for (SubjectCheckRow& row : rows) {
            // A good search settles the seller's accounts on all candidates, so each such pair
            // counts as checked. This has to come before the move, after which row.nip can no
            // longer be relied on.
            if (!row.error_kind)
                for (const Candidate& c : *candidates)
                    if (c.nip == row.nip) checked.insert({c.nip, c.nrb});
            journal->push_subject(std::move(row));
        }
        if (entry_limited) {
            log->warn("Biała lista: limit MF wyczerpany (wpis paczki)");
            quota::exhaust(data_dir, today);
            break;
        }
    }

    // ---- account checks where the list cannot show the account
    if (!report.stopped_by_limit) {
        // Several invoices can carry the same account, and it is asked about once per pass. This
        // loop must follow the searches, since needs_virtual_check judges by the newest list,
        // which may have just arrived. After a limit was hit in the searches it does not run at
        // all.
        std::set<Pair> seen;
        for (const Candidate& c : *candidates) {
            if (!needs_virtual_check(*journal, c) || !seen.insert({c.nip, c.nrb}).second) continue;
            if (!is_current()) {
                report.aborted = true;
                return report;
            }
            if (!quota::try_consume(data_dir, today, quota::QuotaKind::check, false)) {
                log->info("Biała lista: dzienny budżet zapytań check wyczerpany");
                report.stopped_by_limit = true;
                break;
            }
            report.queried = true;
            const auto stamp = store::Stamp::now();
            auto answer = client.check(c.nip, c.nrb, today);
            if (!answer && answer.error().kind == MfErrorKind::rate_limited) {
                log->warn("Biała lista: limit MF wyczerpany ({})", answer.error().message);
                quota::exhaust(data_dir, today);
                report.stopped_by_limit = true;
                break;
            }
            // A failure other than the rate limit becomes a row too and then counts as an attempt
            // in check_attempted_since.
            AccountCheckRow row = answer ? AccountCheckRow::from_check(c.nip, c.nrb, *answer, CheckSource::automatic, stamp)
                                         : AccountCheckRow::failed(c.nip, c.nrb, answer.error(), CheckSource::automatic, stamp);
            if (!is_current()) {
                report.aborted = true;
                return report;
            }
            if (auto written = store::insert_account_check(pool, company_id, row); !written)
                return std::unexpected(std::move(written.error()));
            if (!row.error_kind && row.account_assigned) checked.insert({c.nip, c.nrb});
            journal->push_account(std::move(row));
        }
    }

    // ---- what changed
    std::set<std::int64_t> not_listed_new;
    // Failures are counted per account, unlisted accounts per invoice: one account on two invoices
    // adds 2 to not_listed_new when it turns not_listed, but 1 to errors when its check starts to
    // fail.
    std::set<Pair> failed_new;
    for (const Candidate& c : *candidates) {
        const StateKind after = derived(*journal, c);
        const auto was = before.find({c.invoice_id, c.nrb});
        const bool had = was != before.end();
        // Only the change into the state counts, so an account that was already not_listed is not
        // announced by every pass.
        if (after == StateKind::not_listed && (!had || was->second != StateKind::not_listed))
            not_listed_new.insert(c.invoice_id);
        if (after == StateKind::failed && (!had || was->second != StateKind::failed)) failed_new.insert({c.nip, c.nrb});
    }
    report.checked = static_cast<std::uint32_t>(checked.size());
    report.not_listed_new = static_cast<std::uint32_t>(not_listed_new.size());
    report.errors = static_cast<std::uint32_t>(failed_new.size());
    return report;
}

void run_pass(const std::shared_ptr<app_state::AppState>& state, const std::shared_ptr<core_events::EventSink>& sink) {
    if (availability(*state) != Availability::available) return;
    const auto log = util::log::get(kLogTarget);
    // Held in a local until the function returns, on whichever path. A pass that finds the flag
    // taken is dropped, not queued.
    auto claim = app_state::FlagClaim::take(state->whitelist_pass_running);
    if (!claim) {
        log->info("Biała lista: przebieg już trwa, pomijam");
        return;
    }
    const auto company_id = state->company_id();
    if (!company_id) return;
    auto client = client::MfClient::production();
    if (!client) {
        log->error("Biała lista: {}", client.error());
        emit_failed(*sink, client.error());
        return;
    }
    const db::Pool pool = state->db();
    // Fixed once, so a pass that runs over midnight keeps one day for its date bound, its requests
    // and its quota.
    const std::string today = store::Stamp::at(state->clock().now()).check_date;
    const std::uint64_t generation = state->environment_generation.load();
    // `state` is captured by reference, which is enough because run_pass_core calls this only
    // while run_pass is still running.
    const CurrencyCheck is_current = [&state, generation, company = *company_id] {
        if (state->environment_generation.load() != generation) return false;
        // Never waits for a writer: a company switch in progress means "changed".
        const auto current = state->active_company_id.try_get_until(std::chrono::steady_clock::now());
        return current && *current == std::optional<std::int64_t>(company);
    };
    auto report = run_pass_core(pool, *company_id, *client, state->data_dir(), today, is_current, availability(*state));
    if (!report) {
        log->error("Biała lista: przebieg nie powiódł się: {}", report.error());
        emit_failed(*sink, report.error());
        return;
    }
    if (report->aborted) {
        log->info("Biała lista: przebieg przerwany zmianą firmy lub środowiska");
        return;
    }
    log->info("Biała lista: przebieg zakończony — sprawdzono {}, nowe spoza listy {}, błędy {}", report->checked,
              report->not_listed_new, report->errors);
    // Without a request there is nothing new to show, so no event is sent. This also holds for a
    // pass that the daily budget stops before its first request: it is only logged.
    if (report->queried) {
        sink->emit(records::Event::WhitelistChecksDone, records::to_json_value(*report));
        if (report->stopped_by_limit) sink->emit(records::Event::WhitelistRateLimited, nlohmann::json::object());
    }
}

std::jthread spawn_startup_pass(std::stop_token stop, std::shared_ptr<app_state::AppState> state,
                                std::shared_ptr<core_events::EventSink> sink) {
    return std::jthread([outer = std::move(stop), state = std::move(state),
                         sink = std::move(sink)](const std::stop_token& own) {
        // Either stop signal ends the wait: the task set's and the thread's own.
        std::stop_source either;
        // Both callbacks refer to `either`, so they are declared after it and destroyed before it.
        // If a token was already stopped, its callback runs right here and the wait below ends at
        // once.
        const std::stop_callback on_outer(outer, [&either] { either.request_stop(); });
        const std::stop_callback on_own(own, [&either] { either.request_stop(); });
        // The stop signals cut short the delay only; run_pass takes no token, so a pass that has
        // begun runs to its own end.
        if (!state->clock().sleep_for(startup_delay, either.get_token())) return;
        run_pass(state, sink);
    });
}

void schedule_pass(std::shared_ptr<app_state::AppState> state, std::shared_ptr<core_events::EventSink> sink) {
    // fetch_add returns the old value, hence the + 1. Three calls in quick succession get 1, 2 and
    // 3; on waking, the first two threads find 3 and leave, so the last call alone starts a pass,
    // a full delay after it was made.
    const std::uint64_t mine = state->whitelist_pass_generation.fetch_add(1) + 1;
    // A pass due after the process began to end is left to the next start.
    std::stop_token ending = state->ending();
    // Taken out before `state` is moved into the thread. The thread is detached, so it owns what
    // it uses through its captures.
    std::shared_ptr<const util::Clock> clock = state->shared_clock();
    std::thread([state = std::move(state), sink = std::move(sink), mine, ending = std::move(ending),
                 clock = std::move(clock)] {
        if (!clock->sleep_for(schedule_delay, ending)) return;
        if (state->whitelist_pass_generation.load() != mine) return;
        run_pass(state, sink);
    }).detach();
}

const records::RecordSpec<PassReport>& PassReport::json_spec() {
    using records::field;
    using Self = PassReport;
    // A skip test that returns true whatever the value, so the three flags stay out of the JSON
    // and the event carries the counts alone. run_pass reads the flags from the report itself.
    constexpr auto never_sent = [](const bool&) { return true; };
    static const auto spec = records::record_spec<Self>(
        "PassReport", field("checked", &Self::checked), field("not_listed_new", &Self::not_listed_new),
        field("errors", &Self::errors), field("stopped_by_limit", &Self::stopped_by_limit).skip_if(never_sent),
        field("queried", &Self::queried).skip_if(never_sent), field("aborted", &Self::aborted).skip_if(never_sent));
    return spec;
}

}  // namespace fakton::whitelist::pass
