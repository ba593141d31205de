/*
 * Checks the JSON form of a configuration export by writing it, reading it back and reading
 * altered copies. sample_export supplies the one value that both tests start from. The first test
 * fixes the exact layout of the text and the equality after a round trip; the second removes or
 * replaces single keys and compares the reader's answers.
 */
#include "cases.hpp"
#include "db/models/config_export.hpp"

namespace fakton::db::models {
namespace {

using test::reads;
using test::run_cases;

// Leaves version and invoice_upo_data unset: the first is written as "1.0" from the type's
// default, the second as null. Times such as "c" and "u" are enough, since the reader takes them
// as plain strings.
ConfigExport sample_export() {
    ConfigExport e;
    e.exported_at = "2026-03-14T09:30:00.123+00:00";
    e.company = CompanyConfig{.id = 2,
                              .company_name = "Zakład Ślusarski",
                              .nip = "5260250274",
                              .street = "Długa",
                              .building_number = "1",
                              .postal_code = "00-001",
                              .city = "Łódź",
                              .ksef_environment = records::KsefEnvironment::test,
                              .created_at = "c",
                              .updated_at = "u"};
    e.bank_accounts = {BankAccount{.id = 3, .account_name = "Główne", .account_number = "61109010140000071219812874",
                                   .currency_code = "PLN", .is_default = true, .company_id = 2}};
    e.contractors = {Contractor{.id = 4, .name = "ACME", .email_language = records::EmailLanguage::en},
                     Contractor{.id = 5, .name = "Wspólny", .company_id = std::nullopt}};
    return e;
}

TEST(ConfigExportJson, WrittenIndentedAndReadBack) {
    ConfigExport e = sample_export();
    const std::string text = records::write_json_indented(e);
    // Searching at position 0 only makes this a prefix test. It fixes the order of the first three
    // keys and the indent of two spaces per level.
    EXPECT_EQ(text.rfind("{\n  \"version\": \"1.0\",\n  \"exported_at\": \"2026-03-14T09:30:00.123+00:00\",\n  \"company\": "
                         "{\n    \"id\": 2,\n",
                         0),
              0u)
        << text;
    // The optional part is written as null instead of being left out, and it is the last key, with
    // no newline after the closing brace.
    EXPECT_NE(text.find("\n  \"invoice_upo_data\": null\n}"), std::string::npos);
    EXPECT_NE(text.find("\"company_name\": \"Zakład Ślusarski\""), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(records::read_json_value<ConfigExport>(nlohmann::json::parse(text)), e);

    e.invoice_upo_data = std::vector<InvoiceUpoExport>{
        {.ksef_number = "5260250274-20260314-0100000000AB-CD", .verification_code = "abc", .upo_timestamp = "t"}};
    // An empty list must be written as [] and not as null, because the reader needs a sequence
    // there.
    e.bank_accounts.clear();
    const std::string with_upo = records::write_json_indented(e);
    EXPECT_NE(with_upo.find("\n  \"bank_accounts\": [],\n"), std::string::npos);
    EXPECT_NE(with_upo.find("\"qr_code_url\": null"), std::string::npos);
    EXPECT_EQ(records::read_json_value<ConfigExport>(nlohmann::json::parse(with_upo)), e);
}

TEST(ConfigExportJson, ReadingRules) {
    // The parsed object keeps its keys sorted by name, so the order in which they were written is
    // lost; reading by key does not depend on it.
    auto value = nlohmann::json::parse(records::write_json_indented(sample_export()));
    // Both helpers change a copy, so each case differs from the full document in one key only.
    auto without = [&](const char* key) {
        auto copy = value;
        copy.erase(key);
        return copy.dump();
    };
    auto with = [&](const char* key, nlohmann::json v) {
        auto copy = value;
        copy[key] = std::move(v);
        return copy.dump();
    };
    nlohmann::json array = nlohmann::json::array();
    // In array form the position decides the field, so this list must follow the order of the
    // fields in ConfigExport and not the sorted order of value.
    for (const char* key : {"version", "exported_at", "company", "bank_accounts", "contractors", "invoice_upo_data"})
        array.push_back(value[key]);
    nlohmann::json five = array;
    // Index 5 is the last element, invoice_upo_data.
    five.erase(5);

    // Only invoice_upo_data may be missing from an object, and unknown keys are skipped. The array
    // form is stricter: without its sixth element it is refused, although the same field can be
    // left out of an object. Errors inside a list element, such as an account with only an id,
    // come through with the element's own message.
    run_cases({
        {reads<ConfigExport>, without("invoice_upo_data"), "ok"},
        {reads<ConfigExport>, with("extra", {1, 2}), "ok"},
        {reads<ConfigExport>, with("version", "2.0"), "ok"},  // the import refuses it, not the reader
        {reads<ConfigExport>, without("bank_accounts"), "error missing field `bank_accounts`"},
        {reads<ConfigExport>, without("version"), "error missing field `version`"},
        {reads<ConfigExport>, with("version", 1.0), "error invalid type: floating point `1.0`, expected a string"},
        {reads<ConfigExport>, with("exported_at", nullptr), "error invalid type: null, expected a string"},
        {reads<ConfigExport>, with("contractors", nlohmann::json::object()), "error invalid type: map, expected a sequence"},
        {reads<ConfigExport>, with("bank_accounts", nlohmann::json::array({{{"id", 1}}})),
         "error missing field `account_name`"},
        {reads<ConfigExport>, with("invoice_upo_data", nlohmann::json::array({{{"ksef_number", "x"}}})),
         "error missing field `verification_code`"},
        {reads<ConfigExport>, array.dump(), "ok"},
        {reads<ConfigExport>, five.dump(), "error invalid length 5, expected struct ConfigExport with 6 elements"},
        {reads<ConfigExport>, R"("1.0")", "error invalid type: string \"1.0\", expected struct ConfigExport"},
    });
    auto absent = records::read_json_value<ConfigExport>(nlohmann::json::parse(without("invoice_upo_data")));
    ASSERT_TRUE(absent);
    // A missing key ends up like a null one, as no value.
    EXPECT_FALSE(absent->invoice_upo_data);
}

}  // namespace
}  // namespace fakton::db::models
