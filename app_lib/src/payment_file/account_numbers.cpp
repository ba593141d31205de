#include "payment_file/account_numbers.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "util/text_util.hpp"

namespace fakton::payment_file {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

bool all_digits(std::string_view text) {
    for (const char c : text)
        if (!is_digit(c)) return false;
    return true;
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

// The checksum of 26 digits.
bool nrb_digits_valid(std::string_view nrb) {
    // The IBAN test: the 24 account digits, then "PL" as 25 21, then the two check digits,
    // folded in place, up to sixteen digits at a time (a remainder below 97 and sixteen more
    // digits stay below 2^64).
    std::uint64_t remainder = 0;
    std::uint64_t scale = 1;
    std::uint64_t chunk = 0;
    const auto fold = [&] {
        remainder = (remainder * scale + chunk) % 97;
        scale = 1;
        chunk = 0;
    };
    for (const std::string_view part : {nrb.substr(2), std::string_view("2521"), nrb.substr(0, 2)})
        for (const char c : part) {
            chunk = chunk * 10 + static_cast<std::uint64_t>(c - '0');
            scale *= 10;
            if (scale == 10'000'000'000'000'000ULL) fold();
        }
    fold();
    return remainder == 1;
}

}  // namespace

std::optional<std::string> to_nrb(std::string_view text) {
    std::string compact = util::text_util::compact_upper(text, false);
    if (compact.size() >= 2 && compact.starts_with("PL")) compact.erase(0, 2);
    if (compact.size() != 26 || !all_digits(compact)) return std::nullopt;
    return compact;
}

bool nrb_checksum_valid(std::string_view nrb) { return nrb.size() == 26 && all_digits(nrb) && nrb_digits_valid(nrb); }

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
    std::string compact = util::text_util::compact_upper(text, false);
    if (compact.size() == 26 && all_digits(compact)) compact.insert(0, "PL");
    if (!iban_checksum_valid(compact)) return std::nullopt;
    return compact;
}

std::optional<NrbDigits> account_to_valid_nrb_digits(std::string_view account_number, std::string_view iban) {
    const auto held = [](std::string_view digits) {
        NrbDigits out{};
        std::copy(digits.begin(), digits.end(), out.begin());
        return out;
    };
    for (const std::string_view text : {account_number, iban}) {
        // As stored by the readers, a number is its bare digits, maybe after "PL": nothing to
        // clean, so no copy is made before the checksum says it is the one.
        if (const std::string_view digits =
                text.size() == 28 && (text[0] == 'P' || text[0] == 'p') && (text[1] == 'L' || text[1] == 'l')
                    ? text.substr(2)
                    : text;
            digits.size() == 26 && all_digits(digits)) {
            if (nrb_digits_valid(digits)) return held(digits);
            continue;
        }
        if (util::text_util::is_blank(text)) continue;
        auto nrb = to_nrb(text);
        if (nrb && nrb_checksum_valid(*nrb)) return held(*nrb);
    }
    return std::nullopt;
}

std::optional<std::string> account_to_valid_nrb(std::string_view account_number, std::string_view iban) {
    auto digits = account_to_valid_nrb_digits(account_number, iban);
    if (!digits) return std::nullopt;
    return std::string(digits->data(), digits->size());
}

std::optional<std::string> account_to_valid_iban(std::string_view account_number, std::string_view iban) {
    for (const std::string_view text : {iban, account_number}) {
        if (util::text_util::is_blank(text)) continue;
        if (auto valid = to_iban(text)) return valid;
    }
    return std::nullopt;
}

}  // namespace fakton::payment_file
