#include "daemon/work_routes.hpp"

#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <mutex>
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
#include "background/auto_sync.hpp"
#include "background/services.hpp"
#include "background/work.hpp"
#include "commands/invoices/finalize.hpp"
#include "daemon/sse.hpp"
#include "daemon/status_report.hpp"
#include "daemon_link/bodies.hpp"
#include "db/pool.hpp"
#include "ksef/credential_error.hpp"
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

// The reply of a queue that did not reach its end: why, and what it managed before.
Reply stopped(const std::string& reason, const daemon_link::QueuePass& pass) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = reason;
    body["code"] = daemon_link::kQueueStopped;
    body["sent"] = pass.sent;
    body["failed"] = pass.failed;
    return Reply{422, records::dump_compact(body), {}, {}};
}

// The refusal of the company's current login data that KSeF gave and that keeps it out of
// background work, if any.
std::optional<std::string> login_blocker(HttpContext& ctx, std::int64_t company_id) {
    auto recorded = ksef::get_credential_error(ctx.state->db(), company_id);
    if (!recorded) {
        logger()->error("POST /send-now: błąd danych logowania firmy {}: {}", company_id, recorded.error());
        return std::nullopt;
    }
    if (const auto& error = *recorded) return error->message;
    return std::nullopt;
}

// The queue passes requests started that are still under way, by the daemon's state and the
// scope asked for (one company, or all): a request for a scope under way joins its pass.
struct QueuePasses {
    using Key = std::pair<const app_state::AppState*, std::optional<std::int64_t>>;
    std::mutex mutex;
    std::uint64_t last = 0;
    std::map<Key, std::uint64_t> running;
};

QueuePasses& queue_passes() {
    static QueuePasses passes;
    return passes;
}

Reply queue_answer(const daemon_link::QueueStarted& started) {
    return Reply{202, records::write_json_compact(started), {}, {}};
}

// The queue of one company, or of every company background work serves: answered at once with
// the pass that serves the request (started now, or one under way for the same scope), which
// runs on a task of its own and announces its end on the event stream. The request holds no
// place of the server while the pass waits for the company's lease.
Reply send_queues(HttpContext& ctx, std::optional<std::int64_t> company_id) {
    std::vector<std::int64_t> ids;
    if (company_id) {
        ids.push_back(*company_id);
    } else {
        auto served = background_company_ids(ctx, kSendLabel);
        if (auto* reply = std::get_if<Reply>(&served)) return std::move(*reply);
        ids = std::get<std::vector<std::int64_t>>(std::move(served));
    }
    if (!ctx.services) return error(503, "Wysyłka kolejki jest niedostępna w tym procesie.");
    auto& passes = queue_passes();
    const QueuePasses::Key key{ctx.state.get(), company_id};
    std::uint64_t pass = 0;
    {
        const std::lock_guard lock(passes.mutex);
        if (const auto found = passes.running.find(key); found != passes.running.end()) {
            logger()->info("POST /send-now: kolejka firmy {} — dołączono do przebiegu {}", company_text(company_id),
                           found->second);
            return queue_answer({.pass = found->second, .joined = true});
        }
        pass = ++passes.last;
        passes.running.emplace(key, pass);
    }
    logger()->info("POST /send-now: kolejka firmy {} — przebieg {}", company_text(company_id), pass);
    auto run = [state = ctx.state, sink = ctx.sink, services = ctx.services, ids, pass, key] {
        // However the pass ends, a later request starts a new one.
        struct Done {
            QueuePasses::Key key;
            bool held = true;
            void release() {
                if (!std::exchange(held, false)) return;
                auto& passes = queue_passes();
                const std::lock_guard lock(passes.mutex);
                passes.running.erase(key);
            }
            ~Done() { release(); }
        } done{key};
        std::vector<std::pair<std::int64_t, background::PassEnd>> ends;
        for (const std::int64_t id : ids) {
            try {
                ends.emplace_back(id, background::pass_end_of(background::run_queue_on_request(
                                          *state, *sink, id, *services, std::chrono::milliseconds(kSendLeaseWait),
                                          true)));
            } catch (const std::exception& e) {
                logger()->error("POST /send-now: przebieg {} kolejki firmy {}: {}", pass, id, e.what());
                ends.emplace_back(id, background::PassEnd{.stopped = "Wysyłka kolejki przerwana: " +
                                                                      std::string(e.what())});
            }
        }
        // Ended before it is announced: a request that comes after the announcement starts a
        // pass of its own rather than joining one whose end it would not hear.
        done.release();
        for (const auto& [id, end] : ends) {
            if (end.sent > 0 || end.failed > 0 || end.stopped)
                logger()->info("POST /send-now: przebieg {} kolejki firmy {}: wysłano {}, nie wysłano {}{}", pass, id,
                               end.sent, end.failed, end.stopped ? ", przerwany: " + *end.stopped : std::string());
            background::emit_pass_end(*sink, id, ksef::company_name(state->db(), id), pass, end);
        }
        return pass;
    };
    auto started = run_detached<std::uint64_t>(std::move(run));
    using namespace std::chrono_literals;
    // A task that could not start has its outcome at once.
    if (started.wait_for(0s) == std::future_status::ready) {
        auto outcome = started.get();
        if (auto* ended = std::get_if<std::string>(&outcome)) {
            {
                const std::lock_guard lock(passes.mutex);
                if (auto found = passes.running.find(key); found != passes.running.end() && found->second == pass)
                    passes.running.erase(found);
            }
            logger()->error("POST /send-now: zadanie wysyłki kolejki firmy {}: {}", company_text(company_id), *ended);
            return error(500, "Wysyłka kolejki przerwana: " + *ended);
        }
    }
    return queue_answer({.pass = pass, .joined = false});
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
    if (auto refused = refuse_company(ctx, request->company_id, kSendLabel, ksef::send_groups)) {
        // Left out of background work for a refusal of its login data, the company's queue
        // stands still for that reason: the request hears it, as it heard it when the pass met it.
        if (const auto& company_id = request->company_id; company_id && refused->status == 409) {
            if (auto blocked = login_blocker(ctx, *company_id)) return stopped(*blocked, {});
        }
        return std::move(*refused);
    }
    return send_queues(ctx, request->company_id);
}

}  // namespace fakton::daemon
