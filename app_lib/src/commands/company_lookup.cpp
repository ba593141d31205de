/*
 * Turns a typed tax number into one company record. The number is cleaned and checked locally
 * first, so a malformed one costs no network traffic; then one GET is sent, and its outcome is
 * sorted by transport failure, HTTP status and body, in that order. Each stage relies on the one
 * before it having succeeded. Log lines keep the technical detail while the caller receives a
 * sentence for the user. The character-set table serves the text of an HTTP 400 reply; a
 * successful body goes to the JSON reader without it.
 */
#include "commands/company_lookup.hpp"

#include <array>
#include <cstdlib>
#include <optional>
#include <utility>

#include "records/json_record.hpp"
#include "util/text_util.hpp"
#include "util/http_client.hpp"
#include "util/iconv.hpp"
#include "util/log.hpp"
#include "util/nip.hpp"

namespace fakton::commands {

namespace {

using db::models::CompanyLookupResult;

constexpr const char* kCompanyLookupLogTarget = "app_lib::commands::company_lookup";
// One company record is a few kilobytes; a larger reply is refused before it is read.
constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 20;

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get(kCompanyLookupLogTarget); }

// Changes A to Z and leaves all other bytes alone, whatever the locale, so "ISO-8859-2" becomes
// "iso-8859-2", the spelling used in the label table.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The result is a view into the argument, so the caller's text must outlive it. Input made of
// white space alone gives an empty view.
std::string_view trim_ascii_whitespace(std::string_view text) {
    constexpr std::string_view ws = " \t\n\f\r";
    const auto first = text.find_first_not_of(ws);
    // Without this return, npos would reach substr as a start position and make it throw.
    if (first == std::string_view::npos) return {};
    // Both ends are inclusive, hence the + 1: in " utf-8 " the first kept index is 1 and the last
    // is 5, which gives a length of 5.
    return text.substr(first, text.find_last_not_of(ws) - first + 1);
}

// WHATWG encoding labels and the iconv name of the encoding each stands for.
struct LabelGroup {
    const char* iconv_name;
    // The list does not own its labels. The array behind it lives as long as the static table
    // initialised from it, so a LabelGroup should not be built from a temporary list and kept.
    std::initializer_list<std::string_view> labels;
};

// Built once, on the first call. Labels must be written in lower case, because the caller lowers
// the label before comparing. The size has to follow the rows: one row too many does not compile,
// while a missing one leaves an entry with a null iconv name and no labels, which matches nothing.
const std::array<LabelGroup, 37>& label_groups() {
    static const std::array<LabelGroup, 37> groups{{
        {"UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
        {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
        {"ISO-8859-2",
         {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
          "latin2"}},
        {"ISO-8859-3",
         {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
          "latin3"}},
        {"ISO-8859-4",
         {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
          "latin4"}},
        {"ISO-8859-5",
         {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
          "iso_8859-5:1988"}},
        {"ISO-8859-6",
         {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
          "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
        {"ISO-8859-7",
         {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
          "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
        {"ISO-8859-8",
         {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
          "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual", "csiso88598i", "iso-8859-8-i", "logical"}},
        {"ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
        {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
        {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
        {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
        {"ISO-8859-16", {"iso-8859-16"}},
        {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
        {"KOI8-U", {"koi8-ru", "koi8-u"}},
        {"MACINTOSH", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
        {"CP874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
        {"CP1250", {"cp1250", "windows-1250", "x-cp1250"}},
        {"CP1251", {"cp1251", "windows-1251", "x-cp1251"}},
        // The Encoding Standard reads Latin-1 and ASCII labels as windows-1252.
        {"CP1252",
         {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
          "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
          "x-cp1252"}},
        {"CP1253", {"cp1253", "windows-1253", "x-cp1253"}},
        {"CP1254",
         {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
          "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
        {"CP1255", {"cp1255", "windows-1255", "x-cp1255"}},
        {"CP1256", {"cp1256", "windows-1256", "x-cp1256"}},
        {"CP1257", {"cp1257", "windows-1257", "x-cp1257"}},
        {"CP1258", {"cp1258", "windows-1258", "x-cp1258"}},
        {"MAC-CYRILLIC", {"x-mac-cyrillic", "x-mac-ukrainian"}},
        {"GBK",
         {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
        {"GB18030", {"gb18030"}},
        {"BIG5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
        {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
        {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
        {"CP932", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
        {"CP949",
         {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601",
          "ksc_5601", "windows-949"}},
        {"UTF-16BE", {"unicodefffe", "utf-16be"}},
        {"UTF-16LE",
         {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
    }};
    return groups;
}

// The Encoding Standard gives these labels to its "replacement" decoder, which turns any non-empty
// body into a single U+FFFD instead of decoding it. They have no iconv name and so stay out of the
// table above.
constexpr std::array<std::string_view, 6> kReplacementLabels{"replacement", "csiso2022kr", "hz-gb-2312",
                                                             "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr"};

// The charset parameter of a Content-Type value, unquoted; none when absent.
std::optional<std::string> charset_of(std::string_view content_type) {
    // The media type before the first semicolon is skipped; `at` marks the semicolon in front of
    // the parameter being read.
    std::size_t at = content_type.find(';');
    while (at != std::string_view::npos) {
        const std::size_t next = content_type.find(';', at + 1);
        // For the last parameter there is no next semicolon, and a length of npos takes the rest
        // of the text.
        std::string_view param = content_type.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
        const auto eq = param.find('=');
        // The name is compared without regard to case or surrounding blanks, so " Charset =
        // latin2" is found too. A parameter without an equals sign is passed over.
        if (eq != std::string_view::npos && lower_ascii(trim_ascii_whitespace(param.substr(0, eq))) == "charset") {
            std::string_view value = trim_ascii_whitespace(param.substr(eq + 1));
            // The size test keeps a lone quotation mark from counting as both the opening and the
            // closing one, which would make the length size - 2 wrap around.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            // The first charset parameter wins; later ones are not looked at.
            return std::string(value);
        }
        at = next;
    }
    return std::nullopt;
}

// A code without a known phrase comes back from http_status_text as the bare number. That case is
// recognised by comparing the two texts, and a note is added so the log and the message do not
// show a number alone.
std::string status_line(long status) {
    std::string text = util::http_status_text(status);
    if (text == std::to_string(status)) text += " <unknown status code>";
    return text;
}

}  // namespace

CompanyLookupSettings CompanyLookupSettings::from_environment() {
    CompanyLookupSettings settings;
    // A variable that is set but empty counts as unset and keeps the default. Slashes at the end
    // are then removed one by one, since the request path added later starts with its own:
    // "host//" becomes "host".
    if (const char* value = std::getenv(company_lookup_base_address_env); value != nullptr && *value != '\0')
        settings.base_address = value;
    while (settings.base_address.ends_with('/')) settings.base_address.pop_back();
    return settings;
}

// Picks the iconv name in three steps: UTF-8 to begin with, an early return for the replacement
// labels, then the table. A label found nowhere leaves UTF-8 in place, so an unknown charset is
// not an error.
std::string decode_body_text(std::string_view body, std::string_view content_type) {
    const char* encoding = "UTF-8";
    if (auto charset = charset_of(content_type)) {
        // Trimmed again because blanks may stand inside the quotes: a value of " Latin2 " in
        // quotes becomes "latin2" and selects ISO-8859-2.
        const std::string label = lower_ascii(trim_ascii_whitespace(*charset));
        for (std::string_view replacement : kReplacementLabels)
            if (label == replacement) return body.empty() ? std::string() : std::string("\xEF\xBF\xBD");
        for (const auto& group : label_groups()) {
            for (std::string_view known : group.labels) {
                if (label == known) {
                    encoding = group.iconv_name;
                    // Leaves the inner loop alone; the remaining groups are still searched, so a
                    // label entered in two groups would take the later one.
                    break;
                }
            }
        }
    }
    // iconv lets sequences above U+10FFFF and the old 5- and 6-byte forms through.
    return util::text_util::to_valid_utf8(util::decode_to_utf8(body, encoding));
}

// Accepts the usual ways of writing the number: "123-456-32-18" becomes "1234563218". Other
// characters are kept rather than dropped, so a prefix such as "PL" makes the length 12 and the
// input is refused. A returned value has ten ASCII digits and has passed the check-digit test as
// well.
util::Result<std::string> clean_lookup_nip(std::string_view nip) {
    std::string cleaned;
    for (char c : util::text_util::trim(nip))
        if (c != ' ' && c != '-') cleaned += c;
    const bool ten_digits =
        cleaned.size() == 10 && cleaned.find_first_not_of("0123456789") == std::string::npos;
    // Tested before the checksum, so that nip_checksum_valid receives exactly ten digits.
    if (!ten_digits) return std::unexpected(std::string("NIP musi składać się z 10 cyfr"));
    // A NIP whose check digit is wrong cannot exist: the register is not asked about it.
    if (!util::nip_checksum_valid(cleaned))
        return std::unexpected(
            std::string("Ten NIP ma błędną cyfrę kontrolną, więc nie ma go w rejestrze — sprawdź, czy nie ma pomyłki."));
    return cleaned;
}

util::Result<CompanyLookupResult> search_company_by_nip(std::string_view input, const CompanyLookupSettings& settings,
                                                        std::stop_token stop) {
    auto nip = clean_lookup_nip(input);
    if (!nip) return std::unexpected(std::move(nip.error()));

    // The one timeout serves as the limit for connecting and for the whole request, so a slow
    // connection uses up the time left for the reply.
    auto client = util::HttpClient::create(
        {.connect_timeout = settings.timeout, .request_timeout = settings.timeout, .max_reply_bytes = kMaxReplyBytes});
    if (!client) {
        logger()->error("Company lookup: no HTTP client: {}", client.error());
        return std::unexpected(std::string("Nie udało się przygotować połączenia z serwisem wyszukiwania firm."));
    }

    // The cleaned number holds digits alone and needs no URL escaping. The stop token goes with
    // the request; a stopped request is answered below under the `aborted` kind.
    auto reply = client->get_detailed(settings.base_address + "/api/company?nip=" + *nip, {}, std::move(stop));
    if (!reply) {
        // Handled ahead of the general connection warning, so a timeout is logged once and under
        // its own words.
        if (reply.error().kind == util::HttpFailure::Kind::timeout) {
            logger()->warn("Company lookup timeout for NIP {}", *nip);
            return std::unexpected(std::string("Przekroczono czas oczekiwania na odpowiedź serwisu wyszukiwania firm"));
        }
        // libcurl's words are for the log; the user is told what happened in a sentence.
        logger()->warn("Company lookup connection error for NIP {}: {}", *nip, reply.error().message);
        switch (reply.error().kind) {
            case util::HttpFailure::Kind::connect:
                return std::unexpected(std::string(
                    "Nie udało się połączyć z serwisem wyszukiwania firm: serwer jest nieosiągalny albo odrzucił "
                    "połączenie. Sprawdź połączenie z internetem i spróbuj ponownie."));
            case util::HttpFailure::Kind::too_large:
                return std::unexpected(util::reply_too_large_text(kMaxReplyBytes) + ".");
            case util::HttpFailure::Kind::aborted:
                return std::unexpected(std::string("Wyszukiwanie firmy zostało przerwane."));
            // Already answered above; it is named here so that the switch can do without a default
            // and the compiler can point out a kind that is not handled.
            case util::HttpFailure::Kind::timeout:
            case util::HttpFailure::Kind::other: break;
        }
        return std::unexpected(std::string(
            "Połączenie z serwisem wyszukiwania firm nie powiodło się (przerwane połączenie albo błąd bezpiecznego "
            "połączenia). Spróbuj ponownie później."));
    }

    const long status = reply->status;
    // The status can be known although the body could not be read, so the two are judged
    // separately: a 404 with an unreadable body is still "not found".
    const std::optional<std::string>& body_error = reply->body_error;
    // Redirects that reach this point are refused as well: a 301 falls to the default case.
    if (status < 200 || status > 299) {
        switch (status) {
            case 400: {
                if (body_error) logger()->warn("Company lookup: HTTP 400 body unreadable: {}", *body_error);
                // The service's own explanation is shown to the user, so it must be readable text
                // in whatever charset the reply names; an unreadable body is replaced by a fixed
                // phrase.
                const std::string text =
                    body_error ? std::string("(nie udało się odczytać odpowiedzi serwisu)")
                               : decode_body_text(reply->body, reply->header("Content-Type").value_or(""));
                logger()->warn("Company lookup bad request (HTTP 400) for NIP {}: {}", *nip, util::excerpt_for_log(text));
                return std::unexpected("Nieprawidłowy NIP: " + text);
            }
            case 404:
                // An ordinary answer rather than a malfunction, hence the info level.
                logger()->info("Company lookup: no company found for NIP {}", *nip);
                return std::unexpected(std::string("Nie znaleziono firmy o podanym NIP"));
            case 429:
                logger()->warn("Company lookup rate-limited (HTTP 429) for NIP {}", *nip);
                return std::unexpected(std::string(
                    "Zbyt wiele zapytań do serwisu wyszukiwania firm. Odczekaj chwilę i spróbuj ponownie."));
            // Gateway errors are taken to mean that the register behind the service did not
            // answer. Other server errors, 500 and 503 among them, fall to the default case.
            case 502:
            case 504:
                logger()->warn("Company lookup GUS unavailable (HTTP {}) for NIP {}", status_line(status), *nip);
                return std::unexpected(std::string("Serwis GUS jest chwilowo niedostępny, spróbuj ponownie"));
            default:
                if (status >= 500 && status <= 599)
                    logger()->error("Company lookup server error HTTP {} for NIP {}", status_line(status), *nip);
                else
                    logger()->warn("Company lookup unexpected status HTTP {} for NIP {}", status_line(status), *nip);
                return std::unexpected("Błąd serwisu wyszukiwania (HTTP " + status_line(status) + ")");
        }
    }

    // An unreadable body is folded into the same Result as a failed parse, so one branch below
    // handles both.
    util::Result<CompanyLookupResult> result = body_error
                                                   ? util::Result<CompanyLookupResult>(std::unexpected(*body_error))
                                                   : records::read_json_text<CompanyLookupResult>(reply->body);
    if (!result) {
        logger()->error("Company lookup parse error for NIP {}: {}", *nip, result.error());
        return std::unexpected(std::string("Nie udało się odczytać danych firmy z odpowiedzi serwera"));
    }
    // A record can parse well and still name no company. It is refused here, so a caller that gets
    // a value can count on a non-empty name.
    if (result->name.empty()) {
        logger()->warn("Company lookup returned empty name for NIP {}", *nip);
        return std::unexpected(std::string("Serwis GUS zwrócił pustą nazwę firmy"));
    }
    return result;
}

}  // namespace fakton::commands
