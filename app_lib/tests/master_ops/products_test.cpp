/*
 * Checks product payload validation, quantity and VAT exemption normalisation without a database,
 * then runs create, read and update against a real one. The pure checks change one baseline
 * payload and compare the exact Polish text of the refusal, so a reworded message fails here as
 * well. The database tests get a new fixture each, with two companies, and pass a company id on
 * every call to show that a product is reachable only through its owner. Values are rounded to two
 * decimals on the way in, and the returned record is what gets compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commands/products.hpp"
#include "fixture.hpp"

namespace fakton::commands {
namespace {

using db::models::CreateProductPayload;
using test::MasterOpsDb;

// NaN compares false with everything, so a bare "below 0 or above 100" test would let it through;
// the tables feed it to each numeric check for that reason.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Passes validation as it stands, so a case that changes one field can blame that field for the
// refusal.
CreateProductPayload valid_product() {
    CreateProductPayload p;
    p.name = "Usługa";
    p.unit_net_price = 100.0;
    p.vat_rate = "23";
    return p;
}

// Folds success and failure into one string, which lets accepted and refused payloads share a
// table.
std::string check(const CreateProductPayload& p) {
    auto valid = validate_payload(p);
    return valid ? "ok" : valid.error();
}

TEST(ProductChecks, PayloadRefusalsInOrder) {
    struct Case {
        // Edits a new baseline payload in place, so changes do not pile up from case to case.
        std::function<void(CreateProductPayload&)> change;
        std::string expected;
    };
    // Pairs sit on both sides of each limit: a discount of 100 passes and 100.01 does not, a
    // deposit of 0.5 passes and 0.505 has a decimal too many. A negative price is accepted, a
    // non-finite one is not. An empty exemption type is refused as unknown, not read as absent.
    const std::vector<Case> cases = {
        {[](auto&) {}, "ok"},
        // The name comes first, whatever else is wrong.
        {[](auto& p) { p.name = "  "; p.vat_rate = "x"; p.unit_net_price = kNaN; }, "Nazwa produktu nie może być pusta"},
        {[](auto& p) { p.vat_rate = "23%"; },
         "Nieprawidłowa stawka VAT: '23%'. Dozwolone: 23, 22, 8, 7, 5, 4, 3, 0, 0 KR, 0 WDT, 0 EX, zw, np, np I, np II, oo"},
        {[](auto& p) { p.vat_rate = "zw"; }, "ok"},
        {[](auto& p) { p.unit_net_price = -10; }, "ok"},
        {[](auto& p) { p.unit_net_price = kNaN; }, "Cena netto musi być poprawną liczbą"},
        {[](auto& p) { p.unit_net_price = -kInf; }, "Cena netto musi być poprawną liczbą"},
        {[](auto& p) { p.discount_percent = 100; }, "ok"},
        {[](auto& p) { p.discount_percent = 100.01; }, "Rabat musi być w zakresie 0–100%"},
        {[](auto& p) { p.discount_percent = -0.01; }, "Rabat musi być w zakresie 0–100%"},
        {[](auto& p) { p.discount_percent = kNaN; }, "Rabat musi być w zakresie 0–100%"},
        {[](auto& p) { p.vat_exemption_reason_type = "Statute"; },
         "Nieznany typ podstawy zwolnienia z VAT: 'Statute'. Dozwolone wartości: statute, directive, other."},
        {[](auto& p) { p.vat_exemption_reason_type = ""; },
         "Nieznany typ podstawy zwolnienia z VAT: ''. Dozwolone wartości: statute, directive, other."},
        {[](auto& p) { p.deposit_per_unit = 0.5; }, "ok"},
        {[](auto& p) { p.deposit_per_unit = 0.505; },
         "Produkt: kaucja za sztukę może mieć najwyżej dwa miejsca po przecinku (jest 0.505)."},
        {[](auto& p) { p.deposit_per_unit = 0; }, "Produkt: kaucja za sztukę musi być większa od zera (jest 0)."},
        {[](auto& p) { p.deposit_per_unit = -1; }, "Produkt: kaucja za sztukę musi być większa od zera (jest -1)."},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        CreateProductPayload p = valid_product();
        cases[i].change(p);
        EXPECT_EQ(check(p), cases[i].expected) << "case " << i;
    }
}

TEST(ProductChecks, QuantityAndExemptionPair) {
    EXPECT_EQ(validate_quantity(std::nullopt).value(), std::optional<double>{});
    // The sign is judged before rounding: 0.004 is positive, so it is accepted and then becomes
    // 0.0, while a plain 0.0 is refused below.
    EXPECT_EQ(validate_quantity(0.004).value(), std::optional<double>(0.0));
    EXPECT_EQ(validate_quantity(2.345).value(), std::optional<double>(2.35));
    // Infinity is greater than zero, so it takes a finiteness check to refuse it; -0.0 equals 0.0
    // and falls with it.
    for (double bad : {0.0, -0.0, -1.0, kNaN, kInf}) {
        auto q = validate_quantity(bad);
        ASSERT_FALSE(q) << bad;
        EXPECT_EQ(q.error(), "Ilość musi być liczbą dodatnią");
    }

    using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;
    // A reason without a type gets "statute" and loses its outer spaces. The expected pair needs
    // its parentheses, as the macro would split the braces at the comma.
    EXPECT_EQ(normalize_vat_exemption("zw", std::nullopt, "  art. 43 ust. 1 "), (Pair{"statute", "art. 43 ust. 1"}));
    EXPECT_EQ(normalize_vat_exemption("zw", "directive", "x"), (Pair{"directive", "x"}));
    EXPECT_EQ(normalize_vat_exemption("zw", "inne", "x"), (Pair{"statute", "x"}));
    // A blank reason drops the type too, so the two are kept or cleared together.
    EXPECT_EQ(normalize_vat_exemption("zw", "other", "   "), (Pair{}));
    EXPECT_EQ(normalize_vat_exemption("23", "other", "x"), (Pair{}));
    // The rate is matched with its case: "ZW" is not "zw", and the pair is dropped as for 23.
    EXPECT_EQ(normalize_vat_exemption("ZW", "other", "x"), (Pair{}));
}

class ProductsTest : public ::testing::Test {
protected:
    ProductsTest() : own(db.add_company("A")), other(db.add_company("B")) {}
    // Must stay declared before the two ids, because members are initialised in this order and
    // both ids come from db.
    MasterOpsDb db;
    std::int64_t own;
    std::int64_t other;
};

TEST_F(ProductsTest, CreateRoundsAndStoresAbsentValuesAsNull) {
    CreateProductPayload p = valid_product();
    p.name = " Kawa ";
    p.unit_net_price = 12.3456;
    // 7.125 is exact in binary, so the expected 7.13 shows that halves round away from zero;
    // rounding to even would give 7.12.
    p.discount_percent = 7.125;
    p.quantity = 2.345;
    p.deposit_per_unit = 0.5;
    auto created = create_product_core(db.pool(), own, p);
    ASSERT_TRUE(created) << created.error();
    // The name keeps its spaces: blankness is checked, but nothing is trimmed.
    EXPECT_EQ(created->name, " Kawa ");
    EXPECT_EQ(created->unit_net_price, 12.35);
    EXPECT_EQ(created->discount_percent, 7.13);
    EXPECT_EQ(created->quantity, 2.35);
    EXPECT_EQ(created->deposit_per_unit, 0.5);
    EXPECT_EQ(created->unit, std::nullopt);  // not the column default
    EXPECT_EQ(created->currency_code, "PLN");
    EXPECT_EQ(created->company_id, own);
    EXPECT_TRUE(created->is_active);

    p.quantity = 0;
    auto refused = create_product_core(db.pool(), own, p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Ilość musi być liczbą dodatnią");
    // Still the one row from the first call, so the refused payload wrote nothing.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM products"), 1);
}

TEST_F(ProductsTest, ProductsNeverCrossCompanies) {
    auto mine = create_product_core(db.pool(), own, valid_product());
    auto theirs = create_product_core(db.pool(), other, valid_product());
    ASSERT_TRUE(mine && theirs);
    const std::string missing = "Produkt nie istnieje lub nie należy do aktywnej firmy";

    CreateProductPayload change = valid_product();
    change.name = "Zmieniony";
    // Another company's product and an id that does not exist give the same sentence, so the
    // answer does not reveal which it was.
    for (std::int64_t id : {theirs->id, std::int64_t{9999}}) {
        auto got = get_product_core(db.pool(), own, id);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), missing);
        auto updated = update_product_core(db.pool(), own, id, change);
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error(), missing);
    }
    // Read past the company filter, to prove that the refused update left the other company's row
    // alone.
    EXPECT_EQ(db.text("SELECT name FROM products WHERE id = ?", {theirs->id}), "Usługa");

    // A deleted product of the company is still read and may be updated; it stays deleted.
    db.exec("UPDATE products SET is_active = 0 WHERE id = ?", {mine->id});
    auto deleted = get_product_core(db.pool(), own, mine->id);
    ASSERT_TRUE(deleted);
    EXPECT_FALSE(deleted->is_active);
    change.unit = "kg";
    auto updated = update_product_core(db.pool(), own, mine->id, change);
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->name, "Zmieniony");
    EXPECT_EQ(updated->unit, "kg");
    EXPECT_FALSE(updated->is_active);

    // An update replaces every editable value: what is absent becomes NULL.
    auto cleared = update_product_core(db.pool(), own, mine->id, valid_product());
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->unit, std::nullopt);
}

}  // namespace
}  // namespace fakton::commands
