// `sync` and `send`: handed to the daemon of the data directory, or done in this process under
// the company's lease with --local.

#include <fmt/format.h>

#include "cli/daemon/daemon.hpp"
#include "cli/output.hpp"
#include "core_events/sinks.hpp"
#include "daemon/manual.hpp"
#include "db/pool.hpp"
#include "ksef_sync/manual.hpp"

namespace fakton::cli::daemon_cmd {

namespace {

using SyncOutcome = daemon::manual::ManualOutcome<ksef_sync::SyncResult>;
using SendOutcome = daemon::manual::ManualOutcome<ksef_send::SendInvoiceResult>;

// Does the whole sync before returning, so --wait changes nothing with --local: sync() picks this
// path before it looks at command.wait.
CliResult sync_locally(const db::Pool& pool, const std::filesystem::path& data_dir, std::int64_t company_id,
                       records::KsefEnvironment env) {
    auto state = daemon::control::local_state(pool, env, data_dir, company_id);
    auto sink = std::make_shared<core_events::LogSink>();
    auto result = ksef_sync::sync_invoices_locally(sink, state);
    if (!result) return std::unexpected(CliError::failed(std::move(result.error())));
    return print_sync_result(*result);
}

// Whether the document is the company's and finalised: nothing, or the command's error. A
// draft is refused as the agent's send_now refuses it: the send would skip the finalisation's
// checks and number claim; the window alone sends a draft directly, after its own questions.
CliResult check_document(const db::Pool& pool, std::int64_t invoice_id, std::int64_t company_id) {
    // Three answers come out of the lambda: an error when the database could not be read, an empty
    // optional when no row matched, and the stored status otherwise. The connection lives only
    // inside it, so it is not held while the status is judged or during the send that follows.
    auto status = [&]() -> util::Result<std::optional<std::string>> {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        try {
            // Filtering by company in the query makes another company's invoice look the same as a
            // missing one, which is why the message below names both cases.
            auto st = (*conn)->prepare("SELECT ksef_status FROM invoices WHERE id = ? AND company_id = ?");
            st->bind(1, invoice_id);
            st->bind(2, company_id);
            if (!st->executeStep()) return std::optional<std::string>{};
            return std::optional<std::string>{st->getColumn(0).getString()};
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }();
    if (!status) return std::unexpected(CliError::failed("Nie udało się odczytać faktury: " + status.error()));
    const std::optional<std::string>& found = *status;
    if (!found) {
        return std::unexpected(CliError::failed(
            fmt::format("Faktura {} nie istnieje lub nie należy do firmy {}", invoice_id, company_id)));
    }
    const std::string& stored = *found;
    // One another send took is not refused: that send's outcome is reported.
    if (daemon::control::send_request_goes_on(stored)) return {};
    std::string hint;
    // Only a draft gets a way out in the message. For invoice 12 the text ends with "a ta ma
    // status draft; szkic najpierw zatwierdź przez fakton-cli finalize-invoice 12."; for other
    // refused statuses the hint stays empty and the full stop follows the status.
    if (stored == "draft")
        hint = fmt::format("; szkic najpierw zatwierdź przez fakton-cli finalize-invoice {}", invoice_id);
    return std::unexpected(CliError::failed(fmt::format(
        "send --invoice-id wysyła tylko faktury zatwierdzone (ready_to_send), a ta ma status {}{}.", stored, hint)));
}

CliResult send_one_through(daemon_link::DaemonClient& client, std::int64_t invoice_id, records::KsefEnvironment env,
                           const Waits& waits) {
    auto outcome = daemon::manual::send_now(client, invoice_id, waits.send_reply);
    // Done means a result came back, not that KSeF took the document: print_send_result can still
    // end with exit 3.
    if (auto* done = std::get_if<SendOutcome::Done>(&outcome.value)) return print_send_result(done->result);
    if (auto* refused = std::get_if<SendOutcome::NotServed>(&outcome.value)) {
        return std::unexpected(control_error(daemon::control::refused(refused->refused.error), env));
    }
    if (auto* failure = std::get_if<SendOutcome::Failed>(&outcome.value)) {
        return std::unexpected(CliError::failed(std::move(failure->message)));
    }
    // Whatever is left must be Unfinished. An alternative added to the outcome needs its own
    // branch above, or std::get throws std::bad_variant_access here.
    return std::unexpected(CliError::failed(std::move(std::get<SendOutcome::Unfinished>(outcome.value).message)));
}

// Expects a given invoice id to have passed check_document already, as send() does before calling.
// The lease wait applies to a single document only; the queue pass takes none.
CliResult send_locally(const SendCommand& command, const db::Pool& pool, const std::filesystem::path& data_dir,
                       std::int64_t company_id, records::KsefEnvironment env, const Waits& waits) {
    auto state = daemon::control::local_state(pool, env, data_dir, company_id);
    if (command.invoice_id) {
        auto sent = daemon::control::send_locally(*state, *command.invoice_id, waits.lease);
        if (!sent) return std::unexpected(CliError::failed(std::move(sent.error())));
        return print_send_result(*sent);
    }
    // What an earlier send left in 'sending' or 'pending' is settled first: KSeF may hold it already.
    const auto settled = daemon::control::settle_sending_locally(*state);
    // Silent when nothing was left over. The line goes to standard error, keeping standard output
    // for the queue's JSON, and these counts enter neither that JSON nor the exit code.
    if (settled.accepted + settled.not_accepted + settled.still_sending + settled.still_pending > 0) {
        write_stderr_line(fmt::format(
            "Wcześniej przerwane wysyłki: przyjęte {}, z innym wynikiem {}, nadal w stanie wysyłania {}, nadal "
            "przetwarzane przez KSeF {} (przyczyny w statusach faktur)",
            settled.accepted, settled.not_accepted, settled.still_sending, settled.still_pending));
    }
    auto run = daemon::control::queue_locally(*state);
    if (!run) return std::unexpected(CliError::failed(std::move(run.error())));
    // A successful call can still hold a plain string: the reason the queue did not start. It
    // becomes a failure with no counts printed, unlike a pass that began and stopped early.
    if (auto* reason = std::get_if<std::string>(&*run))
        return std::unexpected(CliError::failed("Kolejka nie ruszyła: " + *reason));
    return print_queue_pass(std::get<ksef_send::QueueProcessed>(*run));
}

}  // namespace

// With 3 sent, 1 failed and 2 processing, the JSON carries those numbers, standard error gets
// "Wysłano 3, nie wysłano 1, w trakcie przetwarzania w KSeF: 2; przyczyny w statusach faktur", and
// the command exits with 3.
CliResult print_queue_pass(const ksef_send::QueueProcessed& pass) {
    nlohmann::json counts{{"failed", pass.failed}, {"processing", pass.processing}, {"sent", pass.sent}};
    // The key is absent, not null, when the pass ran to its end.
    if (pass.stopped) counts["stopped"] = *pass.stopped;
    if (auto printed = print_json(counts); !printed) return printed;
    // A pass that stopped early uses the longer form even with no failures, giving "nie wysłano
    // 0".
    std::string line = pass.failed == 0 && !pass.stopped
                           ? fmt::format("Wysłano {}", pass.sent)
                           : fmt::format("Wysłano {}, nie wysłano {}", pass.sent, pass.failed);
    if (pass.processing != 0) line += fmt::format(", w trakcie przetwarzania w KSeF: {}", pass.processing);
    // Tested before the failures: when both apply, the line gives the reason for stopping and
    // leaves out the pointer to the invoice statuses. The error's text is empty because the line
    // has already been written.
    if (pass.stopped) {
        write_stderr_line(line + ". " + *pass.stopped);
        return std::unexpected(CliError{CliErrorKind::partly_failed, {}});
    }
    if (pass.failed != 0) {
        write_stderr_line(line + "; przyczyny w statusach faktur");
        return std::unexpected(CliError{CliErrorKind::partly_failed, {}});
    }
    // When everything was sent, the line is dropped and the JSON alone reports the pass.
    if (pass.processing != 0)
        write_stderr_line(line + "; wynik przetwarzania pokażą statusy faktur, gdy KSeF go poda.");
    return {};
}

CliResult sync(const SyncCommand& command, const db::Pool& pool, const std::filesystem::path& data_dir,
               std::int64_t company_id, records::KsefEnvironment env, const Waits& waits) {
    if (command.local) return sync_locally(pool, data_dir, company_id, env);
    auto connected = daemon::control::connect(data_dir, env);
    // There is no fallback to a local run: without a daemon to talk to, the command fails.
    if (!connected) return std::unexpected(control_error(connected.error(), env));
    auto& client = connected->first;
    // Without --wait, success says only that the daemon took the order; how the sync ends is not
    // reported here.
    if (!command.wait) {
        if (auto ordered = client.sync_now(company_id); !ordered) {
            return std::unexpected(control_error(daemon::control::refused(ordered.error()), env));
        }
        return print_accepted(company_id);
    }
    // Blocks for the company's end event, by default up to 900 seconds.
    auto outcome = daemon::manual::sync_now(client, company_id, waits.sync);
    if (auto* done = std::get_if<SyncOutcome::Done>(&outcome.value)) return print_sync_result(done->result);
    if (auto* refused = std::get_if<SyncOutcome::NotServed>(&outcome.value)) {
        return std::unexpected(control_error(daemon::control::refused(refused->refused.error), env));
    }
    if (auto* failure = std::get_if<SyncOutcome::Failed>(&outcome.value)) {
        return std::unexpected(CliError::failed(std::move(failure->message)));
    }
    return std::unexpected(CliError::failed(std::move(std::get<SyncOutcome::Unfinished>(outcome.value).message)));
}

CliResult send(const SendCommand& command, const db::Pool& pool, const std::filesystem::path& data_dir,
               std::int64_t company_id, records::KsefEnvironment env, const Waits& waits) {
    if (command.invoice_id) {
        // Runs before the path is chosen, so the daemon and --local refuse the same documents with
        // the same words. It reads through this process's pool even when the daemon does the
        // sending.
        if (auto mine = check_document(pool, *command.invoice_id, company_id); !mine) return mine;
    }
    if (command.local) return send_locally(command, pool, data_dir, company_id, env, waits);
    auto connected = daemon::control::connect(data_dir, env);
    if (!connected) return std::unexpected(control_error(connected.error(), env));
    auto& client = connected->first;
    if (command.invoice_id) return send_one_through(client, *command.invoice_id, env, waits);
    // The daemon runs the queue on its own: the command only hands it over.
    if (auto ordered = client.send_queue(company_id); !ordered)
        return std::unexpected(control_error(daemon::control::refused(ordered.error()), env));
    return print_accepted(company_id);
}

}  // namespace fakton::cli::daemon_cmd
