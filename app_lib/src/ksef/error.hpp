#pragma once

// The one error of the KSeF layer. Most callers turn it into its text at once and carry the
// text on; other code recognises outages, rate limits and expired sessions by searching that
// text, so the texts below are fixed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ksef/rate_group.hpp"
#include "util/error.hpp"

namespace fakton::ksef {

struct KsefError {
    enum class Kind : std::uint8_t { Http, Api, RateLimited, Network, Parse, Crypto, Other, AuthRejected };

    Kind kind = Kind::Other;
    std::uint16_t status = 0;            // Http, Api: the reply's HTTP status (0: not from a reply)
    std::string code;                    // Api
    std::string message;                 // Http body, Api message, the text of the plain kinds,
                                         // AuthRejected description
    std::uint64_t retry_after_secs = 0;  // RateLimited
    RateGroup rate_group = RateGroup::All;  // RateLimited: the operation group KSeF limited
    std::uint32_t auth_code = 0;         // AuthRejected: the KSeF status code
    std::vector<std::string> details;    // AuthRejected

    static KsefError http(std::uint16_t status, std::string message);
    static KsefError api(std::string code, std::string message, std::uint16_t status = 0);
    static KsefError rate_limited(std::uint64_t seconds, RateGroup group = RateGroup::All);
    static KsefError network(std::string message);
    static KsefError parse(std::string message);
    static KsefError crypto(std::string message);
    static KsefError other(std::string message);
    static KsefError auth_rejected(std::uint32_t code, std::string description, std::vector<std::string> details);
    // A status of KSeF's own (405, 500, 550) saying the operation broke off on its side: nothing is
    // wrong with the request, it is to be made again later. Reads back as an outage.
    static KsefError interrupted(std::uint32_t code, std::string_view description,
                                 const std::vector<std::string>& details);
    // Whether a status code of an operation's status table is such a break-off; 405 is an
    // invoice whose processing was cancelled by an error of its session.
    static bool is_interruption_code(std::uint32_t code) { return code == 405 || code == 500 || code == 550; }
    // KSeF refused the company's login the right to send (a 403 of a session route, or status
    // 410 of an invoice): a blocker of the company, to be lifted by new permissions or a new
    // token, never a verdict on the invoice. `detail` is KSeF's own description.
    static KsefError permission_denied(std::string_view detail);
    // KSeF refused the company's login the right to read its invoices (a 403 of the invoice
    // metadata query): the company's blocker too, since a send without a known outcome can be
    // settled only by that reading.
    static KsefError read_permission_denied(std::string_view detail);
    static bool is_permission_status_code(std::uint32_t code) { return code == 410; }
    // The request was cut off because the process ends: no verdict of KSeF and no outage.
    // What it was part of is left as the next start finds it; what it asked may have reached
    // KSeF. Its text is the process's own sentence for work its end cut short.
    static KsefError work_ended();
    [[nodiscard]] bool ends_work() const { return kind == Kind::Other && message == util::work_ended_text; }
    static bool is_work_ended_message(std::string_view text) {
        return text.find(util::work_ended_text) != std::string_view::npos;
    }
    // A 403 answer, or a permission_denied.
    [[nodiscard]] bool denies_permission() const;
    // A 400 with a KSeF code: the request itself is refused and would be refused again.
    [[nodiscard]] bool is_coded_refusal() const;
    // A coded 400 on the session's opening or the send that names the session (none of that
    // number, its status forbids sending, its invoices are used up): the document was not
    // taken, and goes out in a new session.
    [[nodiscard]] bool refuses_session() const;
    // A coded 400 that names the Ministry's key the session key was wrapped with as unknown or
    // withdrawn: the key list is fetched again.
    [[nodiscard]] bool refuses_key() const;
    // KSeF named the Ministry's key unknown again right after its list was fetched anew: no
    // request wrapped with a key of that list gets through now. The pass that met it stops
    // once with this sentence.
    static KsefError key_still_refused();
    // Whether a text is that sentence, or a 21470 left after the key list was fetched again.
    static bool is_key_refusal_message(std::string_view text);
    static constexpr std::string_view key_refused_marker =
        "KSeF nie rozpoznaje klucza publicznego Ministerstwa Finansów";
    // A coded 400 about the document itself: the invoice's refusal.
    [[nodiscard]] bool refuses_document() const { return is_coded_refusal() && !refuses_session() && !refuses_key(); }
    // "KSeF odrzucił fakturę (kod 21405): …", the refusal's text for the invoice.
    [[nodiscard]] std::string refusal_text() const;

    // The opening words of every permission_denied text.
    static constexpr std::string_view permission_denied_marker = "KSeF odmówił uprawnień do wysyłki faktur tej firmy";
    static constexpr std::string_view read_permission_denied_marker =
        "KSeF odmówił uprawnień do odczytu faktur tej firmy";

    // "KSeF HTTP error 503: …", "KSeF rate limited (429), retry after 60s (group invoiceSend)", …
    [[nodiscard]] std::string to_string() const;
    // The error as a Polish sentence for the invoice and its reader, without the transport's
    // words (those go to the log with to_string()).
    [[nodiscard]] std::string user_text() const;
    // Why the Ministry's public key, needed for `needed_for` ("logowania w KSeF"), could not be
    // had: one Polish sentence of what happened and what to do. A rate limit keeps its own
    // words, from which its readers take the wait.
    [[nodiscard]] std::string key_fetch_failure(std::string_view needed_for) const;

    // A network failure, any 5xx answer, or an operation KSeF broke off on its side, in the
    // transport's words or in user_text()'s.
    static bool is_outage_message(std::string_view text);
    // The seconds after "KSeF rate limited (429), retry after ", searched anywhere in the text.
    static std::optional<std::uint64_t> rate_limit_retry_after(std::string_view text);
    // The group written after those seconds; `All` for a text that names none (a 429 of an
    // operation outside every group, or a text written before groups were told apart).
    static RateGroup rate_limit_group(std::string_view text);

    bool operator==(const KsefError&) const = default;
};

template <class T>
using KsefResult = std::expected<T, KsefError>;

}  // namespace fakton::ksef
