#pragma once

// The client side of the daemon's loopback HTTP control API, shared by the desktop program,
// the command line and the tray program: discovery of a live daemon through `daemon.json`,
// the control calls and one error type whose texts reach the user.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "daemon_link/bodies.hpp"
#include "daemon_link/daemon_info.hpp"
#include "daemon_link/status.hpp"
#include "util/http_client.hpp"

namespace fakton::daemon_link {

class EventStream;

inline constexpr std::string_view kClientLogTarget = "app_lib::daemon::client";

// One failed daemon call.
struct ClientError {
    enum class Kind { not_running, unauthorized, rate_limited, shutting_down, busy, conflict, status, connection };
    Kind kind = Kind::connection;
    std::uint64_t retry_after_secs = 0;  // rate_limited
    std::uint16_t status = 0;            // status
    std::string message;                 // conflict, status, connection; rate_limited: the daemon's sentence
    std::string code;                    // status: the failure's code when the daemon gave one


    static ClientError not_running() { return {.kind = Kind::not_running}; }
    static ClientError unauthorized() { return {.kind = Kind::unauthorized}; }
    static ClientError shutting_down() { return {.kind = Kind::shutting_down}; }
    // It runs but has no place for another connection just now.
    static ClientError busy() { return {.kind = Kind::busy}; }
    static ClientError rate_limited(std::uint64_t secs, std::string message = {}) {
        return {.kind = Kind::rate_limited, .retry_after_secs = secs, .message = std::move(message)};
    }
    static ClientError conflict(std::string text) { return {.kind = Kind::conflict, .message = std::move(text)}; }
    static ClientError with_status(std::uint16_t code, std::string text) {
        return {.kind = Kind::status, .status = code, .message = std::move(text)};
    }
    static ClientError connection(std::string text) { return {.kind = Kind::connection, .message = std::move(text)}; }

    // The Polish text for the user ("demon nie działa", …).
    [[nodiscard]] std::string display() const;
    bool operator==(const ClientError&) const = default;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

// A transport failure: a refused connection means no daemon listens; everything else,
// a connect time-out included, is a connection fault, told in Polish (the HTTP library's text
// goes to the log).
ClientError transport_error(const util::HttpFailure& failure);

// The message form of a reply body: white space runs collapsed to one space, cut after
// `limit` characters with "…".
std::string excerpt(std::string_view text, std::size_t limit);

// A 2xx reply back as it is; any other status as its error (401, 503, 409, 429, the rest).
ClientResult<util::HttpResponse> check(util::HttpResponse response);

// The options every daemon client's HTTP handle is built with: 2 s to connect, each call its
// own time-out. Loopback is never proxied. A handle serves one thread, so clients share these,
// not a handle.
util::HttpClientOptions shared_http_options();
// A handle built with those options.
ClientResult<util::HttpClient> shared_http();

// The four control calls callers use generically.
class DaemonControl {
public:
    virtual ~DaemonControl() = default;
    virtual ClientResult<DaemonStatus> status() = 0;
    // None for 202 (taken without a result: a queue's pass goes on in the daemon), the parsed
    // body for any other 2xx. The daemon answers one invoice once its send has ended.
    virtual ClientResult<std::optional<nlohmann::json>> send_now(std::optional<std::int64_t> invoice_id) = 0;
    virtual ClientResult<void> shutdown() = 0;
    virtual ClientResult<void> sync_now(std::optional<std::int64_t> company_id) = 0;
};

class DaemonClient final : public DaemonControl {
public:
    static constexpr std::chrono::milliseconds kCallTimeout{10'000};
    static constexpr std::chrono::milliseconds kSendTimeout{300'000};
    static constexpr std::chrono::milliseconds kDataChangedTimeout{500};

    static ClientResult<DaemonClient> with_http(std::uint16_t port, AuthToken token, ClientResult<util::HttpClient> http);
    // None when the record has no port or token yet (the daemon is still starting).
    static ClientResult<std::optional<DaemonClient>> from_info_with(const DaemonInfo& info,
                                                                    ClientResult<util::HttpClient> http);
    // As from_info_with over shared_http(); a handle that cannot be built is logged, giving none.
    static std::optional<DaemonClient> from_info(const DaemonInfo& info);
    // `daemon.json` of the data directory, kept only while its process lives.
    static std::optional<DaemonInfo> live_info(const std::filesystem::path& data_dir);
    static std::optional<DaemonClient> from_data_dir(const std::filesystem::path& data_dir);
    // Discovery plus one status request; none when no daemon serves.
    static ClientResult<std::optional<std::pair<DaemonClient, DaemonStatus>>> probe(
        const std::filesystem::path& data_dir);
    static ClientResult<std::optional<std::pair<DaemonClient, DaemonStatus>>> probe_with(
        const std::filesystem::path& data_dir, ClientResult<util::HttpClient> http);

    DaemonClient(DaemonClient&&) noexcept = default;
    DaemonClient& operator=(DaemonClient&&) noexcept = default;

    // A client of the same daemon with a handle of its own, for another thread.
    [[nodiscard]] ClientResult<DaemonClient> clone() const { return with_http(port_, token_, shared_http()); }

    [[nodiscard]] const std::string& base() const { return base_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }

    // The requests, not yet sent: the bearer token goes in a header only.
    [[nodiscard]] util::HttpRequest get(std::string_view path) const;
    [[nodiscard]] util::HttpRequest post(std::string_view path, const nlohmann::json& body) const;
    // Sends a request with its time-out (zero: none), giving the checked reply.
    ClientResult<util::HttpResponse> send(const util::HttpRequest& request, std::chrono::milliseconds timeout,
                                          std::stop_token stop = {});

    ClientResult<DaemonStatus> status() override;
    ClientResult<std::optional<nlohmann::json>> send_now(std::optional<std::int64_t> invoice_id) override;
    // POST /send-now of one document with its own time-out, given up when `stop` is requested;
    // none for 202, as send_now.
    ClientResult<std::optional<nlohmann::json>> send_document(std::int64_t invoice_id, std::chrono::milliseconds timeout,
                                                              std::stop_token stop = {});
    ClientResult<void> shutdown() override;
    ClientResult<void> sync_now(std::optional<std::int64_t> company_id) override;
    // POST /send-now of the send queue of one company: accepted by the daemon, which runs it
    // on its own and announces its end on the event stream.
    ClientResult<void> send_queue(std::int64_t company_id);
    ClientResult<void> data_changed(records::KsefEnvironment environment);
    // POST /recovery-notice: the notice about interrupted sends that the daemon parked for the
    // next window (handed out once), as `Notice`; none when the daemon holds none. The notice's
    // type lives with the application state, so callers name it.
    template <class Notice>
    ClientResult<std::optional<Notice>> take_recovery_notice() {
        auto raw = take_recovery_notice_json();
        if (!raw) return std::unexpected(std::move(raw.error()));
        const auto& json = *raw;
        if (!json) return std::optional<Notice>{};
        auto notice = records::read_json_value<Notice>(*json);
        if (!notice) return std::unexpected(ClientError::connection(notice.error()));
        return std::optional<Notice>(std::move(*notice));
    }
    // The "notice" member of the reply; none when it is null or absent.
    ClientResult<std::optional<nlohmann::json>> take_recovery_notice_json();
    // GET /events: an open stream once the daemon answered 2xx (no time-out but the connect's).
    ClientResult<EventStream> events();

private:
    DaemonClient(std::uint16_t port, AuthToken token, util::HttpClient http);
    ClientResult<void> post_ignoring_body(std::string_view path, const nlohmann::json& body,
                                          std::chrono::milliseconds timeout);

    std::string base_;
    AuthToken token_;
    std::uint16_t port_ = 0;
    util::HttpClient http_;
};

}  // namespace fakton::daemon_link
