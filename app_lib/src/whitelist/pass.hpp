#pragma once

// The automatic whitelist pass: the payee accounts of the active company's unpaid received
// transfer invoices of the last 90 days are looked up on the VAT taxpayer list within the
// automatic share of the daily quota, and every answer goes to the journal. It runs 60 s after
// background work starts and 45 s after each request to schedule one, one pass at a time per
// process, and stops as soon as the active company or the environment changes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "records/json_record.hpp"
#include "util/error.hpp"
#include "whitelist/client.hpp"
#include "whitelist/invoice_states.hpp"
#include "whitelist/store.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class EventSink;
}
namespace fakton::db {
class Pool;
}

namespace fakton::whitelist::pass {

// Payload of "whitelist:checks-done". Only the three counts are sent; the flags steer the
// pass's own follow-up (the quota event, the log).
struct PassReport {
    std::uint32_t checked = 0;          // distinct (NIP, NRB) pairs answered in this pass
    std::uint32_t not_listed_new = 0;   // invoices newly in the not-listed state
    std::uint32_t errors = 0;           // pairs newly in the failed state
    bool stopped_by_limit = false;      // the day's budget was spent or the Ministry refused
    bool queried = false;               // at least one query unit was taken
    bool aborted = false;               // the company or the environment changed
    bool operator==(const PassReport&) const = default;

    static const records::RecordSpec<PassReport>& json_spec();
};

// One invoice account to look at.
struct Candidate {
    std::string nip;           // ten digits, valid checksum
    std::string nrb;           // 26 digits, valid check digits
    std::string created_date;  // local date the invoice was stored, empty when unknown
    std::int64_t invoice_id = 0;
    bool operator==(const Candidate&) const = default;
};

// True while the company and the environment the pass started with are still current.
using CurrencyCheck = std::function<bool()>;

inline constexpr std::chrono::seconds startup_delay{60};
inline constexpr std::chrono::seconds schedule_delay{45};

// The pass proper, without guards, logs of its outcome or events.
util::Result<PassReport> run_pass_core(const db::Pool& pool, std::int64_t company_id, client::MfClient& client,
                                       const std::filesystem::path& data_dir, std::string_view today,
                                       const CurrencyCheck& is_current, Availability availability);

// One pass with all guards, its log lines and its events.
void run_pass(const std::shared_ptr<app_state::AppState>& state, const std::shared_ptr<core_events::EventSink>& sink);

// The start-up task: waits 60 s on `stop` (or on the returned thread's own stop), then one
// pass. Stopped during the wait it ends without a pass.
std::jthread spawn_startup_pass(std::stop_token stop, std::shared_ptr<app_state::AppState> state,
                                std::shared_ptr<core_events::EventSink> sink);

// A pass 45 s from now unless another request comes in meanwhile (the later one wins).
void schedule_pass(std::shared_ptr<app_state::AppState> state, std::shared_ptr<core_events::EventSink> sink);

// The newest successful search of the NIP shows an active payer with virtual accounts whose
// list lacks the account, and the account was not checked since the invoice arrived or that
// search was made.
bool needs_virtual_check(const store::Journal& journal, const Candidate& candidate);
// An account row of the pair dated on or after `date`, other than a rate-limited failure.
bool check_attempted_since(const store::Journal& journal, std::string_view nip, std::string_view nrb,
                           std::string_view date);

// "whitelist:check-failed" with {"error": message}.
void emit_failed(core_events::EventSink& sink, std::string_view message);

}  // namespace fakton::whitelist::pass
