/*
 * Checks how template line items are read from JSON and written back, first one at a time and then
 * as the stored array text. Both tests rely on the same rules: optional fields fall back to null
 * or the default calc mode, and unit_gross_price is left out of the output when it is not set.
 */
#include "cases.hpp"
#include "db/models/template_line.hpp"

namespace fakton::db::models {
namespace {

using test::run_cases;
using test::via_value;

// Integers come back as floating point, so 3 is written as 3.0. A null is refused for quantity and
// also for calc_mode, although calc_mode may be omitted. In array form the first twelve elements
// must be present, even the nullable ones; deposit_per_unit, calc_mode and unit_gross_price may be
// left off the end. Hence 12 elements pass and 11 fail, with a message that still names 15.
TEST(TemplateLineItemJson, DefaultsAndRequiredFields) {
    run_cases({
        {via_value<TemplateLineItem>, R"({"name":"Usługa","quantity":3,"unit_net_price":10,"vat_rate":"23"})",
         R"(ok {"name":"Usługa","pkwiu":null,"gtu_code":null,"unit":null,"quantity":3.0,"unit_net_price":10.0,)"
         R"("vat_rate":"23","discount_percent":null,"cn_code":null,"description":null,"vat_exemption_reason_type":null,)"
         R"("vat_exemption_reason":null,"deposit_per_unit":null,"calc_mode":"od_stu"})"},
        {via_value<TemplateLineItem>, R"({"name":"U"})", "error missing field `quantity`"},
        {via_value<TemplateLineItem>, R"({"name":"U","quantity":1})", "error missing field `unit_net_price`"},
        {via_value<TemplateLineItem>, R"({"name":"U","quantity":1,"unit_net_price":1})", "error missing field `vat_rate`"},
        {via_value<TemplateLineItem>, R"({"name":"U","quantity":null,"unit_net_price":1,"vat_rate":"23"})",
         "error invalid type: null, expected f64"},
        {via_value<TemplateLineItem>, R"({"name":"U","quantity":1,"unit_net_price":1,"vat_rate":"23","calc_mode":null})",
         "error invalid type: null, expected a string"},
        {via_value<TemplateLineItem>, R"(["U",null,null,null,2,5,"8",null,null,null,null,null])",
         R"(ok {"name":"U","pkwiu":null,"gtu_code":null,"unit":null,"quantity":2.0,"unit_net_price":5.0,"vat_rate":"8",)"
         R"("discount_percent":null,"cn_code":null,"description":null,"vat_exemption_reason_type":null,)"
         R"("vat_exemption_reason":null,"deposit_per_unit":null,"calc_mode":"od_stu"})"},
        {via_value<TemplateLineItem>, R"(["U",null,null,null,2,4.07,"23",null,null,null,null,null,null,"w_stu",5])",
         R"(ok {"name":"U","pkwiu":null,"gtu_code":null,"unit":null,"quantity":2.0,"unit_net_price":4.07,)"
         R"("vat_rate":"23","discount_percent":null,"cn_code":null,"description":null,"vat_exemption_reason_type":null,)"
         R"("vat_exemption_reason":null,"deposit_per_unit":null,"calc_mode":"w_stu","unit_gross_price":5.0})"},
        {via_value<TemplateLineItem>, R"(["U",null,null,null,2,5,"8",null,null,null,null])",
         "error invalid length 11, expected struct TemplateLineItem with 15 elements"},
    });
}

TEST(TemplateLineItemJson, StoredTextKeepsEveryModeAndReportsWhereItFails) {
    auto empty = line_items_from_json("[]");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(line_items_to_json({}), "[]");

    TemplateLineItem gross{.name = "Brutto", .quantity = 1, .unit_net_price = 81.3, .vat_rate = "23",
                           .deposit_per_unit = 0.5, .calc_mode = "w_stu", .unit_gross_price = 100.0};
    // "brutto" is neither of the other modes used here; it must survive storage unchanged rather
    // than be rejected or replaced by the default.
    TemplateLineItem odd{.name = "Inna", .quantity = 2, .unit_net_price = 1, .vat_rate = "zw", .calc_mode = "brutto"};
    const std::vector<TemplateLineItem> lines{gross, odd};
    const std::string stored = line_items_to_json(lines);
    EXPECT_EQ(stored.rfind(R"([{"name":"Brutto",)", 0), 0u);
    // The gross price is written for the line priced from it only.
    EXPECT_NE(stored.find(R"("calc_mode":"w_stu","unit_gross_price":100.0},{"name":"Inna")"), std::string::npos)
        << stored;
    EXPECT_TRUE(stored.ends_with(R"("calc_mode":"brutto"}])")) << stored;
    // Reading back must give equal items, including fractions such as 81.3 and the unset optional
    // fields.
    EXPECT_EQ(line_items_from_json(stored), lines);

    // Column 30 is the closing quote of the second "unit" key: the first one ends at 19, its value
    // at 23, and the repeated key spans 25 to 30.
    EXPECT_EQ(line_items_from_json(R"([{"name":"U","unit":"a","unit":"b","quantity":1,"unit_net_price":1,"vat_rate":"23"}])")
                  .error(),
              "duplicate field `unit` at line 1 column 30");
    // Just the start of the message is compared, so the column is left open.
    EXPECT_EQ(line_items_from_json(R"({"name":"U"})").error().rfind("invalid type: map, expected a sequence at line 1", 0), 0u);
    EXPECT_EQ(default_calc_mode(), "od_stu");
}

}  // namespace
}  // namespace fakton::db::models
