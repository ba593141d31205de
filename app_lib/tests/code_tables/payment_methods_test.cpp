/*
 * Checks how payment methods translate to the FA(3) payment form and back. A method either has a
 * schema code, or is written as free text, which is fixed for compensation and supplied by the
 * caller for other. The first test ties the codes to the schema file; the later ones cover parsing
 * a code, building the form, and recognising the compensation text.
 */
#include "db/payment_methods.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <variant>

#include "code_tables/xsd_enumeration.hpp"

namespace pm = fakton::db::payment_methods;

namespace {

const std::string kOtherMethodNeedsDescription = "Forma płatności \"Inne\" wymaga opisu płatności (OpisPlatnosci w FA(3))";

std::string unknown_method(const std::string& method) {
    return "Nieznana forma płatności '" + method +
           "'. Dozwolone: transfer, cash, card, voucher, cheque, credit, mobile, compensation, other";
}

// The coded methods map onto the schema's FormaPlatnosci values one to one, both ways.
TEST(PaymentMethods, CodesMatchSchemaAndRoundTrip) {
    const auto schema_codes = fakton::test::fa3_xsd_enumeration("schemat_FA(3)_v1-0E.xsd", "TFormaPlatnosci");
    // The schema reader returns an empty set on failure, so the count separates a missing file
    // from a real mismatch.
    ASSERT_EQ(schema_codes.size(), 7U);
    std::set<std::string> ours;
    for (std::string_view method : pm::VALID_PAYMENT_METHODS) {
        const auto code = pm::fa3_code(method);
        // These two have no schema code; ToFa3Form below shows them leaving as free text.
        if (method == "compensation" || method == "other") {
            EXPECT_FALSE(code.has_value()) << method;
            continue;
        }
        ASSERT_TRUE(code.has_value()) << method;
        // Gathering the codes shows that together they cover the schema, and the way back shows
        // that no two methods share one: a shared code could return only one of them.
        ours.emplace(*code);
        EXPECT_EQ(pm::method_from_fa3_code(*code), method);
    }
    EXPECT_EQ(ours, schema_codes);
    EXPECT_EQ(pm::fa3_code("transfer"), "6");
    EXPECT_EQ(pm::fa3_code("cash"), "1");
    EXPECT_EQ(pm::fa3_code("Transfer"), std::nullopt);
}

TEST(PaymentMethods, MethodFromFa3Code) {
    EXPECT_EQ(pm::method_from_fa3_code(" 1 "), "cash");
    EXPECT_EQ(pm::method_from_fa3_code("\t7\n"), "mobile");
    // Outer white space is trimmed, but the rest must match exactly, so "1 1" and the zero-padded
    // "06" find nothing.
    for (std::string_view code : {"8", "0", "12", "", " ", "1 1", "06"}) {
        EXPECT_EQ(pm::method_from_fa3_code(code), std::nullopt) << "'" << code << "'";
    }
}

TEST(PaymentMethods, ToFa3Form) {
    struct Case {
        std::string method;
        std::optional<std::string> description;
        std::optional<pm::Fa3PaymentForm> form;  // none: refused with `error`
        std::string error;
    };
    // The description counts only for other, where it is trimmed: "  Wallet \n" becomes "Wallet",
    // and a blank one is refused like an absent one. For mobile and compensation a given text is
    // ignored without an error.
    const Case cases[] = {
        {"transfer", std::nullopt, pm::FormaPlatnosci{"6"}, ""},
        {"mobile", "ignored", pm::FormaPlatnosci{"7"}, ""},
        {"compensation", std::nullopt, pm::PlatnoscInna{"Kompensata"}, ""},
        {"compensation", "inna", pm::PlatnoscInna{"Kompensata"}, ""},
        {"other", "  Wallet \n", pm::PlatnoscInna{"Wallet"}, ""},
        {"other", "   ", std::nullopt, kOtherMethodNeedsDescription},
        {"other", std::nullopt, std::nullopt, kOtherMethodNeedsDescription},
        {"bitcoin", "x", std::nullopt, unknown_method("bitcoin")},
        {"Cash", std::nullopt, std::nullopt, unknown_method("Cash")},
        {"", std::nullopt, std::nullopt, unknown_method("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("method '" + c.method + "'");
        std::optional<std::string_view> description;
        if (c.description) description = *c.description;
        const auto result = pm::to_fa3_form(c.method, description);
        // Validation must agree with the conversion on every case, down to the error text, so that
        // a method accepted by one is not refused by the other.
        const auto valid = pm::validate_payment_method(c.method, description);
        if (c.form) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, *c.form);
            EXPECT_TRUE(valid.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
            ASSERT_FALSE(valid.has_value());
            EXPECT_EQ(valid.error(), c.error);
        }
    }
}

TEST(PaymentMethods, CompensationDescription) {
    // Case and outer white space do not matter, but the whole text must match: a suffix, another
    // ending or a full stop makes it an ordinary description.
    for (std::string_view text : {"Kompensata", "KOMPENSATA ", " kompensata\t", "kOmPeNsAtA"}) {
        EXPECT_TRUE(pm::is_compensation_description(text)) << "'" << text << "'";
    }
    for (std::string_view text : {"kompensata 1", "kompensaty", "Kompensata.", "", "kom pensata"}) {
        EXPECT_FALSE(pm::is_compensation_description(text)) << "'" << text << "'";
    }
}

}  // namespace
