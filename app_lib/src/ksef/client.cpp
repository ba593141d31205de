#include "ksef/client.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <shared_mutex>

#include "crypto/aes.hpp"
#include "crypto/base64.hpp"
#include "crypto/keys.hpp"
#include "crypto/rsa.hpp"
#include "ksef/types.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"

namespace fakton::ksef {
namespace {

constexpr std::string_view kLogTarget = "app_lib::ksef::client";
std::shared_ptr<fakton::util::log::Logger> client_logger() { return util::log::get(kLogTarget); }

constexpr std::uint64_t default_retry_after = 60;

std::string setting(const char* variable, std::string_view fallback) {
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') return value;
    return std::string(fallback);
}

// Replies of the authentication routes carry tokens: their bodies never reach a log line.
bool is_auth_url(std::string_view url) { return url.find("/auth/") != std::string_view::npos; }

std::string body_for_log(std::string_view url, std::string_view body, std::size_t max_bytes) {
    if (is_auth_url(url)) return "<authentication reply not logged>";
    std::string text = util::excerpt_for_log(body, max_bytes);
    if (body.size() > max_bytes) text += "(" + std::to_string(body.size()) + " bytes total)";
    return text;
}

bool has_control(std::string_view value) {
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) return true;
    }
    return false;
}

// The status's standard reason phrase ("Service Unavailable"), "Unknown" for a status without one.
std::string reason_phrase(long status) {
    const std::string text = util::http_status_text(status);
    const auto blank = text.find(' ');
    return blank == std::string::npos ? "Unknown" : text.substr(blank + 1);
}

// A body that is markup or JSON is no sentence for a user: an HTML error page of a proxy (also
// one whose markup does not open it: a page cut, or behind stray bytes), or a JSON document of
// a shape KSeF does not publish.
bool is_document_body(std::string_view body) {
    const std::string_view text = util::text_util::trim(body);
    return text.starts_with('{') || text.starts_with('[') || text.find_first_of("<>") != std::string_view::npos;
}

// "Żądanie jest nieprawidłowe. [Błąd walidacji danych wejściowych: Wskazany kod … ]": the
// problem's description followed by those of its errors.
std::optional<std::string> problem_text(const KsefApiErrorBody& body) {
    const std::optional<std::string>& head = body.detail && !body.detail->empty() ? body.detail : body.title;
    if (!head || head->empty()) return std::nullopt;
    std::string text = *head;
    if (!body.errors || body.errors->empty()) return text;
    std::vector<std::string> parts;
    for (const auto& error : *body.errors) {
        std::string part = error.description.value_or("");
        if (error.details && !error.details->empty())
            part += (part.empty() ? "" : ": ") + util::text_util::join(*error.details, "; ");
        if (!part.empty()) parts.push_back(std::move(part));
    }
    if (!parts.empty()) text += " [" + util::text_util::join(parts, "; ") + "]";
    return text;
}

// The body of a failed answer as the error kinds take it. KSeF writes its lists as null as
// readily as empty. A reply of an authentication route may echo a token, and the error text is
// logged and shown: of it only the status, the code and KSeF's description are kept, never the
// raw body or the free-form details.
KsefError error_from_described_body(long status, const std::string& body, bool auth_reply) {
    const auto code = static_cast<std::uint16_t>(status);
    auto parsed = records::read_json_text<KsefApiErrorBody>(body, json_reply_values);
    if (!parsed || !parsed->exception) {
        // A problem's free text may echo a token of an authentication request.
        if (parsed && !auth_reply) {
            if (auto text = problem_text(*parsed)) {
                // KSeF's code of the first error names the refusal, as in its older form.
                if (const auto& errors = parsed->errors; errors && !errors->empty()) {
                    if (const auto& first = errors->front().code)
                        return KsefError::api(std::to_string(*first), std::move(*text), code);
                }
                return KsefError::http(code, std::move(*text));
            }
        }
        if (!body.empty() && !auth_reply && !is_document_body(body))
            return KsefError::http(code, util::excerpt_for_log(body));
        return KsefError::http(code, reason_phrase(status));
    }
    const KsefExceptionWrapper& exception = *parsed->exception;  // NOLINT(bugprone-unchecked-optional-access): checked above
    if (!exception.exception_detail_list || exception.exception_detail_list->empty()) {
        // No reason given: the service code is a trace of the request, no code of a refusal.
        std::string reason = reason_phrase(status);
        if (exception.service_code && !exception.service_code->empty() && !has_control(*exception.service_code))
            reason += " (identyfikator zgłoszenia w KSeF: " + util::excerpt_for_log(*exception.service_code, 80) + ")";
        return KsefError::http(code, std::move(reason));
    }
    const KsefExceptionDetail& first = exception.exception_detail_list->front();
    std::string message = first.exception_description.value_or("Unknown API error");
    if (first.details && !first.details->empty() && !auth_reply)
        message += " [" + util::text_util::join(*first.details, "; ") + "]";
    return KsefError::api(first.exception_code ? std::to_string(*first.exception_code) : "", std::move(message));
}

// The HTTP status decides before the body: a 5xx is KSeF unavailable, whatever document it
// carries, so it reads back as an outage and never as a verdict on the request.
KsefError error_from_body(long status, const std::string& body, bool auth_reply) {
    KsefError error = error_from_described_body(status, body, auth_reply);
    error.status = static_cast<std::uint16_t>(status);
    if (status >= 500 && error.kind == KsefError::Kind::Api) {
        std::string message = error.message;
        if (!error.code.empty()) message += " (kod " + error.code + ")";
        return KsefError::http(error.status, std::move(message));
    }
    return error;
}

// The second of a validity text in UTC ("YYYY-MM-DDTHH:MM:SS"), whatever offset it is written
// with ("Z", "+00:00", "+02:00", fractions allowed): such texts then order as time does. A text
// of any other form counts as not known to cover now.
std::optional<std::string> utc_second(const std::optional<std::string>& text) {
    if (!text || text->size() < 20 || (*text)[10] != 'T') return std::nullopt;
    std::tm tm{};
    const char* end = strptime(text->c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (end != text->c_str() + 19) return std::nullopt;
    std::string_view zone = std::string_view(*text).substr(19);
    if (zone.starts_with('.')) {
        zone.remove_prefix(1);
        while (!zone.empty() && zone.front() >= '0' && zone.front() <= '9') zone.remove_prefix(1);
    }
    std::chrono::minutes offset{0};
    if (zone != "Z") {
        int hours = 0;
        int minutes = 0;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
        const auto digits = [](std::string_view two, int& out) {
            return std::from_chars(two.data(), two.data() + 2, out).ptr == two.data() + 2;  // NOLINT(bugprone-suspicious-stringview-data-usage): two characters
        };
        if (!digits(zone.substr(1, 2), hours) || !digits(zone.substr(4, 2), minutes) || hours > 23 || minutes > 59)
            return std::nullopt;
        offset = std::chrono::hours(hours) + std::chrono::minutes(minutes);
        if (zone[0] == '-') offset = -offset;
    }
    const std::chrono::year_month_day day{std::chrono::year(tm.tm_year + 1900),
                                          std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                          std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
    if (!day.ok()) return std::nullopt;
    // In whole seconds throughout: the system clock's nanoseconds end in 2262, and a key the
    // Ministry publishes as valid to 9999 is valid. An offset may carry the instant past year
    // 9999 or before year 0; it is held to those years, so the text keeps four digits and orders.
    using namespace std::chrono;
    constexpr sys_seconds first = sys_days(year(0) / January / 1);
    constexpr sys_seconds last = sys_days(year(9999) / December / 31) + hours(23) + minutes(59) + seconds(59);
    const sys_seconds utc = std::clamp<sys_seconds>(
        sys_days(day) + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec) - offset, first, last);
    const auto utc_day = floor<days>(utc);
    const year_month_day date{utc_day};
    const hh_mm_ss time{utc - utc_day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

bool covers_now(const PublicKeyCertificateItem& item, const std::string& now) {
    const auto from = utc_second(item.valid_from);
    const auto to = utc_second(item.valid_to);
    return from && to && *from <= now && now < *to;
}

std::string utc_now_second() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return text;
}

// "name", "name:port", "[v6]" or "[v6]:port": letters, digits, dots and hyphens in a name,
// hexadecimal digits, colons and dots in brackets, a port of 1 to 65535.
bool is_host_and_port(std::string_view authority) {
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        for (const char c : authority.substr(1, close - 1))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return false;
        port = after.empty() ? after : after.substr(1);
        if (!after.empty() && port.empty()) return false;
    } else {
        if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
            if (port.empty()) return false;
        }
        if (host.empty() || host.starts_with('-') || host.starts_with('.')) return false;
        for (const char c : host)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    }
    if (port.empty()) return true;
    if (port.size() > 5) return false;
    unsigned number = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    return number >= 1 && number <= 65535;
}

// A transfer the process's end kept from going out, or cut off on its way.
std::unexpected<util::HttpFailure> process_ends() {
    return std::unexpected(util::HttpFailure{.kind = util::HttpFailure::Kind::aborted, .message = "the process ends"});
}

bool cut_off_by(const std::expected<util::HttpResponse, util::HttpFailure>& response, const std::stop_token& stop) {
    return !response && response.error().kind == util::HttpFailure::Kind::aborted && stop.stop_requested();
}

}  // namespace

util::Result<std::string> base_url_for(records::KsefEnvironment environment) {
    const char* variable = api_host_production_env;
    std::string_view fallback = default_api_host_production;
    switch (environment) {
        case records::KsefEnvironment::test:
            variable = api_host_test_env;
            fallback = default_api_host_test;
            break;
        case records::KsefEnvironment::demo:
            variable = api_host_demo_env;
            fallback = default_api_host_demo;
            break;
        case records::KsefEnvironment::production:
            break;
    }
    const std::string value = setting(variable, fallback);
    const std::string context = fmt::format("Nieprawidłowy host KSeF w ustawieniu {}", variable);
    const auto refuse = [&](std::string_view what) {
        return std::unexpected(fmt::format("{}: {} — podaj sam host, np. {}.", context, what, fallback));
    };
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f)
            return refuse(fmt::format("adres „{}” zawiera spacje albo znaki, których nie ma w nazwie hosta",
                                      util::text_util::to_valid_utf8(value)));
    }
    // A URL pasted in place of the host: its host is taken when nothing else would be lost.
    std::string_view rest = value;
    if (const auto scheme_end = value.find("://"); scheme_end != std::string::npos) {
        const std::string_view scheme = std::string_view(value).substr(0, scheme_end);
        if (!util::text_util::equals_ignore_ascii_case(scheme, "https"))
            return std::unexpected(
                fmt::format("{}: KSeF przyjmuje tylko połączenia https, a adres „{}” zaczyna się od "
                            "„{}://” — podaj sam host, np. {}.",
                            context, value, scheme, fallback));
        rest.remove_prefix(scheme_end + 3);
    }
    const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.empty()) return refuse(fmt::format("w adresie „{}” brakuje nazwy hosta", value));
    const std::string_view tail = rest.substr(host.size());
    if (!tail.empty() && tail != "/")
        return std::unexpected(
            fmt::format("{}: adres „{}” ma po nazwie hosta dalszą część „{}”, a ścieżkę API (/v2) "
                        "program dodaje sam — podaj sam host, np. {}.",
                        context, value, tail, fallback));
    // "user@host" would send the login to the host after the "@", whatever comes before it.
    if (host.find('@') != std::string_view::npos)
        return refuse(fmt::format("adres „{}” ma przed nazwą hosta część zakończoną „@”, która kierowałaby "
                                  "połączenie do innego hosta",
                                  value));
    // A name is labels between dots; one trailing dot (the root) is allowed, as DNS writes it.
    if (const std::string_view name = host.substr(0, host.starts_with('[') ? 0 : host.find(':'));
        name.starts_with('.') || name.find("..") != std::string_view::npos)
        return refuse(fmt::format("w nazwie hosta „{}” jest pusta część między kropkami (kropka na początku albo "
                                  "dwie kropki obok siebie)",
                                  host));
    // A label begins and ends with a letter or digit (a hyphen only inside it).
    if (!host.starts_with('[')) {
        std::string_view labels = host.substr(0, host.find(':'));
        while (!labels.empty()) {
            const std::string_view label = labels.substr(0, labels.find('.'));
            if (label.starts_with('-') || label.ends_with('-'))
                return refuse(fmt::format("w nazwie hosta „{}” część „{}” zaczyna się albo kończy myślnikiem, a "
                                          "myślnik może stać tylko wewnątrz części nazwy",
                                          host, label));
            labels.remove_prefix(std::min(labels.size(), label.size() + 1));
        }
    }
    if (!is_host_and_port(host))
        return refuse(fmt::format("„{}” nie jest nazwą hosta z ewentualnym portem (host albo host:port)", host));
    return "https://" + std::string(host) + "/v2";
}

std::string url_origin(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return {};
    const auto host_start = scheme + 3;
    const auto host_end = url.find_first_of("/?#", host_start);
    const std::string_view origin = url.substr(0, host_end);
    if (origin.size() == host_start) return {};
    return std::string(origin);
}

KsefError error_from_reply(long status, const std::string& body) { return error_from_body(status, body, false); }

std::optional<std::uint32_t> error_body_code(std::string_view body) {
    auto parsed = records::read_json_text<KsefApiErrorBody>(body, json_reply_values);
    if (!parsed) return std::nullopt;
    const KsefApiErrorBody& reply = *parsed;
    if (reply.exception && reply.exception->exception_detail_list && !reply.exception->exception_detail_list->empty())
        return reply.exception->exception_detail_list->front().exception_code;
    if (reply.errors && !reply.errors->empty()) return reply.errors->front().code;
    return std::nullopt;
}

std::string path_segment(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

std::string url_for_log(std::string_view url) {
    const auto question = url.find('?');
    if (question == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, question)) + "?…";
}

std::uint64_t retry_after_secs(const util::HttpResponse& response) {
    const auto header = response.header("Retry-After");
    if (!header) return default_retry_after;
    std::string value = *header;
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte > 0x7E) {
            value = "<non-ASCII>";
            break;
        }
    }
    std::string_view text = util::text_util::trim(value);
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || text.front() == '-' || text.front() == '+' || ec != std::errc{} ||
        end != text.data() + text.size()) {
        client_logger()->error("KSeF sent an unparseable Retry-After header ({:?}) — falling back to {}s",
                               util::excerpt_for_log(value, 64), default_retry_after);
        return default_retry_after;
    }
    return seconds;
}

// Idle HTTP handles; a request takes one (or makes one) and gives it back, so threads never
// share a handle and no lock is held across a request.
struct KsefClient::Pool {
    std::mutex mutex;
    std::vector<util::HttpClient> idle;
};

// The Ministry's keys by usage. The lock is never held across a request: two threads that
// miss at once both fetch, and the later write wins (both maps hold the same keys).
struct KsefClient::KeyCache {
    struct Entry {
        crypto::RsaPublicKey key;
        // The end of the certificate's validity ("YYYY-MM-DDTHH:MM:SS", UTC): from then on the
        // list is read again, since the Ministry publishes the next key before this one ends.
        // Empty when the certificate did not cover the time it was read, or gave no end.
        std::string valid_to;
    };
    std::shared_mutex mutex;
    std::map<std::string, Entry, std::less<>> keys;
};

KsefClient::KsefClient(std::string base_url, records::KsefEnvironment environment, util::HttpClientOptions options,
                       std::stop_token stop)
    : base_url_(std::move(base_url)),
      environment_(environment),
      options_(std::move(options)),
      stop_(std::move(stop)),
      pool_(std::make_unique<Pool>()),
      keys_(std::make_unique<KeyCache>()) {}

KsefClient::~KsefClient() = default;

KsefResult<crypto::RsaPublicKey> KsefClient::fetch_mf_key_by_usage(std::string_view usage) {
    {
        std::shared_lock lock(keys_->mutex);
        if (auto it = keys_->keys.find(usage); it != keys_->keys.end()) {
            if (it->second.valid_to.empty() || utc_now_second() < it->second.valid_to) return it->second.key;
            client_logger()->info("Cached MF public key for usage {} expired at {}, fetching the list again", usage,
                                  it->second.valid_to);
        }
    }
    client_logger()->info("Fetching MF public key certificates from KSeF API");
    auto items = get_page<std::vector<PublicKeyCertificateItem>>("/security/public-key-certificates", std::nullopt);
    if (!items) return std::unexpected(std::move(items.error()));
    if (items->empty()) return std::unexpected(KsefError::crypto("No certificates returned by KSeF API"));

    // Per usage the entry that serves it: one whose validity covers now before one that does
    // not, a later one before an earlier one. An entry that does not read as a certificate is
    // skipped as long as another one serves its usages.
    struct Choice {
        std::optional<crypto::RsaPublicKey> key;
        bool current = false;
        std::string valid_to;
        std::string failure;  // why the usage has no key, when it has none
    };
    std::map<std::string, Choice, std::less<>> chosen;
    const std::string now = utc_now_second();
    for (const auto& item : *items) {
        if (item.usage.empty()) {
            client_logger()->warn("MF certificate has no usage strings, skipping");
            continue;
        }
        std::string failure;  // why `key` is empty
        std::optional<crypto::RsaPublicKey> key;
        if (auto der = crypto::base64_decode(item.certificate); !der) {
            failure = "Failed to decode Base64 certificate: " + der.error();
        } else if (auto parsed = crypto::parse_mf_certificate(*der); !parsed) {
            failure = "Failed to parse MF certificate: " + parsed.error();
        } else {
            key = std::move(*parsed);
        }
        const bool current = key && covers_now(item, now);
        for (const auto& name : item.usage) {
            Choice& choice = chosen[name];
            if (!key) {
                client_logger()->warn("MF certificate for usage {} is unreadable, skipping it: {}", name, failure);
                if (!choice.key) choice.failure = failure;
                continue;
            }
            if (choice.key && choice.current && !current) continue;
            client_logger()->info("Cached MF public key for usage: {}", name);
            choice = Choice{.key = key,
                            .current = current,
                            // A key that does not cover now serves this once: the list is read
                            // again next time, when a current one may have been published.
                            .valid_to = current ? utc_second(item.valid_to).value_or("") : now,
                            .failure = {}};
        }
    }
    std::map<std::string, KeyCache::Entry, std::less<>> fresh;
    std::string failure;
    for (auto& [name, choice] : chosen) {
        if (choice.key) fresh.emplace(name, KeyCache::Entry{.key = std::move(*choice.key), .valid_to = choice.valid_to});
        else if (name == usage) failure = choice.failure;
    }
    std::unique_lock lock(keys_->mutex);
    keys_->keys = std::move(fresh);
    if (auto it = keys_->keys.find(usage); it != keys_->keys.end()) return it->second.key;
    if (!failure.empty()) return std::unexpected(KsefError::crypto(failure));
    return std::unexpected(
        KsefError::crypto("No certificate with usage '" + std::string(usage) + "' found in KSeF API response"));
}

KsefResult<crypto::RsaPublicKey> KsefClient::fetch_mf_session_key() {
    return fetch_mf_key_by_usage("SymmetricKeyEncryption");
}

KsefResult<crypto::RsaPublicKey> KsefClient::fetch_mf_token_key() { return fetch_mf_key_by_usage("KsefTokenEncryption"); }

void KsefClient::forget_mf_keys() {
    std::unique_lock lock(keys_->mutex);
    keys_->keys.clear();
}


util::HttpClientOptions KsefClient::default_options() {
    util::HttpClientOptions options;
    options.request_timeout = std::chrono::seconds(30);
    options.connect_timeout = std::chrono::seconds(30);
    // The largest KSeF reply, an export part; each route narrows it to its own.
    options.max_reply_bytes = export_part_bytes;
    if (const char* bundle = std::getenv(ca_bundle_env); bundle != nullptr) options.ca_bundle = bundle;
    return options;
}

KsefResult<std::shared_ptr<KsefClient>> KsefClient::create(records::KsefEnvironment environment, std::stop_token stop) {
    auto base_url = base_url_for(environment);
    if (!base_url) return std::unexpected(KsefError::other(std::move(base_url.error())));
    return build(std::move(*base_url), environment, default_options(), std::move(stop));
}

KsefResult<std::shared_ptr<KsefClient>> KsefClient::build(std::string base_url, records::KsefEnvironment environment,
                                                          util::HttpClientOptions options, std::stop_token stop) {
    // A first handle proves that the HTTP client can be made at all.
    auto http = util::HttpClient::create(options);
    if (!http) return std::unexpected(KsefError::network("Failed to build HTTP client: " + http.error()));
    std::shared_ptr<KsefClient> client(
        new KsefClient(std::move(base_url), environment, std::move(options), std::move(stop)));
    client->pool_->idle.push_back(std::move(*http));
    return client;
}

KsefClient::Answer KsefClient::send(Shape shape, std::string_view path, std::string body,
                                    std::optional<std::string_view> token,
                                    std::optional<std::string_view> continuation_token) {
    Answer answer{.url = base_url_ + std::string(path), .response = std::unexpected(KsefError{})};
    util::HttpRequest request{.method = {}, .url = answer.url, .headers = {}, .body = std::nullopt};
    // Errors in the published form (problem details); the older exception document is deprecated.
    request.headers.emplace_back("X-Error-Format", "problem-details");
    if (token) {
        if (has_control(*token)) {
            answer.response = std::unexpected(KsefError::other("Invalid auth header value: failed to parse header value"));
            return answer;
        }
        request.headers.emplace_back("Authorization", "Bearer " + std::string(*token));
    }
    const char* label = "";
    switch (shape) {
        case Shape::json:
            request.headers.emplace_back("Content-Type", "application/json");
            request.body = std::move(body);
            break;
        case Shape::xml:
            request.headers.emplace_back("Content-Type", "application/xml");
            request.headers.emplace_back("Accept", "application/json");
            request.body = std::move(body);
            label = " (XML)";
            break;
        case Shape::empty:
            request.body = std::string();
            label = " (empty body)";
            break;
        case Shape::raw_post:
            request.body = std::string();
            label = " (raw empty)";
            break;
        case Shape::page:
            if (continuation_token) request.headers.emplace_back("x-continuation-token", std::string(*continuation_token));
            break;
        case Shape::raw_get:
            request.headers.emplace_back("Accept", "application/xml");
            label = " (raw)";
            break;
    }

    // Invoices and receipts come as they are; every other route answers in JSON (or not at all).
    const bool document = shape == Shape::raw_get;
    auto response = perform(request, document ? document_reply_bytes : json_reply_bytes);
    if (cut_off_by(response, stop_)) {
        client_logger()->info("KSeF {} {}{} cut off: the process ends", request.body ? "POST" : "GET",
                              url_for_log(answer.url), label);
        answer.response = std::unexpected(KsefError::work_ended());
        return answer;
    }
    if (!response) {
        client_logger()->error("KSeF {} {}{} network error: {}", request.body ? "POST" : "GET", url_for_log(answer.url),
                               label, response.error().message);
        answer.response = std::unexpected(KsefError::network(std::move(response.error().message)));
        return answer;
    }
    answer.response = std::move(*response);
    return answer;
}

std::expected<util::HttpResponse, util::HttpFailure> KsefClient::perform(const util::HttpRequest& request,
                                                                     std::size_t max_reply_bytes) {
    // After the stop nothing more goes out.
    if (stop_.stop_requested()) return process_ends();
    std::optional<util::HttpClient> http;
    {
        std::lock_guard lock(pool_->mutex);
        if (!pool_->idle.empty()) {
            http.emplace(std::move(pool_->idle.back()));
            pool_->idle.pop_back();
        }
    }
    if (!http) {
        auto made = util::HttpClient::create(options_);
        if (!made) return std::unexpected(util::HttpFailure{.kind = util::HttpFailure::Kind::other, .message = made.error()});
        http.emplace(std::move(*made));
    }
    http->set_max_reply_bytes(std::min(options_.max_reply_bytes, max_reply_bytes));
    auto response = http->perform(request, stop_);
    {
        std::lock_guard lock(pool_->mutex);
        pool_->idle.push_back(std::move(*http));
    }
    // A reply the stop cut short after its status line is no reply either.
    if (response && response->body_error && stop_.stop_requested()) return process_ends();
    return response;
}

KsefResult<util::HttpResponse> KsefClient::raw_get(std::string_view path, std::optional<std::string_view> token) {
    return std::move(send(Shape::raw_get, path, {}, token, std::nullopt).response);
}

KsefResult<util::HttpResponse> KsefClient::raw_post_empty(std::string_view path, std::optional<std::string_view> token) {
    return std::move(send(Shape::raw_post, path, {}, token, std::nullopt).response);
}

KsefResult<std::string> KsefClient::handle_response(const util::HttpResponse& response, std::string_view url) const {
    const long status = response.status;
    if (status == 429) {
        const std::uint64_t seconds = retry_after_secs(response);
        client_logger()->warn("KSeF rate limited on {}, retry after {}s", url_for_log(url), seconds);
        return std::unexpected(KsefError::rate_limited(seconds, rate_group_of(url)));
    }
    if (status >= 200 && status <= 299) {
        if (response.body_error) {
            client_logger()->error("Failed to read KSeF response body from {}: {}", url_for_log(url),
                                   *response.body_error);
            return std::unexpected(
                KsefError::parse(fmt::format("odpowiedź na {} nie dotarła w całości", url_for_log(url))));
        }
        return response.body;
    }
    std::string body = response.body;
    if (response.body_error) {
        client_logger()->warn("Failed to read error response body from {}: {}", url_for_log(url), *response.body_error);
        body.clear();
    }
    client_logger()->error("KSeF HTTP {} on {}: {}", util::http_status_text(status), url_for_log(url),
                           body_for_log(url, body, 500));
    KsefError error = error_from_body(status, body, is_auth_url(url));
    // A key KSeF named unknown or withdrawn is not used again unread: whatever wraps a key next
    // reads the list anew, in this pass or a later one.
    if (error.refuses_key()) {
        std::unique_lock lock(keys_->mutex);
        keys_->keys.clear();
    }
    return std::unexpected(std::move(error));
}

KsefError KsefClient::parse_failure(std::string_view url, std::string_view body, const std::string& error) {
    // The reader's message may quote the reply's bytes (an authentication reply's are tokens):
    // bounded, and in the log only.
    const std::string shown = is_auth_url(url)
                                  ? std::string("the reply does not have the expected form (authentication reply not quoted)")
                                  : util::excerpt_for_log(error, 500);
    client_logger()->error("KSeF response parse error on {}: {}", url_for_log(url), shown);
    client_logger()->debug("Raw response body: {}", body_for_log(url, body, 500));
    const bool json = nlohmann::json::accept(body);
    return KsefError::parse(fmt::format("odpowiedź na {} {}", url_for_log(url),
                                        json ? "nie ma postaci, którą opisuje interfejs KSeF"
                                             : "nie jest dokumentem JSON"));
}

KsefResult<std::vector<std::uint8_t>> KsefClient::download_bytes(std::string_view url, std::string_view token) {
    const std::string shown = url_for_log(url);
    // A part lies on the API's own origin or, pre-signed, on a storage host of its own; any
    // other link is a reply the client cannot use, not a sign that KSeF is down.
    const std::string api_origin = url_origin(base_url_);
    const std::string origin = url_origin(url);
    const bool on_api = !api_origin.empty() && origin == api_origin && url.size() > origin.size();
    if (!on_api && (!url.starts_with("https://") || origin.empty())) {
        return std::unexpected(KsefError::parse(fmt::format(
            "adres części do pobrania „{}” nie leży na serwerze API KSeF ({}) ani nie jest adresem https",
            util::excerpt_for_log(shown, 200), api_origin)));
    }
    util::HttpRequest request{.method = {}, .url = std::string(url), .headers = {}, .body = std::nullopt};
    // The session token goes only to the API itself; a pre-signed link carries its own right.
    if (on_api && url.find("sig=") == std::string_view::npos) {
        if (has_control(token)) return std::unexpected(KsefError::other("Invalid auth header value: failed to parse header value"));
        request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
    }
    auto response = perform(request, export_part_bytes);
    if (cut_off_by(response, stop_)) {
        client_logger()->info("KSeF download {} cut off: the process ends", shown);
        return std::unexpected(KsefError::work_ended());
    }
    if (!response) return std::unexpected(KsefError::network("Download failed for " + shown + ": " + response.error().message));
    if (response->status == 429) {
        const std::uint64_t seconds = retry_after_secs(*response);
        client_logger()->warn("KSeF rate limited on download {}, retry after {}s", shown, seconds);
        // A part belongs to the export it was ordered with, wherever it lies: its download has no
        // group of its own.
        return std::unexpected(KsefError::rate_limited(seconds, RateGroup::InvoiceExport));
    }
    // A storage host that fails is an outage like the API's own 5xx, not a refusal of the part.
    if (response->status >= 500)
        return std::unexpected(KsefError::http(static_cast<std::uint16_t>(response->status),
                                               "Download returned HTTP " + util::http_status_text(response->status)));
    if (response->status < 200 || response->status > 299) {
        return std::unexpected(KsefError::api(std::to_string(response->status),
                                              "Download returned HTTP " + util::http_status_text(response->status)));
    }
    if (const auto& body_error = response->body_error) {
        return std::unexpected(KsefError::network("Failed to read download body from " + shown + ": " + *body_error));
    }
    return std::vector<std::uint8_t>(response->body.begin(), response->body.end());
}

std::optional<std::string> document_hash_mismatch(const util::HttpResponse& reply) {
    const auto stated = reply.header("x-ms-meta-hash");
    if (!stated) return std::nullopt;
    const std::string actual = crypto::sha256_base64(
        std::span(reinterpret_cast<const std::uint8_t*>(reply.body.data()), reply.body.size()));
    const std::string_view given = util::text_util::trim(*stated);
    if (given == actual) return std::nullopt;
    return fmt::format("x-ms-meta-hash {} but the {} bytes received hash to {}", given, reply.body.size(), actual);
}

}  // namespace fakton::ksef
