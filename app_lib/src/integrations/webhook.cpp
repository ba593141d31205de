/*
 * Checks webhook addresses, shortens them for the log and posts invoice JSON to them. One parser,
 * split_url, backs both check_url and url_for_log, so an address the check refuses is logged as a
 * placeholder. The posts form a chain: send_test builds a made-up payload for post, post
 * serializes it for post_body, and post_body creates a client for that one request and sorts the
 * outcome into success or an error text. No state is kept between calls.
 */
#include "integrations/webhook.hpp"

#include <chrono>

#include "integrations/payload_text.hpp"
#include "ksef/sync_payloads.hpp"
#include "util/http_client.hpp"
#include "util/rfc3339.hpp"
#include "util/text_util.hpp"

namespace fakton::integrations::webhook {
namespace {

constexpr std::string_view kBadUrl = "Adres webhooka musi zaczynać się od http:// lub https:// i zawierać nazwę hosta";

struct UrlParts {
    std::string scheme;
    std::string host;
};

// Changes ASCII letters alone, whatever the locale, so that "HTTPS" passes the scheme comparison
// in split_url.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The scheme and host of an http(s) URL, or nothing for any other text.
std::optional<UrlParts> split_url(std::string_view url) {
    // A blank, control character or DEL anywhere refuses the URL, so callers trim first. The
    // unsigned type matters: as a negative signed char, a UTF-8 byte such as 0xC5 would pass for a
    // control character.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    UrlParts parts{.scheme = lower(url.substr(0, colon)), .host = {}};
    if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
    std::string_view authority = url.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // An IPv6 host has colons of its own, so it ends at its bracket, not at the first colon:
    // "[::1]:8080" gives "[::1]".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parts.host = std::string(authority.substr(0, close + 1));
    } else {
        parts.host = std::string(authority.substr(0, authority.find(':')));
    }
    if (parts.host.empty() || parts.host == "[]") return std::nullopt;
    return parts;
}

// The words do not match the enum's names: Kind::other reads "request", while "other" stands for
// an aborted exchange.
std::string failure_kind(util::HttpFailure::Kind kind) {
    switch (kind) {
        case util::HttpFailure::Kind::timeout: return "timeout";
        case util::HttpFailure::Kind::connect: return "connect";
        case util::HttpFailure::Kind::other:
        case util::HttpFailure::Kind::too_large: return "request";
        case util::HttpFailure::Kind::aborted: break;
    }
    return "other";
}

}  // namespace

util::Result<void> check_url(std::string_view url) {
    if (!split_url(util::text_util::trim(url))) return std::unexpected(std::string(kBadUrl));
    return {};
}

std::string url_for_log(std::string_view url) {
    auto parts = split_url(util::text_util::trim(url));
    if (!parts) return "<nieprawidłowy adres>";
    return parts->scheme + "://" + parts->host;
}

util::Result<void> post_body(const std::string& url, const std::string& body, std::string_view version,
                             std::stop_token stop) {
    // One limit for the whole exchange, connecting included.
    auto client = util::HttpClient::create({.connect_timeout = std::chrono::seconds(10),
                                            .request_timeout = std::chrono::seconds(10),
                                            .ca_bundle = {},
                                            .max_reply_bytes = std::size_t{64} << 10});
    if (!client) return std::unexpected("build client: " + client.error());
    const util::HttpRequest request{.method = "POST",
                                    .url = url,
                                    .headers = {{"X-Fakton-Event-Type", std::string(kEventType)},
                                                {"Content-Type", "application/json"},
                                                {"User-Agent", "Fakton/" + std::string(version)}},
                                    .body = body,
                                    // A long reply to an accepted post is still an accepted post.
                                    .cut_reply_at_limit = true};
    auto reply = client->perform(request, std::move(stop));
    if (!reply)
        return std::unexpected("send (" + failure_kind(reply.error().kind) + "): " + reply.error().message);
    // The status decides before the body is looked at, so a 2xx reply whose body could not be read
    // is still a success.
    if (reply->status >= 200 && reply->status <= 299) return {};
    const auto& body_error = reply->body_error;
    std::string text =
        body_error ? "<body read failed: " + *body_error + ">" : util::excerpt_for_log(reply->body);
    return std::unexpected("HTTP " + util::http_status_text(reply->status) + ": " + text);
}

util::Result<void> post(const std::string& url, const ksef::ReceivedFromSyncPayload& payload, std::string_view version,
                        std::stop_token stop) {
    auto body = payload_text(payload);
    if (!body) return std::unexpected("serialize payload: " + body.error());
    return post_body(url, *body, version, std::move(stop));
}

util::Result<void> send_test(std::string_view url, std::string_view version) {
    const auto trimmed = util::text_util::trim(url);
    if (trimmed.empty()) return std::unexpected(std::string("URL nie może być pusty"));
    const ksef::ReceivedFromSyncPayload ping{
        .invoice_id = 0,
        .ksef_reference_number = "TEST-WEBHOOK-PING",
        .sync_timestamp = util::format_rfc3339_utc(std::chrono::system_clock::now()),
        .xml_content = "<TestEvent>Fakton webhook ping</TestEvent>"};
    // No stop token is passed, and the default one can never request a stop, so the client's time
    // limits alone bound the wait.
    return post(std::string(trimmed), ping, version);
}

}  // namespace fakton::integrations::webhook
