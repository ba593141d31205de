/*
 * Serves the background-sending commands by two routes: through a running daemon, or within the
 * calling process. On the daemon route connect finds a daemon of the right environment and
 * send_document asks it to send, with client errors turned by refused into a ControlRefusal whose
 * kind tells the caller what happened. On the local route the functions take an application state,
 * resolve its company first and then run the sending code with a LogSink for its events. The rest
 * reports: summarize turns the daemon's status into a record with a JSON form, and
 * notify_data_changed tells a daemon about local writes.
 */
#include "daemon/control.hpp"

#include <fmt/format.h>

#include "background/pending_pass.hpp"
#include "background/recovery_pass.hpp"
#include "background/services.hpp"
#include "core_events/sinks.hpp"
#include "daemon/manual.hpp"
#include "ksef_send/manual_send.hpp"
#include "util/log.hpp"
#include "util/rfc3339.hpp"

namespace fakton::daemon::control {
namespace {

using Kind = ControlRefusal::Kind;

ControlRefusal not_running() { return {.kind = Kind::not_running}; }
ControlRefusal failed(std::string message) { return {.kind = Kind::failed, .message = std::move(message)}; }

// The latest stamp: by instant where both read as RFC 3339 (stored stamps differ in their
// fraction digits, so their text does not sort by time), else by text; of equals the later.
bool later_or_same(const std::string& candidate, const std::string& best) {
    // Why text order is not enough: "10:00:00Z" sorts after "10:00:00.5Z" because "Z" is above
    // ".", although it is half a second earlier.
    const auto a = util::parse_rfc3339(candidate);
    const auto b = util::parse_rfc3339(best);
    if (a && b) return *a >= *b;
    // Exactly one of the two can be read as a time, and that one wins whatever the other's text
    // says.
    if (a.has_value() != b.has_value()) return a.has_value();
    return candidate >= best;
}

}  // namespace

// Only some errors keep a kind of their own; the rest become `failed` with a text for the user. A
// daemon that is shutting down counts as not running, so callers need no separate case for it.
ControlRefusal refused(const daemon_link::ClientError& error) {
    using CK = daemon_link::ClientError::Kind;
    switch (error.kind) {
        case CK::not_running:
        case CK::shutting_down: return not_running();
        case CK::busy: return failed("Demon jest zajęty: ma zbyt wiele otwartych połączeń; ponów za chwilę.");
        case CK::unauthorized:
            return failed(
                "Demon odrzucił token z daemon.json; uruchom go ponownie (fakton-cli daemon stop, potem fakton-cli daemon "
                "start).");
        case CK::rate_limited:
            // The daemon's own text is preferred; the sentence below is built only when it sent
            // none.
            if (!error.message.empty()) return failed(error.message);
            // Seconds are rounded up to whole minutes, with at least one: 61 gives (61 + 59) / 60
            // = 2, 60 gives 1, and 0 would give 0 but is raised to 1.
            return failed(fmt::format("KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. {} min.",
                                      std::max<std::uint64_t>(1, (error.retry_after_secs + 59) / 60)));
        case CK::conflict: return {.kind = Kind::conflict, .message = error.message};
        case CK::status: return failed(error.message);
        case CK::connection:
            // The transport's own words go to the log; the person hears what to do.
            util::log::get(kLogTarget)->warn("Połączenie z demonem nieudane: {}", error.message);
            return failed(
                "Połączenie z procesem pracy w tle nie powiodło się; sprawdź jego stan (fakton-cli daemon status) i "
                "spróbuj ponownie.");
    }
    // The switch has no default, so a kind without a case ends up here with the client's own
    // wording.
    return failed(error.display());
}

ControlResult<std::pair<daemon_link::DaemonClient, daemon_link::DaemonStatus>> connect(
    const std::filesystem::path& data_dir, records::KsefEnvironment environment) {
    // Three results are told apart: an error, an empty value when no daemon was found, and a
    // client paired with the status it reported.
    auto probed = daemon_link::DaemonClient::probe(data_dir);
    if (!probed) return std::unexpected(refused(probed.error()));
    auto& found = *probed;
    // Tested before the environment, so a daemon that is stopping reads as not running even when
    // it serves another environment.
    if (!found || found->second.shutting_down) return std::unexpected(not_running());
    // The refusal carries the daemon's environment, not the requested one, so the caller can name
    // it.
    if (found->second.environment != environment) {
        return std::unexpected(
            ControlRefusal{.kind = Kind::other_environment, .environment = found->second.environment});
    }
    return std::move(*found);
}

ControlResult<ksef_send::SendInvoiceResult> send_document(daemon_link::DaemonClient& client, std::int64_t invoice_id,
                                                          std::chrono::milliseconds timeout, std::stop_token stop) {
    using Outcome = manual::ManualOutcome<ksef_send::SendInvoiceResult>;
    // Each outcome but Done becomes a refusal. NotServed goes through `refused` and can therefore
    // still say "not running" or "conflict", while Failed and Unfinished both become `failed` and
    // differ only in their message.
    auto outcome = manual::send_now(client, invoice_id, timeout, std::move(stop));
    if (auto* done = std::get_if<Outcome::Done>(&outcome.value)) return std::move(done->result);
    if (auto* refusal = std::get_if<Outcome::NotServed>(&outcome.value)) {
        return std::unexpected(refused(refusal->refused.error));
    }
    if (auto* failure = std::get_if<Outcome::Failed>(&outcome.value)) return std::unexpected(failed(failure->message));
    // std::get throws on any other alternative, so a new outcome needs its own branch above this
    // line.
    return std::unexpected(failed(std::get<Outcome::Unfinished>(outcome.value).message));
}

DaemonSummary summarize(const daemon_link::DaemonStatus& status, std::chrono::system_clock::time_point now) {
    // `standalone` is derived: it is true when the status names no parent process.
    DaemonSummary summary{.running = true,
                          .shutting_down = status.shutting_down,
                          .version = status.version,
                          .pid = status.pid,
                          .environment = status.environment,
                          .started_at = status.started_at,
                          .standalone = !status.parent_pid.has_value(),
                          .companies = {}};
    for (const auto& company : status.companies) {
        CompanySummary one{.id = company.id, .name = company.name, .background = company.background,
                           .last_sync = std::nullopt, .last_background_sync_at = company.last_background_sync_at,
                           .rate_limited_until = std::nullopt, .ready_to_send = company.ready_to_send,
                           .send_blocked = company.send_blocked};
        for (const auto& subject : company.last_sync_at) {
            // Keeps the latest stamp over all subjects. Subjects without one are passed over, and
            // a company with none at all keeps an empty `last_sync`.
            if (subject.last_sync_at && (!one.last_sync || later_or_same(*subject.last_sync_at, *one.last_sync))) {
                one.last_sync = subject.last_sync_at;
            }
        }
        // A wait past what a date can hold is left out rather than wrapped.
        const auto room = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::time_point::max() -
                                                                           now);
        // Compared as plain seconds before the addition, which could otherwise overflow. The
        // remaining wait becomes a point in time: 90 seconds at 12:00:00 gives 12:01:30. Without a
        // wait the field stays empty.
        if (const std::optional<std::uint64_t> wait = company.rate_limited_for_secs;
            wait && *wait < static_cast<std::uint64_t>(room.count())) {
            one.rate_limited_until = now + std::chrono::seconds(*wait);
        }
        summary.companies.push_back(std::move(one));
    }
    return summary;
}

std::shared_ptr<app_state::AppState> local_state(db::Pool pool, records::KsefEnvironment environment,
                                                 const std::filesystem::path& data_dir, std::int64_t company_id) {
    // The pool is moved into the new state, which is then given the process name "cli".
    return app_state::AppState::with_process_name(
        app_state::AppState::create(std::move(pool), environment, data_dir, company_id), "cli");
}

util::Result<ksef_send::SendInvoiceResult> send_locally(app_state::AppState& state, std::int64_t invoice_id,
                                                        std::chrono::milliseconds lease_wait) {
    // Loaded before the company is resolved, so that the number passed on was not read later than
    // the company it goes with.
    const std::uint64_t generation = state.environment_generation.load();
    auto company = state.require_company_id();
    if (!company) return std::unexpected(std::move(company.error()));
    core_events::LogSink sink;
    auto sent = ksef_send::send_under_lease_for(state, sink, generation, *company, invoice_id, lease_wait);
    // Only the message of the send error is passed on; its other details end here.
    if (!sent) return std::unexpected(std::move(sent.error().message));
    return std::move(*sent);
}

// Runs two passes over the company's documents, first those left in sending and then those
// pending, and adds both into one tally. Without a company it returns the untouched tally, not an
// error.
SendingSettled settle_sending_locally(app_state::AppState& state) {
    SendingSettled settled;
    auto company = state.require_company_id();
    if (!company) return settled;
    core_events::LogSink sink;
    // The services reach the state only for the call.
    const std::shared_ptr<app_state::AppState> borrowed(std::shared_ptr<app_state::AppState>(), &state);
    const auto services = background::default_services(borrowed, nullptr);
    const auto report = background::recover_company_on_request(state, sink, *company, services);
    for (const auto& [id, outcome] : report.resent) {
        // A resend that went through is counted by its KSeF status; any other outcome leaves the
        // document in sending. The conditional yields the member itself, so the increment lands in
        // `settled`.
        if (const auto* sent = std::get_if<background::ResendOutcome::Sent>(&outcome.value))
            ++(sent->ksef_status == "accepted" ? settled.accepted : settled.not_accepted);
        else
            ++settled.still_sending;
    }
    // Documents the pass did not resend are added to those whose resend failed: one failed resend
    // and three kept give 4.
    settled.still_sending += static_cast<std::uint32_t>(report.kept_sending.size());
    const auto pending = background::settle_pending_on_request(state, sink, *company, services);
    // A settled document may still have the status "pending"; it is counted with the waiting ones
    // added after the loop.
    for (const auto& [id, status] : pending.settled) {
        if (status == "pending")
            ++settled.still_pending;
        else
            ++(status == "accepted" ? settled.accepted : settled.not_accepted);
    }
    settled.still_pending += static_cast<std::uint32_t>(pending.waiting.size());
    return settled;
}

// True does not mean success: "rejected" passes as well as "accepted". The match is exact, and any
// other text, the empty one included, gives false.
bool send_request_goes_on(std::string_view status) {
    return status == "ready_to_send" || status == "sending" || status == "pending" || status == "accepted" ||
           status == "synced" || status == "rejected";
}

// Success has two forms: the processed queue, or a string with the reason why it was not
// processed. Only a missing company or a failed run is an error.
util::Result<std::variant<ksef_send::QueueProcessed, std::string>> queue_locally(app_state::AppState& state) {
    using Outcome = std::variant<ksef_send::QueueProcessed, std::string>;
    auto company = state.require_company_id();
    if (!company) return std::unexpected(std::move(company.error()));
    core_events::LogSink sink;
    auto run = ksef_send::run_ready_to_send_queue(state, sink, *company);
    if (!run) return std::unexpected(std::move(run.error()));
    return std::visit(
        [](auto& value) -> Outcome {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, ksef_send::QueueProcessed>)
                return value;
            else
                return std::move(value.reason);
        },
        *run);
}

// Best effort: nothing is returned, a missing client ends it silently, and a failed notice reaches
// only the debug log, so the caller's own work is not affected.
void notify_data_changed(const std::filesystem::path& data_dir, records::KsefEnvironment environment) {
    auto client = daemon_link::DaemonClient::from_data_dir(data_dir);
    if (!client) return;
    if (auto told = client->data_changed(environment); !told) {
        util::log::get(kLogTarget)->debug("Powiadomienie demona o zapisie pominięte: {}", told.error().display());
    }
}

const records::RecordSpec<CompanySummary>& CompanySummary::json_spec() {
    using records::field;
    using Self = CompanySummary;
    // Built on the first call, which C++ makes thread-safe, and kept until the program ends, so
    // the returned reference stays valid. The quoted names belong to the output: renaming a member
    // is harmless, renaming its string is not.
    static const auto spec =
        records::record_spec<Self>("CompanySummary", field("id", &Self::id), field("name", &Self::name),
                                   field("background", &Self::background), field("last_sync", &Self::last_sync),
                                   field("last_background_sync_at", &Self::last_background_sync_at),
                                   field("rate_limited_until", &Self::rate_limited_until),
                                   field("ready_to_send", &Self::ready_to_send),
                                   field("send_blocked", &Self::send_blocked));
    return spec;
}

const records::RecordSpec<DaemonSummary>& DaemonSummary::json_spec() {
    using records::field;
    using Self = DaemonSummary;
    // Holds `standalone` in place of the parent's process id, which the summary does not carry. A
    // member added to the struct must be listed here too to become part of the spec.
    static const auto spec = records::record_spec<Self>(
        "DaemonSummary", field("running", &Self::running), field("shutting_down", &Self::shutting_down),
        field("version", &Self::version), field("pid", &Self::pid), field("environment", &Self::environment),
        field("started_at", &Self::started_at), field("standalone", &Self::standalone),
        field("companies", &Self::companies));
    return spec;
}

}  // namespace fakton::daemon::control
