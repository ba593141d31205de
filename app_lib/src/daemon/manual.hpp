#pragma once

// A sync or send that a user starts by hand, handed to the daemon that serves the environment:
// the order, the wait for the daemon's end event and the translation of every failure into
// one outcome with a Polish text for the user.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "background/sync_events.hpp"
#include "daemon_link/client.hpp"
#include "daemon_link/events.hpp"
#include "ksef_send/send_core.hpp"
#include "ksef_sync/sync_result.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace fakton::daemon::manual {

inline constexpr std::string_view kLogTarget = "app_lib::daemon::manual";

// The daemon did not take the operation; the caller may do it itself or report this.
struct Refused {
    daemon_link::ClientError error;
    std::string action;
    [[nodiscard]] std::string display() const { return "demon " + action + ": " + error.display(); }
};

template <class T>
struct ManualOutcome {
    struct Done {
        T result;
    };
    struct NotServed {
        Refused refused;
    };
    struct Failed {
        std::string message;
        std::string code = util::error_codes::unknown;
    };
    struct Unfinished {
        std::string message;
        // The daemon keeps the request for later (another run of the company goes first, or
        // KSeF's limit): nothing failed, the work is only queued.
        bool queued = false;
    };
    std::variant<Done, NotServed, Failed, Unfinished> value;
};

namespace actions {
inline constexpr std::string_view open_stream = "nie otworzył strumienia zdarzeń";
inline constexpr std::string_view sync_order = "nie przyjął zlecenia synchronizacji";
inline constexpr std::string_view send_order = "nie przyjął zlecenia wysyłki";
}  // namespace actions

// The payload of "ksef:credential-error" as read here.
struct CredentialError {
    std::string message;
    static const records::RecordSpec<CredentialError>& json_spec();
};

// A refused token is logged; a rate limit, a daemon's error status and a broken connection
// are final failures; everything else is NotServed.
struct NotServedOrFailed {
    std::variant<Refused, std::string> value;  // Refused, or the failure text
};
NotServedOrFailed classify(const daemon_link::ClientError& error, std::string_view action);

template <class T>
ManualOutcome<T> not_served(const daemon_link::ClientError& error, std::string_view action) {
    auto classified = classify(error, action);
    if (auto* refused = std::get_if<Refused>(&classified.value)) {
        return {typename ManualOutcome<T>::NotServed{std::move(*refused)}};
    }
    return {typename ManualOutcome<T>::Failed{std::get<std::string>(classified.value)}};
}

// The event's data as `T`, or the text for the user (the fault is logged).
template <class T>
util::Result<T> parse(const daemon_link::SseEvent& event) {
    auto read = records::read_json_value<T>(event.data);
    if (read) return read;
    util::log::get(kLogTarget)
        ->error("Zdarzenie {} demona przy ręcznym syncu: payload nie do odczytania ({})", event.event, read.error());
    return std::unexpected("Niepoprawna odpowiedź procesu pracy w tle (" + event.event + "); sprawdź listę faktur.");
}

// None when the event does not end the sync of `company_id`; otherwise its result or the
// failure text. Any end event of the company ends the wait, whether or not it answers this
// request: the daemon runs one sync per company at a time, so the next end is this one's.
std::optional<util::Result<ksef_sync::SyncResult>> sync_end(const daemon_link::SseEvent& event,
                                                            std::int64_t company_id);

// Unfinished once `wait` passed or `stop` was requested (an agent cancelled the call); the
// daemon goes on with the sync either way.
ManualOutcome<ksef_sync::SyncResult> sync_now(daemon_link::DaemonClient& client, std::int64_t company_id,
                                              std::chrono::seconds wait, const std::stop_token& stop = {});

// Never Unfinished: a send with no answer (also one given up through `stop`) is reported as
// possibly done.
ManualOutcome<ksef_send::SendInvoiceResult> send_now(
    daemon_link::DaemonClient& client, std::int64_t invoice_id,
    std::chrono::milliseconds timeout = daemon_link::DaemonClient::kSendTimeout, std::stop_token stop = {});

// Whether the event answers a requested sync of the company with its deferral: the request is
// kept and runs later.
std::optional<std::string> sync_deferral(const daemon_link::SseEvent& event, std::int64_t company_id);

}  // namespace fakton::daemon::manual
