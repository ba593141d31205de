/*
 * Lets an agent work through the background daemon: sync a company, send one invoice or the whole
 * queue, and read the daemon's state. The sync and send paths first connect for the session's data
 * directory and environment, then wait for a limited time and turn the outcome into JSON or an
 * error. Giving up the wait does not end the daemon's work, so that case is reported as still in
 * progress. Refusals go through Refusal, which decides whether the agent gets the
 * DAEMON_NOT_RUNNING code or a plain message.
 */
#include "cli/registry/daemon_ops.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "agent_confirmations/confirmations.hpp"
#include "cli/registry/gate.hpp"
#include "daemon/control.hpp"
#include "daemon/manual.hpp"
#include "db/pool.hpp"

namespace fakton::cli::registry::daemon_ops {

namespace {

using RefusalKind = daemon::control::ControlRefusal::Kind;
using SyncOutcome = daemon::manual::ManualOutcome<ksef_sync::SyncResult>;

constexpr std::string_view kNotRunning =
    "Demon Fakton nie działa, więc nic nie zostanie pobrane ani wysłane do KSeF. Otwórz aplikację Fakton albo uruchom "
    "w terminalu: fakton-cli daemon start.";
// One text covers an unknown id, another company's invoice and a pro-forma, because the query in
// invoice_status finds no row for any of them.
constexpr std::string_view kInvoiceMissing = "Faktura nie istnieje lub nie należy do aktywnej firmy";

std::string env_code(records::KsefEnvironment env) { return std::string(records::to_code(env)); }

// Keeps the key in the reply with a null value, so the shape of a send result does not depend on
// which texts are present.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The KSeF status of an invoice (not a pro-forma) of the company; none when there is no such
// invoice.
util::Result<std::optional<std::string>> invoice_status(const db::Pool& pool, std::int64_t company_id,
                                                        std::int64_t invoice_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    // The SQLite wrapper reports failures by throwing, while the handlers work with results, so
    // exceptions are turned into errors here.
    try {
        auto st = (*conn)->prepare(
            "SELECT ksef_status FROM invoices WHERE id = ? AND company_id = ? AND document_kind = 'invoice'");
        st->bind(1, invoice_id);
        st->bind(2, company_id);
        // No row is a successful read that found nothing, which send_now words differently from a
        // database error.
        if (!st->executeStep()) return std::optional<std::string>{};
        return std::optional<std::string>(st->getColumn(0).getString());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Runs `call` with a stop token that fires when the agent cancels or `overall` passes; the
// daemon goes on with the work either way. The call's result, and whether it was given up.
template <class Call>
auto within(const Ctx& ctx, std::chrono::seconds overall, Call call) {
    // A source of its own joins the two reasons to stop, so the call has a single token to watch
    // and the end can be asked about in one place.
    std::stop_source limit;
    // Refers to `limit`, so it is declared after it and destroyed before it. If the agent has
    // already cancelled, the callback runs at once, and the call starts with a token that has
    // fired.
    std::stop_callback cancelled(ctx.stop, [&limit] { limit.request_stop(); });
    std::mutex mutex;
    // The _any variant is needed because only it can wait on a stop token.
    std::condition_variable_any wake;
    // The deadline is computed when the lambda is created, so a slow thread start does not
    // lengthen the wait. The thread uses the mutex, the condition and `limit` by reference, and
    // being declared last it is joined before they are destroyed, even if the call throws.
    std::jthread timer([&, deadline = std::chrono::steady_clock::now() + overall](const std::stop_token& own) {
        std::unique_lock lock(mutex);
        // The predicate is constantly false, so a spurious wake-up does not end the wait; only the
        // deadline or the timer's own stop does.
        wake.wait_until(lock, own, deadline, [] { return false; });
        // Separates the two ways out of the wait. If the call ended first, the timer was told to
        // stop and must not mark the limit as passed.
        if (!own.stop_requested()) limit.request_stop();
    });
    auto result = call(limit.get_token());
    // Ending the timer before the flag is read below fixes the answer: after the join it can no
    // longer fire. The flag can still be true beside a good result, when the limit passed just as
    // the call finished, so callers look at the result first.
    timer.request_stop();
    timer.join();
    return std::pair{std::move(result), limit.stop_requested()};
}

// The active company's queue handed to the daemon, which runs it on its own: accepted at once;
// its end shows in the invoices' statuses and in get_daemon_status.
util::Result<nlohmann::json> send_queue_through_daemon(const Ctx& ctx) {
    auto connected = connect(ctx);
    if (!connected) return std::unexpected(connected.error().into_error());
    // Success means only that the daemon took the order. No invoice has to be sent by then, which
    // is why the status is "accepted" and not "done".
    if (auto ordered = connected->first.send_queue(ctx.company_id); !ordered)
        return std::unexpected(Refusal::from(daemon::control::refused(ordered.error()), ctx.env).into_error());
    return nlohmann::json{{"company_id", ctx.company_id}, {"status", "accepted"}};
}

// The registered handlers take two arguments, so these wrappers supply default waits. Other
// callers can pass their own waits to the public functions.
util::Result<nlohmann::json> sync_now_entry(Ctx& ctx, const SyncNowParams& p) { return sync_now(ctx, p, {}); }
util::Result<nlohmann::json> send_now_entry(Ctx& ctx, const SendNowParams& p) { return send_now(ctx, p, {}); }

}  // namespace

// The deduced return type requires this body to come before json_spec, which calls it.
const auto& SyncNowParams::params() {
    using P = SyncNowParams;
    // The null default in the schema stands for an omitted id; sync_now then falls back to the
    // session's company.
    static const auto table = param_table<P>(
        "SyncNowParams", "",
        param("company_id", &P::company_id)
            .option("COMPANY_ID")
            .schema_extra({{"default", nullptr}})
            .help("Company ID to synchronize (ID firmy); defaults to the active session company"));
    return table;
}
const auto& SyncNowParams::json_spec() { return params().json(); }

const auto& SendNowParams::params() {
    using P = SendNowParams;
    // An omitted id is not an error: it switches send_now from one invoice to the whole queue, so
    // the help text has to state the difference.
    static const auto table = param_table<P>(
        "SendNowParams", "",
        param("invoice_id", &P::invoice_id)
            .option("INVOICE_ID")
            .schema_extra({{"default", nullptr}})
            .help("Invoice ID to send (ID faktury do wysłania); must be finalized (`ready_to_send`). Without it, the "
                  "daemon runs the active company's whole \"ready to send\" queue and the call returns at once"));
    return table;
}
const auto& SendNowParams::json_spec() { return params().json(); }

// Sorts refusals by whether a daemon serves this session at all. A missing daemon and one in
// another environment count as not served and get a text with the way out; a conflict or failure
// keeps the message that came with it.
Refusal Refusal::from(const daemon::control::ControlRefusal& refusal, records::KsefEnvironment session) {
    switch (refusal.kind) {
        case RefusalKind::not_running: return {.not_served = true, .message = std::string(kNotRunning)};
        case RefusalKind::other_environment:
            // The session's environment is named twice on purpose, once in the explanation and
            // once in the start command the user can copy.
            return {.not_served = true,
                    .message = fmt::format(
                        "Demon Fakton działa w środowisku {}, a sesja MCP używa {}. Przełącz sesję (switch_environment) "
                        "albo uruchom demona w tym środowisku: fakton-cli daemon stop, potem fakton-cli --env {} daemon start.",
                        env_code(refusal.environment), env_code(session), env_code(session))};
        case RefusalKind::conflict:
        case RefusalKind::failed: return {.not_served = false, .message = refusal.message};
    }
    // Reached only by a value that matches no case. As the switch has no default label, a compiler
    // can warn when a new kind is added without a case.
    return {.not_served = false, .message = refusal.message};
}

// Only a refusal marked not_served gets the code, so an agent can tell "start the daemon" from a
// refusal by a running one.
std::string Refusal::into_error() const {
    return not_served ? agent_confirmations::coded_error("DAEMON_NOT_RUNNING", message) : message;
}

// Shared by the sync and send paths, so they refuse a missing or differently configured daemon in
// the same words.
std::expected<std::pair<daemon_link::DaemonClient, daemon_link::DaemonStatus>, Refusal> connect(const Ctx& ctx) {
    auto connected = daemon::control::connect(ctx.data_dir, ctx.env);
    if (!connected) return std::unexpected(Refusal::from(connected.error(), ctx.env));
    return std::move(*connected);
}

nlohmann::json SendOutcome::to_json() const {
    if (const auto* sent = std::get_if<ksef_send::SendInvoiceResult>(&value)) {
        // "done" means the send ended without a rejection, not that KSeF accepted the invoice: a
        // ksef_status of "pending" also gives "done", and only "rejected" gives "rejected".
        // Readers need ksef_status for the rest.
        return {{"status", sent->ksef_status == "rejected" ? "rejected" : "done"},
                {"ksef_status", sent->ksef_status},
                {"ksef_reference_number", text_or_null(sent->ksef_reference_number)},
                {"ksef_number", text_or_null(sent->ksef_number)},
                {"error", text_or_null(sent->error)},
                {"upo_warning", text_or_null(sent->upo_warning)}};
    }
    if (const auto* running = std::get_if<InProgress>(&value)) {
        return {{"status", "in_progress"}, {"message", running->message}};
    }
    // The remaining alternative. std::get throws when the variant holds another type, so a new
    // alternative needs its own branch above.
    const auto& refusal = std::get<Refusal>(value);
    nlohmann::json out{{"status", "failed"}, {"message", refusal.message}};
    if (refusal.not_served) out["code"] = "DAEMON_NOT_RUNNING";
    return out;
}

SendOutcome send_through_daemon(const Ctx& ctx, std::int64_t invoice_id, const Waits& waits) {
    auto connected = connect(ctx);
    if (!connected) return {std::move(connected.error())};
    // The lambda runs on this thread before `within` returns, so what it captures by reference
    // outlives it.
    auto [sent, given_up] = within(ctx, waits.overall, [&](std::stop_token stop) {
        return daemon::control::send_document(connected->first, invoice_id, waits.send_request, std::move(stop));
    });
    // Tested before the time limit: a send that finished just as the limit passed is reported with
    // its real outcome and not as in progress.
    if (sent) return {std::move(*sent)};
    // An error after the token fired means that the wait was given up, not that the send failed.
    // Reporting a failure here could lead the agent to send again while the daemon is still at
    // work.
    if (given_up) {
        return {SendOutcome::InProgress{
            fmt::format("Wysyłka trwa w demonie dłużej niż {} s i toczy się dalej; sprawdź status faktury przez "
                        "get_invoice za chwilę.",
                        waits.overall.count())}};
    }
    return {Refusal::from(sent.error(), ctx.env)};
}

util::Result<nlohmann::json> get_daemon_status(Ctx& ctx, const NoParams&) {
    // Probes by data directory alone, without the session's environment, so a daemon running in
    // another environment is described here, while connect would refuse it.
    auto probed = daemon_link::DaemonClient::probe(ctx.data_dir);
    if (!probed) {
        // A daemon that is not there is a normal answer, given either as this kind of error or as
        // an empty result below. Other probe errors mean that something answered badly and stay
        // errors.
        if (probed.error().kind == daemon_link::ClientError::Kind::not_running) return nlohmann::json{{"running", false}};
        return std::unexpected("Demon nie odpowiada poprawnie: " + probed.error().display());
    }
    const auto& running = *probed;
    if (!running) return nlohmann::json{{"running", false}};
    return reply_json(daemon::control::summarize(running->second, std::chrono::system_clock::now()));
}

util::Result<nlohmann::json> sync_now(Ctx& ctx, const SyncNowParams& p, const Waits& waits) {
    // Not checked here: the daemon refuses a company outside its background work.
    const std::int64_t company_id = p.company_id.value_or(ctx.company_id);
    auto connected = connect(ctx);
    if (!connected) return std::unexpected(connected.error().into_error());
    // Started after the connection is made, so the time spent connecting does not count as waiting
    // for the sync.
    const auto began = std::chrono::steady_clock::now();
    auto outcome = daemon::manual::sync_now(connected->first, company_id, waits.overall, ctx.stop);
    if (auto* done = std::get_if<SyncOutcome::Done>(&outcome.value)) {
        // Either sign is enough. With failed_invoices at 0 and one entry in failures, such as a
        // range that could not be read, the status is still "partial".
        const bool partial = done->result.failed_invoices != 0 || !done->result.failures.empty();
        auto result = reply_json(done->result);
        if (!result) return result;
        return nlohmann::json{{"company_id", company_id}, {"result", std::move(*result)},
                              {"status", partial ? "partial" : "done"}};
    }
    if (auto* running = std::get_if<SyncOutcome::Unfinished>(&outcome.value)) {
        // Queued work is kept for later, so it gets its own status and the daemon's reason, apart
        // from a sync that is already under way.
        if (running->queued) {
            return nlohmann::json{{"company_id", company_id},
                                  {"message", running->message + " Stan pracy w tle pokazuje get_daemon_status."},
                                  {"status", "queued"}};
        }
        constexpr std::string_view follow =
            "jej koniec pokaże get_daemon_status (last_sync firmy), a nowe faktury list_invoices.";
        // Tells why the wait ended, to choose the wording. With a limit of 55 s, 55 s or more
        // elapsed gives the text about a long sync; an end after 20 s without a cancel passes on
        // the daemon's own message instead. The status is "in_progress" in both cases.
        const bool waited_out = std::chrono::steady_clock::now() - began >= waits.overall || ctx.stop.stop_requested();
        return nlohmann::json{
            {"company_id", company_id},
            {"message", waited_out ? fmt::format("Synchronizacja trwa w demonie dłużej niż {} s i toczy się dalej; {}",
                                                 waits.overall.count(), follow)
                                   : fmt::format("{} Synchronizacja toczy się dalej: {}", running->message, follow)},
            {"status", "in_progress"}};
    }
    // A sync that failed gives a plain message without a code, as the daemon was there to serve
    // it.
    if (auto* failure = std::get_if<SyncOutcome::Failed>(&outcome.value)) return std::unexpected(failure->message);
    // The last alternative: the request was not served. It passes through Refusal so that a
    // missing daemon gets the same code as a failed connect.
    const auto& refused = std::get<SyncOutcome::NotServed>(outcome.value).refused;
    return std::unexpected(Refusal::from(daemon::control::refused(refused.error), ctx.env).into_error());
}

util::Result<nlohmann::json> send_now(Ctx& ctx, const SendNowParams& p, const Waits& waits) {
    // Stands before the split between one invoice and the queue, so both kinds of production send
    // need the permission. In other environments the setting is not consulted.
    if (ctx.env == records::KsefEnvironment::production) {
        if (auto refused = agent_confirmations::writes_refusal(ctx.pool)) return std::unexpected(std::move(*refused));
    }
    if (!p.invoice_id) return send_queue_through_daemon(ctx);
    // The status is read before connecting, so an unknown invoice or a draft is refused with its
    // own reason even when no daemon is running.
    auto status = invoice_status(ctx.pool, ctx.company_id, *p.invoice_id);
    if (!status) return std::unexpected("Nie udało się odczytać faktury: " + status.error());
    const std::optional<std::string>& found = *status;
    if (!found) return std::unexpected(std::string(kInvoiceMissing));
    // One another send took is not refused: that send's outcome is reported.
    if (!daemon::control::send_request_goes_on(*found)) {
        // Names the status that was found. A "draft" also gets the hint to call finalize_invoice
        // first; other statuses end after the name.
        return std::unexpected(fmt::format("send_now wysyła tylko faktury zatwierdzone (ready_to_send), a ta ma status "
                                           "{}{}.",
                                           *found, *found == "draft" ? "; szkic najpierw zatwierdź przez finalize_invoice"
                                                                     : ""));
    }
    SendOutcome outcome = send_through_daemon(ctx, *p.invoice_id, waits);
    // A refusal leaves as an error, so the "failed" form of to_json does not appear in this tool's
    // replies.
    if (const auto* refusal = std::get_if<Refusal>(&outcome.value)) return std::unexpected(refusal->into_error());
    nlohmann::json reply = outcome.to_json();
    // The outcome does not carry the id, so it is added here to let the agent match the reply with
    // its request.
    reply["invoice_id"] = *p.invoice_id;
    return reply;
}

namespace {

// The status words and the error code in this text are the ones sync_now and Refusal produce, and
// agents act on them, so text and code have to change together.
const Spec<SyncNowParams> kSyncNow(
    {.name = "sync_now",
     .description = "Synchronize invoices with KSeF now through the Fakton background daemon (Synchronizuj faktury z "
                    "KSeF teraz — pobierz nowe faktury, odśwież faktury z KSeF, sprawdź czy przyszły faktury).",
     .description_extra =
         "\nAsks the daemon to sync one company (default: the active session company) and waits up to 55 s for the "
         "result (counts of new and updated invoices, warnings). `status` is `done`, or `partial` when some documents "
         "or ranges failed (listed in `result.failures`). A longer sync keeps running in the daemon and the reply has "
         "`status: \"in_progress\"` (its end shows in `get_daemon_status` as the company's `last_sync`); a sync the "
         "daemon keeps for later (another run of the company goes first, or KSeF's rate limit) has `status: "
         "\"queued\"` with the reason in `message`. Error code (JSON `{code, message}`): `DAEMON_NOT_RUNNING` — the daemon for this "
         "session's environment is not running; nothing is downloaded until the user opens Fakton or runs `fakton-cli "
         "daemon start`. A company outside background work (no KSeF credentials, background sync turned off) is "
         "refused with a plain message.",
     .exposure = Exposure::mcp_only,
     .idempotent = true},
    &sync_now_entry);

// Marked destructive because a sent invoice cannot be withdrawn, and not marked idempotent. The
// PRODUCTION_WRITES_DISABLED case described here is the permission test at the top of send_now.
const Spec<SendNowParams> kSendNow(
    {.name = "send_now",
     .description = "Send finalized invoices to KSeF now through the Fakton background daemon (Wyślij faktury do KSeF "
                    "teraz — wyślij zatwierdzoną fakturę, wyślij kolejkę do wysłania).",
     .description_extra =
         "\n⚠️ When the current environment is `production`, you MUST confirm with the user before calling this tool "
         "— the invoice goes to KSeF and cannot be withdrawn. With `invoice_id` the invoice must be finalized "
         "(`ready_to_send`, see `finalize_invoice`); drafts are refused. An invoice an earlier send left `sending` or `pending` is settled by asking KSeF, never "
         "sent twice. The call waits up to 55 s and returns "
         "`ksef_status` (`accepted`, `rejected`, `pending`) with the reference number; `status` is `done`, or "
         "`rejected` when KSeF rejected the invoice (the reason is in `error`); a longer send keeps running and the "
         "reply has `status: \"in_progress\"`. Without `invoice_id` the daemon runs the active company's whole \"ready "
         "to send\" queue on its own (first asking KSeF about its `sending` and `pending` invoices) and the call "
         "returns `status: \"accepted\"` with `company_id` at once; follow the pass with `get_daemon_status` (the "
         "company's `ready_to_send` falls, `send_blocked` names what holds the queue) and each invoice's outcome with "
         "`get_invoice` or `list_invoices`. Error codes (JSON `{code, message}`): "
         "`DAEMON_NOT_RUNNING` — the daemon for this session's environment is not running; "
         "`PRODUCTION_WRITES_DISABLED` — in `production`, AI writes are not enabled in Fakton (Ustawienia → CLI → "
         "Integracja AI).",
     .exposure = Exposure::mcp_only,
     .destructive = true},
    &send_now_entry);

// Promises `{"running": false}` instead of an error for a missing daemon, which get_daemon_status
// keeps on both of its paths for that case.
const Spec<NoParams> kGetDaemonStatus(
    {.name = "get_daemon_status",
     .description = "Show the Fakton background daemon status (Stan demona Fakton — czy działa praca w tle, kiedy była "
                    "ostatnia synchronizacja, czy trwa blokada 429).",
     .description_extra =
         "\nRead-only. Returns `running`, `shutting_down` (the daemon is finishing its current pass and refuses "
         "`sync_now`/`send_now` with `DAEMON_NOT_RUNNING`), `version`, `pid`, `environment`, `started_at`, "
         "`standalone` (true when it was started without the app, from the CLI or a login item; a daemon the app "
         "started stays false even after its window closes) and per company `background`, `last_sync`, "
         "`last_background_sync_at`, `rate_limited_until` (set while KSeF throttles the company's NIP), "
         "`ready_to_send` (invoices waiting in its send queue) and `send_blocked` (why its queue stands still, or "
         "null). When the "
         "daemon is not running the reply is `{\"running\": false}`, not an error.",
     .exposure = Exposure::mcp_only,
     .read_only = true,
     .idempotent = true},
    &get_daemon_status);

}  // namespace

// The pointers refer to objects that live until the program ends, so callers may keep them. A
// further tool also changes the size in the return type.
std::array<const Entry*, 3> entries() { return {&kSyncNow, &kSendNow, &kGetDaemonStatus}; }

}  // namespace fakton::cli::registry::daemon_ops
