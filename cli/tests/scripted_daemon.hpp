/*
 * Builds the texts a daemon would send (a status body, a sync's end event, an event-stream record)
 * and a fixture that pairs a test machine with a fake daemon. SetUp fills the machine and scripts
 * GET /status, but the discovery file is written only when a test calls register_daemon. The send
 * and sync helpers then run the real command functions on that machine and hand back their result
 * with the captured output. The ctx helper gives registry operations the same company and data
 * folder.
 */
#pragma once

// A machine whose daemon.json names this process serving on a scripted daemon, and the replies
// and event records such a daemon gives: the fixture of the daemon commands' and the agent's
// daemon tools' tests.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "background/sync_events.hpp"
#include "cli/daemon/daemon.hpp"
#include "cli/registry/daemon_ops.hpp"
#include "cli_fixture.hpp"
#include "daemon_link/daemon_info.hpp"
#include "nbp/rates.hpp"
#include "records/json_record.hpp"
#include "support/fake_daemon.hpp"

namespace fakton::test {

using cli::CliErrorKind;
using cli::SendCommand;
using cli::SyncCommand;
namespace ops = cli::registry::daemon_ops;

// The environment is joined into the JSON unescaped, so it must be a plain word such as test. The
// pid is a fixed 7, not the one register_daemon writes.
inline std::string status_body(const std::string& environment, bool shutting_down = false) {
    return R"({"version":"1","pid":7,"started_at":"2026-03-10T12:00:00Z","parent_pid":null,"shutting_down":)" +
           std::string(shutting_down ? "true" : "false") + R"(,"environment":")" + environment +
           R"(","migrations":[],"companies":[],"leases":[]})";
}

// The end event of a company's sync as the daemon writes it.
inline std::string sync_done(std::int64_t company_id, std::uint32_t failed, bool with_failure) {
    background::BackgroundSyncDone done{.company_id = company_id, .result = {}, .requested = true, .aborted = std::nullopt};
    done.result.authenticated = true;
    done.result.new_invoices = 2;
    done.result.failed_invoices = failed;
    // Adds one default entry whatever the count: failed = 3 with with_failure set gives
    // failed_invoices 3 and one added entry.
    if (with_failure) done.result.failures.emplace_back();
    return records::write_json_compact(done);
}

// The blank line ends the record. A line break inside data would cut its data field short, so
// callers pass one-line JSON.
inline std::string record(const std::string& event, const std::string& data) {
    return "event: " + event + "\ndata: " + data + "\n\n";
}

inline const std::string kNotRunningText =
    "Demon Fakton nie działa, więc nic nie zostanie pobrane ani wysłane do KSeF. Otwórz aplikację Fakton albo uruchom "
    "w terminalu: fakton-cli daemon start.";

// A machine whose daemon.json names this process serving on a scripted daemon.
class ScriptedDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        company_ = machine_.add_company("Firma");
        other_ = machine_.add_company("Inna");
        invoice_ = machine_.add_invoice(company_, "FV/1/2026");
        // The environment matches the one that send, sync and ctx use by default.
        daemon_.answer("GET", "/status", {200, status_body("test")});
    }
    void register_daemon() {
        // This process's own pid is sure to be alive while the test runs, and the port leads to
        // the scripted daemon.
        const daemon_link::DaemonInfo info{.pid = static_cast<std::uint32_t>(::getpid()), .version = "1",
                                           .started_at = {}, .port = daemon_.port(),
                                           .token = daemon_link::AuthToken("sekret-token")};
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(daemon_link::write_info(daemon_link::info_path(machine_.data_dir()), info).has_value());
    }

    struct Ran {
        cli::CliResult result;
        std::string out;
        std::string err;
    };
    // GoogleTest allows one capture per stream at a time, so calls of this must not be nested.
    template <class F>
    Ran captured(F&& run) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        cli::CliResult result = run();
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        return {std::move(result), std::move(out), std::move(err)};
    }
    Ran send(SendCommand command, cli::daemon_cmd::Waits waits = {}) {
        return captured([&] {
            return cli::daemon_cmd::send(command, machine_.pool(), machine_.data_dir(), company_,
                                         records::KsefEnvironment::test, waits);
        });
    }
    Ran sync(SyncCommand command, cli::daemon_cmd::Waits waits = {}) {
        return captured([&] {
            return cli::daemon_cmd::sync(command, machine_.pool(), machine_.data_dir(), company_,
                                         records::KsefEnvironment::test, waits);
        });
    }

    // The pool is opened for the same env that the context carries, so the two agree for any
    // argument.
    cli::registry::Ctx ctx(records::KsefEnvironment env = records::KsefEnvironment::test, std::stop_token stop = {}) {
        return cli::registry::Ctx{.data_dir = data_dir_, .company_id = company_, .pool = machine_.pool(env),
                                  .nbp = nbp_, .env = env, .via_mcp = true, .no_change = false, .stop = std::move(stop)};
    }
    // Writes the row directly, past any status rules. The status goes into the SQL as it is, so it
    // must hold no quote.
    void set_status(std::int64_t invoice, const std::string& status) {
        machine_.exec("UPDATE invoices SET ksef_status = '" + status + "' WHERE id = " + std::to_string(invoice));
    }

    CliMachine machine_;
    FakeDaemon daemon_;
    // Initialised from machine_, so it must stay declared after it.
    std::filesystem::path data_dir_ = machine_.data_dir();
    nbp::NbpRates nbp_;
    std::int64_t company_ = 0;
    std::int64_t other_ = 0;
    std::int64_t invoice_ = 0;
};

}  // namespace fakton::test
