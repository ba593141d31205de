#pragma once

// The command line's daemon commands: `daemon start|stop|status|login-start`, `sync` and `send`
// through the daemon of the data directory or in this process, and the printers and error
// mapping they share.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "cli/cli_error.hpp"
#include "cli/daemon/commands.hpp"
#include "daemon/control.hpp"
#include "daemon/login_start.hpp"
#include "daemon_link/client.hpp"
#include "db/enums.hpp"
#include "ksef_send/send_core.hpp"
#include "ksef_sync/sync_result.hpp"

namespace fakton::db {
class Pool;
}

namespace fakton::cli::daemon_cmd {

using daemon::login_start::Platform;

// How long the commands wait; tests shorten them.
struct Waits {
    // `sync --wait`: the company's end event.
    std::chrono::seconds sync = std::chrono::seconds(900);
    // A single document sent by the daemon: its reply.
    std::chrono::milliseconds send_reply = daemon_link::DaemonClient::kSendTimeout;
    // A single document sent here: the company's lease.
    std::chrono::milliseconds lease = ksef_send::kSendLeaseWait;
    // `daemon stop`: the data directory's release after /shutdown.
    std::chrono::milliseconds stop = std::chrono::seconds(40);
};

// `daemon ...`, before any database is opened.
CliResult run_daemon(const std::filesystem::path& data_dir, const DaemonCommand& command, records::KsefEnvironment env,
                     const Waits& waits = {});

// The daemon of the data directory with its status; none when no daemon runs; the message
// otherwise.
util::Result<std::optional<std::pair<daemon_link::DaemonClient, daemon_link::DaemonStatus>>> find(
    const std::filesystem::path& data_dir);

// Where the daemon writes its log, for messages.
std::string log_hint();

// The entry's text for `platform` on standard output.
CliResult print_entry(Platform platform);

CliResult print_accepted(std::int64_t company_id);
// The counts of a local queue pass. Exit 3 after them when some invoices were not sent or the
// pass ended early (the line names why); invoices KSeF still processes are neither, like a
// single send KSeF has not finished: their line leaves the exit code 0.
CliResult print_queue_pass(const ksef_send::QueueProcessed& pass);
// Exit 3 after the result when KSeF rejected the document or the result carries an error.
CliResult print_send_result(const ksef_send::SendInvoiceResult& result);
// Exit 3 after the result when some documents or ranges failed.
CliResult print_sync_result(const ksef_sync::SyncResult& result);

// The command's error for a daemon that did not serve it.
CliError control_error(const daemon::control::ControlRefusal& refusal, records::KsefEnvironment env);

// `sync`, on the pool of the command's environment and the resolved company.
CliResult sync(const SyncCommand& command, const db::Pool& pool, const std::filesystem::path& data_dir,
               std::int64_t company_id, records::KsefEnvironment env, const Waits& waits = {});

// `send`, likewise.
CliResult send(const SendCommand& command, const db::Pool& pool, const std::filesystem::path& data_dir,
               std::int64_t company_id, records::KsefEnvironment env, const Waits& waits = {});

}  // namespace fakton::cli::daemon_cmd
