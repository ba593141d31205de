// Addresses and header texts of an invoice e-mail, all from outside (contractor address,
// invoice number, company name: stored by agents, imports and restored backups).
#include "fuzz.hpp"

#include <string>
#include <string_view>

#include "mail/transport.hpp"

void fuzz_one(std::string_view input) {
    const auto parts = fakton::fuzz::split_fields(input, 2);
    // An address that parses is one addr-spec: nothing that ends a command or adds a recipient.
    if (auto address = fakton::mail::parse_mail_address(parts[0])) {
        if (address->find_first_of(" \r\n\t,<>;\"") != std::string::npos || address->find('@') == std::string::npos)
            __builtin_trap();
    }
    // A header text never ends its header: every line break is a fold (CRLF and a blank), no
    // line passes 998 bytes, and text that is not ASCII goes out as ASCII words.
    const std::string header = fakton::mail::fold_header("Subject", fakton::mail::encode_header_text(parts[1]));
    std::size_t line = 0;
    for (std::size_t i = 0; i < header.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(header[i]);
        if (c == 0) __builtin_trap();
        if (c == '\n') __builtin_trap();
        if (c == '\r') {
            if (i + 2 >= header.size() || header[i + 1] != '\n' || header[i + 2] != ' ') __builtin_trap();
            line = 0;
            ++i;
            continue;
        }
        if (++line > 998) __builtin_trap();
    }
    bool ascii_in = true;
    for (unsigned char c : parts[1]) ascii_in = ascii_in && c < 0x80;
    if (!ascii_in)
        for (unsigned char c : header)
            if (c >= 0x80) __builtin_trap();
}
