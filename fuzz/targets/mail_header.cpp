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
    // A header text never ends its line, and text that is not ASCII goes out as ASCII words.
    const std::string header = fakton::mail::encode_header_text(parts[1]);
    for (unsigned char c : header)
        if (c == '\r' || c == '\n' || c == 0) __builtin_trap();
    bool ascii_in = true;
    for (unsigned char c : parts[1]) ascii_in = ascii_in && c < 0x80;
    if (!ascii_in)
        for (unsigned char c : header)
            if (c >= 0x80) __builtin_trap();
}
