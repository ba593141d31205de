#pragma once

// Outgoing mail over SMTP with libcurl: one message, one connection. The header texts and
// addresses are made safe here, so no caller's text can add a header or a recipient.

#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace fakton::mail {

enum class MailSecurity {
    implicit_tls,  // TLS from the first byte (smtps)
    starttls,      // plain greeting, then STARTTLS, which the server must offer
    none,
};

struct MailServer {
    std::string host;
    long port = 587;  // 1 to 65535, checked by the caller that read it
    MailSecurity security = MailSecurity::starttls;
    // Both empty: no login is attempted (a relay that asks for none).
    std::string username;
    std::string password;
    // PEM file of the authorities to trust in place of the system's; verification stays on.
    std::string ca_bundle;
    // Connecting, and each answer of the server.
    std::chrono::milliseconds timeout{30'000};
};

struct MailMessage {
    std::string from_address;  // checked addr-spec
    std::string from_name;     // may be empty
    std::string to_address;    // checked addr-spec
    std::string subject;
    std::string body;  // plain text, UTF-8, lines ending in "\n"
    std::string attachment_name;
    std::string attachment_type;
    std::span<const std::uint8_t> attachment;
};

// One addr-spec ("local@domain", surrounding blanks dropped): nothing that could be read as
// a second address, a display name or a line break. The error is the Polish reason.
util::Result<std::string> parse_mail_address(std::string_view text);

// A header text (a subject) as it may stand in a header: control characters become blanks,
// and each word that is not ASCII, or too long for a line, becomes RFC 2047 encoded words.
// The result is one line, its words short enough for `fold_header`.
std::string encode_header_text(std::string_view text);

// "Name: value" folded before blanks into lines of at most 78 characters (a server may refuse
// a line over 998), joined by CRLF and a blank, as one header of the message.
std::string fold_header(std::string_view name, std::string_view value);

// "Fri, 18 Dec 2026 14:40:01 +0000".
std::string mail_date(std::chrono::system_clock::time_point at);

// Whether the login may go out: without TLS only to a server on this machine, since a
// password sent in the clear can be read on every network it crosses. The refusal is the
// sentence the user sees.
util::Result<void> check_login_transport(const MailServer& server);

// Sends the message: the error is the SMTP client's description. A stop request through
// `stop` aborts the exchange (a program ending), whatever the server is doing.
util::Result<void> send_mail(const MailServer& server, const MailMessage& message, std::stop_token stop = {});

// Connects, greets, upgrades and logs in as a send would, then NOOP and QUIT.
util::Result<void> check_mail_server(const MailServer& server);

}  // namespace fakton::mail
