#pragma once

// The webhook of received invoices: one POST of the invoice's JSON per received invoice, and
// the test post the settings page sends.

#include <stop_token>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace fakton::ksef {
struct ReceivedFromSyncPayload;
}

namespace fakton::integrations::webhook {

inline constexpr std::string_view kEventType = "invoice:received-from-sync";

// Refuses a URL other than http(s) with a host, with the sentence the page shows.
util::Result<void> check_url(std::string_view url);

// The scheme and host of `url` alone: the path and query often carry a token, and log lines
// travel further than the settings (the log tail goes into feedback).
std::string url_for_log(std::string_view url);

// One notice: `body` is the payload's compact JSON. A reply from 200 to 299 is success;
// "send (timeout|connect|request|other): …" when no reply came, "HTTP 404 Not Found: …" with
// an excerpt of the body otherwise.
util::Result<void> post_body(const std::string& url, const std::string& body, std::string_view version,
                             std::stop_token stop = {});
util::Result<void> post(const std::string& url, const ksef::ReceivedFromSyncPayload& payload, std::string_view version,
                        std::stop_token stop = {});

// The ping of the settings page, sent exactly as a real notice; a blank URL sends nothing.
util::Result<void> send_test(std::string_view url, std::string_view version);

}  // namespace fakton::integrations::webhook
