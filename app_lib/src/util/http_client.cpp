#include "util/http_client.hpp"

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

#include "util/text_util.hpp"

namespace fakton::util {
namespace {

void global_init_once() {
    static std::once_flag flag;
    std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
    std::string* body;
    std::size_t limit;
    bool exceeded = false;
    CURL* curl = nullptr;
    const HttpClient::ChunkSink* stream = nullptr;
    std::size_t streamed = 0;
    bool refused = false;
    // Keep the body up to the limit when it is longer (HttpRequest::cut_reply_at_limit).
    bool keep_head = false;
};

// A 2xx body of a streamed GET goes to the caller's sink, under the same size cap.
bool stream_chunk(BodySink& sink, const char* data, std::size_t bytes) {
    if (bytes > sink.limit - sink.streamed) {
        sink.exceeded = true;
        return false;
    }
    sink.streamed += bytes;
    curl_off_t announced = -1;
    curl_easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    const std::optional<std::uint64_t> total =
        announced >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(announced)) : std::nullopt;
    if (!(*sink.stream)(std::string_view(data, bytes), total)) {
        sink.refused = true;
        return false;
    }
    return true;
}

// The body of a request, read by libcurl as it sends and never read again: there is no way
// back to its start (no seek function), so where libcurl would send the request once more by
// itself it ends the transfer with an error instead.
struct BodySource {
    std::string_view body;
    std::size_t sent = 0;
};

size_t read_body(char* buffer, size_t size, size_t count, void* user) {
    auto* source = static_cast<BodySource*>(user);
    const std::size_t bytes = std::min(size * count, source->body.size() - source->sent);
    std::memcpy(buffer, source->body.data() + source->sent, bytes);
    source->sent += bytes;
    return bytes;
}

// A reply without a Content-Length (chunked, or closed at its end) is stopped here.
size_t append_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t bytes = size * count;
    if (sink->stream != nullptr) {
        long status = 0;
        curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && status < 300) return stream_chunk(*sink, data, bytes) ? bytes : 0;
    }
    if (bytes > sink->limit - sink->body->size()) {
        if (sink->keep_head) sink->body->append(data, sink->limit - sink->body->size());
        sink->exceeded = true;
        return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    }
    sink->body->append(data, bytes);
    return bytes;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

bool equals_ignore_case(std::string_view a, std::string_view b);

// One header line at a time; a new status line (after a redirect or a 100 Continue) starts
// the fields of the next reply.
struct HeaderSink {
    HttpHeaders* headers;
    CURL* curl;
    const HttpClient::HeadersSink* on_headers;
    // A 3xx with a Location is then no final reply.
    bool follows = false;
};

size_t collect_header(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<HeaderSink*>(user);
    auto* headers = sink->headers;
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        headers->clear();
    } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
        const bool redirected = sink->follows && status >= 300 && status < 400 &&
                                std::ranges::any_of(*headers, [](const auto& h) { return equals_ignore_case(h.first, "Location"); });
        if (sink->on_headers != nullptr && *sink->on_headers && status >= 200 && !redirected) (*sink->on_headers)(status);
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        headers->emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                              std::string(trim_blanks(line.substr(colon + 1))));
    }
    return size * count;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

int check_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* stop = static_cast<const std::stop_token*>(user);
    return stop->stop_requested() ? 1 : 0;
}

// Loopback peers are never reached through a proxy, whatever the environment says.
std::string no_proxy_list() {
    std::string list = "127.0.0.1,localhost,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            return std::string(value) + "," + list;
        }
    }
    return list;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

struct HttpClient::Handle {
    CURL* curl = nullptr;
    ~Handle() {
        if (curl != nullptr) curl_easy_cleanup(curl);
    }
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle, HttpClientOptions options)
    : handle_(std::move(handle)), options_(std::move(options)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
    global_init_once();
    auto handle = std::make_unique<Handle>();
    handle->curl = curl_easy_init();
    if (handle->curl == nullptr) return std::unexpected("curl_easy_init failed");
    return HttpClient(std::move(handle), std::move(options));
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [field, value] : headers)
        if (equals_ignore_case(field, name)) return value;
    return std::nullopt;
}

Result<HttpResponse> HttpClient::get(const std::string& url, const HttpHeaders& headers, std::stop_token stop) {
    auto response = get_detailed(url, headers, std::move(stop));
    if (!response) return std::unexpected(std::move(response.error().message));
    return std::move(*response);
}

std::expected<HttpResponse, HttpFailure> HttpClient::get_detailed(const std::string& url, const HttpHeaders& headers,
                                                                 std::stop_token stop) {
    return perform(HttpRequest{.method = {}, .url = url, .headers = headers, .body = std::nullopt}, std::move(stop));
}

Result<HttpResponse> HttpClient::post(const std::string& url, std::string_view body, const HttpHeaders& headers,
                                      std::stop_token stop) {
    auto response =
        perform(HttpRequest{.method = "POST", .url = url, .headers = headers, .body = std::string(body)}, std::move(stop));
    if (!response) return std::unexpected(std::move(response.error().message));
    return std::move(*response);
}

std::expected<HttpResponse, HttpFailure> HttpClient::perform(const HttpRequest& request, std::stop_token stop) {
    return run(request, nullptr, std::move(stop));
}

std::expected<HttpResponse, HttpFailure> HttpClient::get_streamed(const std::string& url, const HttpHeaders& headers,
                                                                 const ChunkSink& sink, std::stop_token stop,
                                                                 const HeadersSink& on_headers) {
    return run(HttpRequest{.method = {}, .url = url, .headers = headers, .body = std::nullopt}, &sink, std::move(stop),
               &on_headers);
}

std::expected<HttpResponse, HttpFailure> HttpClient::run(const HttpRequest& request, const ChunkSink* stream,
                                                        std::stop_token stop, const HeadersSink* on_headers) {
    const std::string& url = request.url;
    const HttpHeaders& headers = request.headers;
    // A line break would split the request line: refuse it like one in a header.
    if (url.find_first_of("\r\n") != std::string::npos || request.method.find_first_of("\r\n ") != std::string::npos) {
        return std::unexpected(HttpFailure{.message = "line break in the request line"});
    }
    CURL* curl = handle_->curl;
    // A reset keeps the open connections and forgets the previous request's options.
    curl_easy_reset(curl);

    HttpResponse response;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    for (const auto& [name, value] : headers) {
        // A line break would smuggle a header or a second request onto the wire.
        if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
            return std::unexpected(HttpFailure{.message = "line break in a request header"});
        }
        const std::string line = name + ": " + value;
        // On failure the list passed in stays intact (and owned by header_list).
        curl_slist* head = curl_slist_append(header_list.get(), line.c_str());
        if (head == nullptr) return std::unexpected(HttpFailure{.message = "out of memory building request headers"});
        if (!header_list) header_list.reset(head);
    }
    if (request.body) {
        // curl would add a form Content-Type of its own and, for large bodies, wait for a
        // 100 Continue; a POST carries only what the caller set.
        bool has_type = false;
        for (const auto& header : headers) has_type = has_type || equals_ignore_case(header.first, "Content-Type");
        for (const char* line : {has_type ? "Expect:" : "Content-Type:", "Expect:"}) {
            curl_slist* head = curl_slist_append(header_list.get(), line);
            if (head == nullptr) return std::unexpected(HttpFailure{.message = "out of memory building request headers"});
            if (!header_list) header_list.reset(head);
        }
    }
    const std::string no_proxy = no_proxy_list();

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    BodySource source{.body = request.body ? std::string_view(*request.body) : std::string_view()};
    if (request.body) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_body);
        curl_easy_setopt(curl, CURLOPT_READDATA, &source);
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    if (!request.method.empty() && request.method != (request.body ? "POST" : "GET")) {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!options_.ca_bundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_bundle.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (options_.max_redirects > 0) {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    const bool cut_body = request.cut_reply_at_limit && stream == nullptr;
    BodySink sink{.body = &response.body,
                  .limit = options_.max_reply_bytes,
                  .curl = curl,
                  .stream = stream,
                  .keep_head = cut_body};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // A reply that announces its length is refused before any of its body arrives (unless the
    // caller takes a cut body: then its status must arrive).
    if (!cut_body)
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_reply_bytes));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    HeaderSink header_sink{
        .headers = &response.headers, .curl = curl, .on_headers = on_headers, .follows = options_.max_redirects > 0};
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &header_sink);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_stop);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
    if (header_list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());

    // libcurl sends a request again by itself when a reused connection dies before any reply
    // byte. For a POST that second copy may be the server's second document (it could have
    // taken the first and lost only the reply). Once any of a body went out, a second copy
    // needs the body from its start, which `read_body` cannot give: the transfer fails and is
    // never sent twice, so such a request may take a kept-alive connection. One without a body
    // would go again as it is, so it goes over a connection of its own.
    const std::string_view method =
        !request.method.empty() ? std::string_view(request.method) : (request.body ? "POST" : "GET");
    const bool idempotent = method == "GET" || method == "HEAD";
    if (!idempotent && source.body.empty()) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);

    CURLcode code = curl_easy_perform(curl);
    // A kept-alive connection the server closed while it sat idle fails the first write; a GET
    // goes once more over a new connection.
    long connects = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
    if (idempotent && code == CURLE_SEND_ERROR && connects == 0 && response.headers.empty() && response.body.empty() &&
        sink.streamed == 0 && !stop.stop_requested()) {
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        error_buffer[0] = '\0';
        code = curl_easy_perform(curl);
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    // The options point at locals of this call; drop them before returning.
    curl_easy_reset(curl);

    if (code == CURLE_OK) return response;
    if (sink.refused) {
        return std::unexpected(HttpFailure{.kind = HttpFailure::Kind::aborted, .message = "transfer stopped by the receiver"});
    }
    if (sink.exceeded && cut_body) {
        response.body_error = reply_too_large_text(options_.max_reply_bytes);
        return response;
    }
    if (sink.exceeded || code == CURLE_FILESIZE_EXCEEDED) {
        return std::unexpected(
            HttpFailure{.kind = HttpFailure::Kind::too_large, .message = reply_too_large_text(options_.max_reply_bytes)});
    }
    if (options_.max_redirects > 0 && (code == CURLE_TOO_MANY_REDIRECTS || code == CURLE_UNSUPPORTED_PROTOCOL)) {
        // A refused hop is no reply: the 3xx before it must not pass for the answer.
        const std::string text = code == CURLE_TOO_MANY_REDIRECTS
                                     ? "ponad " + std::to_string(options_.max_redirects) + " przekierowań"
                                     : std::string("przekierowanie na adres bez https odrzucone");
        return std::unexpected(HttpFailure{.kind = HttpFailure::Kind::other, .message = text});
    }
    std::string message = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    if (response.status == 0) {
        const HttpFailure::Kind kind = code == CURLE_OPERATION_TIMEDOUT     ? HttpFailure::Kind::timeout
                                       : code == CURLE_ABORTED_BY_CALLBACK ? HttpFailure::Kind::aborted
                                       : code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                                               code == CURLE_COULDNT_RESOLVE_PROXY
                                           ? HttpFailure::Kind::connect
                                           : HttpFailure::Kind::other;
        return std::unexpected(HttpFailure{.kind = kind, .message = std::move(message)});
    }
    response.body_error = std::move(message);
    return response;
}

std::string http_status_text(long status) {
    const char* reason = nullptr;
    switch (status) {
        case 100: reason = "Continue"; break;
        case 101: reason = "Switching Protocols"; break;
        case 102: reason = "Processing"; break;
        case 103: reason = "Early Hints"; break;
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 202: reason = "Accepted"; break;
        case 203: reason = "Non-Authoritative Information"; break;
        case 204: reason = "No Content"; break;
        case 205: reason = "Reset Content"; break;
        case 206: reason = "Partial Content"; break;
        case 207: reason = "Multi-Status"; break;
        case 208: reason = "Already Reported"; break;
        case 226: reason = "IM Used"; break;
        case 300: reason = "Multiple Choices"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 303: reason = "See Other"; break;
        case 304: reason = "Not Modified"; break;
        case 305: reason = "Use Proxy"; break;
        case 307: reason = "Temporary Redirect"; break;
        case 308: reason = "Permanent Redirect"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 402: reason = "Payment Required"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 406: reason = "Not Acceptable"; break;
        case 407: reason = "Proxy Authentication Required"; break;
        case 408: reason = "Request Timeout"; break;
        case 409: reason = "Conflict"; break;
        case 410: reason = "Gone"; break;
        case 411: reason = "Length Required"; break;
        case 412: reason = "Precondition Failed"; break;
        case 413: reason = "Payload Too Large"; break;
        case 414: reason = "URI Too Long"; break;
        case 415: reason = "Unsupported Media Type"; break;
        case 416: reason = "Range Not Satisfiable"; break;
        case 417: reason = "Expectation Failed"; break;
        case 418: reason = "I'm a teapot"; break;
        case 421: reason = "Misdirected Request"; break;
        case 422: reason = "Unprocessable Entity"; break;
        case 423: reason = "Locked"; break;
        case 424: reason = "Failed Dependency"; break;
        case 425: reason = "Too Early"; break;
        case 426: reason = "Upgrade Required"; break;
        case 428: reason = "Precondition Required"; break;
        case 429: reason = "Too Many Requests"; break;
        case 431: reason = "Request Header Fields Too Large"; break;
        case 451: reason = "Unavailable For Legal Reasons"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        case 505: reason = "HTTP Version Not Supported"; break;
        case 506: reason = "Variant Also Negotiates"; break;
        case 507: reason = "Insufficient Storage"; break;
        case 508: reason = "Loop Detected"; break;
        case 510: reason = "Not Extended"; break;
        case 511: reason = "Network Authentication Required"; break;
        default: break;
    }
    std::string text = std::to_string(status);
    if (reason != nullptr) {
        text += ' ';
        text += reason;
    }
    return text;
}

std::string reply_too_large_text(std::size_t limit) {
    std::string size;
    if (limit >= (std::size_t{1} << 20) && limit % (std::size_t{1} << 20) == 0) {
        size = std::to_string(limit >> 20) + " MiB";
    } else if (limit >= 1024 && limit % 1024 == 0) {
        size = std::to_string(limit >> 10) + " KiB";
    } else {
        size = std::to_string(limit) + " B";
    }
    return "Odpowiedź serwera przekracza dopuszczalny rozmiar " + size;
}

std::string excerpt_for_log(std::string_view body, std::size_t max_bytes) {
    bool cut = false;
    if (body.size() > max_bytes) {
        std::size_t end = max_bytes;
        // Never split a UTF-8 sequence: back up over continuation bytes.
        while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
        body = body.substr(0, end);
        cut = true;
    }
    std::string text;
    text.reserve(body.size() + 3);
    for (char c : body) {
        const auto byte = static_cast<unsigned char>(c);
        text += (byte < 0x20 || byte == 0x7F) ? ' ' : c;
    }
    if (cut) text += "…";
    // A peer's bytes may be in any encoding; the excerpt ends up in messages that are stored
    // and printed as JSON, so it is always UTF-8 (most are already: kept as they are).
    if (util::text_util::is_valid_utf8(text)) return text;
    return util::text_util::to_valid_utf8(text);
}

}  // namespace fakton::util
