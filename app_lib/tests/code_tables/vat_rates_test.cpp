/*
 * Checks that VAT rate codes are matched exactly, which of them count as no-VAT rates, and that
 * the list agrees with the schema's rate enumeration.
 */
#include "db/vat_rates.hpp"

#include <gtest/gtest.h>

#include <string>

#include "code_tables/xsd_enumeration.hpp"

namespace vr = fakton::db::vat_rates;

namespace {

// The error message lists the codes in this order, so reordering or extending the list in the
// library changes this text too.
const std::string ALLOWED = "23, 22, 8, 7, 5, 4, 3, 0, 0 KR, 0 WDT, 0 EX, zw, np, np I, np II, oo";

TEST(VatRates, ValidationIsExact) {
    struct Case {
        std::string code;
        bool valid;
    };
    const Case cases[] = {
        {"23", true},   {"0", true},      {"0 KR", true}, {"np II", true}, {"oo", true},
        {" 23", false}, {"23 ", false},   {"23%", false}, {"ZW", false},   {"NP I", false},
        {"0kr", false}, {"0  KR", false}, {"", false},    {"24", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("code '" + c.code + "'");
        const auto result = vr::validate_vat_rate(c.code);
        EXPECT_EQ(result.has_value(), c.valid);
        // The error may be read only when there is one. If a bad code is wrongly accepted, the
        // check above has already reported it.
        if (!c.valid && !result) {
            EXPECT_EQ(result.error(), "Nieprawidłowa stawka VAT: '" + c.code + "'. Dozwolone: " + ALLOWED);
        }
    }
}

TEST(VatRates, NoVatRates) {
    for (std::string_view code : {"0", "zw", "np", "oo", "0 KR", "0 EX", "0 WDT", "np I", "np II"}) {
        EXPECT_TRUE(vr::is_no_vat_rate(code)) << code;
    }
    for (std::string_view code : {"23", "22", "8", "7", "5", "4", "3", "ZW", "0 wdt", "x", ""}) {
        EXPECT_FALSE(vr::is_no_vat_rate(code)) << code;
    }
}

// Every current code is a P_12 rate of the FA(3) schema; only the two older codes are not.
TEST(VatRates, CurrentCodesAreSchemaRates) {
    const auto schema_rates = fakton::test::fa3_xsd_enumeration("schemat_FA(3)_v1-0E.xsd", "TStawkaPodatku");
    // With an empty set the two older codes would pass unnoticed, so a failed schema read has to
    // stop the test here.
    ASSERT_FALSE(schema_rates.empty());
    for (std::string_view code : vr::VALID_VAT_RATES) {
        const bool older = code == "0" || code == "np";
        // Checked in both directions: an older code that turned up in the schema would fail just
        // like a current one missing from it.
        EXPECT_EQ(schema_rates.contains(std::string(code)), !older) << code;
    }
}

}  // namespace
