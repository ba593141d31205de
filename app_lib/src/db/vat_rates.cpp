/*
 * Checks VAT rate codes by exact lookup in two fixed lists, the accepted codes and those without
 * VAT.
 */
#include "db/vat_rates.hpp"

#include <algorithm>
#include <string>

namespace fakton::db::vat_rates {

namespace {

// Each entry also stands in VALID_VAT_RATES; nothing enforces this, so keep both in step.
constexpr std::array<std::string_view, 9> NO_VAT_RATES = {"0",    "zw",    "np",   "oo",   "0 KR",
                                                          "0 EX", "0 WDT", "np I", "np II"};

std::string allowed_list() {
    std::string out;
    for (std::string_view code : VALID_VAT_RATES) {
        if (!out.empty()) out += ", ";
        out += code;
    }
    return out;
}

}  // namespace

util::Result<void> validate_vat_rate(std::string_view code) {
    if (std::ranges::find(VALID_VAT_RATES, code) != VALID_VAT_RATES.end()) return {};
    return std::unexpected("Nieprawidłowa stawka VAT: '" + std::string(code) + "'. Dozwolone: " + allowed_list());
}

// An unknown code such as "24" also gives false, so false alone does not prove a valid taxed rate.
bool is_no_vat_rate(std::string_view code) { return std::ranges::find(NO_VAT_RATES, code) != NO_VAT_RATES.end(); }

}  // namespace fakton::db::vat_rates
