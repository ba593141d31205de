/*
 * Reduces a typed tax number to ten bare digits and tests its check digit. checked_nip first lets
 * blank values and identifiers of another type through untouched, then relies on valid_nip, which
 * normalises only text that is not already ten digits. The functions share no state.
 */
#include "util/nip.hpp"

#include <algorithm>
#include <array>

#include <spdlog/fmt/fmt.h>

#include "util/text_util.hpp"

namespace fakton::util {

namespace {

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> normalize_nip(std::string_view nip) {
    std::string compact = util::text_util::compact_upper(nip, true);
    // Runs after the compacting, so " pl 123-456-32-18" has become "PL1234563218" here and leaves
    // "1234563218". A second "PL" stays and fails the size test below.
    if (compact.starts_with("PL")) compact.erase(0, 2);
    if (compact.size() != 10 || !all_digits(compact)) return std::nullopt;
    return compact;
}

bool nip_checksum_valid(std::string_view nip) {
    if (nip.size() != 10 || !all_digits(nip)) return false;
    constexpr std::array<int, 9> weights{6, 5, 7, 2, 3, 4, 5, 6, 7};
    int sum = 0;
    // For 1234563218 the sum is 6+10+21+8+15+24+15+12+7 = 118, and 118 % 11 = 8 equals the last
    // digit, so the number passes.
    for (std::size_t i = 0; i < weights.size(); ++i) sum += weights[i] * (nip[i] - '0');
    const int remainder = sum % 11;
    return remainder != 10 && remainder == nip[9] - '0';
}

std::optional<std::string> valid_nip(const std::optional<std::string>& nip) {
    if (!nip) return std::nullopt;
    // Stored NIPs are mostly their bare ten digits: nothing to clean.
    if (nip->size() == 10 && all_digits(*nip))
        return nip_checksum_valid(*nip) ? nip : std::nullopt;
    auto normal = normalize_nip(*nip);
    if (!normal || !nip_checksum_valid(*normal)) return std::nullopt;
    return normal;
}

bool is_nip_type(const std::optional<std::string>& tax_id_type) {
    if (!tax_id_type || text_util::is_blank(*tax_id_type)) return true;
    return text_util::to_upper_ascii(text_util::trim(*tax_id_type)) == "NIP";
}

Result<std::optional<std::string>> checked_nip(const std::optional<std::string>& nip,
                                               const std::optional<std::string>& tax_id_type, std::string_view whose) {
    if (!nip || text_util::is_blank(*nip) || !is_nip_type(tax_id_type)) return nip;
    auto valid = valid_nip(nip);
    if (!valid)
        return std::unexpected(fmt::format(
            "Niepoprawny NIP {} \"{}\": oczekiwano 10 cyfr (myślniki i spacje są dozwolone) z poprawną cyfrą "
            "kontrolną — sprawdź, czy nie ma pomyłki",
            whose, *nip));
    return valid;
}

}  // namespace fakton::util
