#include "payment_file/account_numbers.hpp"

#include <algorithm>
#include <array>

#include "util/text_util.hpp"

namespace fakton::payment_file {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

}  // namespace

bool nrb_checksum_valid(std::string_view nrb) {
    if (nrb.size() != 26 || !all_digits(nrb)) return false;
    // The IBAN test: the 24 account digits, then "PL" as 25 21, then the two check digits.
    const std::string rearranged = std::string(nrb.substr(2)) + "2521" + std::string(nrb.substr(0, 2));
    int remainder = 0;
    for (const char c : rearranged) remainder = (remainder * 10 + (c - '0')) % 97;
    return remainder == 1;
}

std::optional<std::string> account_to_valid_nrb(std::string_view account_number, std::string_view iban) {
    for (const std::string_view text : {account_number, iban}) {
        if (text_util::is_blank(text)) continue;
        std::string compact = text_util::compact_upper(text, false);
        if (compact.starts_with("PL")) compact.erase(0, 2);
        if (compact.size() == 26 && nrb_checksum_valid(compact)) return compact;
    }
    return std::nullopt;
}

}  // namespace fakton::payment_file
