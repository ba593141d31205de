/*
 * Both entry points follow one path: `connect` is asked for a client, the order goes to the
 * daemon, and `served` folds the four possible outcomes into an optional. A filled optional ends
 * the command, be it a result or an error, while an empty one drops through to the local call on
 * the last line. An empty `connect` function counts as no client, so it leads straight to local
 * work.
 */
#include "app_shell/daemon_work.hpp"

#include <variant>

#include "app_state/app_state.hpp"
#include "daemon/manual.hpp"
#include "ksef_send/manual_send.hpp"
#include "ksef_sync/manual.hpp"
#include "util/log.hpp"

namespace fakton::app_shell {
namespace {

template <class T>
using Outcome = daemon::manual::ManualOutcome<T>;

// The daemon's result or failure; none when it refused and the work is to be done here.
template <class T>
std::optional<util::CodedResult<T>> served(Outcome<T> outcome, std::string_view target, std::string_view what) {
    if (auto* done = std::get_if<typename Outcome<T>::Done>(&outcome.value))
        return util::CodedResult<T>(std::move(done->result));
    if (auto* failed = std::get_if<typename Outcome<T>::Failed>(&outcome.value))
        return util::CodedResult<T>(std::unexpected(util::AppError(std::move(failed->code), std::move(failed->message))));
    // An order left unfinished is told as an error without a code and not as a refusal, since the
    // caller would otherwise repeat locally what the daemon may already have begun.
    if (auto* open = std::get_if<typename Outcome<T>::Unfinished>(&outcome.value))
        return util::CodedResult<T>(std::unexpected(util::AppError(std::move(open->message))));
    // The three tests above leave NotServed as the remaining alternative; a new one in the variant
    // would make this `std::get` throw.
    const auto& refused = std::get<typename Outcome<T>::NotServed>(outcome.value).refused;
    util::log::get(target)->info("{}: lokalnie, bo {}", what, refused.display());
    return std::nullopt;
}

}  // namespace

util::Result<ksef_sync::SyncResult> sync_invoices(const std::shared_ptr<app_state::AppState>& app,
                                                  const std::shared_ptr<core_events::EventSink>& sink,
                                                  const ConnectDaemon& connect, std::chrono::seconds wait) {
    constexpr std::string_view target = "app_lib::commands::ksef";
    // Noted before the company is read, so a switch during that read or during `connect` shows as
    // a changed number and the old environment's company id is not ordered from the daemon.
    const std::uint64_t generation = app->environment_generation.load();
    auto company = app->require_company_id();
    if (!company) return std::unexpected(std::move(company.error()));
    if (auto client = connect ? connect() : std::nullopt) {
        if (app->environment_generation.load() != generation)
            return std::unexpected(std::string("Synchronizacja przerwana — zmieniono środowisko"));
        util::log::get(target)->info("KSeF sync: zlecenie demonowi (firma {})", *company);
        if (auto answer = served(daemon::manual::sync_now(*client, *company, wait), target, "KSeF sync")) {
            // This command's error is plain text, so the code kept by `served` is dropped here.
            if (!*answer) return std::unexpected(std::move(answer->error().message));
            return std::move(**answer);
        }
    }
    return ksef_sync::sync_invoices_locally(sink, app);
}

util::CodedResult<ksef_send::SendInvoiceResult> send_invoice(app_state::AppState& app, core_events::EventSink& sink,
                                                        const ConnectDaemon& connect, std::int64_t invoice_id) {
    constexpr std::string_view target = "app_lib::commands::ksef_send";
    if (auto client = connect ? connect() : std::nullopt) {
        util::log::get(target)->info("KSeF send: zlecenie demonowi (faktura {})", invoice_id);
        // `send_invoice` returns the coded error whole.
        if (auto answer = served(daemon::manual::send_now(*client, invoice_id), target, "KSeF send"))
            return std::move(*answer);
    }
    return ksef_send::send_under_lease(app, sink, invoice_id);
}

}  // namespace fakton::app_shell
