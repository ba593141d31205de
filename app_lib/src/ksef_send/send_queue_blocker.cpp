/*
 * Keeps at most one row per company saying why its send queue is blocked, and emits an event when
 * that changes. The verdict on a queue run goes through `settle_queue_blocker` to
 * `record_queue_run`, which writes or deletes the row and returns what changed; that change
 * decides whether an event goes out. An unknown verdict leaves the row alone, so an older blocker
 * survives a run that proved nothing. A database failure while recording is logged and ends the
 * work without an event.
 */
#include "ksef_send/send_queue_blocker.hpp"

#include <spdlog/spdlog.h>

#include <exception>

#include "app_state/app_state.hpp"
#include "core_events/payload.hpp"
#include "core_events/sinks.hpp"
#include "db/pool.hpp"
#include "commands/invoices/stored_xml.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::ksef_send {
namespace {

std::shared_ptr<fakton::util::log::Logger> send_queue_blocker_logger() {
    return util::log::get("app_lib::ksef::send_queue_blocker");
}

}  // namespace

// Unknown leaves the switch and shares the final return, so a value outside the enum also reads as
// "unknown" in the log.
std::string_view QueueRunVerdict::label() const {
    switch (kind) {
        case Kind::Blocked: return "blocked";
        case Kind::Clear: return "clear";
        case Kind::Unknown: break;
    }
    return "unknown";
}

// An empty optional is a success and means the company has no blocker; a failed connection or
// query is an error. Callers have to test the result first and the optional second.
util::Result<std::optional<SendQueueBlocker>> load_send_queue_blocker(const db::Pool& pool, std::int64_t company_id) {
    constexpr const char* context = "Nie udało się odczytać blokady kolejki wysyłki";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
    try {
        auto query = (*conn)->prepare("SELECT recorded_at, reason FROM ksef_send_queue_blockers WHERE company_id = ?");
        query->bind(1, company_id);
        if (!query->executeStep()) return std::nullopt;
        return SendQueueBlocker{.recorded_at = query->getColumn(0).getString(), .reason = query->getColumn(1).getString()};
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err(context, e.what()));
    }
}

// The order of the checks matters. A reason wins even when the run also stopped early, while an
// early stop without a reason proves nothing. Only a run with neither has the seller's profile
// loaded again, and only a successful load gives Clear.
QueueRunVerdict queue_run_verdict(const db::Pool& pool, std::int64_t company_id,
                                  const std::optional<std::string>& first_company_reason, bool stopped_early) {
    using Kind = QueueRunVerdict::Kind;
    if (first_company_reason) return {.kind = Kind::Blocked, .reason = *first_company_reason};
    if (stopped_early) return {.kind = Kind::Unknown};
    auto config = commands::invoices::load_seller_config(pool, company_id);
    if (config) return {.kind = Kind::Clear};
    // The kinds of failure differ only in what is logged. All end as Unknown, so a failed database
    // read here cannot remove a blocker, and a profile defect found here does not create one.
    switch (config.error().kind) {
        case commands::invoices::PreflightError::Kind::Company:
            send_queue_blocker_logger()->warn("Queue: company {} profile still defective, no document blocked: {}",
                                              company_id, config.error().message);
            break;
        case commands::invoices::PreflightError::Kind::Database:
            send_queue_blocker_logger()->warn("Queue: profile of company {} not re-checked: {}", company_id,
                                              config.error().message);
            break;
        case commands::invoices::PreflightError::Kind::Document:
            send_queue_blocker_logger()->error("Queue: unexpected document error re-checking company {}: {}",
                                               company_id, config.error().message);
            break;
    }
    return {.kind = Kind::Unknown};
}

util::Result<BlockerChange> record_queue_run(const db::Pool& pool, std::int64_t company_id,
                                             const QueueRunVerdict& verdict) {
    using Kind = QueueRunVerdict::Kind;
    if (verdict.kind == Kind::Unknown) return BlockerUnchanged{};
    if (verdict.kind == Kind::Clear) {
        constexpr const char* context = "Nie udało się zdjąć blokady kolejki wysyłki";
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
        try {
            auto remove = (*conn)->prepare("DELETE FROM ksef_send_queue_blockers WHERE company_id = ?");
            remove->bind(1, company_id);
            // No row deleted means there was no blocker, so a second clear run in a row reports no
            // change and no event follows.
            if (remove->exec() == 0) return BlockerUnchanged{};
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err(context, e.what()));
        }
        send_queue_blocker_logger()->info("Queue: blocker of company {} cleared", company_id);
        return BlockerRemoved{};
    }
    // The old reason has to be read before the upsert overwrites it. This call's own connection
    // goes out of scope on return, before the next one is acquired below.
    auto current = load_send_queue_blocker(pool, company_id);
    if (!current) return std::unexpected(current.error());
    // Only the reason counts as a change. With "A" stored and "A" reported again, `recorded_at`
    // still moves to the current time but the result is `BlockerUnchanged`; with "B" the new row
    // is returned and announced.
    const bool changes = !*current || (*current)->reason != verdict.reason;
    constexpr const char* context = "Nie udało się zapisać blokady kolejki wysyłki";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
    SendQueueBlocker stored;
    try {
        auto upsert = (*conn)->prepare(
            "INSERT INTO ksef_send_queue_blockers (company_id, recorded_at, reason) VALUES (?, datetime('now'), ?) ON "
            "CONFLICT(company_id) DO UPDATE SET recorded_at = excluded.recorded_at, reason = excluded.reason RETURNING "
            "recorded_at, reason");
        upsert->bind(1, company_id);
        upsert->bind(2, verdict.reason);
        if (!upsert->executeStep()) return std::unexpected(util::log_and_err(context, "brak zwróconego wiersza"));
        stored = SendQueueBlocker{.recorded_at = upsert->getColumn(0).getString(), .reason = upsert->getColumn(1).getString()};
        // Steps the statement to its end once the returned row has been read, so SQLite completes
        // it and an error on the way still reaches the catch below.
        while (upsert->executeStep()) {
        }
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err(context, e.what()));
    }
    if (!changes) return BlockerUnchanged{};
    return stored;
}

void settle_queue_blocker(app_state::AppState& state, core_events::EventSink& sink, std::int64_t company_id,
                          const QueueRunVerdict& verdict, std::uint64_t generation) {
    // Compared before the pool is fetched, so that a verdict reached in one environment is not
    // written after a switch to another.
    if (state.environment_generation.load() != generation) {
        send_queue_blocker_logger()->warn("Queue: environment switched — blocker of company {} left as is", company_id);
        return;
    }
    const db::Pool pool = state.db();
    auto change = record_queue_run(pool, company_id, verdict);
    if (!change) {
        send_queue_blocker_logger()->error("Queue: blocker of company {} not updated (verdict {}): {}", company_id,
                                           verdict.label(), change.error());
        return;
    }
    emit_queue_blocker_changed(sink, company_id, *change);
}

void emit_queue_blocker_changed(core_events::EventSink& sink, std::int64_t company_id, const BlockerChange& change) {
    if (std::holds_alternative<BlockerUnchanged>(change)) return;
    QueueBlockerChangedPayload payload{.company_id = company_id};
    // After a removal `payload.blocker` keeps its default, and the event then carries the company
    // without a new reason.
    if (const auto* blocker = std::get_if<SendQueueBlocker>(&change)) payload.blocker = *blocker;
    sink.emit(records::Event::KsefQueueBlockerChanged, core_events::to_payload(payload));
}

const records::RecordSpec<SendQueueBlocker>& SendQueueBlocker::json_spec() {
    using records::field;
    // Built once, on the first call, and returned by reference afterwards. The field names are
    // separate strings, so renaming a member does not rename its field.
    static const auto spec = records::record_spec<SendQueueBlocker>(
        "SendQueueBlocker", field("recorded_at", &SendQueueBlocker::recorded_at),
        field("reason", &SendQueueBlocker::reason));
    return spec;
}

const records::RecordSpec<QueueBlockerChangedPayload>& QueueBlockerChangedPayload::json_spec() {
    using records::field;
    using Self = QueueBlockerChangedPayload;
    static const auto spec = records::record_spec<Self>(
        "QueueBlockerChangedPayload", field("company_id", &Self::company_id), field("blocker", &Self::blocker));
    return spec;
}

}  // namespace fakton::ksef_send
