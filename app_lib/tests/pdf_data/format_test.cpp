/*
 * Checks the text an invoice PDF shows for amounts, rates, VAT codes, account numbers, addresses
 * and countries in Polish, English and German. Number formatters return either a text or an error
 * for values that are not finite, while the label and address functions return a text even for
 * unknown codes. Unknown country codes also write a warning, which the tests catch with a log
 * capture on the address module's target. Tables list the input beside the expected text, so a new
 * rule is usually a new row.
 */
#include "invoice_pdf/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "invoice_pdf/address_format.hpp"
#include "support/log_capture.hpp"

namespace fakton::invoice_pdf {
namespace {

using Lang = PdfLanguage;
// Log lines are filtered by this name; if the module logged under another one, the captures below
// would come back empty.
constexpr const char* kAddressTarget = "app_lib::invoice_pdf::address_format";
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(FormatAmount, GroupsAndSeparatorsPerLanguage) {
    struct Case {
        double amount;
        Lang lang;
        const char* expected;
    };
    // Rounding comes before grouping, or 999.999 would miss its separator. 0.125 and 0.375 are
    // exact in binary, so they are true ties: 12.5 goes to 12 and 37.5 to 38. Counting the sign of
    // -100000 as a character would give "-,100,000". The minus is decided after rounding: -0.004
    // becomes 0.00 without it, -0.006 keeps it.
    const Case cases[] = {
        {1234567.891, Lang::pl, "1 234 567,89"},
        {1234567.891, Lang::en, "1,234,567.89"},
        {1234567.891, Lang::de, "1.234.567,89"},
        {-1234.5, Lang::pl, "-1 234,50"},
        {0, Lang::pl, "0,00"},
        {1000, Lang::pl, "1 000,00"},
        {999.999, Lang::en, "1,000.00"},  // rounding carries into a new group
        {999, Lang::de, "999,00"},
        {0.125, Lang::en, "0.12"},  // an exact tie goes to the even digit
        {0.375, Lang::en, "0.38"},
        {-100000, Lang::en, "-100,000.00"},  // the sign never counts as a digit of a group
        {-0.0, Lang::pl, "0,00"},            // nothing left to be negative
        {-0.004, Lang::en, "0.00"},
        {-0.006, Lang::de, "-0,01"},
    };
    for (const auto& c : cases) {
        auto text = format_amount(c.amount, c.lang);
        // ASSERT, because the next line dereferences the result.
        ASSERT_TRUE(text) << c.amount;
        EXPECT_EQ(*text, c.expected) << c.amount << " in " << to_code(c.lang);
    }
}

TEST(FormatAmount, RefusesValuesThatAreNotFinite) {
    EXPECT_EQ(format_amount(kNaN, Lang::pl).error(), "Nieprawidłowa wartość kwoty: NaN");
    EXPECT_EQ(format_amount(kInf, Lang::en).error(), "Nieprawidłowa wartość kwoty: inf");
    EXPECT_EQ(format_amount(-kInf, Lang::de).error(), "Nieprawidłowa wartość kwoty: -inf");
}

TEST(FormatTrimmedAmount, DigitsOfTheDocumentInTheLanguagesForm) {
    struct Case {
        double value;
        // The upper limit of decimals; the lower one is two, whatever is passed.
        int max_digits;
        const char* pl;
        const char* en;
        const char* de;
    };
    // Trailing zeros go, but not below two decimals: 2.5 gives 2.50 and 0.0045 keeps all four.
    // Digits past the limit are rounded first and trimmed afterwards, so 1.000000001 at eight
    // digits becomes 1.00000000 and then 1.00.
    const Case cases[] = {
        {0.125, 6, "0,125", "0.125", "0,125"},
        {0.0045, 6, "0,0045", "0.0045", "0,0045"},
        {1000, 6, "1 000,00", "1,000.00", "1.000,00"},
        {2.5, 6, "2,50", "2.50", "2,50"},
        {1234.12345678, 8, "1 234,12345678", "1,234.12345678", "1.234,12345678"},
        {0.123456789, 6, "0,123457", "0.123457", "0,123457"},  // past the limit it rounds
        {1.000000001, 8, "1,00", "1.00", "1,00"},
        {-0.0000001, 6, "0,00", "0.00", "0,00"},
        {-12345.5, 8, "-12 345,50", "-12,345.50", "-12.345,50"},
    };
    for (const auto& c : cases) {
        // Runs each row through the three languages, which should differ in their separators but
        // not in their digits.
        const std::pair<Lang, const char*> expected[] = {{Lang::pl, c.pl}, {Lang::en, c.en}, {Lang::de, c.de}};
        for (const auto& [lang, text] : expected) {
            auto formatted = format_trimmed_amount(c.value, c.max_digits, "P_8B", lang);
            ASSERT_TRUE(formatted) << c.value;
            EXPECT_EQ(*formatted, text) << c.value << " in " << to_code(lang);
        }
    }
    // The field name passed as the third argument does not appear in this message.
    EXPECT_EQ(format_trimmed_amount(kNaN, 6, "P_8B", Lang::pl).error(), "Nieprawidłowa wartość kwoty: NaN");
}

TEST(GroupDigits, SeparatesEveryThirdCharacterFromTheRight) {
    struct Case {
        const char* text;
        char separator;
        const char* expected;
    };
    // Characters are counted without asking whether they are digits, as "abcdef" shows. The row
    // "-1234" comes out the same whether or not the sign is counted, so the sign rule is tested
    // with -100000 in the amount table above.
    const Case cases[] = {
        {"1234567", ' ', "1 234 567"}, {"123", ' ', "123"},      {"1234", '.', "1.234"}, {"", ',', ""},
        {"abcdef", ',', "abc,def"},    {"-1234", ' ', "-1 234"},
    };
    for (const auto& c : cases) EXPECT_EQ(group_digits(c.text, c.separator), c.expected) << c.text;
}

TEST(FormatRate, FourDecimalsWithTheLanguagesDecimalSign) {
    EXPECT_EQ(format_rate(Lang::pl, 4.3).value(), "4,3000");
    EXPECT_EQ(format_rate(Lang::de, 4.3).value(), "4,3000");
    EXPECT_EQ(format_rate(Lang::en, 4.3).value(), "4.3000");
    // The rate is rounded to four decimals, 1234.56789 to 1234.5679, and has no thousands
    // separator even in English.
    EXPECT_EQ(format_rate(Lang::en, 1234.56789).value(), "1234.5679");  // never grouped
    EXPECT_EQ(format_rate(Lang::pl, kNaN).error(), "Nieprawidłowa wartość kursu wymiany: NaN");
    EXPECT_EQ(format_rate(Lang::pl, -kInf).error(), "Nieprawidłowa wartość kursu wymiany: -inf");
}

TEST(VatRateLabel, TranslatesKnownCodesAndKeepsTheRest) {
    struct Case {
        const char* code;
        const char* pl;
        const char* en;
        const char* de;
    };
    // Labels cannot be turned back into codes: "0" and "0 KR" share one, and so do "np" and "np
    // I".
    const Case cases[] = {
        {"23", "23%", "23%", "23%"},
        {"3", "3%", "3%", "3%"},
        {"0", "0% (kraj)", "0% (domestic)", "0% (Inland)"},
        {"0 KR", "0% (kraj)", "0% (domestic)", "0% (Inland)"},
        {"0 WDT", "0% WDT", "0% ICS", "0% ig. Lieferung"},
        {"0 EX", "0% eksport", "0% export", "0% Ausfuhr"},
        {"zw", "zw.", "exempt", "befreit"},
        {"oo", "o.o.", "rev.chg.", "Umk.d.Steuersch."},
        {"np", "n.p.", "n/a", "n.z."},
        {"np I", "n.p.", "n/a", "n.z."},
        {"np II", "n.p. UE", "n/a (EU)", "n.z. (EU)"},
        // Exact match only: case, blanks and unknown codes print as stored.
        {"NP", "NP", "NP", "NP"},
        {" 23", " 23", " 23", " 23"},
        {"6", "6", "6", "6"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vat_rate_label(c.code, Lang::pl), c.pl) << c.code;
        EXPECT_EQ(vat_rate_label(c.code, Lang::en), c.en) << c.code;
        EXPECT_EQ(vat_rate_label(c.code, Lang::de), c.de) << c.code;
    }
}

TEST(IsExemptVatRate, ExactlyTheFiveCodesWithoutVat) {
    for (const char* code : {"zw", "np", "oo", "np I", "np II"}) EXPECT_TRUE(is_exempt_vat_rate(code)) << code;
    // A zero rate is still a VAT rate, so "0" does not count as exempt. As with the labels, the
    // match is exact in case and blanks.
    for (const char* code : {"NP", "zw.", " zw", "0", "23", "np III", ""})
        EXPECT_FALSE(is_exempt_vat_rate(code)) << code;
}

TEST(FormatAccountNumber, PrefixTwoDigitsThenGroupsOfFour) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"61109010140000071219812874", "61 1090 1014 0000 0712 1981 2874"},
        {"PL 61 1090\t1014\u00a00000 0712 1981 2874", "PL61 1090 1014 0000 0712 1981 2874"},
        {"DE89370400440532013000", "DE89 3704 0044 0532 0130 00"},
        {"", ""},
        {"12", "12"},
        {"PL12", "PL12"},
        {" P L 1 2 ", "PL12"},
        {"123", "12 3"},
        {"12AB3456", "12 AB34 56"},           // letters after digits are part of the number
        {"PL12\u0105456", "PL12 \u0105456"},  // a stray non-ASCII character is kept whole
    };
    for (const auto& c : cases) EXPECT_EQ(format_account_number(c.text), c.expected) << c.text;
}

TEST(AddressFormat, StreetLineFollowsTheCountry) {
    using address_format::format_for;
    using address_format::street_line;
    struct Case {
        const char* country;
        const char* street;
        const char* number;
        std::optional<std::string_view> apartment;
        const char* expected;
    };
    // Polish style joins the apartment with a slash; the US and GB rows put the number first and
    // the apartment after a comma with a local word. "Suite 5" already has its own word, so "Apt"
    // is not added. Blank parts take their separator with them: "7/2" has no leading space, and a
    // lone apartment prints as "4" without a slash.
    const Case cases[] = {
        {"PL", "Długa", "12", "4", "Długa 12/4"},
        {"PL", " Długa ", " 12 ", "  ", "Długa 12"},
        {"PL", "Długa", "", std::nullopt, "Długa"},
        {"DE", "", "7", "2", "7/2"},
        {"US", "Fifth Avenue", "350", "21B", "350 Fifth Avenue, Apt 21B"},
        {"US", "Fifth Avenue", "350", "Suite 5", "350 Fifth Avenue, Suite 5"},
        {"gb", "Baker Street", "221", "1", "221 Baker Street, Flat 1"},
        {"CN", "Nanjing Road", "88", "5", "88 Nanjing Road, 5"},  // no prefix word in China
        {"FR", "Rue de Rivoli", "", "3", "Rue de Rivoli, Appt 3"},
        {"PL", "", "", " 4 ", "4"},  // an apartment alone
        {"US", " ", "", std::nullopt, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(street_line(format_for(c.country), c.street, c.number, c.apartment), c.expected)
            << c.country << " " << c.street;
}

TEST(AddressFormat, CityLineFollowsTheCountry) {
    using address_format::city_line;
    using address_format::format_for;
    // Poland and France write the postal code before the city, GB and the US after it. A missing
    // part leaves no stray space behind.
    EXPECT_EQ(city_line(format_for("PL"), "00-950", "Warszawa"), "00-950 Warszawa");
    EXPECT_EQ(city_line(format_for("GB"), "SW1A 1AA", "London"), "London SW1A 1AA");
    EXPECT_EQ(city_line(format_for("FR"), "75001", " Paris "), "75001 Paris");
    EXPECT_EQ(city_line(format_for("US"), "", "Boston"), "Boston");
    EXPECT_EQ(city_line(format_for("PL"), " 00-950 ", ""), "00-950");
}

TEST(AddressFormat, CodesAreNormalisedAndUnknownOnesLogged) {
    using address_format::AddressFormat;
    using address_format::format_for;
    // The US layout sets an apartment word and both flags, so it differs from the default
    // AddressFormat{} in every value given here.
    const AddressFormat us{"Apt", true, true};
    struct Case {
        const char* code;
        AddressFormat expected;
        bool warned;
    };
    // An empty code gets the default layout silently, since nothing was entered that could be
    // wrong. "DE" is known and shares the default, while "XX" and the three-letter "USA" get the
    // same layout with a warning.
    const Case cases[] = {
        {"pl ", AddressFormat{}, false}, {"Pl", AddressFormat{}, false},
        {"", AddressFormat{}, false},    {" us", us, false},
        {"DE", AddressFormat{}, false},  {"XX", AddressFormat{}, true},
        {"USA", AddressFormat{}, true},
    };
    for (const auto& c : cases) {
        // A new capture for each row keeps the line counts of the rows apart.
        test::LogCapture capture;
        EXPECT_EQ(format_for(c.code), c.expected) << c.code;
        EXPECT_EQ(capture.lines(kAddressTarget).size(), c.warned ? 1u : 0u) << c.code;
    }
    test::LogCapture capture;
    // The loop has already warned about XX, and one more line is still expected, so repeated
    // warnings are not suppressed. The message shows the normalised code, without the space and
    // line break of the input.
    format_for(" xx\n");
    const auto lines = capture.lines(kAddressTarget);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].message,
              "Kod kraju \"XX\" nie należy do słownika FA(3) — adres na PDF dostaje domyślny, polski porządek członów. "
              "Wartość pochodzi zwykle z synchronizacji KSeF, kopii zapasowej albo importu konfiguracji, które "
              "normalizację pomijają (#1115).");
}

TEST(AddressLines, VillageAddressPutsTheCityInPlaceOfTheStreet) {
    // The pair holds the street line first and the city line second. The city appears in both,
    // because the house number needs a name in front of it.
    EXPECT_EQ(address_lines("PL", "", "12", std::nullopt, "00-001", "Wola"),
              std::make_pair(std::string("Wola 12"), std::string("00-001 Wola")));
    EXPECT_EQ(address_lines("PL", "Długa", "12", "4", "00-950", "Warszawa"),
              std::make_pair(std::string("Długa 12/4"), std::string("00-950 Warszawa")));
    EXPECT_EQ(address_lines("US", "Fifth Avenue", "350", "21B", "10118", "New York"),
              std::make_pair(std::string("350 Fifth Avenue, Apt 21B"), std::string("New York 10118")));
    // Without a number there is no village form: the street line stays empty.
    EXPECT_EQ(address_lines("PL", "", "", std::nullopt, "00-001", "Wola"),
              std::make_pair(std::string(), std::string("00-001 Wola")));
}

TEST(CountryName, NamesPerLanguageAndTheCodeWhenUnknown) {
    using address_format::country_name;
    struct Case {
        const char* code;
        Lang lang;
        const char* expected;
        bool warned;
    };
    // Names are upper case and the code is trimmed and raised before the lookup. A code without a
    // name is returned in that cleaned form, so "xx" prints as "XX". A blank code gives an empty
    // text and no warning.
    const Case cases[] = {
        {"PL", Lang::pl, "POLSKA", false},
        {"de ", Lang::en, "GERMANY", false},
        {"tr", Lang::en, "TÜRKIYE", false},
        {"GB", Lang::de, "VEREINIGTES KÖNIGREICH", false},
        {"ZA", Lang::pl, "REPUBLIKA POŁUDNIOWEJ AFRYKI", false},
        {"AE", Lang::de, "VEREINIGTE ARABISCHE EMIRATE", false},
        {"xx", Lang::pl, "XX", true},
        {"AQ", Lang::en, "AQ", true},  // in the dictionary, not named
        {"  ", Lang::pl, "", false},
    };
    for (const auto& c : cases) {
        test::LogCapture capture;
        EXPECT_EQ(country_name(c.code, c.lang), c.expected) << c.code;
        // Compares with the expected flag in both directions, so a warning for a known country
        // fails as well as a missing one.
        EXPECT_EQ(capture.contains(kAddressTarget, "nie ma nazwy w tabeli PDF"), c.warned) << c.code;
    }
    test::LogCapture capture;
    country_name("XX", Lang::pl);
    EXPECT_TRUE(capture.contains(kAddressTarget,
                                 "Kraj \"XX\" nie ma nazwy w tabeli PDF — pod adresem stanie sam kod ISO. Nazwę "
                                 "dopisuje się wierszem w COUNTRY_NAMES (invoice_pdf/address_format)."));
}

TEST(ShortestDecimal, RoundTripFormWithoutExponent) {
    // The shortest digits that read back as the same double are printed, so 0.1 does not show its
    // binary remainder and 10 gets no decimal point.
    EXPECT_EQ(shortest_decimal(12.5), "12.5");
    EXPECT_EQ(shortest_decimal(10), "10");
    EXPECT_EQ(shortest_decimal(0.1), "0.1");
    // Written out as 1 and 21 zeros, where many default conversions would switch to an exponent.
    EXPECT_EQ(shortest_decimal(1e21), "1000000000000000000000");
    // Values that are not finite get a name instead of an error, in the same spelling the refusal
    // messages above use.
    EXPECT_EQ(shortest_decimal(kNaN), "NaN");
    EXPECT_EQ(shortest_decimal(-kInf), "-inf");
}

}  // namespace
}  // namespace fakton::invoice_pdf
