/*
 * Hands a sync or a send to the daemon through its client and folds whatever comes back into one
 * outcome value. sync_now opens the event stream, orders the sync and offers each event first to
 * sync_deferral and then to sync_end until one of them answers; send_now waits on a single reply
 * instead. Errors met before the daemon took the work go through classify, which decides between
 * NotServed and Failed. When a connection breaks midway both functions ask daemon_is_gone, because
 * a dead daemon and a silent one need different texts. The calls share no state beyond the client
 * they are given.
 */
#include "daemon/manual.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "records/event.hpp"

namespace fakton::daemon::manual {
namespace {

using daemon_link::ClientError;
using records::Event;
using SyncOutcome = ManualOutcome<ksef_sync::SyncResult>;
using SendOutcome = ManualOutcome<ksef_send::SendInvoiceResult>;

// Opens the Unfinished texts that sync_now words itself; a deferral brings its own text.
constexpr std::string_view kSyncRunning = "Trwa synchronizacja w tle";

}  // namespace

// Which alternative the braces build is the verdict: a Refused leaves the caller free to do the
// work itself, a string is a final failure text.
NotServedOrFailed classify(const ClientError& error, std::string_view action) {
    using Kind = ClientError::Kind;
    switch (error.kind) {
        case Kind::unauthorized:
            util::log::get(kLogTarget)->warn("Demon odrzucił token z daemon.json przy ręcznej operacji ({})", action);
            [[fallthrough]];
        case Kind::not_running:
        case Kind::shutting_down:
        case Kind::busy:
        case Kind::conflict: return {Refused{.error = error, .action = std::string(action)}};
        case Kind::rate_limited: {
            // The daemon says which work waits; an earlier daemon's reply says only how long.
            if (!error.message.empty()) return {error.message};
            // Rounds up to whole minutes, never below one: 0 s gives 59 / 60 = 0 and is raised to
            // 1, 60 s gives 119 / 60 = 1, 61 s gives 120 / 60 = 2.
            const std::uint64_t minutes = std::max<std::uint64_t>(1, (error.retry_after_secs + 59) / 60);
            return {fmt::format("KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. {} min.", minutes)};
        }
        case Kind::status: return {error.message};
        case Kind::connection:
            // The transport's own words go to the log.
            util::log::get(kLogTarget)->warn("Demon {}: {}", action, error.message);
            return {fmt::format("Proces pracy w tle {}: brak odpowiedzi; sprawdź jego stan (fakton-cli daemon status) "
                                "i spróbuj ponownie.",
                                action)};
    }
    // Reached by a kind that has no case above; it ends as a failure with the error's own text.
    return {error.display()};
}

// The outer optional says whether the wait is over, the inner Result how it ended. Name and
// company are checked before the payload is parsed, so a malformed event of another company cannot
// end this wait; an event with no whole-number company_id is passed over too.
std::optional<util::Result<ksef_sync::SyncResult>> sync_end(const daemon_link::SseEvent& event,
                                                            std::int64_t company_id) {
    const auto kind = Event::from_name(event.event);
    if (!kind || (*kind != Event::KsefBackgroundSyncDone && *kind != Event::KsefBackgroundSyncError &&
                  *kind != Event::KsefCredentialError)) {
        return std::nullopt;
    }
    if (!event.data.is_object()) return std::nullopt;
    const auto id = event.data.find("company_id");
    if (id == event.data.end() || !id->is_number_integer()) return std::nullopt;
    // Compares in the type the JSON number is stored in. The cast of a negative company_id wraps,
    // -1 becoming 18446744073709551615, so the extra test for a negative id keeps such a stored
    // number from matching it.
    if (id->is_number_unsigned() ? id->get<std::uint64_t>() != static_cast<std::uint64_t>(company_id) || company_id < 0
                                 : id->get<std::int64_t>() != company_id) {
        return std::nullopt;
    }
    using Out = util::Result<ksef_sync::SyncResult>;
    switch (*kind) {
        // A "done" event can still be a failure. The aborted text is looked at first, so its
        // specific reason wins over the general one for a run that never authenticated.
        case Event::KsefBackgroundSyncDone: {
            auto done = parse<background::BackgroundSyncDone>(event);
            if (!done) return Out(std::unexpected(done.error()));
            if (const auto& aborted = done->aborted) return Out(std::unexpected(*aborted));
            if (!done->result.authenticated) {
                return Out(std::unexpected(std::string("Synchronizacja w tle przerwana, zanim dotarła do KSeF")));
            }
            return Out(std::move(done->result));
        }
        case Event::KsefBackgroundSyncError: {
            auto failed = parse<background::BackgroundSyncError>(event);
            return Out(std::unexpected(failed ? failed->message : failed.error()));
        }
        // Only KsefCredentialError gets here, since the guard at the top let just three names
        // through.
        default: {
            auto credential = parse<CredentialError>(event);
            return Out(std::unexpected(credential ? credential->message : credential.error()));
        }
    }
}

namespace {

// Whether the daemon whose connection broke off is gone. A process being killed can still
// take a connection on its listening socket and then drop it unanswered, so a status request
// that breaks off the same way is asked again, for a short while, before it counts as no
// answer either way.
bool daemon_is_gone(daemon_link::DaemonClient& client) {
    // The deadline is looked at only after a request, so at least one is made, and a slow one may
    // finish after the two seconds.
    constexpr std::chrono::milliseconds kAskFor{2'000};
    constexpr std::chrono::milliseconds kPause{100};
    const auto until = std::chrono::steady_clock::now() + kAskFor;
    while (true) {
        auto alive = client.status();
        if (alive) return false;
        if (alive.error().kind == ClientError::Kind::not_running) return true;
        // Only not_running proves the daemon gone. Another kind of error means something answered,
        // and running out of time proves nothing, so both count as not gone.
        if (alive.error().kind != ClientError::Kind::connection || std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(kPause);
    }
}

}  // namespace

// NotServed can come only from the two steps before the loop. After that the daemon holds the
// order, and inviting the caller to run the same sync itself would start it twice.
SyncOutcome sync_now(daemon_link::DaemonClient& client, std::int64_t company_id, std::chrono::seconds wait,
                     const std::stop_token& stop) {
    // Opened first, so that the end event cannot pass before the wait begins.
    auto stream = client.events();
    if (!stream) return not_served<ksef_sync::SyncResult>(stream.error(), actions::open_stream);
    if (auto ordered = client.sync_now(company_id); !ordered) {
        return not_served<ksef_sync::SyncResult>(ordered.error(), actions::sync_order);
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // A cancelled wait is seen within this step.
    constexpr std::chrono::milliseconds kStopCheck{100};
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        // A default stop token can never be triggered, so the wait then runs straight to the
        // deadline; otherwise it is cut into slices of 100 ms.
        auto item = stream->next_until(stop.stop_possible() ? std::min(deadline, now + kStopCheck) : deadline);
        // Matters only for a TimedOut item: an event that did arrive is still handled below, even
        // if the deadline passed meanwhile.
        const bool waited_out = std::chrono::steady_clock::now() >= deadline || stop.stop_requested();
        if (std::holds_alternative<daemon_link::EventStream::TimedOut>(item) && !waited_out) continue;
        if (std::holds_alternative<daemon_link::EventStream::TimedOut>(item)) {
            return {SyncOutcome::Unfinished{fmt::format(
                "{}; proces pracy w tle nie zakończył synchronizacji w ciągu {} min, wynik pokaże się, gdy ją "
                "dokończy.",
                kSyncRunning, wait.count() / 60)}};
        }
        if (auto* error = std::get_if<ClientError>(&item)) {
            // The transport's own words go to the log.
            util::log::get(kLogTarget)->warn("Strumień zdarzeń demona przerwany w trakcie synchronizacji firmy {}: {}",
                                             company_id, error->display());
            // A daemon that is gone finishes nothing: its next start, or the next sync, goes on
            // from what it stored.
            if (daemon_is_gone(client)) {
                // Failed, because no end event will ever follow; below, with a daemon not known to
                // be gone, the sync may still finish and the outcome is Unfinished.
                return {SyncOutcome::Failed{
                    "Proces pracy w tle zakończył się w trakcie synchronizacji. Faktury pobrane do tej chwili są "
                    "zapisane; resztę pobierze następna synchronizacja po ponownym uruchomieniu pracy w tle."}};
            }
            return {SyncOutcome::Unfinished{fmt::format(
                "{}; utracono połączenie z procesem pracy w tle w trakcie synchronizacji, wynik pokaże się, gdy ją "
                "dokończy.",
                kSyncRunning)}};
        }
        if (std::holds_alternative<daemon_link::EventStream::End>(item)) {
            return {SyncOutcome::Failed{
                "Połączenie ze strumieniem zdarzeń procesu pracy w tle zostało zamknięte przed końcem "
                "synchronizacji; sprawdź wynik w Ustawienia → KSeF → Praca w tle albo uruchom synchronizację "
                "ponownie."}};
        }
        // A sync kept for later (another run of the company first, KSeF's limit) is queued.
        if (auto deferred = sync_deferral(std::get<daemon_link::SseEvent>(item), company_id))
            return {SyncOutcome::Unfinished{.message = std::move(*deferred), .queued = true}};
        // The deferral check has to come first: a deferred sync also arrives as
        // KsefBackgroundSyncDone with an aborted text, which sync_end would turn into a failure.
        auto end = sync_end(std::get<daemon_link::SseEvent>(item), company_id);
        // Other events and other companies leave this empty, and the wait goes on towards the same
        // deadline.
        if (!end) continue;
        if (!*end) return {SyncOutcome::Failed{std::move(end->error())}};
        return {SyncOutcome::Done{std::move(**end)}};
    }
}

SendOutcome send_now(daemon_link::DaemonClient& client, std::int64_t invoice_id, std::chrono::milliseconds timeout,
                     std::stop_token stop) {
    auto reply = client.send_document(invoice_id, timeout, std::move(stop));
    if (!reply) {
        // Handled before classify, whose text for a broken connection tells the user to try again.
        // Here the document may already have reached KSeF, so a blind retry could send it twice.
        if (reply.error().kind == ClientError::Kind::connection) {
            // The transport's own words go to the log; the user hears what it means.
            util::log::get(kLogTarget)
                ->warn("Wysyłka faktury {} bez odpowiedzi demona: {}", invoice_id, reply.error().message);
            // A daemon that is gone sends nothing more: what it left is settled by its next start.
            if (daemon_is_gone(client)) {
                return {SendOutcome::Failed{
                    "Proces pracy w tle zakończył się w trakcie wysyłki; dokument mógł już trafić do KSeF. Jego wynik "
                    "ustali praca w tle po ponownym uruchomieniu, pytając KSeF; sprawdź wtedy status dokumentu."}};
            }
            return {SendOutcome::Failed{
                "Brak odpowiedzi procesu pracy w tle w trakcie wysyłki; wysyłka mogła dobiec końca, sprawdź status "
                "dokumentu."}};
        }
        // A coded refusal (another process works on the company's KSeF) keeps its code.
        if (const auto& failure = reply.error(); failure.kind == ClientError::Kind::status && !failure.code.empty())
            return {SendOutcome::Failed{failure.message, failure.code}};
        return not_served<ksef_send::SendInvoiceResult>(reply.error(), actions::send_order);
    }
    const auto& body = *reply;
    // The order was accepted but the reply has no body, so the fate of the send is unknown and the
    // text asks for a check of the status.
    if (!body) {
        return {SendOutcome::Failed{
            "Proces pracy w tle przyjął zlecenie bez wyniku wysyłki; sprawdź status dokumentu."}};
    }
    auto result = records::read_json_value<ksef_send::SendInvoiceResult>(*body);
    if (!result) {
        return {SendOutcome::Failed{"Niepoprawna odpowiedź procesu pracy w tle na wysyłkę: " + result.error()}};
    }
    return {SendOutcome::Done{std::move(*result)}};
}

namespace {

// The member as a whole number of the given type, or none.
template <class T>
std::optional<T> whole(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    // The upper bound is tested on the unsigned value: read as a signed 64-bit number,
    // 9223372036854775808 would turn negative before it could be refused.
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
        return static_cast<T>(value);
    }
    const auto value = found->get<std::int64_t>();
    if (value < 0 && !std::is_signed_v<T>) return std::nullopt;
    if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return std::nullopt;
    return static_cast<T>(value);
}

bool of_company(const daemon_link::SseEvent& event, std::int64_t company_id) {
    // An empty optional never equals a number, so a missing or fractional company_id simply does
    // not match.
    return event.data.is_object() && whole<std::int64_t>(event.data, "company_id") == company_id;
}

}  // namespace

// Looks at the raw members instead of calling parse, so an ordinary end event is not logged as
// unreadable here; it gives none and is left to sync_end.
std::optional<std::string> sync_deferral(const daemon_link::SseEvent& event, std::int64_t company_id) {
    if (Event::from_name(event.event) != Event::KsefBackgroundSyncDone || !of_company(event, company_id))
        return std::nullopt;
    const auto deferred = event.data.find("deferred");
    if (deferred == event.data.end() || !deferred->is_boolean() || !deferred->get<bool>()) return std::nullopt;
    // A deferral without its reason text is not taken as one, since that text is what the user
    // gets to see.
    const auto reason = event.data.find("aborted");
    if (reason == event.data.end() || !reason->is_string()) return std::nullopt;
    return reason->get<std::string>();
}

const records::RecordSpec<CredentialError>& CredentialError::json_spec() {
    using records::field;
    // Built on the first call, which the language makes thread-safe, and kept until exit, so the
    // returned reference stays valid.
    static const auto spec =
        records::record_spec<CredentialError>("CredentialError", field("message", &CredentialError::message));
    return spec;
}

}  // namespace fakton::daemon::manual
