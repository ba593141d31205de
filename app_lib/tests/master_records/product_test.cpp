/*
 * Checks products as they are read from a create payload, written as JSON and mapped from a
 * database row. The payload cases run through run_cases; the other checks build or read one
 * product and compare its fields or its exact text. Between them they fix which fields are
 * required, which values stand in for absent ones, and how null differs from empty text.
 */
#include <SQLiteCpp/Statement.h>

#include "cases.hpp"
#include "db/models/product.hpp"

namespace fakton::db::models {
namespace {

using test::reads;
using test::run_cases;

// Three fields are required, and null does not satisfy them. In array form position 12 needs a
// value and position 13 has a fallback, so 12 values fail at 12, while 13 and 14 values both fail
// at 14. Fifteen values pass and a sixteenth is refused.
TEST(CreateProductPayloadJson, RequiredFieldsAndArrayLengths) {
    run_cases({
        {reads<CreateProductPayload>, "{}", "error missing field `name`"},
        {reads<CreateProductPayload>, R"({"name":"A"})", "error missing field `unit_net_price`"},
        {reads<CreateProductPayload>, R"({"name":"A","unit_net_price":1})", "error missing field `vat_rate`"},
        {reads<CreateProductPayload>, R"({"name":"A","unit_net_price":null,"vat_rate":"23"})",
         "error invalid type: null, expected f64"},
        {reads<CreateProductPayload>, R"({"name":null,"unit_net_price":1,"vat_rate":"23"})",
         "error invalid type: null, expected a string"},
        // Members meet the value reader in key order, so `name` fails before `vat_rate`.
        {reads<CreateProductPayload>, R"({"vat_rate":1,"name":2,"unit_net_price":1})",
         "error invalid type: integer `2`, expected a string"},
        {reads<CreateProductPayload>, R"(["A",null,1,null,"23",null,null,null,null,null,null,null])",
         "error invalid length 12, expected struct CreateProductPayload with 15 elements"},
        {reads<CreateProductPayload>, R"(["A",null,1,null,"23",null,null,null,null,null,null,null,null])",
         "error invalid length 14, expected struct CreateProductPayload with 15 elements"},
        {reads<CreateProductPayload>, R"(["A",null,1,null,"23",null,null,null,null,null,null,null,null,null])",
         "error invalid length 14, expected struct CreateProductPayload with 15 elements"},
        {reads<CreateProductPayload>, R"(["A",null,1,null,"23",null,null,null,null,null,null,null,null,null,null])", "ok"},
        {reads<CreateProductPayload>, R"(["A",null,1,null,"23",null,null,null,null,null,null,null,null,null,null,0])", "error invalid length 16, expected fewer elements in array"},
    });
    // Null for `currency_code` gives the default currency, as a missing key would. The last four
    // keys are not part of the payload and are dropped, which the comparison of the whole struct
    // confirms.
    auto p = records::read_json_value<CreateProductPayload>(nlohmann::json::parse(
        R"({"name":"Usługa","vat_rate":"23","unit_net_price":100,"currency_code":null,"quantity":null,)"
        R"("id":1,"company_id":2,"is_active":true,"clear_deposit":true})"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, (CreateProductPayload{.name = "Usługa", .unit_net_price = 100.0, .vat_rate = "23"}));
}

// Unset fields are written as null, and the currency comes from the struct's default. The text
// fixes the key order, so moving a field in the writer fails here.
TEST(ProductJson, WrittenWithTwentyKeysInOrder) {
    Product p;
    p.id = 4;
    p.name = "Kawa";
    p.unit_net_price = 12.5;
    p.vat_rate = "23";
    p.is_active = false;
    p.created_at = "c";
    p.updated_at = "u";
    EXPECT_EQ(records::write_json_compact(p),
              R"({"id":4,"company_id":null,"name":"Kawa","unit":null,"unit_net_price":12.5,"quantity":null,)"
              R"("vat_rate":"23","pkwiu":null,"gtu_code":null,"cn_code":null,"currency_code":"PLN",)"
              R"("discount_percent":null,"description":null,"vat_exemption_reason_type":null,)"
              R"("vat_exemption_reason":null,"deposit_per_unit":null,"notes":null,"is_active":false,"created_at":"c",)"
              R"("updated_at":"u"})");
    // The value form sorts its keys, so it starts with `cn_code` and not with `id`.
    EXPECT_EQ(records::to_json_value(p).begin().key(), "cn_code");
}

// The quantity goes in as the integer 3 and must come back as a real number. `unit` is stored as
// NULL on purpose, whereas `pkwiu` is left out of the insert and comes back as empty text, so the
// two must not be treated alike.
TEST(ProductRow, MapsRealsAndNulls) {
    test::MasterDb db;
    const auto company = db.add_company();
    db.exec("INSERT INTO products (company_id, name, unit_net_price, quantity, deposit_per_unit, unit) "
            "VALUES (?, 'Butelka', 2.5, 3, 0.5, NULL)",
            {std::to_string(company)});
    auto conn = db.conn();
    SQLite::Statement st(conn.db(), "SELECT * FROM products");
    ASSERT_TRUE(st.executeStep());
    auto p = row_to_product(st);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->company_id, company);
    EXPECT_EQ(p->unit_net_price, 2.5);
    EXPECT_EQ(p->quantity, 3.0);
    EXPECT_EQ(p->deposit_per_unit, 0.5);
    EXPECT_FALSE(p->unit);
    EXPECT_FALSE(p->discount_percent);
    // Not named in the insert either, so the rate comes from a default.
    EXPECT_EQ(p->vat_rate, "23");
    EXPECT_EQ(p->pkwiu, "");
    EXPECT_TRUE(p->is_active);
}

}  // namespace
}  // namespace fakton::db::models
