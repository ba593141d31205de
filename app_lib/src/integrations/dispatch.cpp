#include "integrations/dispatch.hpp"

#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "core_events/payload.hpp"
#include "db/prefs.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"

namespace fakton::integrations {
namespace {

auto logger() { return log::get("app_lib::integrations"); }

// Appends from several tasks go one at a time, so lines never interleave.
std::mutex& event_log_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The settings are read once for the whole batch; each body is posted and appended in order.
void deliver(const db::Pool& pool, const std::string& version, const std::vector<nlohmann::json>& bodies) {
    std::vector<std::string> texts;
    texts.reserve(bodies.size());
    for (const auto& body : bodies) texts.push_back(body.dump());
    if (auto url = db::read_webhook_new_invoice_url(pool); !url) {
        logger()->warn("integrations: webhook URL could not be read: {}", url.error());
    } else if (*url) {
        auto client = util::HttpClient::create();
        if (!client) {
            logger()->warn("integrations: webhook client unavailable: {}", client.error());
        } else {
            for (const auto& text : texts) {
                auto reply = client->post(**url, text,
                                          {{"Content-Type", "application/json"}, {"User-Agent", "fakton/" + version}});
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
    std::thread([pool = state->db(), version = std::string(version), bodies = std::move(bodies)] {
        try {
            deliver(pool, version, bodies);
        } catch (const std::exception& e) {
            logger()->warn("integrations: dispatch failed: {}", e.what());
        }
    }).detach();
}

}  // namespace fakton::integrations
