#include "payment_file/account_numbers.hpp"

#include <algorithm>
#include <array>

#include "util/text_util.hpp"

namespace fakton::payment_file {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// Every white-space character (and, when asked, every hyphen) dropped, ASCII letters
// upper-cased; bytes that are not UTF-8 are kept and so never make a valid number.
std::string compact_upper(std::string_view text, bool drop_hyphens) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t code = 0;
        const std::size_t length = text_util::decode_at(text, i, code);
        if (length == 0) {
            out += text[i++];
            continue;
        }
        if (!text_util::is_white_space(code) && !(drop_hyphens && code == U'-')) {
            for (std::size_t k = 0; k < length; ++k) {
                const char c = text[i + k];
                out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
            }
        }
        i += length;
    }
    return out;
}

// The modulo-97 fold of the IBAN test: digits count as themselves, A-Z as 10 to 35.
std::optional<int> mod97(std::string_view text) {
    int remainder = 0;
    for (const char c : text) {
        if (is_digit(c))
            remainder = (remainder * 10 + (c - '0')) % 97;
        else if (is_upper(c))
            remainder = (remainder * 100 + (c - 'A' + 10)) % 97;
        else
            return std::nullopt;
    }
    return remainder;
}

}  // namespace

std::optional<std::string> normalize_nip(std::string_view nip) {
    std::string compact = compact_upper(nip, true);
    if (compact.size() < 2) return std::nullopt;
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

std::optional<std::string> to_nrb(std::string_view text) {
    std::string compact = compact_upper(text, false);
    if (compact.size() >= 2 && compact.starts_with("PL")) compact.erase(0, 2);
    if (compact.size() != 26 || !all_digits(compact)) return std::nullopt;
    return compact;
}

bool nrb_checksum_valid(std::string_view nrb) {
    if (nrb.size() != 26 || !all_digits(nrb)) return false;
    // The IBAN test: the 24 account digits, then "PL" as 25 21, then the two check digits.
    const std::string rearranged = std::string(nrb.substr(2)) + "2521" + std::string(nrb.substr(0, 2));
    return mod97(rearranged) == 1;
}

std::optional<std::string> routing_number(std::string_view nrb) {
    if (nrb.size() != 26 || !all_digits(nrb)) return std::nullopt;
    return std::string(nrb.substr(2, 8));
}

bool iban_checksum_valid(std::string_view iban) {
    if (iban.size() < 5 || iban.size() > 34) return false;
    if (!is_upper(iban[0]) || !is_upper(iban[1]) || !is_digit(iban[2]) || !is_digit(iban[3])) return false;
    const std::string rotated = std::string(iban.substr(4)) + std::string(iban.substr(0, 4));
    return mod97(rotated) == 1;
}

std::optional<std::string> to_iban(std::string_view text) {
    std::string compact = compact_upper(text, false);
    if (compact.size() == 26 && all_digits(compact)) compact.insert(0, "PL");
    if (!iban_checksum_valid(compact)) return std::nullopt;
    return compact;
}

std::optional<std::string> account_to_valid_nrb(std::string_view account_number, std::string_view iban) {
    for (const std::string_view text : {account_number, iban}) {
        if (text_util::is_blank(text)) continue;
        auto nrb = to_nrb(text);
        if (nrb && nrb_checksum_valid(*nrb)) return nrb;
    }
    return std::nullopt;
}

std::optional<std::string> account_to_valid_iban(std::string_view account_number, std::string_view iban) {
    for (const std::string_view text : {iban, account_number}) {
        if (text_util::is_blank(text)) continue;
        if (auto valid = to_iban(text)) return valid;
    }
    return std::nullopt;
}

}  // namespace fakton::payment_file
