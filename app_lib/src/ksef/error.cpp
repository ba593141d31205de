/*
 * Builds KSeF errors and turns them into text: to_string gives the technical form, user_text the
 * sentence for the user. Both forms are also read back. The static readers at the end search a
 * plain text for the same markers the writers put in, so an error that was stored or passed on as
 * a string can still be told as an outage, a rate limit or a refused key. A change of wording must
 * therefore keep writers and readers in step, classify_credential_error included, which looks for
 * "(kod …)" and the permission markers.
 */
#include "ksef/error.hpp"

#include <charconv>

#include "util/text_util.hpp"

namespace fakton::ksef {
namespace {

// to_string writes the seconds right after this marker, and rate_limit_retry_after expects a digit
// there, so the trailing space matters.
constexpr std::string_view rate_limit_marker = "KSeF rate limited (429), retry after ";
// Begins with the "s" that to_string puts after the number of seconds; the reader meets it once
// the digits are removed.
constexpr std::string_view group_marker = "s (group ";
constexpr std::string_view interrupted_marker = "KSeF przerwał operację po swojej stronie";
// The opening words of user_text()'s sentences for an outage: read back as one, as the
// transport's words are.
constexpr std::string_view unreachable_marker = "Brak połączenia z KSeF: ";
// Ends at the open bracket because user_text continues it in two ways, with "odpowiedź HTTP …" or
// with "kod …".
constexpr std::string_view unavailable_marker = "KSeF jest chwilowo niedostępny (";

// Trimmed, then every trailing full stop dropped, then trimmed again.
std::string_view summary_piece(std::string_view text) {
    // The result is a view into the caller's text and must not outlive it. " Błąd serwera.. "
    // gives "Błąd serwera"; a text of nothing but blanks and full stops gives an empty piece,
    // which callers leave out.
    text = util::text_util::trim(text);
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return util::text_util::trim(text);
}

// Joins the pieces with one full stop each, however they were punctuated: "Błąd." with the details
// "Token wygasł" and "" gives "Błąd. Token wygasł.".
std::string auth_summary(const std::string& description, const std::vector<std::string>& details) {
    std::string summary;
    auto add = [&summary](std::string_view text) {
        const std::string_view piece = summary_piece(text);
        if (piece.empty()) return;
        if (!summary.empty()) summary += ". ";
        summary += piece;
    };
    add(description);
    for (const auto& detail : details) add(detail);
    if (summary.empty()) return "brak opisu";
    return summary + ".";
}

}  // namespace

KsefError KsefError::http(std::uint16_t status, std::string message) {
    return KsefError{.kind = Kind::Http, .status = status, .message = std::move(message)};
}
KsefError KsefError::api(std::string code, std::string message, std::uint16_t status) {
    return KsefError{.kind = Kind::Api, .status = status, .code = std::move(code), .message = std::move(message)};
}
// No message is stored; to_string and user_text make their sentences from the seconds and, in the
// first case, the group.
KsefError KsefError::rate_limited(std::uint64_t seconds, RateGroup group) {
    return KsefError{.kind = Kind::RateLimited, .retry_after_secs = seconds, .rate_group = group};
}
KsefError KsefError::network(std::string message) {
    return KsefError{.kind = Kind::Network, .message = std::move(message)};
}
KsefError KsefError::parse(std::string message) {
    return KsefError{.kind = Kind::Parse, .message = std::move(message)};
}
KsefError KsefError::crypto(std::string message) {
    return KsefError{.kind = Kind::Crypto, .message = std::move(message)};
}
KsefError KsefError::other(std::string message) {
    return KsefError{.kind = Kind::Other, .message = std::move(message)};
}
// The number goes into auth_code and not into code, so is_coded_refusal and the checks built on it
// stay false for a failed login.
KsefError KsefError::auth_rejected(std::uint32_t code, std::string description, std::vector<std::string> details) {
    return KsefError{.kind = Kind::AuthRejected,
                     .message = std::move(description),
                     .auth_code = code,
                     .details = std::move(details)};
}

// The result is of Kind::Other, so the code survives just in the text. The prefix says "(status
// …)" instead of "(kod …)", which keeps classify_credential_error from taking that number for a
// login-data failure.
KsefError KsefError::interrupted(std::uint32_t code, std::string_view description,
                                  const std::vector<std::string>& details) {
    std::string text = std::string(interrupted_marker) + " (status " + std::to_string(code) +
                       "): " + auth_summary(std::string(description), details);
    // KSeF's own details usually already ask for another try.
    if (text.find("Spróbuj ponownie") == std::string::npos) text += " Spróbuj ponownie później.";
    return other(std::move(text));
}

namespace {

// The marker must open the text, as denies_permission tests how the message starts. The
// consequence is added without a space and so brings its own comma. A detail "Brak roli." appears
// as " (Brak roli)"; an empty one leaves no brackets.
KsefError refused_permission(std::string_view marker, std::string_view detail, std::string_view consequence) {
    std::string text(marker);
    if (const std::string_view piece = summary_piece(detail); !piece.empty()) text += " (" + std::string(piece) + ")";
    text += consequence;
    // Each program resumes it its own way: the window by its button, the command line and an
    // agent by storing the token again.
    text += ". Po nadaniu uprawnień w KSeF wznów wysyłkę: w aplikacji Fakton przyciskiem \"Spróbuj ponownie\" w "
            "ustawieniach firmy, a w wierszu poleceń albo przez asystenta AI zapisując token na nowo (fakton-cli "
            "ksef-authorize - albo narzędzie ksef_authorize).";
    KsefError error = KsefError::other(std::move(text));
    // Kind::Other prints its message unchanged, so the status is kept in the field for code that
    // needs the number.
    error.status = 403;
    return error;
}

}  // namespace

KsefError KsefError::permission_denied(std::string_view detail) {
    return refused_permission(permission_denied_marker, detail, "");
}

KsefError KsefError::read_permission_denied(std::string_view detail) {
    return refused_permission(read_permission_denied_marker, detail,
                              ", a bez nich aplikacja nie sprawdzi, czy KSeF ma już wysłaną fakturę");
}

KsefError KsefError::work_ended() { return other(std::string(util::work_ended_text)); }

// A refusal comes in two shapes: the raw 403 answer, and the sentence made by refused_permission,
// known by its opening words. Another error of Kind::Other does not count, even if its status is
// 403.
bool KsefError::denies_permission() const {
    if (kind == Kind::Other)
        return message.starts_with(permission_denied_marker) || message.starts_with(read_permission_denied_marker);
    return (kind == Kind::Http || kind == Kind::Api) && status == 403;
}

// An answer of 400 without a code from KSeF is no coded refusal, so the session and key checks
// below cannot be true for it.
bool KsefError::is_coded_refusal() const { return kind == Kind::Api && status == 400 && !code.empty(); }

bool KsefError::refuses_session() const {
    // 21155: the session's invoices are used up; 21173: no session of that number; 21180: the
    // session's status forbids sending.
    return is_coded_refusal() && (code == "21155" || code == "21173" || code == "21180");
}

bool KsefError::refuses_key() const { return is_coded_refusal() && code == "21470"; }

// Being of Kind::Other, this error no longer satisfies refuses_key, so code that fetches keys
// again on that check will not do so for it. is_key_refusal_message still recognises it by the
// marker.
KsefError KsefError::key_still_refused() {
    return other(std::string(key_refused_marker) +
                 ", którym program zaszyfrował dane (kod 21470), także po ponownym pobraniu listy kluczy z KSeF. "
                 "Praca z KSeF dla tej firmy została przerwana do następnej próby — spróbuj ponownie później, a jeśli "
                 "błąd się powtarza, zaktualizuj program Fakton.");
}

// Two wordings reach this point: the sentence of key_still_refused, and to_string of the API error
// itself. The search runs over the whole text, so a prefix added by a caller does no harm.
bool KsefError::is_key_refusal_message(std::string_view text) {
    return text.find(key_refused_marker) != std::string_view::npos ||
           text.find("KSeF API error 21470") != std::string_view::npos;
}

// Meant for errors that carry a code. Code "123" with the message "Zły numer." gives "KSeF
// odrzucił fakturę (kod 123): Zły numer."; with an empty message the text ends after the bracket.
std::string KsefError::refusal_text() const {
    std::string text = "KSeF odrzucił fakturę (kod " + code + ")";
    if (const std::string_view piece = summary_piece(message); !piece.empty()) text += ": " + std::string(piece);
    return text + ".";
}

// Several of these English openings are searched for by is_outage_message and
// is_key_refusal_message, so they are more than log wording.
std::string KsefError::to_string() const {
    switch (kind) {
        case Kind::Http: return "KSeF HTTP error " + std::to_string(status) + ": " + message;
        case Kind::Api: return "KSeF API error " + code + ": " + message;
        case Kind::RateLimited: {
            std::string text = std::string(rate_limit_marker) + std::to_string(retry_after_secs) + "s";
            // RateGroup::All is left unwritten, and rate_limit_group answers All when it finds no
            // group, so the value survives the way through text and back.
            if (rate_group != RateGroup::All) text += " (group " + std::string(rate_group_name(rate_group)) + ")";
            return text;
        }
        case Kind::Network: return "KSeF network error: " + message;
        case Kind::Parse: return "Nie udało się odczytać odpowiedzi KSeF: " + message;
        case Kind::Crypto: return "KSeF crypto error: " + message;
        case Kind::Other: return message;
        case Kind::AuthRejected:
            return "Uwierzytelnianie KSeF nie powiodło się (kod " + std::to_string(auth_code) +
                   "): " + auth_summary(message, details);
    }
    return message;
}

// The raw message of HTTP, network, parse and crypto errors is withheld here, as it may be
// technical or in English; to_string keeps it.
std::string KsefError::user_text() const {
    // Status 503 gives "KSeF jest chwilowo niedostępny (odpowiedź HTTP 503). …", which
    // is_outage_message finds by its opening.
    auto unavailable = [this] {
        return std::string(unavailable_marker) + "odpowiedź HTTP " + std::to_string(status) +
               "). Spróbuj ponownie później.";
    };
    switch (kind) {
        case Kind::Http:
            if (status >= 500) return unavailable();
            return "KSeF odpowiedział nieoczekiwanym błędem (HTTP " + std::to_string(status) + ").";
        case Kind::Api: {
            // Without KSeF's code the message is only the status's own English phrase.
            if (code.empty()) {
                if (status >= 500) return unavailable();
                return "KSeF odpowiedział nieoczekiwanym błędem (HTTP " + std::to_string(status) + ").";
            }
            // The opening depends on the status, so a coded 5xx answer is also read back as an
            // outage, while a coded 4xx answer is not.
            std::string text = status >= 500 ? std::string(unavailable_marker) + "kod " + code + ")"
                                              : "KSeF odpowiedział błędem (kod " + code + ")";
            if (const std::string_view piece = summary_piece(message); !piece.empty()) text += ": " + std::string(piece);
            return text + ".";
        }
        // This sentence lacks rate_limit_marker, so rate_limit_retry_after finds no waiting time
        // in it. Text meant to be read back has to come from to_string.
        case Kind::RateLimited:
            return "KSeF ograniczył liczbę zapytań; kolejna próba będzie możliwa za " +
                   std::to_string(retry_after_secs) + " s.";
        case Kind::Network:
            return std::string(unreachable_marker) +
                   "serwer nie odpowiedział albo połączenie zostało przerwane. Spróbuj ponownie później.";
        case Kind::Parse: return "KSeF przysłał odpowiedź, której nie udało się odczytać.";
        case Kind::Crypto: return "Nie udało się przygotować szyfrowania faktury do wysyłki do KSeF.";
        case Kind::Other:
        case Kind::AuthRejected: return to_string();
    }
    return to_string();
}

std::string KsefError::key_fetch_failure(std::string_view needed_for) const {
    // Uses to_string here because user_text would lose the marker, and with it the waiting time
    // and group that the readers below recover.
    if (kind == Kind::RateLimited) return "Nie udało się pobrać klucza publicznego MF: " + to_string();
    return "Nie udało się pobrać klucza publicznego Ministerstwa Finansów, potrzebnego do " +
           std::string(needed_for) + ". " + user_text();
}

// The "5" stands for the first digit of the status: "KSeF HTTP error 503: …" is an outage, "KSeF
// HTTP error 404: …" is not.
bool KsefError::is_outage_message(std::string_view text) {
    return text.find("KSeF network error:") != std::string_view::npos ||
           text.find("KSeF HTTP error 5") != std::string_view::npos ||
           text.find(interrupted_marker) != std::string_view::npos ||
           text.find(unreachable_marker) != std::string_view::npos ||
           text.find(unavailable_marker) != std::string_view::npos;
}

// "KSeF rate limited (429), retry after 45s" gives 45, also with other words around it. Nothing is
// returned when the marker is absent or no digit follows it.
std::optional<std::uint64_t> KsefError::rate_limit_retry_after(std::string_view text) {
    const auto at = text.find(rate_limit_marker);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(at + rate_limit_marker.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, seconds);  // NOLINT(bugprone-suspicious-stringview-data-usage): a bounded range
    // A number too large for 64 bits is treated as unreadable instead of being cut to some shorter
    // wait.
    if (ec != std::errc{} || end != rest.data() + digits) return std::nullopt;
    return seconds;
}

// Falls back to All whenever the text names no group: no marker, no bracket after the seconds, no
// closing bracket, or a name that rate_group_from_name does not know.
RateGroup KsefError::rate_limit_group(std::string_view text) {
    const auto at = text.find(rate_limit_marker);
    if (at == std::string_view::npos) return RateGroup::All;
    std::string_view rest = text.substr(at + rate_limit_marker.size());
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
    // After the digits a text without a group has just "s" left, which does not match the longer
    // marker.
    if (!rest.starts_with(group_marker)) return RateGroup::All;
    rest.remove_prefix(group_marker.size());
    const auto close = rest.find(')');
    if (close == std::string_view::npos) return RateGroup::All;
    return rate_group_from_name(rest.substr(0, close)).value_or(RateGroup::All);
}

}  // namespace fakton::ksef
