/*
 * Builds the replies a test puts in the fake server's script. The factories all end in json(),
 * which sets status and body, and add what their form needs, such as a content type or a header.
 * Identifiers and times in the bodies are fixed, so the same arguments give the same reply. The
 * two modifiers are chained onto a finished reply before it is scripted, and the header lookup at
 * the end serves tests that read recorded requests.
 */
#include "support/fake_ksef_state.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakton::test {

using namespace fake_ksef_detail;

namespace {

// HTTP header names do not depend on case.
bool equals_ignore_case(std::string_view a, std::string_view b) {
    // Given both ends of both ranges, std::equal also compares the lengths, so "Accept" does not
    // match "Accept-Encoding". The casts are needed because tolower is undefined for negative char
    // values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                  std::tolower(static_cast<unsigned char>(y)); });
}

}  // namespace

// ---------------------------------------------------------------- replies

KsefReply KsefReply::json(int status, std::string body) {
    KsefReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

KsefReply KsefReply::exception(int status, std::uint32_t code, std::string description,
                               std::vector<std::string> details) {
    // The arrays around single values are spelled out with Json::array, since a braced list of one
    // JSON value can be read as that value itself.
    Json detail = {{"exceptionCode", code}, {"exceptionDescription", description}, {"details", details}};
    Json body = {{"exception",
                  {{"exceptionDetailList", Json::array({detail})},
                   {"referenceNumber", "a1b2c3d4-e5f6-4789-ab12-cd34ef567890"},
                   {"serviceCode", "00-c02cc3747020c605be02159bf3324f0e-eee7647dc67aa74a-00"},
                   {"serviceCtx", "srvABCDA"},
                   {"serviceName", "Undefined"},
                   {"timestamp", "2025-10-11T12:23:56.0154302+00:00"}}}};
    return json(status, body.dump());
}

KsefReply KsefReply::problem(int status, std::string detail) {
    // A status outside this list still gives a valid body, titled "Error".
    const char* title = status == 400   ? "Bad Request"
                        : status == 401 ? "Unauthorized"
                        : status == 403 ? "Forbidden"
                        : status == 410 ? "Gone"
                        : status == 429 ? "Too Many Requests"
                                        : "Error";
    Json body = {{"title", title},
                 {"status", status},
                 {"instance", "/v2/operation"},
                 {"detail", detail},
                 {"timestamp", "2025-10-11T12:23:56.0154302+00:00"},
                 {"traceId", "673843e023c432286660bc0501a3af44"}};
    // The code in this list is the same for every 400; State::refuse replaces the whole list when
    // it needs a code of its own.
    if (status == 400)
        body["errors"] = Json::array({Json{{"code", 21405}, {"description", "Błąd walidacji danych wejściowych."},
                                           {"details", Json::array({detail})}}});
    if (status == 403) body["reasonCode"] = "missing-permissions";
    KsefReply reply = json(status, body.dump());
    reply.content_type = "application/problem+json";
    return reply;
}

// Without retry_after the header is left out altogether. The 30 seconds in the problem text are
// fixed and do not follow the header's value.
KsefReply KsefReply::rate_limited(std::optional<std::string> retry_after, bool problem_form) {
    KsefReply reply = problem_form
                          ? problem(429, "Przekroczono limit 20 żądań na minutę. Spróbuj ponownie po 30 sekundach.")
                          : json(429, Json{{"status",
                                            {{"code", 429},
                                             {"description", "Too Many Requests"},
                                             {"details", Json::array({"Przekroczono limit 20 żądań na minutę."})}}}}
                                          .dump());
    if (retry_after) reply.headers.emplace_back("Retry-After", *retry_after);
    return reply;
}

// The status is parsed with exceptions on, so a mistyped one throws while the test writes its
// script, not while the server answers.
KsefReply KsefReply::invoice_status(std::string_view status_json) {
    Json body = {{"ordinalNumber", 1},
                 {"referenceNumber", "20250626-EE-1A2B3C4D5E-6F7A8B9C0D-1E"},
                 {"invoiceHash", sha256_b64("invoice")},
                 {"invoicingDate", "2025-06-26T10:15:30.123+00:00"},
                 {"status", Json::parse(status_json)}};
    return json(200, body.dump());
}

// HTTP status 200 is used for every code: a failed authentication shows only in the status member.
KsefReply KsefReply::auth_status(std::uint32_t code, std::string_view description) {
    Json body = {{"startDate", "2025-06-26T10:15:30.123+00:00"},
                 {"authenticationMethod", "Token"},
                 {"authenticationMethodInfo", {{"category", "Token"}, {"code", "Token.Ksef"}, {"displayName", "Token KSeF"}}},
                 {"status", status_json(code, description)}};
    return json(200, body.dump());
}

// Callable on a temporary only. It returns by value, so the modifiers can follow a factory in one
// expression, as in problem(500, "x").as_fault().for_route("/auth").
KsefReply KsefReply::as_fault() && {
    fault = true;
    return std::move(*this);
}

KsefReply KsefReply::for_route(std::string path_part) && {
    route = std::move(path_part);
    return std::move(*this);
}

// The first header of that name wins. An absent header and an empty one both give empty text.
std::string KsefRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equals_ignore_case(key, name)) return value;
    return {};
}

}  // namespace fakton::test
