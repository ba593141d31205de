#include "integrations/dispatch.hpp"

#include <fstream>
#include <mutex>
#include <stop_token>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "core_events/payload.hpp"
#include "db/prefs.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/task_pool.hpp"

namespace fakton::integrations {
namespace {

auto logger() { return log::get("app_lib::integrations"); }

// Appends from several tasks go one at a time, so lines never interleave.
std::mutex& event_log_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Two threads serve every delivery of the process, so a large sync against a slow webhook
// queues its batches (a batch is one stored chunk) instead of starting a thread each.
util::TaskPool& delivery_pool() {
    static util::TaskPool pool(2, 256);
    return pool;
}

// The settings are read once for the whole batch; each body is posted and appended in order.
// Once the pool is stopped the posts left are given up; the event log is still written.
void deliver(const db::Pool& pool, const std::string& version, const std::vector<nlohmann::json>& bodies,
             const std::stop_token& stop) {
    std::vector<std::string> texts;
    texts.reserve(bodies.size());
    for (const auto& body : bodies)
        texts.push_back(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (auto url = db::read_webhook_new_invoice_url(pool); !url) {
        logger()->warn("integrations: webhook URL could not be read: {}", url.error());
    } else if (*url) {
        auto client = util::HttpClient::create();
        if (!client) {
            logger()->warn("integrations: webhook client unavailable: {}", client.error());
        } else {
            for (std::size_t i = 0; i < texts.size(); ++i) {
                if (stop.stop_requested()) {
                    logger()->warn("integrations: program ending, {} webhook posts given up", texts.size() - i);
                    break;
                }
                auto reply = client->post(
                    **url, texts[i], {{"Content-Type", "application/json"}, {"User-Agent", "fakton/" + version}}, stop);
                if (!reply) logger()->warn("integrations: webhook post failed: {}", reply.error());
                else if (reply->status < 200 || reply->status > 299)
                    logger()->warn("integrations: webhook answered HTTP {}", reply->status);
            }
        }
    }
    auto enabled = db::read_event_log_enabled(pool);
    if (!enabled) {
        logger()->warn("integrations: event log setting could not be read: {}", enabled.error());
        return;
    }
    if (!*enabled) return;
    auto path = db::read_event_log_path(pool);
    if (!path || !*path) return;
    std::lock_guard lock(event_log_mutex());
    std::ofstream out(**path, std::ios::app | std::ios::binary);
    for (const auto& text : texts) out << text << '\n';
    if (!out) logger()->warn("integrations: event log {} could not be appended", **path);
}

}  // namespace

void dispatch_received_invoices(std::shared_ptr<AppState> state, std::string_view version,
                                std::span<const ksef::sync::ReceivedFromSyncPayload> payloads) {
    if (!state || payloads.empty()) return;
    std::vector<nlohmann::json> bodies;
    bodies.reserve(payloads.size());
    for (const auto& payload : payloads) bodies.push_back(core_events::to_payload(payload));
    const std::size_t count = bodies.size();
    const bool taken = delivery_pool().post(
        [pool = state->db(), version = std::string(version), bodies = std::move(bodies)](std::stop_token stop) {
            try {
                deliver(pool, version, bodies, stop);
            } catch (const std::exception& e) {
                logger()->warn("integrations: dispatch failed: {}", e.what());
            }
        });
    if (!taken) logger()->warn("integrations: deliveries queue full or closed, {} invoices not delivered", count);
}

std::size_t drain_deliveries(std::chrono::milliseconds limit) {
    const std::size_t dropped = delivery_pool().drain(limit);
    if (dropped > 0) logger()->warn("integrations: program ending, {} delivery batches given up", dropped);
    return dropped;
}

}  // namespace fakton::integrations
