#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

// A small blocking HTTP client over libcurl for the outside services (NBP, KSeF, the VAT
// whitelist, company lookup). Callers run it off the UI thread; a stop token aborts a
// transfer in flight.
namespace fakton::util {

struct HttpClientOptions {
    std::chrono::milliseconds connect_timeout{5'000};
    // The whole exchange, from connecting to the last byte of the body.
    std::chrono::milliseconds request_timeout{10'000};
    // PEM file of the certificate authorities to trust in place of the system's; empty: the
    // system's. Peer and host verification stay on either way.
    std::string ca_bundle;
    // The largest reply body accepted; a longer one stops the transfer and fails with
    // `HttpFailure::Kind::too_large`, so a peer cannot fill the memory.
    std::size_t max_reply_bytes = std::size_t{1} << 20;
    // Redirects followed, each to an https address only (verified and capped like the first
    // request); zero: a 3xx reply is the answer. More than this many fail the call.
    int max_redirects = 0;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    long status = 0;
    std::string body;
    // Set when the status line arrived but the rest of the reply could not be read
    // (a dropped connection, a time-out in the body); `body` then holds what arrived.
    std::optional<std::string> body_error;
    // The header fields of the final reply, names as sent, values without surrounding blanks.
    HttpHeaders headers;

    // The value of the first field of that name, compared without regard to ASCII case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// Why no reply status arrived.
struct HttpFailure {
    // `connect`: the host could not be resolved or reached, so nothing was sent.
    enum class Kind { timeout, aborted, too_large, connect, other };
    Kind kind = Kind::other;
    // libcurl's description; for `too_large` a sentence naming the limit.
    std::string message;
};

// One request. Without a body it is a GET (or `method` as given); with one a POST unless
// `method` says otherwise. The body is sent as bytes, unchanged.
struct HttpRequest {
    std::string method;  // empty: GET, or POST when a body is given
    std::string url;
    HttpHeaders headers;
    std::optional<std::string> body;
    // A reply body longer than `max_reply_bytes` ends the read at the limit instead of failing
    // the call: the reply comes back with its status, the body's first `max_reply_bytes` and
    // `body_error` naming the limit. For a caller that needs the status more than the body;
    // a streamed GET ignores it.
    bool cut_reply_at_limit = false;
};

class HttpClient {
public:
    // Fails only when libcurl cannot give a handle.
    static Result<HttpClient> create(HttpClientOptions options = {});

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    ~HttpClient();

    // GET `url` with exactly the given extra headers. An error is returned when no reply
    // status arrived (name resolution, connection, time-out, abort through `stop`; the text is
    // libcurl's description) or when the body outgrew `max_reply_bytes` (the text names the
    // limit).
    [[nodiscard]] Result<HttpResponse> get(const std::string& url, const HttpHeaders& headers = {},
                                           std::stop_token stop = {});
    // The same, telling a time-out and an abort apart from other failures.
    [[nodiscard]] std::expected<HttpResponse, HttpFailure> get_detailed(const std::string& url,
                                                                        const HttpHeaders& headers = {},
                                                                        std::stop_token stop = {});

    // POST `body` (bytes, possibly empty) with exactly the given headers; errors as for `get`.
    [[nodiscard]] Result<HttpResponse> post(const std::string& url, std::string_view body,
                                            const HttpHeaders& headers = {}, std::stop_token stop = {});

    // Any request; every method above goes through it, so one set of limits and checks holds
    // for all.
    [[nodiscard]] std::expected<HttpResponse, HttpFailure> perform(const HttpRequest& request,
                                                                   std::stop_token stop = {});

    // Receives a 2xx reply's body chunk by chunk, with the length the server announced (none
    // when it gave none); returning false stops the transfer.
    using ChunkSink = std::function<bool(std::string_view chunk, std::optional<std::uint64_t> announced)>;
    // GET whose 2xx body goes to `sink` instead of memory (a large download); another status
    // keeps its body in the reply as usual. `max_reply_bytes` caps the streamed body too; a
    // sink that refuses a chunk ends the call with `HttpFailure::Kind::aborted`.
    // Told the final reply's status once its header fields are in, before any of its body
    // (an endless stream says nothing else until its first chunk).
    using HeadersSink = std::function<void(long status)>;
    [[nodiscard]] std::expected<HttpResponse, HttpFailure> get_streamed(const std::string& url,
                                                                        const HttpHeaders& headers,
                                                                        const ChunkSink& sink,
                                                                        std::stop_token stop = {},
                                                                        const HeadersSink& on_headers = {});

    [[nodiscard]] const HttpClientOptions& options() const { return options_; }
    // For the requests that follow (a client whose endpoints differ in reply size).
    void set_max_reply_bytes(std::size_t bytes) { options_.max_reply_bytes = bytes; }
    // For the requests that follow (a client whose calls wait for different lengths); zero
    // waits without end.
    void set_request_timeout(std::chrono::milliseconds timeout) { options_.request_timeout = timeout; }

private:
    struct Handle;
    std::expected<HttpResponse, HttpFailure> run(const HttpRequest& request, const ChunkSink* sink,
                                                 std::stop_token stop, const HeadersSink* on_headers = nullptr);
    HttpClient(std::unique_ptr<Handle> handle, HttpClientOptions options);
    std::unique_ptr<Handle> handle_;
    HttpClientOptions options_;
};

// "503 Service Unavailable": the code and its standard reason phrase, or the bare code
// when the code has none.
std::string http_status_text(long status);

// "Odpowiedź serwera przekracza dopuszczalny rozmiar 1 MiB": the failure text of a reply
// longer than `limit` bytes.
std::string reply_too_large_text(std::size_t limit);

// A reply body fit for an error text or a log line: control characters become blanks
// (a reply cannot forge log lines) and anything past `max_bytes` is cut at a character
// boundary and marked with "…".
std::string excerpt_for_log(std::string_view body, std::size_t max_bytes = 300);

}  // namespace fakton::util
