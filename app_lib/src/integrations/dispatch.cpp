#include "integrations/dispatch.hpp"

#include <optional>
#include <stop_token>
#include <vector>

#include "app_state/app_state.hpp"
#include "db/prefs.hpp"
#include "integrations/event_log.hpp"
#include "integrations/payload_text.hpp"
#include "integrations/webhook.hpp"
#include "util/log.hpp"
#include "util/task_pool.hpp"

namespace fakton::integrations {
namespace {

struct Delivery {
    std::int64_t invoice_id = 0;
    std::string ksef_reference_number;
    std::string body;  // the payload's compact JSON: the post's body and the log's line
};

auto logger() { return util::log::get("app_lib::integrations"); }

// Two threads serve every delivery of the process (webhook posts and the e-mails after KSeF
// acceptances), so a large sync against a slow webhook queues its batches (a batch is one
// stored chunk) instead of starting a thread each. Never destroyed: a post stuck past the exit
// deadline keeps its thread, which the program's end takes with it.
util::TaskPool& delivery_pool() {
    static util::TaskPool& pool = *new util::TaskPool(2, 256);
    return pool;
}

// A delivery stuck in the kernel past the exit deadline is let go after this.
constexpr std::chrono::milliseconds kStopGrace{500};

// Each invoice of the batch posted in order. Once the pool is stopped the posts left are
// given up.
void post_all(const std::string& url, const std::string& version, const std::vector<Delivery>& items,
              const std::stop_token& stop) {
    std::size_t given_up = 0;
    for (const auto& item : items) {
        if (stop.stop_requested()) {
            ++given_up;
            continue;
        }
        if (auto posted = webhook::post_body(url, item.body, version, stop); !posted)
            logger()->error("integrations: webhook POST to {} failed for invoice_id={} ksef_ref={}: {}",
                            webhook::url_for_log(url), item.invoice_id, item.ksef_reference_number, posted.error());
    }
    if (given_up > 0) logger()->warn("integrations: program ending, {} webhook posts given up", given_up);
}

// The event log is written here, by the process that stored the invoices, before anything
// is queued: a full queue, a slow webhook or the program's end cannot lose its lines.
void append_to_event_log(const db::Pool& pool, const std::vector<Delivery>& items) {
    auto config = db::read_event_log_config_full(pool);
    if (!config) {
        logger()->error("integrations: failed to read event log config: {}", config.error());
        return;
    }
    const std::optional<std::string>& path = config->path;
    if (!config->enabled || !path) return;
    // Lines dropped because the log's FIFO reader is not reading are told once for the batch.
    std::size_t dropped = 0;
    for (const auto& item : items) {
        auto appended = event_log::append_line(*path, item.body);
        if (!appended)
            logger()->error("integrations: event log append to {} failed for invoice_id={} ksef_ref={}: {}",
                            *path, item.invoice_id, item.ksef_reference_number, appended.error());
        else if (*appended == event_log::Appended::dropped)
            ++dropped;
    }
    if (dropped > 0)
        logger()->error("integrations: event log {}: {} of {} lines dropped, the reader of the FIFO not reading "
                        "since a line waited for it in vain",
                        *path, dropped, items.size());
}

}  // namespace

void dispatch_received_invoices(const std::shared_ptr<app_state::AppState>& state, std::string_view version,
                                std::span<const ksef::ReceivedFromSyncPayload> payloads) {
    if (!state || payloads.empty()) return;
    std::vector<Delivery> items;
    items.reserve(payloads.size());
    for (const auto& payload : payloads) {
        auto body = payload_text(payload);
        if (!body) {
            logger()->error("integrations: invoice_id={} not delivered: {}", payload.invoice_id, body.error());
            continue;
        }
        items.push_back({.invoice_id = payload.invoice_id,
                         .ksef_reference_number = payload.ksef_reference_number,
                         .body = std::move(*body)});
    }
    const db::Pool pool = state->db();
    append_to_event_log(pool, items);
    auto url = db::read_webhook_url(pool);
    if (!url) {
        logger()->error("integrations: failed to read webhook URL: {}", url.error());
        return;
    }
    const std::optional<std::string>& address = *url;
    if (!address) return;
    const std::size_t count = items.size();
    const bool taken = delivery_pool().post(
        [url = *address, version = std::string(version), items = std::move(items)](const std::stop_token& stop) {
            try {
                post_all(url, version, items, stop);
            } catch (const std::exception& e) {
                logger()->error("integrations: dispatch failed: {}", e.what());
            }
        });
    if (!taken) logger()->warn("integrations: deliveries queue full or closed, {} webhook posts not made", count);
}

bool post_delivery_task(std::string_view what, util::TaskPool::Task task) {
    if (delivery_pool().post(std::move(task))) return true;
    logger()->warn("integrations: deliveries queue full or closed, {} not started", what);
    return false;
}

std::size_t drain_deliveries(std::chrono::milliseconds limit) {
    const std::size_t dropped = delivery_pool().drain_within(limit, kStopGrace);
    if (dropped > 0) logger()->warn("integrations: program ending, {} delivery batches given up", dropped);
    return dropped;
}

}  // namespace fakton::integrations
