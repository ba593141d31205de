#include "daemon/work_routes.hpp"

#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "background/work.hpp"
#include "commands/invoices/finalize.hpp"
#include "daemon/sse.hpp"
#include "daemon/status_report.hpp"
#include "daemon_link/bodies.hpp"
#include "db/pool.hpp"
#include "ksef_send/manual_send.hpp"
#include "ksef_send/rate_limit.hpp"
#include "records/json_record.hpp"
#include "util/log.hpp"

namespace fakton::daemon {
namespace {

constexpr const char* kTarget = "app_lib::daemon::http";
constexpr std::string_view kSyncLabel = "POST /sync-now";
constexpr std::string_view kSendLabel = "POST /send-now";

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get(kTarget); }

Reply bad_body(const std::string& description) {
    return error(400, "Nieprawidłowe ciało żądania. " + description);
}

// KSeF's block as the daemon's 429: how long, and which work waits.
Reply refused_by(const ksef_send::GroupBlock& block) {
    return rate_limited(block.left, ksef_send::rate_limit_user_message(whole_seconds_up(block.left), block.group));
}

// The served companies and, for a named one, that it is served and not blocked by KSeF;
// the refusal reply otherwise.
std::optional<Reply> refuse_company(HttpContext& ctx, std::optional<std::int64_t> company_id, std::string_view label,
                                    ksef::RateGroups needs) {
    auto served = background_company_ids(ctx, label);
    if (auto* reply = std::get_if<Reply>(&served)) return std::move(*reply);
    if (!company_id) return std::nullopt;
    if (!std::ranges::binary_search(std::get<std::vector<std::int64_t>>(served), *company_id))
        return outside_background_work(*company_id);
    if (auto blocked = ksef_send::nip_rate_limit_block(*ctx.state, *company_id, needs)) return refused_by(*blocked);
    return std::nullopt;
}

std::string company_text(std::optional<std::int64_t> company_id) {
    return company_id ? std::to_string(*company_id) : std::string("wszystkie");
}

// A task on a thread of its own that outlives the request: a client that leaves, or a server
// that stops waiting, does not cut it; its outcome is stored and announced all the same. The
// future holds the task's result, or why the task gave none.
template <class T, class Body>
std::future<std::variant<T, std::string>> run_detached(Body body) {
    using Outcome = std::variant<T, std::string>;
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto outcome = promise->get_future();
    auto task = [promise, body = std::move(body)]() mutable {
        try {
            promise->set_value(Outcome(std::in_place_index<0>, body()));
        } catch (const std::exception& e) {
            promise->set_value(Outcome(std::in_place_index<1>, e.what()));
        } catch (...) {
            promise->set_value(Outcome(std::in_place_index<1>, "nieznany błąd"));
        }
    };
    try {
        std::thread(std::move(task)).detach();
    } catch (const std::system_error& e) {
        promise->set_value(
            Outcome(std::in_place_index<1>, "nie udało się uruchomić zadania: " + std::string(e.what())));
    }
    return outcome;
}

std::future<std::variant<util::CodedResult<ksef_send::SendInvoiceResult>, std::string>> start_send(
    HttpContext& ctx, std::uint64_t generation, std::int64_t company_id, std::int64_t invoice_id) {
    return run_detached<util::CodedResult<ksef_send::SendInvoiceResult>>(
        [state = ctx.state, sink = ctx.sink, generation, company_id, invoice_id] {
            return ksef_send::send_under_lease_for(*state, *sink, generation, company_id, invoice_id,
                                                   std::chrono::milliseconds(kSendLeaseWait));
        });
}

// Where the invoice lives; none when there is no such invoice.
util::Result<std::optional<std::int64_t>> company_of(const db::Pool& pool, std::int64_t invoice_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    try {
        auto st = (*conn)->prepare("SELECT company_id FROM invoices WHERE id = ?");
        st->bind(1, invoice_id);
        if (!st->executeStep()) return std::optional<std::int64_t>();
        return std::optional<std::int64_t>(st->getColumn(0).getInt64());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

Reply send_one(HttpContext& ctx, std::int64_t invoice_id) {
    const std::uint64_t generation = ctx.state->environment_generation.load();
    const db::Pool pool = ctx.state->db();
    auto company = company_of(pool, invoice_id);
    if (!company) {
        logger()->error("POST /send-now: odczyt faktury {}: {}", invoice_id, company.error());
        return error(500, "Nie udało się odczytać faktury: " + company.error());
    }
    const auto& found = *company;
    if (!found) return error(404, "Faktura " + std::to_string(invoice_id) + " nie istnieje");
    const std::int64_t company_id = *found;
    // A company without background work may still send one invoice: the served list does
    // not apply here.
    if (auto refused = commands::invoices::reject_proforma_for_ksef(pool, invoice_id, company_id); !refused)
        return error(422, refused.error());
    if (auto blocked = ksef_send::nip_rate_limit_block(*ctx.state, company_id, ksef::send_groups))
        return refused_by(*blocked);
    logger()->info("POST /send-now: faktura {} firmy {}", invoice_id, company_id);

    auto outcome = start_send(ctx, generation, company_id, invoice_id).get();
    if (auto* ended = std::get_if<std::string>(&outcome)) {
        logger()->error("POST /send-now: zadanie wysyłki faktury {}: {}", invoice_id, *ended);
        return error(500, "Wysyłka przerwana: " + *ended);
    }
    auto& sent = std::get<0>(outcome);
    if (!sent) return coded_error(422, sent.error());
    return Reply{200, records::write_json_compact(*sent), {}, {}};
}

}  // namespace

Reply sync_now(HttpContext& ctx, std::string_view body) {
    if (auto refused = refuse_while_shutting_down(ctx, kSyncLabel)) return std::move(*refused);
    auto request = daemon_link::read_work_body<daemon_link::SyncNowBody>(body);
    if (!request) return bad_body(request.error());
    if (auto refused = refuse_company(ctx, request->company_id, kSyncLabel, ksef::sync_groups)) return std::move(*refused);
    logger()->info("POST /sync-now: firma {}", company_text(request->company_id));
    ctx.requests->request_sync(request->company_id);
    return accepted();
}

Reply send_now(HttpContext& ctx, std::string_view body) {
    if (auto refused = refuse_while_shutting_down(ctx, kSendLabel)) return std::move(*refused);
    auto request = daemon_link::read_work_body<daemon_link::SendNowBody>(body);
    if (!request) return bad_body(request.error());
    if (const auto& invoice_id = request->invoice_id) {
        if (request->company_id)
            return error(400, "Podaj invoice_id albo company_id, nie oba: dokument wskazuje firmę sam");
        return send_one(ctx, *invoice_id);
    }
    if (auto refused = refuse_company(ctx, request->company_id, kSendLabel, ksef::send_groups)) return std::move(*refused);
    // Background work runs the queue on its own and announces its end on the event stream; a
    // request that meets a pass under way is kept for the pass after it.
    logger()->info("POST /send-now: kolejka firmy {}", company_text(request->company_id));
    ctx.requests->request_queue(request->company_id);
    return accepted();
}

}  // namespace fakton::daemon
