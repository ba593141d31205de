/*
 * Carries a submitted KSeF login through to its tokens and turns what can go wrong on the way into
 * typed errors and Polish sentences. AuthContext::from_company settles whose context is used; that
 * value then feeds the token request document, and later the failure text. poll_and_redeem repeats
 * a status query and redeems the authentication token only after KSeF answers 200. Requests go
 * through the KsefClient passed in, and nothing here keeps state between calls. cert_subject reads
 * the holder out of a certificate, and auth_failure_message uses that holder to say who lacks the
 * permissions.
 */
#include "ksef/auth.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include "crypto/xades.hpp"
#include "ksef/client.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"

namespace fakton::ksef {
namespace {

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get("app_lib::ksef::auth"); }

// Sleeps for `duration` unless a stop is requested first; false when stopped.
bool wait_for(std::chrono::milliseconds duration, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    return !cv.wait_for(lock, stop, duration, [] { return false; });
}

// True for an empty text as well, so callers check the length first. Only ASCII digits count,
// whatever the locale.
bool all_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// A failed login KSeF reports as 400 whose description or details speak of the certificate
// ("Nieważny certyfikat.", "Niezaufany łańcuch certyfikatów.", …): the certificate itself failed.
bool names_certificate(const KsefError& error) {
    // The first letter is left out so that "Certyfikat" and "certyfikat" both match, as do
    // inflected forms such as "certyfikatów". The rest is case-sensitive: "CERTYFIKAT" does not
    // match.
    auto mentions = [](std::string_view text) {
        return text.find("ertyfikat") != std::string_view::npos;
    };
    if (mentions(error.message)) return true;
    return std::any_of(error.details.begin(), error.details.end(), mentions);
}

}  // namespace

// A missing or blank IDWew means the company logs in under its NIP. An IDWew that is set but
// unusable is an error and never falls back to the NIP, which would log in to a different context
// than the one configured.
util::Result<AuthContext> AuthContext::from_company(std::string_view nip, std::optional<std::string_view> idwew) {
    if (idwew && !util::text_util::is_blank(*idwew)) {
        const std::string trimmed(util::text_util::trim(*idwew));
        if (!util::text_util::is_valid_idwew(trimmed)) {
            return std::unexpected("Zapisany identyfikator wewnętrzny jednostki '" + trimmed +
                                   "' ma niepoprawny format — popraw ustawienie \"Kontekst uwierzytelniania KSeF\" "
                                   "w Ustawieniach firmy");
        }
        // The unit must belong to this company: with NIP 1234567890 an identifier has to begin
        // with exactly those ten characters. The trimmed text is what is stored, so blanks around
        // the setting never reach the request.
        if (nip.size() == 10 && trimmed.compare(0, 10, nip) == 0) return AuthContext{Kind::InternalId, trimmed};
        return std::unexpected("Zapisany identyfikator wewnętrzny jednostki '" + trimmed +
                               "' nie pasuje do NIP firmy (" + std::string(nip) +
                               ") — zaktualizuj ustawienie \"Kontekst uwierzytelniania KSeF\" w Ustawieniach firmy");
    }
    // The NIP is taken as given; its length and digits are not checked on this path.
    return AuthContext{Kind::Nip, std::string(nip)};
}

// The type strings are the same words that build_auth_token_request_xml uses as element names;
// keep the two in step.
ContextIdentifier AuthContext::to_context_identifier() const {
    return ContextIdentifier{.type = kind == Kind::Nip ? "Nip" : "InternalId", .value = value};
}

std::string AuthContext::to_string() const { return (kind == Kind::Nip ? "NIP " : "IDWew ") + value; }

// The element name comes from two fixed literals and needs no escaping, while the challenge and
// the context value are data and get it. No whitespace is put between elements, since it would
// become part of the signed content.
std::string build_auth_token_request_xml(std::string_view challenge, const AuthContext& context) {
    const char* element = context.kind == AuthContext::Kind::Nip ? "Nip" : "InternalId";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><AuthTokenRequest xmlns=\"";
    xml += crypto::kAuthTokenRequestNamespace;
    // The canonical-form escaping of the signer: the signed document must be its own C14N form.
    xml += "\"><Challenge>" + crypto::xml_escape(challenge) + "</Challenge><ContextIdentifier><";
    xml += element;
    xml += ">" + crypto::xml_escape(context.value) + "</" + element + "></ContextIdentifier>";
    xml += "<SubjectIdentifierType>certificateSubject</SubjectIdentifierType></AuthTokenRequest>";
    return xml;
}

// Waits before every poll, the first included, so the defaults of 30 attempts at 2000 ms give
// about 60 seconds of waiting, plus the time the requests take. Failed polls use up attempts too.
KsefResult<TokenRedeemResponse> poll_and_redeem(KsefClient& client, std::string_view reference_number,
                                                std::string_view authentication_token, const PollSettings& settings,
                                                const std::stop_token& stop) {
    // The reference is percent-encoded, so a character such as "/" becomes "%2F" and cannot add a
    // path level.
    const std::string path = "/auth/" + path_segment(reference_number);
    int failures = 0;
    bool authenticated = false;
    // A token without a stop state, such as the default argument, could never end a wait, so the
    // one from the settings stands in for it.
    const std::stop_token& waits = stop.stop_possible() ? stop : settings.stop;
    for (int attempt = 1; attempt <= settings.attempts && !authenticated; ++attempt) {
        if (!(settings.clock ? settings.clock->sleep_for(settings.interval, waits) : wait_for(settings.interval, waits))) return std::unexpected(KsefError::other("Uwierzytelnianie KSeF przerwane."));
        auto status = client.get_page<AuthStatusResponse>(path, authentication_token);
        // Comes before the failure count: an error that ends the work is handed back at once and
        // is not retried.
        if (!status && status.error().ends_work()) return std::unexpected(std::move(status.error()));
        if (!status) {
            ++failures;
            logger()->warn("KSeF auth poll attempt {} error ({} consecutive): {}", attempt, failures,
                           status.error().to_string());
            // Only an unbroken run counts, because a readable reply sets the counter back to zero.
            // Four failures, one reply and four more failures keep polling; a fifth in a row
            // returns that last error.
            if (failures >= 5) return std::unexpected(std::move(status.error()));
            continue;
        }
        failures = 0;
        const StatusInfo& info = status->status;
        logger()->info("KSeF auth poll attempt {}: code={}, description={}", attempt, info.code, info.description);
        // 100 means the login is still being processed. Any code other than 100 and 200 ends the
        // polling below, with no further attempt.
        if (info.code == 100) continue;
        if (info.code == 200) {
            authenticated = true;
            break;
        }
        // KSeF may leave the details out; an empty list lets the joins and error constructors
        // below work without a check.
        std::vector<std::string> details = info.details.value_or(std::vector<std::string>{});
        if (KsefError::is_interruption_code(info.code)) {
            // The login broke off inside KSeF; the credential is not to blame and a later login may pass.
            logger()->warn("KSeF auth interrupted by KSeF: code={}, description={}, details={}", info.code,
                           info.description, util::text_util::join(details, "; "));
            return std::unexpected(KsefError::interrupted(info.code, info.description, details));
        }
        logger()->warn("KSeF auth rejected: code={}, description={}, details={}", info.code, info.description,
                       util::text_util::join(details, "; "));
        return std::unexpected(KsefError::auth_rejected(info.code, info.description, std::move(details)));
    }
    if (!authenticated) {
        return std::unexpected(KsefError::other(
            "KSeF nie potwierdził uwierzytelnienia w ciągu 60 sekund. Spróbuj ponownie za chwilę."));
    }
    // Reached only after a 200 status. The call is made with the authentication token, and its
    // outcome goes to the caller unchanged, with no retry here.
    return client.post_empty<TokenRedeemResponse>("/auth/token/redeem", authentication_token);
}

// Uses the raw call, so the HTTP status is judged here rather than by the client. A transport
// failure is passed on as it came.
KsefResult<void> close_session(KsefClient& client, std::string_view reference_number, std::string_view access_token) {
    auto response =
        client.raw_post_empty("/sessions/online/" + path_segment(reference_number) + "/close", access_token);
    if (!response) return std::unexpected(std::move(response.error()));
    // Taken before the general error path, which would lose the waiting time. retry_after_secs
    // gives 60 when the header is missing or unreadable.
    if (response->status == 429) {
        const std::uint64_t seconds = retry_after_secs(*response);
        logger()->warn("KSeF rate limited on session close {}, retry after {}s", reference_number, seconds);
        return std::unexpected(KsefError::rate_limited(seconds, RateGroup::OnlineSession));
    }
    // The status alone decides success; the body is not looked at, even if it arrived incomplete.
    if (response->status >= 200 && response->status <= 299) {
        logger()->info("KSeF session closed: ref={}", reference_number);
        return {};
    }
    std::string body = response->body;
    if (const auto& body_error = response->body_error) {
        logger()->warn("Failed to read session close response body: {}", *body_error);
        // A partial body could be misread as KSeF's reason. With an empty one error_from_reply
        // falls back to the status phrase, for example "Service Unavailable" for 503.
        body.clear();
    }
    logger()->error("KSeF session close HTTP {}: {}", util::http_status_text(response->status),
                    util::excerpt_for_log(body));
    return std::unexpected(error_from_reply(response->status, body));
}

// Gives nullopt both for bytes that do not parse as a certificate and for a subject without a
// matching entry. Only prefix, length and digits are tested, not check digits.
std::optional<CertSubject> cert_subject(std::span<const std::uint8_t> certificate_der) {
    // d2i_X509 moves the pointer it is given, so it gets a local copy.
    const unsigned char* cursor = certificate_der.data();
    X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(certificate_der.size()));
    if (cert == nullptr) return std::nullopt;
    std::optional<CertSubject> found;
    // The name and its entries belong to the certificate and must not be freed or used after
    // X509_free. The result holds its own strings, so it outlives them.
    const X509_NAME* name = X509_get_subject_name(cert);
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count && !found; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
        if (nid != NID_serialNumber && nid != NID_organizationIdentifier) continue;
        unsigned char* utf8 = nullptr;
        // On success OpenSSL allocates the buffer, which is copied and released at once; a
        // negative length means there is nothing to release.
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        if (length < 0) continue;
        const std::string value(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
        OPENSSL_free(utf8);
        const std::string_view text = util::text_util::trim(value);
        // The six-character prefix plus 11 digits of a PESEL make 17; plus 10 digits of a NIP they
        // make 16, as in "VATPL-1234567890". Anything else leaves the result empty and the search
        // goes on.
        if (text.size() == 17 && text.starts_with("PNOPL-") && all_digits(text.substr(6))) {
            found = CertSubject{CertSubject::Kind::Pesel, std::string(text.substr(6))};
        } else if (text.size() == 16 && (text.starts_with("VATPL-") || text.starts_with("TINPL-")) &&
                   all_digits(text.substr(6))) {
            found = CertSubject{CertSubject::Kind::Nip, std::string(text.substr(6))};
        }
    }
    X509_free(cert);
    return found;
}

// The checks run from general to specific and the first match returns. A rejection code that does
// not fit the credential kind, such as 450 for a certificate, drops to the last line, which gives
// KSeF's own text and the hint.
std::string auth_failure_message(const KsefError& error, const LoginCredential& credential, const AuthContext& context,
                                 records::KsefEnvironment environment) {
    const bool internal = context.kind == AuthContext::Kind::InternalId;
    // Worded to follow "do" or "w kontekście", as in "do firmy NIP 1234567890".
    const std::string label = (internal ? "jednostki " : "firmy NIP ") + context.value;
    std::string phrase = "w środowisku produkcyjnym";
    std::string application = "Aplikacji Podatnika KSeF (produkcja)";
    if (environment == records::KsefEnvironment::test) {
        phrase = "w środowisku testowym";
        application = "Aplikacji Podatnika KSeF (test)";
    } else if (environment == records::KsefEnvironment::demo) {
        phrase = "w środowisku demo";
        application = "Aplikacji Podatnika KSeF (demo)";
    }
    // Stays empty for a NIP context, so it can be appended without a condition.
    const std::string hint = internal
                                 ? " Sprawdź, czy token/certyfikat został wygenerowany w kontekście identyfikatora "
                                   "wewnętrznego jednostki (NIP-XXXXX), a nie dla głównego NIP."
                                 : "";
    const bool token = credential.kind == LoginCredential::Kind::Token;
    // Cut off by the process's end: the login is not to blame, and the next start logs in again.
    if (error.ends_work()) return error.to_string();
    const std::string text = error.to_string();
    if (error.kind != KsefError::Kind::AuthRejected) {
        return (token ? "Uwierzytelnianie KSeF nie powiodło się: " : "Uwierzytelnianie certyfikatem KSeF nie powiodło się: ") +
               text + hint;
    }
    if (error.auth_code == 415 && token) {
        const std::string sentence = internal ? "Może to być token głównego NIP zamiast jednostki albo z innego środowiska."
                                              : "Może to być token innej firmy albo z innego środowiska.";
        return "Token KSeF nie ma uprawnień do " + label + " " + phrase + " (kod 415). " + sentence +
               " Wygeneruj token w kontekście " + label + " w " + application +
               " i zapisz go w ustawieniach firmy albo nadaj uprawnienia osobie, która wygenerowała token. Każde "
               "środowisko ma osobne uprawnienia.";
    }
    // Only certificates get here, as the token case has returned above.
    if (error.auth_code == 415) {
        std::string who = "osoby z certyfikatu";
        if (credential.subject && credential.subject->kind == CertSubject::Kind::Pesel) {
            const std::string& pesel = credential.subject->value;
            bool ascii = true;
            for (char c : pesel) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
            // Shows the first four and last three characters, so 12345678901 becomes "1234…901".
            // With seven or fewer the two pieces would reveal the whole value, and cutting
            // non-ASCII text by bytes could split a character; both cases show only "…".
            who = "osoby PESEL " + ((ascii && pesel.size() > 7) ? pesel.substr(0, 4) + "…" + pesel.substr(pesel.size() - 3)
                                                                 : std::string("…"));
        } else if (credential.subject) {
            who = "podmiotu NIP " + credential.subject->value;
        }
        return "KSeF nie znalazł uprawnień " + who + " do " + label + " " + phrase +
               " (kod 415). Certyfikat jest poprawny, wymiana go nie pomoże. Nadaj uprawnienia w " + application +
               " i spróbuj ponownie. Każde środowisko ma osobne uprawnienia.";
    }
    if (error.auth_code == 450 && token) {
        return "KSeF odrzucił token jako nieprawidłowy albo unieważniony (kod 450). Wygeneruj nowy token w kontekście " +
               label + " w " + application + " i zapisz go w ustawieniach firmy.";
    }
    // 400 is a general code, so it counts as a certificate problem only when KSeF's text mentions
    // one.
    if (!token && (error.auth_code == 460 || (error.auth_code == 400 && names_certificate(error)))) {
        return "KSeF odrzucił certyfikat jako nieważny, odwołany albo zawieszony (kod 460). Wygeneruj nowy certyfikat "
               "uwierzytelniający w " +
               application + " i dodaj go w ustawieniach firmy.";
    }
    return text + hint;
}

}  // namespace fakton::ksef
