/*
 * Checks how contractors are read and written as JSON, how a database row becomes a Contractor,
 * and how an update combines free address lines. The JSON tests build texts from a set of required
 * keys or from a list of positional values and compare the outcome with an expected text. The row
 * test goes through a real table, since the column defaults matter there. The merge tests call the
 * function directly, and the two that involve warnings capture the log around the call.
 */
#include <SQLiteCpp/Statement.h>

#include "cases.hpp"
#include "db/models/contractor.hpp"
#include "support/log_capture.hpp"

namespace fakton::db::models {
namespace {

using test::Case;
using test::reads;
using test::run_cases;
using test::via_value;

// These are the keys without which reading fails. As with a company, the braces are left out so
// that more keys can follow.
const std::string kContractorRequired =
    R"("id":1,"name":"ACME","tax_id_type":"NIP","country_code":"PL","is_active":true,"created_at":"c","updated_at":"u")";
// Adds the comma itself, so the extra text must not start with one.
std::string contractor_with(const std::string& extra) { return "{" + kContractorRequired + (extra.empty() ? "" : "," + extra) + "}"; }

TEST(ContractorJson, RequiredKeysDefaultsAndNulls) {
    // Absent keys are filled in and written out in full, in the order of the fields. Null is
    // accepted for optional texts but not for fields with a default of their own: leaving out
    // is_jst gives false, while null is an error. Key names are case-sensitive, so "Name" does not
    // count as name. The array of 13 strings fails at its first element, where an integer is
    // expected, before its length matters.
    run_cases({
        {via_value<Contractor>, contractor_with(""),
         R"(ok {"id":1,"name":"ACME","short_name":null,"nip":null,"tax_id_type":"NIP","tax_id_value":null,)"
         R"("regon":null,"street":null,"building_number":null,"apartment_number":null,"postal_code":null,)"
         R"("city":null,"country_code":"PL","address_line1":null,"address_line2":null,"email":null,"phone":null,)"
         R"("notes":null,"is_active":true,"company_id":null,"is_jst":false,"is_gv":false,"email_language":"pl",)"
         R"("created_at":"c","updated_at":"u"})"},
        {via_value<Contractor>, contractor_with(R"("company_id":null,"address_line1":null)"), via_value<Contractor>(contractor_with(""))},
        {via_value<Contractor>, contractor_with(R"("email_language":null)"), "error invalid type: null, expected string or map"},
        {via_value<Contractor>, contractor_with(R"("is_jst":null)"), "error invalid type: null, expected a boolean"},
        {via_value<Contractor>, contractor_with(R"("email_language":"fr")"),
         "error unknown variant `fr`, expected one of `pl`, `en`, `de`"},
        {via_value<Contractor>,
         R"({"id":1,"Name":"ACME","tax_id_type":"NIP","country_code":"PL","is_active":true,"created_at":"c","updated_at":"u"})",
         "error missing field `name`"},
        {via_value<Contractor>, "[]", "error invalid length 0, expected struct Contractor with 25 elements"},
        {via_value<Contractor>, test::array_of(13, R"("x")"), "error invalid type: string \"x\", expected i64"},
        {via_value<Contractor>, "true", "error invalid type: boolean `true`, expected struct Contractor"},
    });
    // The added tax_id_type replaces the "NIP" of the required keys at parsing. The value is free
    // text and is not checked against a list.
    auto xyz = records::read_json_value<Contractor>(nlohmann::json::parse(contractor_with(R"("tax_id_type":"XYZ")")));
    ASSERT_TRUE(xyz);
    EXPECT_EQ(xyz->tax_id_type, "XYZ");
}

// The values of a contractor in array form, the first n of them.
std::string contractor_array(std::size_t n) {
    // Position i holds the value of field i, so a new field in Contractor needs its value at the
    // same place here. The 26th value is one too many on purpose, and n must not exceed 26.
    const std::vector<std::string> all = {"1",    R"("A")", "null", "null", R"("NIP")", "null", "null", "null", "null",
                                          "null", "null",   "null", R"("PL")", "null", "null", "null", "null", "null",
                                          "true", "null",   "false", "true", R"("en")", R"("c")", R"("u")", "0"};
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + all[i];
    return out + "]";
}

TEST(ContractorJson, ArrayLengths) {
    // The length in the message is the position at which reading stopped, not the size of the
    // array. With 13 elements, positions 13 and 14 (the address lines) fall back to their defaults
    // and position 15 (email) fails, hence 15. With 20 elements, is_jst, is_gv and email_language
    // are filled in and created_at at position 23 fails.
    run_cases({
        {via_value<Contractor>, contractor_array(13), "error invalid length 15, expected struct Contractor with 25 elements"},
        {via_value<Contractor>, contractor_array(20), "error invalid length 23, expected struct Contractor with 25 elements"},
        {via_value<Contractor>, contractor_array(24), "error invalid length 24, expected struct Contractor with 25 elements"},
        {via_value<Contractor>, contractor_array(26), "error invalid length 26, expected fewer elements in array"},
    });
    auto full = records::read_json_value<Contractor>(nlohmann::json::parse(contractor_array(25)));
    ASSERT_TRUE(full) << full.error();
    EXPECT_TRUE(full->is_gv);
    EXPECT_EQ(full->email_language, records::EmailLanguage::en);
}

TEST(ContractorJson, WritersRoundTripAndSortedValue) {
    Contractor c = *records::read_json_value<Contractor>(nlohmann::json::parse(contractor_with("")));
    c.country_code = "DE";
    c.address_line1 = "Hauptstraße 5";
    c.company_id = 2;
    c.email_language = records::EmailLanguage::de;
    c.notes = "żółw";
    // The two writers must both lead back to an equal contractor: indented text and the JSON
    // value.
    EXPECT_EQ(records::read_json_value<Contractor>(nlohmann::json::parse(records::write_json_indented(c))), c);
    EXPECT_EQ(records::read_json_value<Contractor>(records::to_json_value(c)), c);
    const auto sorted = records::to_json_value(c);
    // The JSON value sorts its keys by name, unlike the written text. All 25 are present, so
    // fields without a value are included as null.
    EXPECT_EQ(sorted.begin().key(), "address_line1");
    EXPECT_EQ((--sorted.end()).key(), "updated_at");
    EXPECT_EQ(sorted.size(), 25u);
}

TEST(CreateContractorPayloadJson, NameAloneIsEnough) {
    auto minimal = records::read_json_value<CreateContractorPayload>(nlohmann::json::parse(R"({"name":"ACME"})"));
    ASSERT_TRUE(minimal);
    // Comparing with a payload that sets only the name proves that all other fields took their
    // defaults.
    EXPECT_EQ(*minimal, CreateContractorPayload{.name = "ACME"});
    // Keys of the stored record that the request does not have are skipped.
    auto extra = records::read_json_value<CreateContractorPayload>(nlohmann::json::parse(
        R"({"name":"ACME","id":3,"company_id":1,"is_active":false,"created_at":"x","email_language":null})"));
    ASSERT_TRUE(extra);
    // Here email_language null reads like a missing key, whereas a stored Contractor refuses it.
    EXPECT_EQ(*extra, *minimal);

    // Position 1 is just after the opening bracket, so the result is "ACME" followed by 16 nulls,
    // 17 elements in all.
    const std::string seventeen = test::array_of(16, "null").insert(1, R"("ACME",)");
    // The last four of the 21 positions may be missing, so 17 elements are enough. With 12
    // elements, positions 12 and 13 are filled in and 14 is reported; with 14 or 16, the first
    // missing position has no default and is reported itself. The last case removes the closing
    // bracket and adds five values, which makes 22.
    run_cases({
        {reads<CreateContractorPayload>, "{}", "error missing field `name`"},
        {reads<CreateContractorPayload>, R"({"name":null})", "error invalid type: null, expected a string"},
        {reads<CreateContractorPayload>, R"({"name":"A","email_language":"fr"})",
         "error unknown variant `fr`, expected one of `pl`, `en`, `de`"},
        {reads<CreateContractorPayload>, R"({"name":"A","allow_duplicate":null})",
         "error invalid type: null, expected a boolean"},
        {reads<CreateContractorPayload>, seventeen, "ok"},
        {reads<CreateContractorPayload>, test::array_of(12, R"("A")"),
         "error invalid length 14, expected struct CreateContractorPayload with 21 elements"},
        {reads<CreateContractorPayload>, test::array_of(14, R"("A")"),
         "error invalid length 14, expected struct CreateContractorPayload with 21 elements"},
        {reads<CreateContractorPayload>, test::array_of(16, R"("A")"),
         "error invalid length 16, expected struct CreateContractorPayload with 21 elements"},
        {reads<CreateContractorPayload>, seventeen.substr(0, seventeen.size() - 1) + ",false,false,null,false,0]", "error invalid length 22, expected fewer elements in array"},
    });
}

TEST(ContractorRow, AnUnknownStoredLanguageReadsAsPolishWithAWarning) {
    test::MasterDb db;
    const auto company = db.add_company();
    // short_name and tax_id_type are left out so that the table's defaults fill them: they come
    // back as "" and "NIP". The nip is an explicit NULL and comes back without a value.
    db.exec("INSERT INTO contractors (name, company_id, email_language, country_code, address_line1, nip) "
            "VALUES ('ACME', ?, 'fr', 'DE', 'Hauptstraße 5', NULL)",
            {std::to_string(company)});
    // The capture has to exist before the row is converted, because the warning is issued during
    // that call.
    test::LogCapture logs;
    auto conn = db.conn();
    // Declared after conn, so the statement is destroyed before the connection it uses.
    SQLite::Statement st(conn.db(), "SELECT * FROM contractors");
    ASSERT_TRUE(st.executeStep());
    auto c = row_to_contractor(st);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->email_language, records::EmailLanguage::pl);
    EXPECT_TRUE(logs.contains("app_lib::db::models::contractor",
                              "Nieznany email_language 'fr' dla kontrahenta, domyślnie 'pl'"));
    EXPECT_EQ(c->company_id, company);
    EXPECT_FALSE(c->nip);
    EXPECT_EQ(c->short_name, "");
    EXPECT_EQ(c->tax_id_type, "NIP");
    EXPECT_EQ(c->address_line1, "Hauptstraße 5");
    EXPECT_FALSE(c->address_line2);
    EXPECT_FALSE(c->is_jst);
}

TEST(MergeFreeAddressLines, RequestLinesOverStoredOnes) {
    using L = std::optional<std::string>;
    // r1 and r2 are the lines in the request; std::nullopt means that the request does not mention
    // the line.
    struct Row {
        const char* country;
        L r1, r2;
        FreeAddressLines expected;
    };
    const L s1 = "S1", s2 = "S2";
    // Outside Poland a line from the request wins and a missing one keeps the stored value. A
    // blank first line alone clears both, so " \t" does not leave "S2" behind without a first
    // line. With "PL" or an empty country the stored lines are dropped and only those of the
    // request remain.
    for (const auto& row : std::vector<Row>{
             {"DE", std::nullopt, std::nullopt, {s1, s2}},
             {"DE", "R1", std::nullopt, {"R1", s2}},
             {"DE", std::nullopt, "R2", {s1, "R2"}},
             {"DE", "R1", "R2", {"R1", "R2"}},
             {"DE", " \t", std::nullopt, {}},
             {"DE", " ", "R2", {" ", "R2"}},
             {"PL", "R1", std::nullopt, {"R1", std::nullopt}},
             {"", std::nullopt, std::nullopt, {}},
         }) {
        EXPECT_EQ(merge_free_address_lines_for_update(row.country, row.r1, row.r2, s1, s2), row.expected)
            << row.country << " " << row.r1.value_or("-") << " " << row.r2.value_or("-");
    }
    // A blank first line with a second one is then refused for the missing first line.
    auto merged = merge_free_address_lines_for_update("DE", " ", "R2", s1, s2);
    // The merge passes the blank " " on unchanged instead of falling back to "S1"; otherwise the
    // request would be accepted with an address the user had tried to remove.
    EXPECT_EQ(normalize_free_address_lines("DE", merged.line1, merged.line2).error(),
              "Podano drugą linię adresu bez pierwszej. Wpisz adres od linii 1.");
}

TEST(MergeFreeAddressLines, APolishCountryDropsStoredLinesWithAWarning) {
    test::LogCapture logs;
    // The country is compared without regard to case: "pl" drops the stored lines just as "PL"
    // does.
    EXPECT_EQ(merge_free_address_lines_for_update("pl", std::nullopt, std::nullopt, "S1", "S2"), FreeAddressLines{});
    EXPECT_TRUE(logs.contains("app_lib::db::models::contractor",
                              "Kontrahent z krajem \"pl\": zapisane wolne linie adresu zostają usunięte (#1192), adres "
                              "opisują odtąd pola strukturalne"));
    // A second capture, so that the warning from the first call is not counted. With a stored
    // second line but no first one, the merge is expected to log nothing.
    test::LogCapture quiet;
    merge_free_address_lines_for_update("PL", std::nullopt, std::nullopt, std::nullopt, "S2");
    EXPECT_TRUE(quiet.lines("app_lib::db::models::contractor").empty());
}

}  // namespace
}  // namespace fakton::db::models
