/*
 * Builds one e-mail and sends it through a libcurl SMTP session, or tries the same session without
 * a message. Both paths go through open_session, which checks the host, applies the rule on
 * unencrypted logins and sets TLS, time-outs and credentials before anything connects. send_mail
 * first reduces both addresses to bare ones, then writes the header lines, encoding and folding
 * them where needed, and adds body and attachment as MIME parts. libcurl keeps pointers to the
 * error buffer, the lists and the stop token, so these live in the calling function until
 * curl_easy_perform has returned.
 */
#include "mail/transport.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <memory>
#include <vector>

#include "util/text_util.hpp"
#include "util/uuid.hpp"

namespace fakton::mail {
namespace {

// One deleter serves three libcurl types by overload. Where CURL is a typedef for void, a pointer
// type without its own overload would convert to it and end up in curl_easy_cleanup, so a further
// libcurl type needs a further overload.
struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// Covers NUL, tab, CR, LF and DEL. Bytes from 0x80 up are not controls here, so UTF-8 text passes
// unchanged.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The characters of an RFC 5322 atom. The dot is not among them: parse_mail_address allows it
// separately, and a display name containing one is no plain atom.
bool is_atext(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Three bytes become four digits, and the rest is padded with '=': "M" gives "TQ==", "Ma" gives
// "TWE=". No line breaks are added, since an encoded word must stay in one piece.
std::string base64(std::string_view bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts to unsigned char matter: a negative char would be sign-extended and set bits
        // that belong to its neighbours.
        const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out.push_back(kDigits[(n >> shift) & 0x3f]);
    }
    // One or two bytes are left over. The first two digits are always needed, the third only when
    // a second byte exists, and the fourth is always padding.
    if (i < bytes.size()) {
        auto n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(kDigits[(n >> 18) & 0x3f]);
        out.push_back(kDigits[(n >> 12) & 0x3f]);
        out.push_back(i + 1 < bytes.size() ? kDigits[(n >> 6) & 0x3f] : '=');
        out.push_back('=');
    }
    return out;
}

// Lines of the text part end in CRLF, as quoted-printable expects; a lone LF would be
// encoded as a character.
std::string crlf_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The CR of a CRLF pair is skipped and the LF after it writes both characters, so "a\r\nb"
        // stays as it is instead of getting two line ends. A lone CR counts as a line end too.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n' || text[i] == '\r') {
            out += "\r\n";
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

// Control characters as blanks, so a text cannot end its header line.
std::string blank_controls(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (unsigned char c : text) clean.push_back(is_control(c) ? ' ' : static_cast<char>(c));
    return clean;
}

// The parameter is unsigned on purpose: with a signed char each byte of a letter like "ą" would be
// negative and pass as below 0x80.
bool is_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](unsigned char c) { return c < 0x80; });
}

// The bytes an encoded word carries: 42 give 56 characters of base64, so "Subject: " and one
// word stay within the 78 characters a line should keep.
constexpr std::size_t kEncodedChunk = 42;
// Longer ASCII words are encoded too, so that every word fits on a folded line.
constexpr std::size_t kPlainWord = 66;

// A word containing "=?" is encoded although it is ASCII, because a reader could otherwise decode
// the literal text as an encoded word. An empty word needs no encoding.
bool needs_encoding(std::string_view word, bool phrase) {
    if (word.size() > kPlainWord || !is_ascii(word) || word.find("=?") != std::string_view::npos) return true;
    // In a display name a plain word must be an atom: "Bcc:" or "a@b" there would change the
    // address list.
    return phrase && !std::ranges::all_of(word, [](unsigned char c) { return is_atext(c); });
}

// Splits at every single blank and keeps empty words, so joining the words with one blank each
// restores the text: "a  b" gives "a", "" and "b", and an empty text gives one empty word. The
// views point into the argument, which must outlive them.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (true) {
        const std::size_t space = text.find(' ', start);
        words.push_back(text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
        if (space == std::string_view::npos) return words;
        start = space + 1;
    }
}

// Encoded words of at most kEncodedChunk bytes each; a cut never splits a UTF-8 character.
void append_encoded(std::string& out, std::string_view bytes) {
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = std::min(bytes.size(), start + kEncodedChunk);
        while (end < bytes.size() && end > start && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
        // The blank separates two encoded words and gives fold_header a place to break; a reader
        // drops it when decoding, so the text gains no blank.
        if (start > 0) out += ' ';
        // The wrapping adds 12 characters, so a full chunk makes 56 + 12 = 68, and 77 with
        // "Subject: " in front.
        out += "=?UTF-8?B?" + base64(bytes.substr(start, end - start)) + "?=";
        start = end;
    }
}

// Copies plain words as they are and turns each run of other words into encoded text. In "Faktura
// ąb ęc 7" the words "Faktura" and "7" stay readable, while "ąb ęc" is encoded as one run
// including its blank.
std::string encode_words(std::string_view text, bool phrase) {
    // The words below are views into this copy, so it has to live until the function returns.
    const std::string clean = blank_controls(text);
    const std::vector<std::string_view> words = split_words(clean);
    std::string out;
    for (std::size_t i = 0; i < words.size();) {
        if (i > 0) out += ' ';
        if (!needs_encoding(words[i], phrase)) {
            out += words[i++];
            continue;
        }
        // A run of words to encode takes the blanks between them (and empty words, i.e. double
        // blanks) into its encoded text: a reader drops the blanks between two encoded words.
        std::size_t end = i + 1;
        while (end < words.size() && (words[end].empty() || needs_encoding(words[end], phrase))) ++end;
        // The words are adjacent slices of the same string, so the run from the start of the first
        // to the end of the last also contains the blanks between them.
        const char* first = words[i].data();
        const char* last = words[end - 1].data() + words[end - 1].size();
        append_encoded(out, std::string_view(first, static_cast<std::size_t>(last - first)));
        i = end;
    }
    return out;
}

// Gives the name in one of two forms: a quoted string for ASCII, where a comma or "@" is harmless
// to the address list, or encoded words. Quoting leaves word lengths as they are, so a name with
// an overlong word is encoded as well to stay foldable.
std::string quoted_display_name(std::string_view name) {
    const std::string clean = blank_controls(name);
    const bool long_word =
        std::ranges::any_of(split_words(clean), [](std::string_view w) { return w.size() > kPlainWord; });
    if (!is_ascii(clean) || long_word) return encode_words(clean, true);
    std::string out = "\"";
    for (char c : clean) {
        // Within quotes these two characters have a meaning of their own: unescaped, a quote in
        // the name would end the string early. The name A "B" is written as "A \"B\"".
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// This machine: its name, an IPv4 address of 127.0.0.0/8 written out in full, or ::1. A name
// that merely starts like one ("127.mail.example.com") is another host.
bool is_loopback(std::string_view host) {
    // The comparison is exact, so another spelling such as "LOCALHOST" is treated as a remote
    // host, for which an unencrypted login is refused.
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    const std::string text(host);
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

util::Result<std::string> server_url(const MailServer& server) {
    if (server.host.empty()) return std::unexpected(std::string("brak nazwy hosta"));
    // The host is pasted into a URL, so characters that could start a path, a user part or a query
    // ("/", "@", "?") are refused instead of escaped.
    for (unsigned char c : server.host)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '_' || c == '[' || c == ']'))
            return std::unexpected(std::string("niedozwolony znak w nazwie hosta"));
    std::string host = server.host;
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    const char* scheme = server.security == MailSecurity::implicit_tls ? "smtps://" : "smtp://";
    return scheme + host + ":" + std::to_string(server.port);
}

}  // namespace

namespace {

// The handle of one session: address, TLS, time-outs and login, as a send and a check share.
util::Result<CurlPtr<CURL>> open_session(const MailServer& server, char* error_buffer) {
    auto url = server_url(server);
    if (!url) return std::unexpected("Nieprawidłowy serwer SMTP: " + url.error());
    // Checked before a handle exists, so a refused login never opens a connection, for a send and
    // a test alike.
    if (auto allowed = check_login_transport(server); !allowed) return std::unexpected(std::move(allowed.error()));
    const bool login = !server.username.empty() || !server.password.empty();
    CurlPtr<CURL> curl(curl_easy_init());
    if (!curl) return std::unexpected(std::string("libcurl nie dał uchwytu"));
    CURL* h = curl.get();
    // libcurl copies string options, so the URL may go out of scope when this function returns.
    curl_easy_setopt(h, CURLOPT_URL, url->c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // CURLUSESSL_ALL makes the session fail when the server does not offer STARTTLS, instead of
    // going on in the clear. With implicit TLS the smtps scheme already encrypts, so no upgrade is
    // asked for.
    curl_easy_setopt(h, CURLOPT_USE_SSL, server.security == MailSecurity::starttls ? CURLUSESSL_ALL : CURLUSESSL_NONE);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to match the host name; the peer check above covers
    // only the chain of authorities.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!server.ca_bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, server.ca_bundle.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(server.timeout.count()));
    // This option takes whole seconds, so the milliseconds are rounded up: 1500 becomes 2, and a
    // time-out below a second does not shrink to 0, which would not mean a short wait.
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>((server.timeout.count() + 999) / 1000));
    // Keeps libcurl from using signals for its time-outs, which is not suitable in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The asterisk matches every host, so proxy settings from the environment are not used.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    // The buffer belongs to the caller and must outlive the handle returned here.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    if (login) {
        curl_easy_setopt(h, CURLOPT_USERNAME, server.username.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, server.password.c_str());
    }
    return curl;
}

// Prefers the detailed text of this session and falls back to libcurl's general one. That works
// only because the callers zero the buffer first; the number in brackets identifies the error
// whatever the wording.
std::string curl_failure(CURLcode code, const char* error_buffer) {
    std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    return text + " (curl " + std::to_string(static_cast<int>(code)) + ")";
}

// Reports all bytes as taken; a smaller number would make libcurl abort with a write error.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// A value other than 0 makes libcurl abort the transfer. It calls this while waiting too, so a
// stop also ends an exchange with a silent server.
int check_stop(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0;
}

}  // namespace

util::Result<void> check_login_transport(const MailServer& server) {
    const bool login = !server.username.empty() || !server.password.empty();
    if (login && server.security == MailSecurity::none && !is_loopback(server.host))
        return std::unexpected(std::string(
            "Logowanie bez szyfrowania jest dozwolone tylko do serwera na tym komputerze. Wybierz szyfrowanie tls "
            "lub starttls albo usuń użytkownika i hasło."));
    return {};
}

util::Result<std::string> parse_mail_address(std::string_view text) {
    const std::string_view address = util::text_util::trim(text);
    if (address.empty()) return std::unexpected(std::string("adres jest pusty"));
    for (unsigned char c : address)
        if (is_control(c) || c == ' ') return std::unexpected(std::string("adres zawiera spacje lub znaki sterujące"));
    const auto at = address.rfind('@');
    if (at == std::string_view::npos) return std::unexpected(std::string("brak znaku '@'"));
    const std::string_view local = address.substr(0, at);
    const std::string_view domain = address.substr(at + 1);
    if (local.empty() || local.size() > 64) return std::unexpected(std::string("nieprawidłowa część przed '@'"));
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
        return std::unexpected(std::string("nieprawidłowa część przed '@'"));
    // Quoted local parts and non-ASCII letters do not pass. The domain below needs no dot, so
    // "root@localhost" is accepted.
    for (unsigned char c : local)
        if (!is_atext(c) && c != '.')
            return std::unexpected("niedozwolony znak '" + std::string(1, static_cast<char>(c)) + "' przed '@'");
    if (domain.empty() || domain.size() > 253 || domain.front() == '.' || domain.back() == '.' ||
        domain.find("..") != std::string_view::npos)
        return std::unexpected(std::string("nieprawidłowa domena"));
    for (unsigned char c : domain)
        if (!(std::isalnum(c) || c == '.' || c == '-'))
            return std::unexpected("niedozwolony znak '" + std::string(1, static_cast<char>(c)) + "' w domenie");
    return std::string(address);
}

// A subject is free text, not an address list, so words like "Re:" or "a@b" may stay unencoded.
std::string encode_header_text(std::string_view text) { return encode_words(text, false); }

std::string fold_header(std::string_view name, std::string_view value) {
    std::string out(name);
    out += ": ";
    // Counts the characters of the current output line, including the header name. With 70 on the
    // line, a word of 7 still fits (70 + 1 + 7 = 78), while one of 8 moves to the next line. Words
    // are not split, so a longer one makes a longer line.
    std::size_t line = out.size();
    const std::vector<std::string_view> words = split_words(value);
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) {
            // The fold goes before a blank; never before an empty word, which would leave a
            // line of blanks alone.
            if (!words[i].empty() && line + 1 + words[i].size() > 78) {
                out += "\r\n";
                line = 0;
            }
            out += ' ';
            ++line;
        }
        out += words[i];
        line += words[i].size();
    }
    return out;
}

// The English names come from tables because a mail header needs them whatever the locale; the
// time is taken in UTC, which the fixed "+0000" relies on.
std::string mail_date(std::chrono::system_clock::time_point at) {
    static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[static_cast<std::size_t>(tm.tm_wday)],
                  tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buffer;
}

util::Result<void> send_mail(const MailServer& server, const MailMessage& message, std::stop_token stop) {
    auto from = parse_mail_address(message.from_address);
    if (!from) return std::unexpected("adres nadawcy: " + from.error());
    auto to = parse_mail_address(message.to_address);
    if (!to) return std::unexpected("adres odbiorcy: " + to.error());
    // Declared before the session, so that it is destroyed after the handle that writes to it.
    // Zeroed, because curl_failure takes an empty text to mean that libcurl left no description.
    char error_buffer[CURL_ERROR_SIZE] = {};
    auto session = open_session(server, error_buffer);
    if (!session) return std::unexpected(std::move(session.error()));
    CURL* h = session->get();

    const std::string mail_from = "<" + *from + ">";
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
    // libcurl does not copy this list or the header list below; both must stay alive until the
    // transfer has ended.
    CurlPtr<curl_slist> recipients(curl_slist_append(nullptr, ("<" + *to + ">").c_str()));
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());

    // libcurl adds only Content-Type and MIME-Version; the rest of the header is ours.
    const std::string domain = from->substr(from->rfind('@') + 1);
    std::string from_header = "From: " + *from;
    if (!util::text_util::is_blank(message.from_name))
        from_header = fold_header("From", quoted_display_name(message.from_name) + " <" + *from + ">");
    CurlPtr<curl_slist> headers;
    for (const std::string& line :
         {"Date: " + mail_date(std::chrono::system_clock::now()), from_header, "To: " + *to,
          fold_header("Subject", encode_header_text(message.subject)), "Message-ID: <" + util::uuid_v4() + "@" + domain + ">"}) {
        curl_slist* head = curl_slist_append(headers.get(), line.c_str());
        if (head == nullptr) return std::unexpected(std::string("brak pamięci na nagłówki"));
        // Only the first append creates the list. Later ones return the same head, and resetting
        // the pointer to a value it already owns would free the list in use. When an append fails,
        // the earlier lines are still owned here and are freed.
        if (!headers) headers.reset(head);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    // Declared after the session, so the parts are freed before the handle they were created for.
    CurlPtr<curl_mime> mime(curl_mime_init(h));
    const std::string text = crlf_lines(message.body);
    curl_mimepart* part = curl_mime_addpart(mime.get());
    // The bytes are copied into the part. The order of the calls is the order in the message: text
    // first, attachment second.
    curl_mime_data(part, text.data(), text.size());
    curl_mime_type(part, "text/plain; charset=UTF-8");
    curl_mime_encoder(part, "quoted-printable");
    std::string file_name;
    // A quote could end the file name's parameter early and a control character could break its
    // line, so both become "_".
    for (unsigned char c : message.attachment_name) file_name.push_back(is_control(c) || c == '"' ? '_' : static_cast<char>(c));
    part = curl_mime_addpart(mime.get());
    curl_mime_data(part, reinterpret_cast<const char*>(message.attachment.data()), message.attachment.size());
    curl_mime_type(part, message.attachment_type.c_str());
    curl_mime_filename(part, file_name.c_str());
    curl_mime_encoder(part, "base64");
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    // The progress callback is off by default; without this line check_stop would not be called
    // and a stop request would go unnoticed.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_stop);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) return std::unexpected(curl_failure(code, error_buffer));
    return {};
}

util::Result<void> check_mail_server(const MailServer& server) {
    char error_buffer[CURL_ERROR_SIZE] = {};
    auto session = open_session(server, error_buffer);
    if (!session) return std::unexpected(std::move(session.error()));
    CURL* h = session->get();
    // Without a recipient libcurl sends a command in place of a message, HELP by default; NOOP
    // asks the server for nothing.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "NOOP");
    // Without a callback libcurl would write the server's answer to standard output.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode code = curl_easy_perform(h);
    // The answer to NOOP itself is not judged: the connection, TLS and login have passed by then.
    if (code == CURLE_WEIRD_SERVER_REPLY && std::string_view(error_buffer).starts_with("Command failed")) return {};
    if (code != CURLE_OK) return std::unexpected(curl_failure(code, error_buffer));
    return {};
}

}  // namespace fakton::mail
