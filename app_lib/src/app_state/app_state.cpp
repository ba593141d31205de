/*
 * Keeps the state that a running process shares between its tasks: the database pool, the
 * environment and active company, KSeF tokens and limits, sync errors, lease probes and notices
 * waiting to be shown. Readers mostly get copies, and changes are made under short locks, with log
 * lines written after the lock is released. replace_environment is the exception: it holds nine
 * slots at once to swap the pool, environment and company and to empty what belonged to the old
 * ones. KSeF calls report their limits, failures and successes here, and later work asks whether
 * it may go ahead.
 */
#include "app_state/app_state.hpp"

#include "db/wal.hpp"

#include <algorithm>
#include <limits>

#include <unistd.h>

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include "ksef/client.hpp"
#include "util/log.hpp"

namespace fakton::app_state {
namespace {

constexpr std::string_view log_target = "app_lib";
constexpr const char* no_active_company = "Brak aktywnej firmy. Utwórz firmę w ustawieniach.";

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace

std::optional<FlagClaim> FlagClaim::take(std::atomic<bool>& flag) {
    bool expected = false;
    // Test and set happen in one atomic step, so of two callers racing for a free flag one gets
    // the claim and the other nullopt.
    if (!flag.compare_exchange_strong(expected, true)) return std::nullopt;
    return FlagClaim(&flag);
}

FlagClaim::~FlagClaim() {
    // A claim without a flag has nothing to release; otherwise its end frees the flag for the next
    // take.
    if (flag_ != nullptr) flag_->store(false);
}

AppState::AppState(db::Pool pool, records::KsefEnvironment env, std::filesystem::path data_dir,
                   std::optional<std::int64_t> company)
    : environment(env),
      active_company_id(company),
      data_dir_(std::move(data_dir)),
      process_name_("gui"),
      process_id_(current_process_id()),
      db_(std::move(pool)) {}

// Work still waiting with the state's end token (a pass scheduled for later) ends with it.
AppState::~AppState() { ending_.request_stop(); }

std::unique_ptr<AppState> AppState::create(db::Pool pool, records::KsefEnvironment environment,
                                           std::filesystem::path data_dir,
                                           std::optional<std::int64_t> active_company_id) {
    return std::unique_ptr<AppState>(
        new AppState(std::move(pool), environment, std::move(data_dir), active_company_id));
}

std::unique_ptr<AppState> AppState::with_process_name(std::unique_ptr<AppState> state, std::string name) {
    // state must not be null. The process id is read again, so a state built before a fork and
    // named after it carries the id of the process that is calling.
    state->process_name_ = std::move(name);
    state->process_id_ = current_process_id();
    return state;
}

// The caller gets its own handle and keeps working on that pool even if replace_environment puts
// another one in the slot meanwhile.
db::Pool AppState::db() const { return db_.get(); }

std::optional<std::int64_t> AppState::company_id() const { return active_company_id.get(); }

util::Result<std::int64_t> AppState::require_company_id() const {
    if (auto id = company_id()) return *id;
    return std::unexpected(std::string(no_active_company));
}

void AppState::checkpoint_active_pool(std::string_view label, std::chrono::milliseconds limit) const {
    // One deadline covers both the wait for the slot and the checkpoint. With a limit of 500 ms,
    // 200 ms spent waiting for the slot leave 300 ms for the rest.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    db::detail::finish_active_checkpoint(db_.try_get_until(deadline), label, deadline, limit);
}

db::ActiveCheckpointEnd AppState::checkpoint_leaving_pool(std::string_view label,
                                                          std::chrono::milliseconds limit) const {
    // The same single deadline as in checkpoint_active_pool, but here the way the checkpoint ended
    // is returned to the caller.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    return db::detail::wait_active_checkpoint(db_.try_get_until(deadline), label, deadline);
}

void AppState::replace_environment(db::Pool pool, records::KsefEnvironment env, std::optional<std::int64_t> company,
                                   const std::function<void(const db::Pool&)>& under_locks) {
    // The generation moves once before the locks and once after the pool is replaced, say from 4
    // to 5 to 6. Work that noted 4 sees a change at once; work that noted 5 while this call still
    // waited, and took the old pool, sees one at 6.
    environment_generation.fetch_add(1);
    // The pool is locked first and so released last: whoever reads the new pool finds the
    // environment and company already replaced. Code that needs several of these slots together
    // has to take them in this order, or two threads could wait for each other.
    auto db_slot = db_.write();
    auto env_slot = environment.write();
    auto company_slot = active_company_id.write();
    auto client = ksef_client.write();
    auto access = access_token.write();
    auto refresh = refresh_token.write();
    auto sessions = session_tokens.write();
    auto errors = sync_errors.write();
    auto syncing = syncing_companies.write();
    // The old handle goes here; the pool closes when the last task using it lets go.
    *db_slot = std::move(pool);
    environment_generation.fetch_add(1);
    *env_slot = env;
    *company_slot = company;
    client->reset();
    access->reset();
    refresh->reset();
    sessions->clear();
    errors->clear();
    syncing->clear();
    {
        // Failures counted against the old environment must not add up with those of the new one.
        // The counter is set directly, so no "outage resolved" line is logged for a mere switch.
        std::unique_lock lock(outage_mutex_);
        ksef_outage_failures_ = 0;
    }
    clear_rate_limits();
    ksef_pacer.clear();
    // The callback runs with the nine guards still held. It has to use the pool it is given,
    // because calling db() or company_id() from inside it would wait for a lock this thread holds.
    if (under_locks) under_locks(*db_slot);
    // The guards release in reverse order: the synchronising set first, the pool last.
}

// ---------------------------------------------------------------- background sync

void AppState::record_sync_error(std::int64_t company, std::string_view message) {
    std::uint32_t retries = 0;
    {
        auto errors = sync_errors.write();
        auto now = clock_->now();
        // A first error is stored with 0 retries, the second in a row makes it 1, the third 2.
        // try_emplace leaves an existing entry alone, so the branch below updates its text and
        // time.
        auto [entry, inserted] = errors->try_emplace(company, SyncError{std::string(message), now, 0});
        if (!inserted) {
            auto& error = entry->second;
            // The count stops at its maximum, as wrapping to 0 would make a long failure look new.
            if (error.retries < std::numeric_limits<std::uint32_t>::max()) ++error.retries;
            error.message = std::string(message);
            error.at = now;
        }
        retries = entry->second.retries;
    }
    util::log::get(log_target)
        ->warn("bg sync: recorded error for company {} (retry #{}): {}", company, retries, message);
}

void AppState::clear_sync_error(std::int64_t company) {
    // The guard is a temporary that ends with this statement, so the log line is written without
    // the lock, and just when there was an error to clear.
    bool removed = sync_errors.write()->erase(company) > 0;
    if (removed) util::log::get(log_target)->info("bg sync: cleared error state for company {}", company);
}

void AppState::clear_syncing(std::int64_t company) { syncing_companies.write()->erase(company); }

void AppState::clear_inactive_session(std::int64_t company) { session_tokens.write()->erase(company); }

// ---------------------------------------------------------------- leases

util::Result<app_state::LeaseAttempt> AppState::try_acquire_lease(std::int64_t company) {
    records::KsefEnvironment env{};
    auto attempt = [&] {
        auto hold = db_hold();
        // The environment is read here, beside the hold, and not after the attempt, when a switch
        // could already have changed it. It becomes half of the probe's key.
        env = environment.get();
        return app_state::try_acquire(*hold, company, lease_owner(), clock_);
    }();
    // An attempt that failed or did not get the lease leaves an earlier probe in place.
    if (attempt && attempt->acquired()) {
        auto probes = lease_probes.write();
        probes->insert_or_assign(std::pair{env, company}, attempt->lease().probe());
    }
    return attempt;
}

std::optional<app_state::LeaseLoss> AppState::sync_lease_loss(std::int64_t company) {
    const auto env = environment.get();
    std::optional<app_state::LeaseProbe> probe;
    {
        auto probes = lease_probes.write();
        auto entry = probes->find({env, company});
        if (entry == probes->end()) return std::nullopt;
        // A probe that is no longer alive counts as no lease at all, not as a lost one, and is
        // dropped on the way.
        if (!entry->second.is_alive()) {
            probes->erase(entry);
            return std::nullopt;
        }
        // The probe is copied out so that loss is asked after the map is unlocked.
        probe = entry->second;
    }
    return probe->loss(clock_->now());
}

// ---------------------------------------------------------------- KSeF rate limits

std::uint64_t AppState::record_rate_limit(std::int64_t company, std::uint64_t requested_secs) {
    return record_rate_limit(company, ksef::RateGroup::All, requested_secs, Clock::now());
}

std::uint64_t AppState::record_rate_limit(std::int64_t company, std::uint64_t requested_secs,
                                          Clock::time_point now) {
    return record_rate_limit(company, ksef::RateGroup::All, requested_secs, now);
}

std::uint64_t AppState::record_rate_limit(std::int64_t company, ksef::RateGroup group, std::uint64_t requested_secs,
                                          Clock::time_point now) {
    // Clamping comes before the addition below, so an extreme Retry-After cannot push the end time
    // out of range.
    const std::uint64_t secs = std::clamp(requested_secs, min_rate_limit_secs, max_rate_limit_secs);
    auto logger = util::log::get(log_target);
    if (secs != requested_secs)
        logger->warn("KSeF rate limit for company {}: Retry-After {}s clamped to {}s (allowed range {}..={}s)",
                     company, requested_secs, secs, min_rate_limit_secs, max_rate_limit_secs);

    const Clock::time_point end = now + std::chrono::seconds(secs);
    Clock::time_point stored;
    {
        std::lock_guard lock(rate_limits_mutex_);
        auto [entry, inserted] = rate_limits_.try_emplace({company, group}, end);
        // A shorter new block never shortens the one in force.
        if (!inserted && end > entry->second) entry->second = end;
        stored = entry->second;
    }
    if (group == ksef::RateGroup::All)
        logger->warn("KSeF rate limit (429) for company {}: blocked until {}", company, format_rfc3339_utc(stored));
    else
        logger->warn("KSeF rate limit (429) for company {}, group {}: blocked until {}", company,
                     ksef::rate_group_name(group), format_rfc3339_utc(stored));

    const auto left = std::chrono::duration_cast<std::chrono::seconds>(stored - now).count();
    // The answer is the wait really in force: with a block that still has 90 s to run, a new one
    // of 30 s returns 90. A negative remainder is replaced by 0 before the cast, which would
    // otherwise make it huge.
    return std::max(secs, left > 0 ? static_cast<std::uint64_t>(left) : std::uint64_t{0});
}

std::optional<AppState::Clock::duration> AppState::rate_limit_remaining(std::int64_t company) {
    return rate_limit_remaining(company, ksef::RateGroups::every(), Clock::now());
}

std::optional<AppState::Clock::duration> AppState::rate_limit_remaining(std::int64_t company,
                                                                          Clock::time_point now) {
    return rate_limit_remaining(company, ksef::RateGroups::every(), now);
}

std::optional<AppState::Clock::duration> AppState::rate_limit_remaining(std::int64_t company,
                                                                          ksef::RateGroups needs,
                                                                          Clock::time_point now) {
    auto longest = rate_limit_longest(company, needs, now);
    if (!longest) return std::nullopt;
    return longest->second;
}

std::optional<std::pair<ksef::RateGroup, AppState::Clock::duration>> AppState::rate_limit_longest(
    std::int64_t company, ksef::RateGroups needs, Clock::time_point now) {
    std::optional<std::pair<ksef::RateGroup, Clock::duration>> longest;
    std::vector<ksef::RateGroup> expired;
    {
        std::lock_guard lock(rate_limits_mutex_);
        // The map is ordered by company and then group, so one company's blocks lie side by side.
        // Starting from RateGroup{} relies on that value sorting before the other groups.
        auto entry = rate_limits_.lower_bound({company, ksef::RateGroup{}});
        while (entry != rate_limits_.end() && entry->first.first == company) {
            const ksef::RateGroup group = entry->first.second;
            const auto left = entry->second - now;
            // A block that ends exactly now has expired. Expired blocks are erased whether or not
            // needs asks about their group.
            if (left <= Clock::duration::zero()) {
                expired.push_back(group);
                entry = rate_limits_.erase(entry);
                continue;
            }
            // Of blocks with 20 s and 50 s left, the 50 s one wins; on a tie the group that sorts
            // first stays.
            if (needs.stopped_by(group) && (!longest || left > longest->second)) longest.emplace(group, left);
            ++entry;
        }
    }
    for (const ksef::RateGroup group : expired) {
        if (group == ksef::RateGroup::All)
            util::log::get(log_target)->debug("KSeF rate limit for company {} expired", company);
        else
            util::log::get(log_target)->debug("KSeF rate limit for company {}, group {} expired", company,
                                              ksef::rate_group_name(group));
    }
    return longest;
}

void AppState::clear_rate_limits() {
    std::lock_guard lock(rate_limits_mutex_);
    rate_limits_.clear();
}

// ---------------------------------------------------------------- KSeF outage

bool AppState::record_ksef_outage_failure() {
    std::uint32_t count = 0;
    {
        std::unique_lock lock(outage_mutex_);
        // Stopping at the maximum keeps the count from wrapping and reaching the threshold a
        // second time within one outage.
        if (ksef_outage_failures_ < std::numeric_limits<std::uint32_t>::max()) ++ksef_outage_failures_;
        count = ksef_outage_failures_;
    }
    // Only the failure that crosses the threshold declares the outage; later ones stay quiet.
    if (count != outage_threshold) return false;
    util::log::get(log_target)->warn("KSeF outage declared after {} consecutive failures", count);
    return true;
}

bool AppState::record_ksef_success() {
    std::uint32_t before = 0;
    {
        std::unique_lock lock(outage_mutex_);
        // Reading and resetting under one lock lets a single success see the old count; the next
        // one finds 0 and returns false.
        before = std::exchange(ksef_outage_failures_, 0);
    }
    // A streak that never reached the threshold was not announced as an outage, so its end is not
    // announced either.
    if (before < outage_threshold) return false;
    util::log::get(log_target)->info("KSeF outage resolved — service is available again");
    return true;
}

bool AppState::is_ksef_outage() const {
    std::shared_lock lock(outage_mutex_);
    return ksef_outage_failures_ >= outage_threshold;
}

// ---------------------------------------------------------------- parked notices

void AppState::park_queue_returned_notices(std::vector<ksef::ReturnedToDraft> documents) {
    if (documents.empty()) return;
    std::lock_guard lock(queue_returned_mutex_);
    queue_returned_notices_.insert(queue_returned_notices_.end(), std::make_move_iterator(documents.begin()),
                                   std::make_move_iterator(documents.end()));
}

std::vector<ksef::ReturnedToDraft> AppState::take_queue_returned_notices() {
    std::lock_guard lock(queue_returned_mutex_);
    // Taking empties the list, so a notice is handed out once and a second call gets an empty
    // vector.
    return std::exchange(queue_returned_notices_, {});
}

void AppState::park_sending_recovery_notice(app_state::SendingRecoveredPayload notice) {
    std::lock_guard lock(sending_recovery_mutex_);
    // There is one slot: a newer notice replaces one not yet taken, whereas returned documents
    // pile up in their list.
    sending_recovery_notice_ = std::move(notice);
}

std::optional<app_state::SendingRecoveredPayload> AppState::take_sending_recovery_notice() {
    std::lock_guard lock(sending_recovery_mutex_);
    return std::exchange(sending_recovery_notice_, std::nullopt);
}

}  // namespace fakton::app_state
