/*
 * Sends one company's queued invoices to KSeF in a single sequential pass. The entry point claims
 * a flag against a second pass, the next layer checks for a rate limit and takes the company's
 * lease, and the inner pass loads the rows and then judges, checks and sends them in turn. Counts,
 * returned drafts and the reason for an early end gather in one local record, from which the
 * closing steps emit events, settle the queue blocker and build the result. The environment
 * generation is read before the lease is requested and compared again along the way, so that a
 * pass begun in one environment does not go on in another.
 */
#include "ksef_send/ready_queue.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/fmt/chrono.h>
#include <spdlog/spdlog.h>

#include <ctime>
#include <exception>

#include "app_state/app_state.hpp"
#include "commands/invoices/duplicates.hpp"
#include "commands/invoices/finalize.hpp"
#include "core_events/sinks.hpp"
#include "db/enums.hpp"
#include "db/pool.hpp"
#include "ksef/credential_error.hpp"
#include "ksef/error.hpp"
#include "ksef_send/queue_return.hpp"
#include "ksef_send/rate_limit.hpp"
#include "ksef_send/send_core.hpp"
#include "ksef_send/send_flow.hpp"
#include "ksef_send/send_queue_blocker.hpp"
#include "tables/polish_holidays.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::ksef_send {
namespace {

std::shared_ptr<util::log::Logger> ready_queue_logger() {
    return util::log::get("app_lib::ksef::orchestration::ready_queue");
}

using Kind = commands::invoices::PreflightError::Kind;

// Gives back a bare `std::unexpected`, which converts to a PreflightResult of whatever value type
// the caller returns. The kind matters as much as the text: settle_queued_preflight decides by it
// whether the invoice goes back to draft or stays queued.
std::unexpected<commands::invoices::PreflightError> fail(Kind kind, std::string message) {
    return std::unexpected(commands::invoices::PreflightError{.kind = kind, .message = std::move(message)});
}

// A copy of what the pass needs from the row, taken when the pass begins. It may be out of date by
// the invoice's turn, so the status is read again in preflight_queued_invoice.
struct QueuedRow {
    std::int64_t id = 0;
    std::string invoice_number;
    std::string issue_date;
};

std::optional<std::chrono::year_month_day> parse_date(const std::string& text) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%d", &tm);
    // strptime stops at the first character it cannot use, so a text such as "2025-03-07T10:00"
    // would match as a prefix; asking for the end of the string refuses it.
    if (end == nullptr || *end != '\0') return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(tm.tm_year + 1900),
                                           std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                           std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
    // strptime checks the day against 31 and not against the month: "2025-02-30" gets this far as
    // day 30 of month 2, and ok() turns it down.
    if (!date.ok()) return std::nullopt;
    return date;
}

// The calendar day in the process's local time zone, not in UTC; shortly after midnight the two
// can differ by a day, which would move the deadline comparison. tm counts years from 1900 and
// months from 0, hence the two offsets.
std::chrono::year_month_day local_date(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    return {std::chrono::year(local.tm_year + 1900), std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
            std::chrono::day(static_cast<unsigned>(local.tm_mday))};
}

std::string date_text(std::chrono::year_month_day date) { return fmt::format("{:%Y-%m-%d}", std::chrono::sys_days(date)); }

// The running tally of one pass. An invoice returned to draft is in `returned` and in none of the
// counters, while one in `overdue` is also counted by how its send ended.
struct Pass {
    std::uint32_t sent = 0;
    std::uint32_t failed = 0;
    std::uint32_t processing = 0;
    // Rows that got past their checks and the pause; a value other than zero makes the next such
    // row wait first.
    std::uint32_t attempts = 0;
    std::vector<ksef::ReturnedToDraft> returned;
    std::vector<std::string> overdue;
    // The first reason is kept and later ones are logged but not stored; it goes to
    // queue_run_verdict at the end of the pass.
    std::optional<std::string> first_company_reason;
    std::optional<std::string> stopped;  // the pass ended early, for this reason
    [[nodiscard]] bool aborted() const { return stopped.has_value(); }
};

constexpr std::string_view kStillQueued = " Pozostałe faktury czekają w kolejce.";

// Appends the sentence saying that the remaining invoices wait in the queue, so `why` has to be a
// finished sentence with its own full stop.
std::string stop_reason(std::string_view why) { return std::string(why).append(kStillQueued); }

std::string lease_loss_reason(app_state::LeaseLoss loss) {
    switch (loss) {
        case app_state::LeaseLoss::TakenOver:
            return stop_reason("Wysyłka kolejki przerwana — KSeF tej firmy obsługuje teraz inny proces.");
        case app_state::LeaseLoss::Unconfirmed:
            return stop_reason("Wysyłka kolejki przerwana — baza danych jest chwilowo zajęta. Spróbuj ponownie za chwilę.");
        case app_state::LeaseLoss::DiskFull:
            return stop_reason("Wysyłka kolejki przerwana — na dysku zabrakło miejsca na zapis bazy danych. Zwolnij "
                               "miejsce na dysku i spróbuj ponownie.");
    }
    // Reached when `loss` holds none of the listed values; it gives the same sentence as
    // TakenOver.
    return stop_reason("Wysyłka kolejki przerwana — KSeF tej firmy obsługuje teraz inny proces.");
}

const std::string kOutageStop = stop_reason("Wysyłka kolejki przerwana — KSeF jest niedostępny.");
const std::string kEnvironmentStop = stop_reason("Wysyłka kolejki przerwana — zmieniono środowisko.");
const std::string kEndingStop = stop_reason("Wysyłka kolejki przerwana — program kończy pracę.");
const std::string kRateLimitStop = stop_reason("Wysyłka kolejki przerwana — KSeF ograniczył liczbę zapytań dla NIP-u tej firmy.");

// What the checks of one queued invoice lead to; true when it may be sent.
bool settle_queued_preflight(const db::Pool& pool, core_events::EventSink& sink, std::int64_t company_id,
                             const QueuedRow& row,
                             const commands::invoices::PreflightResult<std::optional<QueuedInvoice>>& checks,
                             Pass& pass) {
    // True also covers a result that holds an empty optional, meaning the invoice is no longer
    // queued; the caller has to test for that before it sends.
    if (checks) return true;
    const std::string& reason = checks.error().message;
    switch (checks.error().kind) {
        case Kind::Document: {
            // Three endings are told apart: true means the row was moved to draft, false that it
            // had left the queue already and nothing is counted, and an error that the move
            // failed, so the invoice stays queued and counts as failed.
            auto returned = ksef_send::return_queued_to_draft(pool, reason, company_id, row.id);
            if (returned && *returned) {
                ready_queue_logger()->warn("Queue: invoice {} ({}) returned to draft: {}", row.id, row.invoice_number,
                                           reason);
                // Told after the move has succeeded, so listeners do not hear of a draft that the
                // database does not have.
                emit_status_changed(sink, row.id, records::KsefStatus::ready_to_send, records::KsefStatus::draft,
                                    std::nullopt, std::nullopt, reason);
                pass.returned.push_back({.invoice_id = row.id, .invoice_number = row.invoice_number, .reason = reason});
            } else if (returned) {
                ready_queue_logger()->warn("Queue: Dokument {} (id={}) opuścił kolejkę przed cofnięciem do szkicu: {}",
                                           row.invoice_number, row.id, reason);
            } else {
                ++pass.failed;
                ready_queue_logger()->error(
                    "Queue: preflight of invoice {} ({}) failed: {}", row.id, row.invoice_number,
                    returned.error() + "; dokument " + row.invoice_number + " (id=" + std::to_string(row.id) +
                        ") zostaje w kolejce, przyczyna do zapisania: " + reason);
            }
            return false;
        }
        // The fault lies in the company's settings and not in this document, so the invoice keeps
        // its queued status. The loop goes on to the next row, since this kind does not stop the
        // pass.
        case Kind::Company:
            ++pass.failed;
            ready_queue_logger()->error("Queue: invoice {} ({}) blocked by company config: {}", row.id,
                                        row.invoice_number, reason);
            if (!pass.first_company_reason) pass.first_company_reason = reason;
            return false;
        // The checks could not be carried out, which says nothing about the document: it stays
        // queued for a later pass and does not go back to draft.
        case Kind::Database:
            ++pass.failed;
            ready_queue_logger()->error("Queue: preflight of invoice {} ({}) failed: {}", row.id, row.invoice_number,
                                        reason);
            return false;
    }
    return false;
}

// A failure is logged: the commits stay in the log and reach the disk with the next commit
// that waits or the next checkpoint.
void flush_deferred_commits(const db::Pool& pool) {
    auto conn = pool.acquire();
    // Brings a failure to get a connection and a failure to flush into one result, so that a
    // single line logs either of them.
    auto flushed = conn ? db::sync_deferred_commits(**conn) : util::Result<void>(std::unexpected(conn.error()));
    if (!flushed) ready_queue_logger()->error("Queue: {}", flushed.error());
}

// Whether the invoice's send is left without an outcome ('sending' or 'pending'); a failed
// read counts as settled, so the invoice is told as not sent.
bool still_unsettled(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id) {
    try {
        auto conn = pool.acquire();
        if (!conn) {
            ready_queue_logger()->error("Queue: status of invoice {} not read: {}", invoice_id, conn.error());
            return false;
        }
        auto st = (*conn)->prepare("SELECT ksef_status FROM invoices WHERE id = ? AND company_id = ?");
        st->bind(1, invoice_id);
        st->bind(2, company_id);
        // No such row for this company counts as settled too.
        if (!st->executeStep()) return false;
        const std::string status = st->getColumn(0).getString();
        return status == "sending" || status == "pending";
    } catch (const std::exception& e) {
        ready_queue_logger()->error("Queue: status of invoice {} not read: {}", invoice_id, e.what());
        return false;
    }
}

}  // namespace

std::chrono::year_month_day next_business_day(std::chrono::year_month_day date) {
    // The day is added before the search, so the issue date itself cannot be the answer even when
    // it is a business day. For Friday 2025-03-07 the search starts at Saturday the 8th and gives
    // Monday the 10th.
    return tables::polish_holidays::nearest_business_day(std::chrono::sys_days(date) + std::chrono::days(1));
}

commands::invoices::PreflightResult<std::optional<QueuedInvoice>> preflight_queued_invoice(const db::Pool& pool,
                                                                                           std::int64_t company_id,
                                                                                           std::int64_t invoice_id) {
    // What the checks need is read from the row, and its connection goes back before they run:
    // they then take that same connection, whose cache stays valid, instead of a second one.
    records::Direction direction{};
    records::InvoiceType type{};
    std::string number;
    std::string issue_date;
    // Two layers with different meanings: an empty outer optional says a document is stored
    // already, an inner error says the head could not be read, and an inner value is what the
    // document is built from further down.
    std::optional<commands::invoices::PreflightResult<commands::invoices::InvoiceDocumentHead>>
        head;  // only when no document is stored
    try {
        auto conn = pool.acquire();
        if (!conn) return fail(Kind::Database, util::log_and_err("Nie udało się załadować faktury", conn.error()));
        auto row = (*conn)->prepare("SELECT * FROM invoices WHERE id = ? AND company_id = ?");
        row->bind(1, invoice_id);
        row->bind(2, company_id);
        if (!row->executeStep())
            return fail(Kind::Database, "Faktura " + std::to_string(invoice_id) + " nie istnieje lub nie należy do firmy " +
                                            std::to_string(company_id));
        // Tested before the enums are decoded, so a row that has left the queue is reported as
        // gone and not as a faulty document.
        if (row->getColumn("ksef_status").getString() != "ready_to_send") return std::nullopt;
        auto read_direction = db::try_get_enum<records::Direction>(*row, "direction");
        // An unreadable direction or type is a fault of the record, so it is given the Document
        // kind, which makes the pass return the invoice to draft.
        if (!read_direction) return fail(Kind::Document, read_direction.error());
        auto read_type = db::try_get_enum<records::InvoiceType>(*row, "invoice_type");
        if (!read_type) return fail(Kind::Document, read_type.error());
        direction = *read_direction;
        type = *read_type;
        number = row->getColumn("invoice_number").getString();
        issue_date = row->getColumn("issue_date").getString();
        // NULL and an empty text both count as no document stored. The head is read here because
        // it comes from the open row, which is gone once this block ends.
        const auto stored = row->getColumn("xml_content");
        if (stored.isNull() || stored.getString().empty())
            head = commands::invoices::read_document_head(*row, invoice_id);
    } catch (const std::exception& e) {
        return fail(Kind::Database, util::log_and_err("Nie udało się załadować faktury", e.what()));
    }
    auto correction = commands::invoices::ensure_correction_has_original(pool, invoice_id, number, type, direction);
    using Outcome = commands::invoices::CorrectionOriginalCheck::Outcome;
    // The two bad outcomes part ways here: a missing original sends the correction back to draft,
    // while a check that could not be made leaves it queued.
    if (correction.outcome == Outcome::OriginalMissing) return fail(Kind::Document, correction.message);
    if (correction.outcome == Outcome::CheckFailed) return fail(Kind::Database, correction.message);
    // The pass selects issued invoices alone, but this function can be called for other rows, and
    // for those the number is not checked.
    if (direction == records::Direction::issued) {
        auto free = commands::invoices::ensure_invoice_number_free(pool, company_id, number, issue_date, invoice_id);
        if (!free) {
            // The error is plain text, so its opening words are what separates a check that failed
            // from a number that is taken. They have to match the wording used by
            // ensure_invoice_number_free; if they drift apart, a database failure is treated as a
            // document fault and the invoice is returned to draft.
            const bool database = free.error().starts_with("Nie udało się sprawdzić, czy numer faktury jest wolny");
            return fail(database ? Kind::Database : Kind::Document, free.error());
        }
    }
    // The empty outer optional from above: a document is stored, so nothing is built and the
    // result carries no new one.
    if (!head) return QueuedInvoice{};
    // The head's own error is passed on whole, so its kind still decides between draft and queue.
    if (!*head) return std::unexpected(std::move(head->error()));
    auto built = commands::invoices::build_invoice_document(pool, std::move(**head), company_id, invoice_id);
    if (!built) return std::unexpected(built.error());
    return QueuedInvoice{.built_document = std::move(*built)};
}

bool stop_on_rate_limit(app_state::AppState& state, core_events::EventSink& sink, std::string_view error_text,
                        std::int64_t company_id, std::int64_t invoice_id, std::uint64_t generation) {
    auto outcome = record_context_rate_limit(state, error_text, company_id, generation);
    // No outcome means the text is not a rate limit, and the caller goes on to its other checks of
    // the error.
    if (!outcome) return false;
    const auto* blocked = std::get_if<Blocked>(&*outcome);
    // The limit was met but the environment changed meanwhile, so there is no block to announce.
    // The pass still has to stop, hence true.
    if (blocked == nullptr) {
        ready_queue_logger()->warn("Queue: przełączono środowisko przy 429 faktury {} — przebieg przerwany",
                                   invoice_id);
        return true;
    }
    ready_queue_logger()->warn("Queue: 429 przy fakturze {} firmy {} — blokada {} s, przebieg przerwany", invoice_id,
                               company_id, blocked->block.retry_after_secs);
    // The block stands for `company_id` either way; the event goes out when that is also the
    // company the application state has current.
    if (state.company_id() == company_id)
        emit_rate_limited(sink, blocked->block.retry_after_secs, blocked->block.group);
    return true;
}

util::Result<QueueProcessed> process_ready_to_send_queue_inner(app_state::AppState& state, core_events::EventSink& sink,
                                                               std::uint64_t generation,
                                                               const app_state::SyncLease& lease) {
    // Taken from the lease and not from a separate argument, so the pass cannot work on one
    // company while holding the lease of another.
    const std::int64_t company_id = lease.company_id();
    const db::Pool pool = state.db();
    // All rows are read before the first send, so the connection is not held during the pass.
    // Invoices queued after this point wait for a later pass.
    std::vector<QueuedRow> rows;
    {
        constexpr const char* context = "Nie udało się pobrać faktur do wysłania";
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
        try {
            auto query = (*conn)->prepare(
                "SELECT id, invoice_number, issue_date FROM invoices WHERE ksef_status = 'ready_to_send' AND direction "
                "= 'issued' AND company_id = ? AND document_kind = 'invoice' ORDER BY created_at ASC");
            query->bind(1, company_id);
            while (query->executeStep())
                rows.push_back({query->getColumn(0).getInt64(), query->getColumn(1).getString(),
                                query->getColumn(2).getString()});
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err(context, e.what()));
        }
    }
    // An empty queue has nothing left to hold up, so the verdict is Clear and the pass ends
    // without reading the login data.
    if (rows.empty()) {
        ksef_send::settle_queue_blocker(state, sink, company_id,
                                        ksef_send::QueueRunVerdict{.kind = ksef_send::QueueRunVerdict::Kind::Clear},
                                        generation);
        return QueueProcessed{};
    }

    // A failure of the login data stands until they change or the user lifts it: sending again
    // before that would only meet the same refusal.
    if (auto recorded = ksef::get_credential_error(pool, company_id); !recorded) {
        ready_queue_logger()->error("Queue: credential error of company {} not read: {}", company_id, recorded.error());
    } else if (const auto& blocker = *recorded) {
        ready_queue_logger()->warn("Queue: firma {} — zapisany błąd danych logowania ({}), przebieg pominięty",
                                   company_id, records::to_code(blocker->kind));
        return QueueProcessed{.stopped = stop_reason(blocker->message)};
    }

    // Taken before the first send and handed to note_credential_failure with a failure, so that
    // the failure is weighed against the login data this pass began with.
    const auto snapshot = ksef::credential_snapshot(pool, company_id);
    ready_queue_logger()->info("Processing {} ReadyToSend invoices", rows.size());
    // Fixed once for the whole pass: a pass that runs over midnight judges the later deadlines by
    // the day it started.
    const auto today = local_date(state.clock().now());
    Pass pass;
    // Records the reason and nothing more; leaving the loop takes the `break` that follows each
    // call.
    auto stop = [&](std::string reason) { pass.stopped = std::move(reason); };
    // The stop conditions come first in a round, so once one of them holds no further invoice is
    // judged, returned to draft or sent. The rows not reached are left untouched.
    for (const QueuedRow& row : rows) {
        // At the process's end what is left stays queued for the next start.
        if (state.ending().stop_requested()) {
            ready_queue_logger()->info("Queue: firma {} — the process ends; stopping after {} sent, {} failed",
                                       company_id, pass.sent, pass.failed);
            stop(kEndingStop);
            break;
        }
        if (state.is_ksef_outage()) {
            ready_queue_logger()->warn(
                "KSeF outage detected during queue processing — aborting after {} sent, {} failed", pass.sent,
                pass.failed);
            stop(kOutageStop);
            break;
        }
        if (state.environment_generation.load() != generation) {
            ready_queue_logger()->warn(
                "Queue: environment switched during processing — aborting after {} sent, {} failed", pass.sent,
                pass.failed);
            stop(kEnvironmentStop);
            break;
        }
        if (auto loss = lease.loss()) {
            ready_queue_logger()->error("Queue: firma {} — {}; aborting after {} sent, {} failed", company_id,
                                        app_state::to_string(*loss), pass.sent, pass.failed);
            stop(lease_loss_reason(*loss));
            break;
        }
        // The one rule judges the invoice again before it goes out (rates by NBP's, asked or kept).
        auto judged = commands::invoices::prepare_document(pool, state.nbp, company_id, row.id,
                                                           commands::invoices::DocumentDoor::Queue);
        commands::invoices::PreflightResult<std::optional<QueuedInvoice>> checked = std::nullopt;
        // `judged` has plain error text as well, so its beginning picks the kind: a message
        // starting with "Nie udało się" counts as a database failure and leaves the invoice
        // queued, and another text counts as a document fault and returns it to draft. Either way
        // the later checks are skipped for this row.
        if (judged)
            checked = preflight_queued_invoice(pool, company_id, row.id);
        else
            checked = fail(judged.error().starts_with("Nie udało się") ? Kind::Database : Kind::Document,
                           judged.error());
        // Leaves the round before the pause and before `attempts` grows, so an invoice that fails
        // its checks costs no waiting time.
        if (!settle_queued_preflight(pool, sink, company_id, row, checked, pass)) continue;
        // Refers into `checked`, which has to live until the send is over, since send_invoice_core
        // is given a pointer to the value inside.
        auto& preflight = *checked;
        if (!preflight) {
            ready_queue_logger()->info("Queue: invoice {} ({}) left the queue before its turn; skipped", row.id,
                                       row.invoice_number);
            continue;
        }
        // The pause stands between sends, not before the first one. With A sent, B returned to
        // draft and C sent, A goes at once, B does not wait, and C waits two seconds because
        // `attempts` is 1.
        if (pass.attempts != 0) {
            // False means the wait was cut short by the end of the process; this invoice has not
            // been sent and stays queued.
            if (!state.clock().sleep_for(std::chrono::seconds(2), state.ending())) {
                ready_queue_logger()->info(
                    "Queue: firma {} — the process ends before invoice {}; stopping after {} sent, {} failed",
                    company_id, row.id, pass.sent, pass.failed);
                stop(kEndingStop);
                break;
            }
            // The pause is long enough for the lease to be lost: no invoice goes out without it.
            if (auto loss = lease.loss()) {
                ready_queue_logger()->error("Queue: firma {} — {} before invoice {}; aborting after {} sent, {} failed",
                                            company_id, app_state::to_string(*loss), row.id, pass.sent, pass.failed);
                stop(lease_loss_reason(*loss));
                break;
            }
        }
        ++pass.attempts;
        // Asked a second time because the checks and the pause take time, during which the
        // environment may have been switched or an outage noted.
        if (state.environment_generation.load() != generation) {
            ready_queue_logger()->warn(
                "Queue: environment switched before sending invoice {} — aborting after {} sent, {} failed", row.id,
                pass.sent, pass.failed);
            stop(kEnvironmentStop);
            break;
        }
        if (state.is_ksef_outage()) {
            ready_queue_logger()->warn(
                "KSeF outage detected before sending invoice {} — aborting after {} sent, {} failed", row.id, pass.sent,
                pass.failed);
            stop(kOutageStop);
            break;
        }
        // The block belongs to the NIP, so it can appear while this pass runs. Looking here saves
        // a request that would be refused.
        if (nip_rate_limit_remaining(state, company_id, ksef::send_groups)) {
            ready_queue_logger()->warn(
                "Queue: blokada 429 NIP-u firmy {} przed fakturą {} — przebieg przerwany po {} wysłanych, {} "
                "nieudanych",
                company_id, row.id, pass.sent, pass.failed);
            stop(kRateLimitStop);
            break;
        }
        // The deadline check warns and never holds an invoice back: a date that cannot be read
        // skips the check, and a late invoice is sent all the same. Issued on Friday 2025-03-07,
        // it is due by Monday the 10th; on the 10th it is still in time, on the 11th it is
        // overdue.
        if (auto issued = parse_date(row.issue_date); !issued) {
            ready_queue_logger()->warn(
                "Queue: failed to parse issue_date '{}' for invoice {} — skipping offline24 deadline check: {}",
                row.issue_date, row.id, "oczekiwano postaci YYYY-MM-DD");
        } else if (const auto deadline = next_business_day(*issued);
                   std::chrono::sys_days(deadline) < std::chrono::sys_days(today)) {
            ready_queue_logger()->warn(
                "Queue: invoice {} (id={}) is past offline24 deadline (issued {}, deadline {}, today {}) — "
                "sending anyway",
                row.invoice_number, row.id, row.issue_date, date_text(deadline), date_text(today));
            // Noted before the send, so the invoice is named in the overdue event however the send
            // ends.
            pass.overdue.push_back(row.invoice_number);
        }
        ready_queue_logger()->info("Queue: sending invoice {} ({})", row.id, row.invoice_number);
        // An acceptance's commit does not wait for the disk: the next invoice's "sending" mark,
        // which waits before anything goes out, carries it, and the last ones are flushed below.
        auto result =
            send_invoice_core(state, sink, generation, company_id, row.id, true, db::CommitSync::deferred, &*preflight);
        // A value means the send reached a status, which may still come with an error text; the
        // path without a value is handled below. "pending" with an error falls through to failed.
        if (result) {
            if (result->ksef_status == "accepted") {
                ++pass.sent;
            } else if (result->ksef_status == "pending" && !result->error) {
                // KSeF took it and still processes it: not sent yet, and not failed either.
                ++pass.processing;
                ready_queue_logger()->info("Queue: invoice {} still processed by KSeF", row.id);
            } else {
                ++pass.failed;
                ready_queue_logger()->warn("Queue: invoice {} finished with status {}: {}", row.id, result->ksef_status,
                                           result->error.value_or("no error message"));
            }
            // A rate limit can also arrive inside a result that has a status, so the text is
            // examined here as well as on the error path. The invoice has already been counted by
            // now.
            if (const auto& error = result->error;
                error && stop_on_rate_limit(state, sink, *error, company_id, row.id, generation)) {
                stop(kRateLimitStop);
                break;
            }
            continue;
        }
        // A fixed text that marks an invoice taken out of the queue between its checks and its
        // send. It is compared before the counting below, so such an invoice is neither failed nor
        // processing.
        if (result.error() == kLeftTheQueue) {
            ready_queue_logger()->info("Queue: invoice {} ({}) left the queue before it was sent; skipped", row.id,
                                       row.invoice_number);
            continue;
        }
        // A document whose outcome is still being asked (left 'sending' or 'pending') may be at
        // KSeF: it is not told as unsent.
        if (still_unsettled(pool, company_id, row.id))
            ++pass.processing;
        else
            ++pass.failed;
        ready_queue_logger()->error("Queue: failed to send invoice {}: {}", row.id, result.error());
        // The order from here on matters: the rate limit and the key refusal are ruled out first,
        // so that neither is passed on as a possible fault of the login data.
        if (stop_on_rate_limit(state, sink, result.error(), company_id, row.id, generation)) {
            stop(kRateLimitStop);
            break;
        }
        // A key KSeF refused again after its list was read anew would refuse every invoice
        // the same way: the pass stops once, its sentence on the company.
        if (ksef::KsefError::is_key_refusal_message(result.error())) {
            const std::string sentence = ksef::KsefError::key_still_refused().message;
            ready_queue_logger()->warn("Queue: firma {} — KSeF odrzuca klucz MF; przebieg przerwany po {} wysłanych, {} "
                                       "nieudanych",
                                       company_id, pass.sent, pass.failed);
            // Keeps an earlier company reason if there is one; the stop text carries this sentence
            // in both cases.
            if (!pass.first_company_reason) pass.first_company_reason = sentence;
            stop(stop_reason(sentence));
            break;
        }
        // A failure from the environment just left must not be recorded as a login fault now. If a
        // row remains, the checks at the top of the next round end the pass.
        if (state.environment_generation.load() != generation) continue;
        // True means the error was taken as a login failure. The remaining invoices would use the
        // same login data, so the pass ends with the error text as its reason.
        if (ksef::note_credential_failure(pool, sink, company_id, result.error(), snapshot)) {
            ready_queue_logger()->warn(
                "Queue: błąd danych logowania firmy {} — przebieg przerwany po {} wysłanych, {} nieudanych", company_id,
                pass.sent, pass.failed);
            stop(stop_reason(result.error()));
            break;
        }
    }
    // Deferred commits come from acceptances, so with none sent there is nothing to flush. It runs
    // after an early stop too, as the breaks above lead here.
    if (pass.sent != 0) flush_deferred_commits(pool);

    std::string name;
    // The name is looked up when one of the two events below has something to tell; otherwise it
    // stays empty.
    if (!pass.overdue.empty() || !pass.returned.empty()) name = ksef::company_name(pool, company_id);
    if (!pass.overdue.empty())
        sink.emit(
            records::Event::KsefQueueOverdue,
            nlohmann::json{{"company_id", company_id}, {"company_name", name}, {"invoice_numbers", pass.overdue}});
    // Has to come before the next statement, which moves `pass.returned` away and would leave its
    // size meaningless.
    ready_queue_logger()->info(
        "ReadyToSend queue processing complete: {} sent, {} failed, {} still processed by KSeF, {} returned to draft",
        pass.sent, pass.failed, pass.processing, pass.returned.size());
    ksef_send::emit_queue_returned_to_draft(sink, std::move(pass.returned),
                                            ksef_send::QueueCompany{.id = company_id, .name = name});
    // After a switch the verdict would describe the former environment, so the blocker is left
    // alone. The verdict reads pass.aborted(), so this also has to come before `stopped` is moved
    // into the result.
    if (state.environment_generation.load() == generation)
        ksef_send::settle_queue_blocker(
            state, sink, company_id,
            ksef_send::queue_run_verdict(pool, company_id, pass.first_company_reason, pass.aborted()), generation);
    else
        ready_queue_logger()->warn("Queue: environment switched — blocker of company {} left as is", company_id);
    return QueueProcessed{
        .sent = pass.sent, .failed = pass.failed, .processing = pass.processing, .stopped = std::move(pass.stopped)};
}

util::Result<QueuePassOutcome> process_queue_under_lease(app_state::AppState& state, core_events::EventSink& sink,
                                                         std::int64_t company_id) {
    // Read before the lease is requested, so a switch that happens during the acquisition shows up
    // in the comparison below.
    const std::uint64_t generation = state.environment_generation.load();
    // Comes before the lease, so a company that may not send yet does not take it from another
    // process for nothing.
    if (auto blocked = nip_rate_limit_remaining(state, company_id, ksef::send_groups)) {
        // Rounded up to whole seconds here and to whole minutes below, so the wait is not
        // understated: 61 s gives (61 + 59) / 60 = 2 min. The lower bound of 1 covers a remainder
        // of 0 s, which would otherwise read as 0 min.
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(*blocked).count();
        ready_queue_logger()->info("Queue: firma {} — blokada 429 jej NIP-u jeszcze {} s, przebieg pominięty",
                                   company_id, seconds);
        return QueueSkipped{fmt::format("KSeF ograniczył liczbę zapytań dla NIP-u tej firmy; kolejka może ruszyć za ok. "
                                        "{} min.",
                                        std::max<std::int64_t>(1, (seconds + 59) / 60))};
    }
    auto attempt = state.try_acquire_lease(company_id);
    // A failed attempt is an error, whereas a lease held by someone else is an ordinary skip whose
    // sentence names the holder.
    if (!attempt) return std::unexpected(attempt.error());
    if (!attempt->acquired()) {
        ready_queue_logger()->info("Queue: firma {} — lease trzyma {}, przebieg pominięty", company_id,
                                   attempt->holder().to_string());
        return QueueSkipped{"KSeF tej firmy obsługuje teraz " + attempt->holder().cause(state.clock().now()) +
                            ". Spróbuj ponownie za chwilę."};
    }
    app_state::SyncLease lease = std::move(*attempt).take_lease();
    // Stands as the answer when the environment changed during the acquisition: zero counts and no
    // stop reason.
    util::Result<QueueProcessed> result = QueueProcessed{};
    if (state.environment_generation.load() == generation)
        result = process_ready_to_send_queue_inner(state, sink, generation, lease);
    else
        ready_queue_logger()->info("Queue: firma {} — przełączono środowisko przy pobraniu lease, przebieg przerwany",
                                   company_id);
    // Given back before the result is examined, so a failed pass releases the lease in the same
    // way as a successful one. The inner pass uses it by reference and has returned by now.
    std::move(lease).release();
    if (!result) return std::unexpected(result.error());
    return *result;
}

util::Result<QueueRunOutcome> run_ready_to_send_queue(app_state::AppState& state, core_events::EventSink& sink,
                                                      std::int64_t company_id) {
    // The claim sits in a local and so spans the whole pass. The flag is shared by all companies:
    // while one company's queue runs, a request for another one gets "not run" as well.
    auto claim = app_state::FlagClaim::take(state.queue_processing);
    if (!claim) {
        ready_queue_logger()->info("Queue processing already in progress — skipping");
        return QueueNotRun{"kolejka jest już wysyłana w tym procesie."};
    }
    auto outcome = process_queue_under_lease(state, sink, company_id);
    if (!outcome) return std::unexpected(outcome.error());
    // Widens the two-way outcome to the three-way one, as each alternative converts to
    // QueueRunOutcome by itself. A type added to QueuePassOutcome has to be added there too, or
    // this does not compile.
    return std::visit([](const auto& value) -> QueueRunOutcome { return value; }, *outcome);
}

}  // namespace fakton::ksef_send
