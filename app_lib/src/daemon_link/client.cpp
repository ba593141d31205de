/*
 * Turns the daemon's record on disk into a client, and a control call into one HTTP exchange whose
 * failure comes back as a ClientError. Discovery reads the record, checks that its process lives
 * and joins port, token and HTTP handle. A call builds its request with get or post and passes it
 * to send, where transport_error translates a missing reply and check a status outside 2xx. Code
 * after send therefore sees only 2xx replies, but the body may still have failed to arrive, so
 * calls that need it test body_error before parsing. The handle is shared state of the client:
 * send sets its time-out before each request.
 */
#include "daemon_link/client.hpp"

#include <algorithm>
#include <fmt/format.h>


#include "daemon_link/spawn.hpp"
#include "util/json_input.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"

namespace fakton::daemon_link {
namespace {

// The default wait of a rate-limited reply that names none readable.
constexpr std::uint64_t kDefaultRetrySecs = 60;
// Counted in decoded characters, not bytes, so a Polish letter takes one place.
constexpr std::size_t kExcerptChars = 200;

std::string status_with_reason(long status) { return util::http_status_text(status); }

// "retry_after_secs" when it is a whole number of seconds, not negative.
std::uint64_t retry_after(const nlohmann::json& body) {
    // The body is null when the reply was not JSON, and find needs an object.
    if (!body.is_object()) return kDefaultRetrySecs;
    const auto it = body.find("retry_after_secs");
    if (it == body.end() || !it->is_number_integer()) return kDefaultRetrySecs;
    // Unsigned values are taken first because one above the signed 64-bit range would not survive
    // the signed read below. So 90 gives 90, while -5, 1.5 and the string "30" all give the
    // default 60.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const auto value = it->get<std::int64_t>();
    return value < 0 ? kDefaultRetrySecs : static_cast<std::uint64_t>(value);
}


// The body of a 2xx /send-now reply: none for 202, else its JSON.
ClientResult<std::optional<nlohmann::json>> send_reply(const util::HttpResponse& response) {
    // Tested before body_error: a 202 carries no result, so a body that failed to arrive does not
    // turn it into an error.
    if (response.status == 202) return std::optional<nlohmann::json>{};
    if (response.body_error) {
        return std::unexpected(ClientError::connection(fmt::format("niepoprawna odpowiedź /send-now: {}", *response.body_error)));
    }
    auto parsed = util::parse_json_input(response.body);
    if (!parsed) {
        return std::unexpected(ClientError::connection(fmt::format("niepoprawna odpowiedź /send-now: {}", parsed.error().message)));
    }
    return std::optional<nlohmann::json>(std::move(*parsed));
}

}  // namespace

std::string ClientError::display() const {
    switch (kind) {
        case Kind::not_running: return "demon nie działa";
        case Kind::unauthorized: return "demon odrzucił token z daemon.json";
        case Kind::rate_limited:
            // The daemon's own sentence wins; the seconds are shown only when it sent none, which
            // is why check passes an empty message on for 429.
            if (!message.empty()) return message;
            return fmt::format("KSeF ograniczył liczbę żądań; ponów za {} s", retry_after_secs);
        case Kind::shutting_down: return "demon się zamyka";
        case Kind::busy: return "demon jest zajęty: ma zbyt wiele otwartych połączeń; ponów za chwilę";
        case Kind::conflict: return message;
        case Kind::status: return fmt::format("demon odpowiedział {}: {}", status, message);
        case Kind::connection: return fmt::format("błąd połączenia z demonem: {}", message);
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind lacks its text.
    return message;
}

ClientError transport_error(const util::HttpFailure& failure) {
    using FailureKind = util::HttpFailure::Kind;
    // Returned before the log line, so looking for a daemon that is not there leaves no warning.
    if (failure.kind == FailureKind::connect) return ClientError::not_running();
    // The HTTP library's own words are for the log; the message says what happened.
    util::log::get(kClientLogTarget)->warn("Połączenie z demonem nie dało odpowiedzi: {}", failure.message);
    switch (failure.kind) {
        case FailureKind::timeout: return ClientError::connection("demon nie odpowiedział w wyznaczonym czasie");
        case FailureKind::aborted: return ClientError::connection("oczekiwanie na odpowiedź demona przerwano");
        // The one kind whose message from the HTTP layer is shown to the user as it stands.
        case FailureKind::too_large: return ClientError::connection(failure.message);
        // Already answered above; listed so that the switch names this kind too.
        case FailureKind::connect:
        case FailureKind::other: break;
    }
    return ClientError::connection("demon zamknął połączenie, nie odpowiadając w całości");
}

// White space is not copied when met but remembered in `gap`, and written as one space only once
// another visible character follows. Leading and trailing blanks thus vanish, and a text of
// exactly `limit` characters with blanks after it gets no "…". With limit 3, "ab  cd" gives "ab
// …": at "c" two characters are out, the space would fill the third place, so the space and the
// mark are added and the loop ends.
std::string excerpt(std::string_view text, std::size_t limit) {
    // Repaired first, so that decoding and the copy by `len` below work on whole characters.
    const std::string valid = util::text_util::to_valid_utf8(text);
    std::string out;
    std::size_t chars = 0;
    bool gap = false;
    for (std::size_t pos = 0; pos < valid.size();) {
        char32_t c = 0;
        // At least one byte is taken, so the loop moves on even if the decoder reports a length of
        // zero.
        const std::size_t len = std::max<std::size_t>(util::text_util::decode_at(valid, pos, c), 1);
        if (util::text_util::is_white_space(c)) {
            // Blanks before the first visible character leave no gap to fill.
            gap = !out.empty();
        } else {
            if (chars + (gap ? 1 : 0) >= limit) {
                if (gap && chars < limit) out += ' ';
                return out + "…";
            }
            if (gap) {
                out += ' ';
                ++chars;
                gap = false;
            }
            out.append(valid, pos, len);
            ++chars;
        }
        pos += len;
    }
    return out;
}

// Statuses 401 and 503 are decided without reading the body. For the others the message is sought
// in the "error" member of a JSON body, then in an excerpt of the raw text, then in the bare
// status, so conflict and status errors always carry a text.
ClientResult<util::HttpResponse> check(util::HttpResponse response) {
    const long status = response.status;
    if (status >= 200 && status <= 299) return response;
    if (status == 401) return std::unexpected(ClientError::unauthorized());
    // A daemon at its connection cap asks to come back (Retry-After); one that stops does not.
    if (status == 503)
        return std::unexpected(response.header("Retry-After") ? ClientError::busy() : ClientError::shutting_down());

    const auto logger = util::log::get(kClientLogTarget);
    std::optional<std::string> read_failure = response.body_error;
    if (read_failure) {
        logger->warn("Odpowiedź demona {}: nie udało się odczytać treści ({})", status_with_reason(status),
                     *read_failure);
        // Whatever part did arrive is dropped, so it is neither parsed nor quoted. The excerpt is
        // then empty too, which keeps the second warning below from being logged for the same
        // reply.
        response.body.clear();
    }
    const std::string text = excerpt(response.body, kExcerptChars);
    nlohmann::json body;
    if (auto parsed = util::parse_json_input(response.body)) {
        body = std::move(*parsed);
    } else if (!text.empty()) {
        logger->warn("Odpowiedź demona {} bez JSON ({}): {}", status_with_reason(status), parsed.error().message,
                     util::excerpt_for_log(text));
    }
    std::string message;
    if (body.is_object() && body.contains("error") && body["error"].is_string()) message = body["error"].get<std::string>();
    // Must come before the fallback texts are built: an empty message tells display() to compose
    // its sentence from the seconds.
    if (status == 429) return std::unexpected(ClientError::rate_limited(retry_after(body), std::move(message)));

    if (message.empty()) {
        if (read_failure)
            message = fmt::format("odpowiedź {} (treści nie udało się odczytać: {})", status, *read_failure);
        else if (!text.empty())
            message = fmt::format("odpowiedź {}: {}", status, text);
        else
            message = fmt::format("odpowiedź {} bez treści", status);
    }
    if (status == 409) return std::unexpected(ClientError::conflict(std::move(message)));
    ClientError failure = ClientError::with_status(static_cast<std::uint16_t>(status), std::move(message));
    // The code is kept for this kind only; a 409 has returned above with its message alone.
    if (body.is_object() && body.contains("code") && body["code"].is_string()) failure.code = body["code"].get<std::string>();
    return std::unexpected(std::move(failure));
}

// The request time-out here is a starting value, since send replaces it for each call; the connect
// time-out stays as set.
util::HttpClientOptions shared_http_options() {
    util::HttpClientOptions options;
    options.connect_timeout = std::chrono::milliseconds{2'000};
    options.request_timeout = DaemonClient::kCallTimeout;
    return options;
}

ClientResult<util::HttpClient> shared_http() {
    auto http = util::HttpClient::create(shared_http_options());
    if (!http) return std::unexpected(ClientError::connection(http.error()));
    return std::move(*http);
}

DaemonClient::DaemonClient(std::uint16_t port, AuthToken token, util::HttpClient http)
    : base_(fmt::format("http://127.0.0.1:{}", port)), token_(std::move(token)), port_(port), http_(std::move(http)) {}

// Takes the handle as a result, so a failure to build it passes through here and callers need not
// unpack it first.
ClientResult<DaemonClient> DaemonClient::with_http(std::uint16_t port, AuthToken token,
                                                   ClientResult<util::HttpClient> http) {
    if (!http) return std::unexpected(std::move(http.error()));
    return DaemonClient(port, std::move(token), std::move(*http));
}

ClientResult<std::optional<DaemonClient>> DaemonClient::from_info_with(const DaemonInfo& info,
                                                                       ClientResult<util::HttpClient> http) {
    // Tested before `http` is looked at, so a daemon that is still starting gives none even when
    // the handle could not be built.
    if (!info.port || !info.token) return std::optional<DaemonClient>{};
    auto client = with_http(*info.port, *info.token, std::move(http));
    if (!client) return std::unexpected(std::move(client.error()));
    return std::optional<DaemonClient>(std::move(*client));
}

std::optional<DaemonClient> DaemonClient::from_info(const DaemonInfo& info) {
    auto client = from_info_with(info, shared_http());
    if (!client) {
        util::log::get(kClientLogTarget)
            ->warn("Nie udało się zbudować klienta HTTP demona: {}", client.error().display());
        // The same empty result as for a record without port or token; the warning is what tells
        // the two apart.
        return std::nullopt;
    }
    return std::move(*client);
}

std::optional<DaemonInfo> DaemonClient::live_info(const std::filesystem::path& data_dir) {
    auto info = read_info(data_dir);
    // A record left behind by a process that has ended counts as no record. Whether the daemon
    // answers is not tested here; probe does that.
    if (!info || !alive(info->pid)) return std::nullopt;
    return info;
}

std::optional<DaemonClient> DaemonClient::from_data_dir(const std::filesystem::path& data_dir) {
    auto info = live_info(data_dir);
    if (!info) return std::nullopt;
    return from_info(*info);
}

ClientResult<std::optional<std::pair<DaemonClient, DaemonStatus>>> DaemonClient::probe(
    const std::filesystem::path& data_dir) {
    // The handle is built before the record is read, but a failure to build it surfaces only if a
    // live record with port and token is found.
    return probe_with(data_dir, shared_http());
}

ClientResult<std::optional<std::pair<DaemonClient, DaemonStatus>>> DaemonClient::probe_with(
    const std::filesystem::path& data_dir, ClientResult<util::HttpClient> http) {
    using Found = std::optional<std::pair<DaemonClient, DaemonStatus>>;
    auto info = live_info(data_dir);
    if (!info) return Found{};
    auto client = from_info_with(*info, std::move(http));
    if (!client) return std::unexpected(std::move(client.error()));
    // Refers into `client`, which must therefore outlive the status call and the move at the end.
    std::optional<DaemonClient>& found = *client;
    if (!found) return Found{};
    auto status = found->status();
    // A failed status call, not_running included, is returned as an error. The empty result is
    // kept for a record that is missing, belongs to a dead process or lacks port or token.
    if (!status) return std::unexpected(std::move(status.error()));
    return Found(std::pair<DaemonClient, DaemonStatus>(std::move(*found), std::move(*status)));
}

util::HttpRequest DaemonClient::get(std::string_view path) const {
    util::HttpRequest request;
    request.url = base_ + std::string(path);
    request.headers.emplace_back("Authorization", "Bearer " + token_.reveal());
    return request;
}

util::HttpRequest DaemonClient::post(std::string_view path, const nlohmann::json& body) const {
    // Starts from get, so the address and the bearer header are made in one place.
    util::HttpRequest request = get(path);
    request.method = "POST";
    request.body = body.dump();
    request.headers.emplace_back("Content-Type", "application/json");
    return request;
}

ClientResult<util::HttpResponse> DaemonClient::send(const util::HttpRequest& request,
                                                    std::chrono::milliseconds timeout, std::stop_token stop) {
    // Set before every request because the handle keeps its last value: without this, a status
    // call after a send would inherit the 300 s. It changes the handle, so two threads must not
    // share a client; clone() gives the other one its own.
    http_.set_request_timeout(timeout);
    auto response = http_.perform(request, std::move(stop));
    if (!response) return std::unexpected(transport_error(response.error()));
    return check(std::move(*response));
}

// For calls where the 2xx status is the whole answer; body_error is not consulted, so a body that
// failed to arrive still counts as success.
ClientResult<void> DaemonClient::post_ignoring_body(std::string_view path, const nlohmann::json& body,
                                                    std::chrono::milliseconds timeout) {
    auto response = send(post(path, body), timeout);
    if (!response) return std::unexpected(std::move(response.error()));
    return {};
}

ClientResult<DaemonStatus> DaemonClient::status() {
    auto response = send(get("/status"), kCallTimeout);
    if (!response) return std::unexpected(std::move(response.error()));
    // Tested before parsing, so a reply cut off on its way is reported as a reading failure and
    // not as malformed JSON.
    if (const auto& body_error = response->body_error) {
        return std::unexpected(ClientError::connection(fmt::format("niepoprawna odpowiedź /status: {}", *body_error)));
    }
    auto status = parse_status(response->body);
    if (!status) return std::unexpected(ClientError::connection(fmt::format("niepoprawna odpowiedź /status: {}", status.error())));
    return std::move(*status);
}

ClientResult<std::optional<nlohmann::json>> DaemonClient::send_now(std::optional<std::int64_t> invoice_id) {
    if (invoice_id) return send_document(*invoice_id, kSendTimeout);
    // An object without keys names neither invoice nor company, which asks for the send queues of
    // all companies.
    auto response = send(post("/send-now", nlohmann::json::object()), kSendTimeout);
    if (!response) return std::unexpected(std::move(response.error()));
    return send_reply(*response);
}

ClientResult<std::optional<nlohmann::json>> DaemonClient::send_document(std::int64_t invoice_id,
                                                                        std::chrono::milliseconds timeout,
                                                                        std::stop_token stop) {
    auto response = send(post("/send-now", nlohmann::json{{"invoice_id", invoice_id}}), timeout, std::move(stop));
    if (!response) return std::unexpected(std::move(response.error()));
    return send_reply(*response);
}

ClientResult<void> DaemonClient::shutdown() {
    // Success means that the daemon took the request; nothing here waits for its process to end.
    return post_ignoring_body("/shutdown", nlohmann::json::object(), kCallTimeout);
}

ClientResult<void> DaemonClient::sync_now(std::optional<std::int64_t> company_id) {
    nlohmann::json body = nlohmann::json::object();
    // The key is left out, not sent as null, when no company is given: {} stands for every
    // company, {"company_id":7} for one.
    if (company_id) body["company_id"] = *company_id;
    return post_ignoring_body("/sync-now", body, kCallTimeout);
}

ClientResult<void> DaemonClient::send_queue(std::int64_t company_id) {
    // Uses the short call time-out and not kSendTimeout, since only the acceptance is awaited and
    // not the sends.
    return post_ignoring_body("/send-now", nlohmann::json{{"company_id", company_id}}, kCallTimeout);
}

ClientResult<std::optional<nlohmann::json>> DaemonClient::take_recovery_notice_json() {
    auto response = send(post("/recovery-notice", nlohmann::json::object()), kCallTimeout);
    if (!response) return std::unexpected(std::move(response.error()));
    if (const auto& body_error = response->body_error) return std::unexpected(ClientError::connection(*body_error));
    auto parsed = util::parse_json_input(response->body);
    if (!parsed) return std::unexpected(ClientError::connection(parsed.error().message));
    if (!parsed->is_object()) return std::unexpected(ClientError::connection("odpowiedź /recovery-notice nie jest obiektem JSON"));
    const auto notice = parsed->find("notice");
    // A missing member and a null one both mean that no notice is waiting, whereas a reply that is
    // no object was refused above as a fault.
    if (notice == parsed->end() || notice->is_null()) return std::optional<nlohmann::json>{};
    return std::optional<nlohmann::json>(*notice);
}

ClientResult<void> DaemonClient::data_changed(records::KsefEnvironment environment) {
    // Written from the DataChanged record, so the key has one definition. The 500 ms time-out
    // keeps a slow daemon from holding up the process that has just written its data.
    return post_ignoring_body("/data-changed", records::to_json_value(DataChanged{.environment = environment}),
                              kDataChangedTimeout);
}

}  // namespace fakton::daemon_link
