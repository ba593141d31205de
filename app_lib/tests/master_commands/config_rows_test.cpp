// The configuration export and import rows: a file exported from one database through the
// router and imported into another through the router.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "support/command_db.hpp"

namespace fakton::test {
namespace {

// A second environment database with its own state and router.
class OtherDb : public CommandDb {
public:
    // Test bodies are pure virtual in gtest, so this empty one lets the class be created as a
    // plain local object inside another test.
    void TestBody() override {}
    // gtest calls SetUp only on fixtures it creates itself, so a local object must be opened by
    // hand before its first call, run or scalar. The using lines below make those inherited
    // members reachable from the test body.
    void open() { SetUp(); }
    using CommandDb::a_;
    using CommandDb::call;
    using CommandDb::run;
    using CommandDb::scalar;
};

class ConfigRows : public CommandDb {};

TEST_F(ConfigRows, ExportedFromOneDatabaseImportedIntoAnother) {
    run("UPDATE company_config SET company_name = 'Źródło sp. z o.o.', city = 'Kraków' WHERE id = ?", {a_.id});
    run("INSERT INTO contractors (name, nip, company_id) VALUES ('Własny', '7740001454', ?)", {a_.id});
    run("INSERT INTO contractors (name, company_id) VALUES ('Cudzy', ?)", {b_.id});
    run("INSERT INTO contractors (name, company_id) VALUES ('Wspólny', NULL)");
    // An inactive contractor of the exporting company, and so one that must be missing from the
    // file, just as company B's is.
    run("INSERT INTO contractors (name, company_id, is_active) VALUES ('Usunięty', ?, 0)", {a_.id});
    run("INSERT INTO bank_accounts (account_name, account_number, iban, currency_code, company_id) VALUES "
        "('Główne', '61109010140000071219812874', 'PL61109010140000071219812874', 'PLN', ?)",
        {a_.id});
    run("INSERT INTO invoice_upo_data (ksef_number, company_id, verification_code, upo_timestamp) VALUES "
        "('5260250274-20250101-0100000000AB-CD', ?, '2iBx1KKoNseHLwaEHWcLT5WPVWZ3vf/AUXALoKaSgBQ=', "
        "'2025-01-01T10:00:00+00:00')",
        {a_.id});

    auto exported = call("export_config");
    ASSERT_TRUE(exported.has_value()) << exported.error().dump();
    const std::string text = exported->get<std::string>();
    const auto file = nlohmann::ordered_json::parse(text);
    // The 20 characters run from the opening brace to the closing quote of 1.0. They pin the
    // version as the first key and the indent as two spaces, which a parsed comparison would not
    // notice.
    EXPECT_EQ(text.substr(0, 20), "{\n  \"version\": \"1.0\"");
    EXPECT_TRUE(file["exported_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(file["company"]["company_name"], "Źródło sp. z o.o.");
    std::set<std::string> names;
    for (const auto& c : file["contractors"]) names.insert(c["name"].get<std::string>());
    EXPECT_TRUE(names.contains("Własny") && names.contains("Wspólny"));
    EXPECT_FALSE(names.contains("Cudzy") || names.contains("Usunięty"));
    ASSERT_EQ(file["invoice_upo_data"].size(), 1u);

    OtherDb other;
    other.open();
    auto empty = other.call("export_config");
    ASSERT_TRUE(empty.has_value());
    // Indexing a non-const json object by an absent key also yields null, so this holds whether
    // the key is written as null or left out.
    EXPECT_TRUE(nlohmann::json::parse(empty->get<std::string>())["invoice_upo_data"].is_null());

    // The invoice the receipt data belongs to, with its stored document (whose hash is the code).
    other.run("INSERT INTO invoices (company_id, direction, invoice_number, issue_date, ksef_number, xml_content) "
              "VALUES (?, 'received', 'Z/1', '2025-01-01', '5260250274-20250101-0100000000AB-CD', "
              "'<Faktura>FV/1</Faktura>')",
              {other.a_.id});
    // The count is taken before the import so that contractors already in the second database do
    // not disturb the comparison below.
    const std::string before = other.scalar("SELECT count(*) FROM contractors WHERE company_id = ?", {other.a_.id});
    auto report = other.call("import_config", {{"json", text}});
    ASSERT_TRUE(report.has_value()) << report.error().dump();
    EXPECT_EQ((*report)["config"]["company_name"], "Źródło sp. z o.o.");
    EXPECT_EQ((*report)["config"]["city"], "Kraków");
    EXPECT_EQ((*report)["warnings"], nlohmann::ordered_json::array());
    // Each contractor in the file must add exactly one row to the importing company, the shared
    // one included.
    EXPECT_EQ(std::stoll(other.scalar("SELECT count(*) FROM contractors WHERE company_id = ?", {other.a_.id})),
              std::stoll(before) + static_cast<long long>(file["contractors"].size()));
    // The shared contractor had a NULL company in the first database; after the import it belongs
    // to the importing company.
    EXPECT_EQ(other.scalar("SELECT count(*) FROM contractors WHERE name = 'Wspólny' AND company_id = ?", {other.a_.id}),
              "1");
    EXPECT_EQ(other.scalar("SELECT verification_code FROM invoice_upo_data WHERE company_id = ?", {other.a_.id}),
              "2iBx1KKoNseHLwaEHWcLT5WPVWZ3vf/AUXALoKaSgBQ=");
    // The invoice was inserted without a timestamp, so this value can only come from the import,
    // which has to carry the receipt data over to the invoice with the same ksef_number.
    EXPECT_EQ(other.scalar("SELECT upo_timestamp FROM invoices WHERE invoice_number = 'Z/1'"),
              "2025-01-01T10:00:00+00:00");

    // Text that does not parse is answered with a worded refusal; only its prefix is compared,
    // since the rest depends on the parser. A call with no json argument must fail as well.
    auto refused = other.call("import_config", {{"json", "nie json"}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().get<std::string>().starts_with("Nieprawidłowy format: ")) << refused.error().dump();
    EXPECT_FALSE(other.call("import_config").has_value());
}

}  // namespace
}  // namespace fakton::test
