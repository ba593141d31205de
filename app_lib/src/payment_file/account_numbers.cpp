#include "payment_file/account_numbers.hpp"

#include <algorithm>
#include <array>

#include "util/text_util.hpp"

namespace fakton::payment_file {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// Drops ASCII white space, the no-break space and, when asked, hyphens; upper-cases the rest.
std::string compact_upper(std::string_view text, bool drop_hyphens) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
        if (drop_hyphens && c == '-') continue;
        if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
            ++i;
            continue;
        }
        out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return out;
}

}  // namespace

std::optional<std::string> normalize_nip(std::string_view nip) {
    std::string compact = compact_upper(nip, true);
    if (compact.starts_with("PL")) compact.erase(0, 2);
    if (compact.size() != 10 || !all_digits(compact)) return std::nullopt;
    return compact;
}

bool nip_checksum_valid(std::string_view nip) {
    if (nip.size() != 10 || !all_digits(nip)) return false;
    constexpr std::array<int, 9> weights{6, 5, 7, 2, 3, 4, 5, 6, 7};
    int sum = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) sum += weights[i] * (nip[i] - '0');
    const int remainder = sum % 11;
    return remainder != 10 && remainder == nip[9] - '0';
}

std::optional<std::string> valid_nip(const std::optional<std::string>& nip) {
    if (!nip) return std::nullopt;
    auto normal = normalize_nip(*nip);
    if (!normal || !nip_checksum_valid(*normal)) return std::nullopt;
    return normal;
}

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
        std::string compact = compact_upper(text, false);
        if (compact.starts_with("PL")) compact.erase(0, 2);
        if (compact.size() == 26 && nrb_checksum_valid(compact)) return compact;
    }
    return std::nullopt;
}

}  // namespace fakton::payment_file
