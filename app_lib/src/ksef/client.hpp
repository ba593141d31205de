#pragma once

// The HTTP client of one KSeF environment: request shapes, the one reading of answers into
// records or `KsefError`, the download of export parts and the cache of the Ministry's public
// keys. It holds no session state; every token is passed in by the caller. One client serves
// many threads at once: each request takes an HTTP handle of its own from a small pool.
// A client made with a stop token ends every request at the stop, a reply in flight included:
// the call fails with `KsefError::work_ended()`, never waiting for its time-out.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/enums.hpp"
#include "ksef/error.hpp"
#include "records/json_record.hpp"
#include "util/error.hpp"
#include "util/http_client.hpp"

namespace fakton::crypto {
struct RsaPublicKey;
}

namespace fakton::ksef {

// The API host of each environment is a setting: the variable's value when set and not empty,
// else the Ministry's published host. A PEM bundle of authorities to trust in place of the
// system's may be set the same way.
inline constexpr std::string_view default_api_host_test = "api-test.ksef.mf.gov.pl";
inline constexpr std::string_view default_api_host_demo = "api-demo.ksef.mf.gov.pl";
inline constexpr std::string_view default_api_host_production = "api.ksef.mf.gov.pl";
inline constexpr const char* api_host_test_env = "FAKTON_KSEF_API_HOST_TEST";
inline constexpr const char* api_host_demo_env = "FAKTON_KSEF_API_HOST_DEMO";
inline constexpr const char* api_host_production_env = "FAKTON_KSEF_API_HOST_PRODUCTION";
inline constexpr const char* ca_bundle_env = "FAKTON_KSEF_CA_BUNDLE";

// "https://{host}/v2", the API root KSeF publishes. The setting is "host[:port]" or
// "https://host[:port]" with at most a "/" after it; anything else (another scheme, a path or
// query, a "user@" part, blanks, a malformed host or port) is refused with a Polish sentence
// that names the setting.
util::Result<std::string> base_url_for(records::KsefEnvironment environment);

// "scheme://host[:port]" of an absolute URL; empty when it has no "://" or no host.
std::string url_origin(std::string_view url);

// The path segment with every byte outside the unreserved set percent-encoded, so an
// identifier from a reply or from stored data can never change which route is asked.
std::string path_segment(std::string_view value);

// The URL up to its first "?" followed by "?…"; unchanged without "?".
std::string url_for_log(std::string_view url);

// The code KSeF's error document names: the first detail's `exceptionCode`, or the first
// `errors[].code` of a problem-details body; none for any other body.
std::optional<std::uint32_t> error_body_code(std::string_view body);

// The error of a failed answer to a route other than authentication, as the client's own calls
// read it: KSeF's description and code, or the status's reason phrase; never the raw body (an
// HTML page of a proxy, JSON of another shape), which only the log quotes.
KsefError error_from_reply(long status, const std::string& body);

// Codes of KSeF's 400 answers that mean a thing is not (yet) there.
inline constexpr std::uint32_t invoice_not_found_code = 21164;
inline constexpr std::uint32_t invoice_not_yet_available_code = 21165;
inline constexpr std::uint32_t upo_not_found_code = 21178;

// The Retry-After header as whole seconds (a leading "+" allowed); 60 when missing or unusable.
std::uint64_t retry_after_secs(const util::HttpResponse& response);

// The largest reply each kind of route may send, within the client's own `max_reply_bytes`:
// the JSON answers of the API (a page of a thousand invoices' metadata is well under 1 MiB),
// documents served as they are (an invoice with its attachment, a batch session's receipt),
// and export parts (at most 50 MB, encrypted). A JSON answer is read as at most
// `json_reply_values` values.
inline constexpr std::size_t json_reply_bytes = std::size_t{4} << 20;
inline constexpr std::size_t document_reply_bytes = std::size_t{16} << 20;
inline constexpr std::size_t export_part_bytes = std::size_t{64} << 20;
inline constexpr std::size_t json_reply_values = 200'000;

class KsefClient {
public:
    // The client of an environment, from its configured host. `stop` ends its requests (the
    // process's end, for a client of work the end cuts short).
    static KsefResult<std::shared_ptr<KsefClient>> create(records::KsefEnvironment environment,
                                                          std::stop_token stop = {});
    // Request paths are appended to `base_url` as they are.
    static KsefResult<std::shared_ptr<KsefClient>> build(std::string base_url, records::KsefEnvironment environment,
                                                         util::HttpClientOptions options = default_options(),
                                                         std::stop_token stop = {});
    static util::HttpClientOptions default_options();

    KsefClient(const KsefClient&) = delete;
    KsefClient& operator=(const KsefClient&) = delete;
    ~KsefClient();

    [[nodiscard]] records::KsefEnvironment environment() const { return environment_; }
    [[nodiscard]] const std::string& base_url() const { return base_url_; }

    // JSON POST of `body` (Content-Type "application/json", bearer when a token is given).
    template <class T, class Body>
    KsefResult<T> post(std::string_view path, const Body& body, std::optional<std::string_view> token) {
        return read_answer<T>(send(Shape::json, path, records::write_json_compact(body), token, std::nullopt));
    }
    // XML POST (Content-Type "application/xml", Accept "application/json"), no token.
    template <class T>
    KsefResult<T> post_xml(std::string_view path, std::string_view xml) {
        return read_answer<T>(send(Shape::xml, path, std::string(xml), std::nullopt, std::nullopt));
    }
    template <class T>
    KsefResult<T> post_empty(std::string_view path, std::optional<std::string_view> token) {
        return read_answer<T>(send(Shape::empty, path, {}, token, std::nullopt));
    }
    template <class T>
    KsefResult<T> get_page(std::string_view path, std::optional<std::string_view> token,
                           std::optional<std::string_view> continuation_token = std::nullopt) {
        return read_answer<T>(send(Shape::page, path, {}, token, continuation_token));
    }
    // The answer whatever its status (Accept "application/xml").
    KsefResult<util::HttpResponse> raw_get(std::string_view path, std::optional<std::string_view> token);
    KsefResult<util::HttpResponse> raw_post_empty(std::string_view path, std::optional<std::string_view> token);
    // GET of a package part: a link on the API's own origin, or a pre-signed https link on a
    // storage host. The token goes only to the API's origin and never with a "sig=" link.
    KsefResult<std::vector<std::uint8_t>> download_bytes(std::string_view url, std::string_view token);

    // The Ministry's key for a usage ("SymmetricKeyEncryption", "KsefTokenEncryption"),
    // fetched once and cached.
    KsefResult<crypto::RsaPublicKey> fetch_mf_key_by_usage(std::string_view usage);
    KsefResult<crypto::RsaPublicKey> fetch_mf_session_key();
    KsefResult<crypto::RsaPublicKey> fetch_mf_token_key();
    // Drops the cached keys: the next fetch reads KSeF's list again (KSeF named a key unknown).
    void forget_mf_keys();

    // Success status: the body as text, else the error the answer stands for.
    KsefResult<std::string> handle_response(const util::HttpResponse& response, std::string_view url) const;

    // What `handle_response` makes of a body that does not read as the expected record.
    static KsefError parse_failure(std::string_view url, std::string_view body, const std::string& error);

private:
    enum class Shape : std::uint8_t { json, xml, empty, page, raw_get, raw_post };
    struct Answer {
        std::string url;
        KsefResult<util::HttpResponse> response;
    };
    struct KeyCache;
    struct Pool;

    KsefClient(std::string base_url, records::KsefEnvironment environment, util::HttpClientOptions options,
               std::stop_token stop);

    std::expected<util::HttpResponse, util::HttpFailure> perform(const util::HttpRequest& request,
                                                                 std::size_t max_reply_bytes);
    Answer send(Shape shape, std::string_view path, std::string body, std::optional<std::string_view> token,
                std::optional<std::string_view> continuation_token);

    template <class T>
    KsefResult<T> read_answer(Answer answer) const {
        if (!answer.response) return std::unexpected(std::move(answer.response.error()));
        auto body = handle_response(*answer.response, answer.url);
        if (!body) return std::unexpected(std::move(body.error()));
        auto value = records::read_json_text<T>(*body, json_reply_values);
        if (!value) return std::unexpected(parse_failure(answer.url, *body, value.error()));
        return std::move(*value);
    }

    std::string base_url_;
    records::KsefEnvironment environment_;
    util::HttpClientOptions options_;
    std::stop_token stop_;
    std::unique_ptr<Pool> pool_;
    std::unique_ptr<KeyCache> keys_;
};

// A document KSeF serves (a UPO, an invoice) states the SHA-256 of its bytes in
// "x-ms-meta-hash": what differs from the bytes that arrived, as a text for the log; nothing
// when the two agree or the header is absent.
std::optional<std::string> document_hash_mismatch(const util::HttpResponse& reply);

}  // namespace fakton::ksef
