#pragma once

// How the command line and its MCP server reach the daemon of their environment: finding it,
// handing it a send, turning its failures into four refusal kinds, summarising its status for
// agents, and telling it of a write.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app_state/app_state.hpp"
#include "daemon_link/client.hpp"
#include "ksef_send/ready_queue.hpp"
#include "ksef_send/send_core.hpp"
#include "ksef_send/send_lease.hpp"

namespace fakton::daemon::control {

inline constexpr std::string_view kLogTarget = "app_lib::daemon::control";

struct ControlRefusal {
    enum class Kind { not_running, other_environment, conflict, failed };
    Kind kind = Kind::failed;
    records::KsefEnvironment environment = records::KsefEnvironment::production;  // other_environment
    std::string message;                                                 // conflict, failed
    bool operator==(const ControlRefusal&) const = default;
};

template <class T>
using ControlResult = std::expected<T, ControlRefusal>;

ControlRefusal refused(const daemon_link::ClientError& error);

// A live daemon of `environment` with its status; NotRunning when none serves or it stops.
ControlResult<std::pair<daemon_link::DaemonClient, daemon_link::DaemonStatus>> connect(
    const std::filesystem::path& data_dir, records::KsefEnvironment environment);

// One document sent by the daemon, the reply awaited up to `timeout` or until `stop`.
ControlResult<ksef_send::SendInvoiceResult> send_document(
    daemon_link::DaemonClient& client, std::int64_t invoice_id,
    std::chrono::milliseconds timeout = daemon_link::DaemonClient::kSendTimeout, std::stop_token stop = {});

struct CompanySummary {
    std::int64_t id = 0;
    std::string name;
    bool background = false;
    std::optional<std::string> last_sync;
    std::optional<std::string> last_background_sync_at;
    std::optional<std::chrono::system_clock::time_point> rate_limited_until;
    std::int64_t ready_to_send = 0;
    std::optional<std::string> send_blocked;
    bool operator==(const CompanySummary&) const = default;

    static const records::RecordSpec<CompanySummary>& json_spec();
};

struct DaemonSummary {
    bool running = true;
    bool shutting_down = false;
    std::string version;
    std::uint32_t pid = 0;
    records::KsefEnvironment environment = records::KsefEnvironment::production;
    std::chrono::system_clock::time_point started_at;
    bool standalone = false;
    std::vector<CompanySummary> companies;
    bool operator==(const DaemonSummary&) const = default;

    static const records::RecordSpec<DaemonSummary>& json_spec();
};

DaemonSummary summarize(const daemon_link::DaemonStatus& status, std::chrono::system_clock::time_point now);

// The command line's own state for work done in its own process.
std::shared_ptr<app_state::AppState> local_state(db::Pool pool, records::KsefEnvironment environment,
                                                 const std::filesystem::path& data_dir, std::int64_t company_id);

// One document of the state's company sent in this process under the company's lease, waited
// for up to `lease_wait`; events go to the log.
util::Result<ksef_send::SendInvoiceResult> send_locally(
    app_state::AppState& state, std::int64_t invoice_id,
    std::chrono::milliseconds lease_wait = ksef_send::kSendLeaseWait);

// What settling the invoices an earlier send left in 'sending' or 'pending' gave.
struct SendingSettled {
    std::uint32_t accepted = 0;       // found accepted in KSeF, or sent again and accepted
    std::uint32_t not_accepted = 0;   // KSeF gave another status
    std::uint32_t still_sending = 0;  // not settled yet (KSeF unreachable or still processing); the reason
                                      // is stored beside them
    std::uint32_t still_pending = 0;  // 'pending' ones KSeF still processes, or that could not be asked now
};

// The state's company's invoices left in 'sending' or 'pending', settled in this process under
// the company's lease before its queue: KSeF asked what it holds of each, and one in 'sending'
// sent again only when KSeF does not hold it.
SendingSettled settle_sending_locally(app_state::AppState& state);

// One pass of the ready-to-send queue of the state's company in this process: the counts, or
// why it did not run (a pass under way here, a rate limit, another process's lease).
// Whether a send asked for one invoice by its id goes on with the invoice in `status`: a
// finalised invoice is sent, and one another send already took has that send's outcome
// reported (waited for while the sender holds the company's lease).
bool send_request_goes_on(std::string_view status);

util::Result<std::variant<ksef_send::QueueProcessed, std::string>> queue_locally(app_state::AppState& state);

// Tells a live daemon that data of the environment changed; never fails the write.
void notify_data_changed(const std::filesystem::path& data_dir, records::KsefEnvironment environment);

}  // namespace fakton::daemon::control
