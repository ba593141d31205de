/*
 * Records how long KSeF calls must wait after a 429, answers whether a block stops given work, and
 * turns KSeF failures into outage events. A 429 enters through an error text or a number of
 * seconds, passes the generation guard, goes into memory and then into the `ksef_rate_limits`
 * table. Queries merge both stores over the companies sharing a NIP and take the longest wait.
 * Because sends and syncs can outlive an environment switch, callers must read the generation
 * before the KSeF call and pass that value here.
 */
#include "ksef_send/rate_limit.hpp"

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

#include "app_state/app_state.hpp"
#include "app_state/lease.hpp"
#include "commands/companies.hpp"
#include "core_events/payload.hpp"
#include "core_events/sinks.hpp"
#include "db/pool.hpp"
#include "util/log.hpp"
#include "util/rfc3339.hpp"

namespace fakton::ksef_send {
namespace {

using SysClock = std::chrono::system_clock;

std::shared_ptr<util::log::Logger> rate_limit_logger() {
    return util::log::get("app_lib::ksef::orchestration::rate_limit");
}

// SQLite GLOB pattern for the shape parse_stamp accepts; it checks digits and separators, not
// ranges. The fixed width matters because the SQL compares stamps as text, and text order equals
// time order just when both sides have this form.
constexpr std::string_view kStampPattern =
    "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z";

// The fixed-width stamp "YYYY-MM-DDTHH:MM:SS.mmmZ" read as UTC; nothing for any other form.
std::optional<SysClock::time_point> parse_stamp(std::string_view text) {
    // The length test comes first, so the indexed reads after it stay inside the text.
    if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != '.' || text[23] != 'Z')
        return std::nullopt;
    // Reads `len` digits from `at` and refuses signs and spaces. At most four digits are read, so
    // the int cannot overflow.
    auto number = [&](std::size_t at, std::size_t len) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + len; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
               s = number(17, 2), ms = number(20, 3);
    if (!y || !mo || !d || !h || !mi || !s || !ms) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                           std::chrono::day(static_cast<unsigned>(*d))};
    // Digits alone do not make a date: 2025-02-30 fails date.ok(), and 24:00:00 or a leap second
    // written as :60 is refused too.
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    return util::system_time_at(std::chrono::sys_days(date),
                                std::chrono::hours(*h) + std::chrono::minutes(*mi) + std::chrono::seconds(*s),
                                std::chrono::milliseconds(*ms));
}

std::uint64_t whole_seconds(SysClock::duration d) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

}  // namespace

std::string rate_limit_user_message(std::uint64_t seconds) {
    return rate_limit_user_message(seconds, ksef::RateGroup::All);
}

std::string rate_limit_user_message(std::uint64_t seconds, ksef::RateGroup group) {
    // Adding 59 before the integer division rounds up: 60 s gives 119 / 60 = 1 minute, 61 s gives
    // 120 / 60 = 2. Zero seconds would give 0 and is raised to 1.
    const std::uint64_t minutes = std::max<std::uint64_t>(1, (seconds + 59) / 60);
    if (group == ksef::RateGroup::All)
        return fmt::format("KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. {} min.", minutes);
    return fmt::format("KSeF ograniczył liczbę zapytań ({}). Kolejna próba możliwa za ok. {} min.",
                       ksef::rate_group_work(group), minutes);
}

bool generation_is_current(const app_state::AppState& state, std::uint64_t generation) {
    return state.environment_generation.load() == generation;
}

bool is_outage_error_string(std::string_view text) { return ksef::KsefError::is_outage_message(text); }

// A database failure is logged and answered like "no block", so an unreadable table does not stop
// work by itself. nip_rate_limit_block still consults the blocks in memory afterwards.
std::optional<GroupBlock> persisted_rate_limit_remaining(const db::Pool& pool,
                                                         const std::vector<std::int64_t>& company_ids,
                                                         ksef::RateGroups needs, SysClock::time_point now) {
    if (company_ids.empty()) return std::nullopt;
    std::string placeholders;
    // One placeholder per company, so three ids give "?, ?, ?"; the ids themselves are bound, not
    // written into the SQL.
    for (std::size_t i = 0; i < company_ids.size(); ++i) placeholders += i == 0 ? "?" : ", ?";
    std::optional<GroupBlock> longest;
    auto conn = pool.acquire();
    if (!conn) {
        rate_limit_logger()->warn("KSeF rate limit: nie udało się odczytać blokad z bazy: {}", conn.error());
        return std::nullopt;
    }
    try {
        auto query = (*conn)->prepare("SELECT company_id, rate_group, blocked_until FROM ksef_rate_limits WHERE "
                                      "company_id IN (" +
                                      placeholders + ") AND blocked_until > ?");
        // SQLite parameters count from 1. With two ids they take 1 and 2, and `index` is left at
        // 3, the place of the time limit.
        int index = 1;
        for (const std::int64_t id : company_ids) query->bind(index++, id);
        query->bind(index, app_state::format_timestamp(now));
        while (query->executeStep()) {
            const std::int64_t company = query->getColumn(0).getInt64();
            const std::string name = query->getColumn(1).getString();
            const std::string text = query->getColumn(2).getString();
            // A group this version does not know is held as a block on all: waiting too long
            // is safer than calling a group KSeF has closed.
            const ksef::RateGroup group = ksef::rate_group_from_name(name).value_or(ksef::RateGroup::All);
            // Checked before the stamp is parsed, so an unreadable end of a group this work does
            // not call causes no warning.
            if (!needs.stopped_by(group)) continue;
            const auto until = parse_stamp(text);
            if (!until) {
                rate_limit_logger()->warn("KSeF rate limit: nieczytelny znacznik blokady firmy {} '{}': {}", company,
                                          text, "oczekiwano postaci YYYY-MM-DDTHH:MM:SS.mmmZ");
                continue;
            }
            // The SQL filter compared text; this repeats the test on the parsed time and keeps the
            // largest remainder. On a tie the row read first stays.
            const auto left = *until - now;
            if (left > SysClock::duration::zero() && (!longest || left > longest->left))
                longest = GroupBlock{.group = group, .left = left};
        }
    } catch (const std::exception& e) {
        rate_limit_logger()->warn("KSeF rate limit: nie udało się odczytać blokad z bazy: {}", e.what());
        return std::nullopt;
    }
    return longest;
}

std::optional<GroupBlock> nip_rate_limit_block(app_state::AppState& state, std::int64_t company_id,
                                               ksef::RateGroups needs) {
    const db::Pool pool = state.db();
    std::vector<std::int64_t> companies;
    if (auto same = commands::same_nip_company_ids(pool, company_id); !same) {
        rate_limit_logger()->warn("KSeF rate limit: nie udało się odczytać firm z NIP-em firmy {}: {}", company_id,
                                  same.error());
    } else {
        companies = std::move(*same);
    }
    // When the lookup fails or finds nothing, the company's own id is still checked, so its own
    // block is not missed.
    if (companies.empty()) companies.push_back(company_id);
    // One reading of the clock serves both stores, which makes their remainders comparable.
    const auto now = state.clock().now();
    auto longest = persisted_rate_limit_remaining(pool, companies, needs, now);
    for (const std::int64_t id : companies) {
        // Memory can hold a block that the table lacks, for example after a failed write. With 40
        // s left in the table and 90 s in memory the answer is 90 s; on a tie the table's block
        // stays.
        if (auto found = state.rate_limit_longest(id, needs, now); found && (!longest || found->second > longest->left))
            longest = GroupBlock{.group = found->first, .left = found->second};
    }
    return longest;
}

std::optional<SysClock::duration> nip_rate_limit_remaining(app_state::AppState& state, std::int64_t company_id,
                                                           ksef::RateGroups needs) {
    auto block = nip_rate_limit_block(state, company_id, needs);
    if (!block) return std::nullopt;
    return block->left;
}

RateLimitBlock record_rate_limit_block(app_state::AppState& state, std::int64_t company_id, ksef::RateGroup group,
                                       std::uint64_t seconds) {
    // The state returns the seconds it kept, and the message and the result are built from that
    // number rather than from the argument.
    const std::uint64_t kept = state.record_rate_limit(company_id, group, seconds, state.clock().now());
    return RateLimitBlock{.message = rate_limit_user_message(kept, group), .retry_after_secs = kept, .group = group};
}

RateLimitOutcome record_rate_limit_block_guarded(app_state::AppState& state, std::int64_t company_id,
                                                 ksef::RateGroup group, std::uint64_t seconds,
                                                 std::uint64_t generation) {
    if (!generation_is_current(state, generation)) {
        rate_limit_logger()->info(
            "KSeF 429 for company {} arrived after an environment switch — discarding the back-off instead of "
            "blocking the new environment",
            company_id);
        return Discarded{};
    }
    RateLimitBlock block = record_rate_limit_block(state, company_id, group, seconds);
    const db::Pool pool = state.db();
    // The pool was taken after the first check, so a switch in between would leave it unclear
    // which environment's database it is. The write is skipped then, and the block from memory is
    // still reported.
    if (!generation_is_current(state, generation)) return Blocked{block};

    const auto now = state.clock().now();
    const auto end = now + std::chrono::seconds(block.retry_after_secs);
    // A failed write is collected here and logged below. It does not change the outcome, since the
    // block already stands in memory.
    std::string failure;
    if (auto conn = pool.acquire(); !conn) {
        failure = conn.error();
    } else {
        try {
            // Removes expired rows of all companies. `<=` is the complement of the `>` used when
            // reading, so no row still in force is deleted.
            auto purge = (*conn)->prepare("DELETE FROM ksef_rate_limits WHERE blocked_until <= ?");
            purge->bind(1, app_state::format_timestamp(now));
            purge->exec();
            // A later well-formed end is kept; a malformed stored value is always replaced.
            auto upsert = (*conn)->prepare(
                "INSERT INTO ksef_rate_limits (company_id, rate_group, blocked_until) VALUES (?, ?, ?) ON "
                "CONFLICT(company_id, rate_group) DO UPDATE SET blocked_until = CASE WHEN blocked_until GLOB ? AND "
                "blocked_until > excluded.blocked_until THEN blocked_until ELSE excluded.blocked_until END");
            upsert->bind(1, company_id);
            upsert->bind(2, std::string(ksef::rate_group_name(group)));
            upsert->bind(3, app_state::format_timestamp(end));
            // Without this pattern a malformed value starting with a letter would sort after every
            // stamp and block its own replacement. Between well-formed ends the later wins: a
            // stored 12:05 survives a new 12:03.
            upsert->bind(4, std::string(kStampPattern));
            upsert->exec();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (!failure.empty())
        rate_limit_logger()->warn(
            "KSeF 429: nie udało się zapisać blokady firmy {} w bazie ({}); inne procesy na tej bazie jej nie zobaczą",
            company_id, failure);

    // The caller is told the longest wait that any company with this NIP has for this group.
    if (auto longest = nip_rate_limit_block(state, company_id, ksef::RateGroups(group))) {
        const std::uint64_t secs = whole_seconds(longest->left);
        // The wait can be raised here but not shortened: a new 60 s block becomes 300 s if a
        // company with the same NIP has 300 s left. Group and message change with it, so the three
        // stay consistent.
        if (secs > block.retry_after_secs && generation_is_current(state, generation)) {
            block.retry_after_secs = secs;
            block.group = longest->group;
            block.message = rate_limit_user_message(secs, longest->group);
        }
    }
    return Blocked{block};
}

std::optional<RateLimitOutcome> handle_rate_limit(app_state::AppState& state, std::optional<std::uint64_t> seconds,
                                                  ksef::RateGroup group, std::int64_t company_id,
                                                  std::uint64_t generation) {
    // An absent value means there was no rate limit; zero is a value and goes on to be recorded.
    if (!seconds) return std::nullopt;
    return record_rate_limit_block_guarded(state, company_id, group, *seconds, generation);
}

std::optional<RateLimitOutcome> record_context_rate_limit(app_state::AppState& state, std::string_view error_text,
                                                          std::int64_t company_id, std::uint64_t generation) {
    const auto seconds = ksef::KsefError::rate_limit_retry_after(error_text);
    // Any other error text ends here, before its group is read and with nothing recorded.
    if (!seconds) return std::nullopt;
    const ksef::RateGroup group = ksef::KsefError::rate_limit_group(error_text);
    RateLimitOutcome outcome = record_rate_limit_block_guarded(state, company_id, group, *seconds, generation);
    if (const auto* blocked = std::get_if<Blocked>(&outcome))
        rate_limit_logger()->warn("KSeF 429 for company {} — blocking further calls of group {} for {}s", company_id,
                                  ksef::rate_group_name(group), blocked->block.retry_after_secs);
    return outcome;
}

std::optional<RateLimitOutcome> record_and_announce_rate_limit(app_state::AppState& state, core_events::EventSink& sink,
                                                               std::string_view error_text, std::int64_t company_id,
                                                               std::uint64_t generation) {
    auto outcome = record_context_rate_limit(state, error_text, company_id, generation);
    if (!outcome) return outcome;
    // A block of a company that is not active is recorded and returned, but no event is emitted
    // for it. A discarded 429 emits nothing either.
    if (const auto* blocked = std::get_if<Blocked>(&*outcome); blocked && state.company_id() == company_id)
        emit_rate_limited(sink, blocked->block.retry_after_secs, blocked->block.group);
    return outcome;
}

std::optional<std::string> rate_limit_block_message(app_state::AppState& state, std::int64_t company_id,
                                                    ksef::RateGroups needs) {
    const auto block = nip_rate_limit_block(state, company_id, needs);
    if (!block) return std::nullopt;
    // Seconds are cut down first and minutes rounded up after: 61.5 s left becomes 61 s and is
    // shown as 2 min.
    return rate_limit_user_message(whole_seconds(block->left), block->group);
}

// The active company wins even when it differs from `company_id`; the argument serves as the
// fallback, and using it is logged as an error.
std::int64_t rate_limit_attribution_company(app_state::AppState& state, std::int64_t company_id) {
    if (auto active = state.company_id()) return *active;
    rate_limit_logger()->error(
        "KSeF sync context failed with no active company — attributing the failure to company {}", company_id);
    return company_id;
}

void emit_rate_limited(core_events::EventSink& sink, std::uint64_t seconds, ksef::RateGroup group) {
    std::optional<std::string> work;
    // `work` stays empty for a block on all groups, which tells the receiver that everything
    // waits.
    if (group != ksef::RateGroup::All) work = std::string(ksef::rate_group_work(group));
    sink.emit(records::Event::KsefRateLimited,
              core_events::to_payload(RateLimitedPayload{.retry_after_secs = seconds, .work = std::move(work)}));
}

bool is_outage_failure(const ksef::KsefError& error) {
    switch (error.kind) {
        case ksef::KsefError::Kind::Http:
        case ksef::KsefError::Kind::Api:
            // A 503 counts as an outage. A 404 does not, because KSeF did answer.
            return error.status >= 500;
        case ksef::KsefError::Kind::Network:
            return true;
        case ksef::KsefError::Kind::Other:
            return is_outage_error_string(error.message);
        default: return false;
    }
}

// The result reports just the end of an outage, so it is false even when this call emits the
// detected event. The state decides when a failure declares an outage and whether a success ends
// one; a success with no declared outage emits nothing.
bool track_ksef_outage(bool outage_failure, app_state::AppState& state, core_events::EventSink& sink) {
    if (outage_failure) {
        if (state.record_ksef_outage_failure()) sink.emit(records::Event::KsefOutageDetected, nullptr);
        return false;
    }
    if (!state.record_ksef_success()) return false;
    sink.emit(records::Event::KsefOutageResolved, nullptr);
    return true;
}

const records::RecordSpec<RateLimitedPayload>& RateLimitedPayload::json_spec() {
    using records::field;
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid. The quoted names are the field names of the payload's JSON, which its receivers
    // depend on.
    static const auto spec = records::record_spec<RateLimitedPayload>(
        "RateLimitedPayload", field("retry_after_secs", &RateLimitedPayload::retry_after_secs),
        field("work", &RateLimitedPayload::work));
    return spec;
}

}  // namespace fakton::ksef_send
