/*
 * Checks the company profile in its JSON forms and as a database row. The tables build objects
 * with `with()` and arrays with `first_values()`, and compare the complete outcome string, so
 * messages, key order and defaults are all fixed. Further tests cover round trips through the
 * writers, the free address lines, and `row_to_config` on rows prepared with SQL.
 */
#include <SQLiteCpp/Statement.h>

#include "cases.hpp"
#include "db/models/company.hpp"

namespace fakton::db::models {
namespace {

using test::Case;
using test::run_cases;
using test::via_text;
using test::via_value;

// The 16 required keys of a profile.
const std::string kRequired =
    R"("id":2,"company_name":"Firma","nip":"5260250274","street":"Długa","building_number":"1",)"
    R"("postal_code":"00-001","city":"Warszawa","country_code":"PL","ksef_environment":"test",)"
    R"("invoice_number_pattern":"FV/{NNN}","next_invoice_sequence":1,"last_sequence_period":"",)"
    R"("accent_color":"blue","is_active":true,"created_at":"c","updated_at":"u")";

// Adds `extra` after the required members. It may be empty, and it may repeat a required key,
// which is how the duplicate-key case is made.
std::string with(const std::string& extra) { return "{" + kRequired + (extra.empty() ? "" : "," + extra) + "}"; }

// The first n values of a profile in array form.
std::string first_values(std::size_t n) {
    // 36 values: one for each of the 35 fields in order, and a surplus 0 for the case that is too
    // long. The index is not checked, so n must not exceed 36.
    static const std::vector<std::string> all = {
        "2",     R"("F")",      R"("1")",   "null",  "null",    R"("s")",  R"("1")",    "null", R"("p")",
        R"("c")", R"("PL")",    "null",     "null",  "null",    "null",    R"("test")", R"("FV/{N}")",
        R"("{NUMER}")", "1",    R"("")",    "null",  "null",    "null",    R"("red")",  "true", "null",
        "null",  "null",        "null",     "null",  "null",    "null",    "false",     R"("c")", R"("u")", "0"};
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + all[i];
    return out + "]";
}

// The expected output when just the required keys are given. `download_filename_pattern` and
// `payment_qr_on_pdf` get their defaults, and the other 17 missing fields are written as null.
constexpr const char* kMinimalOut =
    R"({"id":2,"company_name":"Firma","nip":"5260250274","regon":null,"krs":null,"street":"Długa",)"
    R"("building_number":"1","apartment_number":null,"postal_code":"00-001","city":"Warszawa","country_code":"PL",)"
    R"("address_line1":null,"address_line2":null,"email":null,"phone":null,"ksef_environment":"test",)"
    R"("invoice_number_pattern":"FV/{NNN}","download_filename_pattern":"{KIERUNEK}-{NUMER}",)"
    R"("next_invoice_sequence":1,"last_sequence_period":"","correction_number_pattern":null,)"
    R"("next_correction_sequence":null,"last_correction_period":null,"accent_color":"blue","is_active":true,)"
    R"("logo_filename":null,"invoice_extra_text":null,"sidebar_logo_filename":null,)"
    R"("last_vat_exemption_reason_type":null,"last_vat_exemption_reason":null,"podmiot3_filter":null,)"
    R"("auth_context_idwew":null,"payment_qr_on_pdf":false,"created_at":"c","updated_at":"u"})";

TEST(CompanyConfigJson, RequiredDefaultedAndOptionalFields) {
    // A field with a default may be missing but not null. Enum names are case-sensitive, so `Blue`
    // is refused, and so are keys: `ID` does not count as `id`. An integer field does not take
    // 1.0, although its value is whole.
    run_cases({
        {via_value<CompanyConfig>, "{}", "error missing field `id`"},
        {via_value<CompanyConfig>, with(""), std::string("ok ") + kMinimalOut},
        {via_value<CompanyConfig>, with(R"("download_filename_pattern":null)"),
         "error invalid type: null, expected a string"},
        {via_value<CompanyConfig>, with(R"("payment_qr_on_pdf":null)"), "error invalid type: null, expected a boolean"},
        {via_value<CompanyConfig>, with(R"("accent_color":"Blue")"),
         "error unknown variant `Blue`, expected one of `blue`, `green`, `amber`, `red`, `purple`, `pink`, `teal`, "
         "`indigo`, `orange`, `cyan`"},
        {via_value<CompanyConfig>, with(R"("ksef_environment":"prod")"),
         "error unknown variant `prod`, expected one of `test`, `demo`, `production`"},
        {via_value<CompanyConfig>, with(R"("ksef_environment":7)"),
         "error invalid type: integer `7`, expected string or map"},
        {via_value<CompanyConfig>, with(R"("next_invoice_sequence":1.0)"),
         "error invalid type: floating point `1.0`, expected i64"},
        {via_value<CompanyConfig>, R"({"ID":2})", "error missing field `id`"},
        {via_value<CompanyConfig>, "5", "error invalid type: integer `5`, expected struct CompanyConfig"},
    });
    // Must be read from text: a parsed `nlohmann::json` object holds a key once, so the repetition
    // would be gone before the record reader saw it. The comparison stops before the column
    // number.
    auto twice = records::read_json_text<CompanyConfig>(with(R"("nip":"1")"));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().rfind("duplicate field `nip` at line 1 column ", 0), 0u) << twice.error();
    // Unlike the two defaulted fields in the table above, this one accepts null and reads as
    // absent.
    auto podmiot3_null =
        records::read_json_value<CompanyConfig>(nlohmann::json::parse(with(R"("podmiot3_filter":null)")));
    ASSERT_TRUE(podmiot3_null) << podmiot3_null.error();
    EXPECT_FALSE(podmiot3_null->podmiot3_filter);
}

TEST(CompanyConfigJson, ShortArraysStopAtTheFirstPositionWithoutDefault) {
    // The reported length is again the index of the first missing field without a default. With 11
    // values the two address lines at 11 and 12 default and `email` at 13 fails. With 17 values
    // the download pattern at 17 defaults and the sequence at 18 fails. With 30 values the fields
    // at 30 to 32 default and `created_at` at 33 fails.
    run_cases({
        {via_value<CompanyConfig>, first_values(11), "error invalid length 13, expected struct CompanyConfig with 35 elements"},
        {via_value<CompanyConfig>, first_values(17), "error invalid length 18, expected struct CompanyConfig with 35 elements"},
        {via_value<CompanyConfig>, first_values(30), "error invalid length 33, expected struct CompanyConfig with 35 elements"},
        {via_value<CompanyConfig>, first_values(36), "error invalid length 36, expected fewer elements in array"},
    });
    auto full = records::read_json_value<CompanyConfig>(nlohmann::json::parse(first_values(35)));
    ASSERT_TRUE(full) << full.error();
    // Two values from the middle of the array, at indexes 23 and 17, show that positions and
    // fields have not shifted against each other.
    EXPECT_EQ(full->accent_color, records::AccentColor::red);
    EXPECT_EQ(full->download_filename_pattern, "{NUMER}");
}

TEST(CompanyConfigJson, WritersAndRoundTrips) {
    auto minimal = records::read_json_value<CompanyConfig>(nlohmann::json::parse(with("")));
    ASSERT_TRUE(minimal);
    // 35 keys, 17 of them null.
    const auto value = nlohmann::json::parse(records::write_json_compact(*minimal));
    // 16 required keys, 2 defaulted ones and 17 nulls make 35. A new field changes these counts
    // and the expected texts above.
    EXPECT_EQ(value.size(), 35u);
    EXPECT_EQ(std::count_if(value.begin(), value.end(), [](const auto& v) { return v.is_null(); }), 17);

    CompanyConfig c = *minimal;
    // Mixes Polish letters and typographic quotes with plain double quotes, since only the last
    // need escaping in JSON.
    c.company_name = "Zakład „Łąka” \"Pole\"";
    c.correction_number_pattern = "KOR/{N}";
    c.next_correction_sequence = 4;
    c.payment_qr_on_pdf = true;
    c.accent_color = records::AccentColor::cyan;
    // Compact text, indented text and the generic value must lead back to an equal record.
    EXPECT_EQ(records::read_json_text<CompanyConfig>(records::write_json_compact(c)), c);
    EXPECT_EQ(records::read_json_text<CompanyConfig>(records::write_json_indented(c)), c);
    EXPECT_EQ(records::read_json_value<CompanyConfig>(records::to_json_value(c)), c);
    EXPECT_NE(records::write_json_compact(c).find("Zakład „Łąka” \\\"Pole\\\""), std::string::npos);
    // The generic value prints its keys alphabetically.
    EXPECT_EQ(records::to_json_value(c).begin().key(), "accent_color");
    // The indented writer keeps the field order, with `id` first, and indents by two spaces. The
    // 13 characters run up to the line break after the first member.
    EXPECT_EQ(records::write_json_indented(c).substr(0, 13), "{\n  \"id\": 2,\n");
}

TEST(CompanyConfigFreeLines, OnlyForeignAddressesWithAFirstLine) {
    CompanyConfig c;
    c.country_code = "DE";
    c.address_line1 = "  Raum 5, Gebäude B ";
    c.address_line2 = "   ";
    // The first line comes back without its outer blanks, and a second line of blanks counts as
    // absent.
    auto lines = c.free_address_lines();
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->line1, "Raum 5, Gebäude B");
    EXPECT_FALSE(lines->line2);
    // Lower-case "pl" is treated as Poland too, so there are no free lines even though the first
    // line is still filled.
    c.country_code = "pl";
    EXPECT_FALSE(c.free_address_lines());
    c.country_code = "DE";
    // Without a first line that has text there is nothing to return, foreign country or not.
    c.address_line1 = " ";
    EXPECT_FALSE(c.free_address_lines());
}

// Two layers of outcome: nullopt means that no row has this id, and an error inside the result
// means that the row exists but could not be mapped.
std::optional<util::Result<CompanyConfig>> read_row(test::MasterDb& db, std::int64_t id) {
    auto conn = db.conn();
    SQLite::Statement st(conn.db(), "SELECT * FROM company_config WHERE id = ?");
    st.bind(1, id);
    if (!st.executeStep()) return std::nullopt;
    return row_to_config(st);
}

TEST(CompanyConfigRow, MapsEveryColumnAndTidiesTheTwoFilters) {
    test::MasterDb db;
    const auto id = db.add_company("Firma", "5260250274");
    // Sets values that differ from the column defaults, to show that they are really read. The two
    // filters get blanks on purpose: one is blank throughout, the other has them around its text.
    db.exec("UPDATE company_config SET regon = NULL, podmiot3_filter = '  ', auth_context_idwew = ' 5260250274-00001 ', "
            "correction_number_pattern = 'K/{N}', next_correction_sequence = 3, ksef_environment = 'demo', "
            "accent_color = 'teal', payment_qr_on_pdf = 1, address_line1 = 'A' WHERE id = " + std::to_string(id));
    auto c = read_row(db, id);
    // Both layers are checked before the double dereference below; the message picks whichever of
    // the two failed.
    ASSERT_TRUE(c && *c) << (c ? c->error() : "no row");
    const CompanyConfig& config = **c;
    EXPECT_EQ(config.id, id);
    EXPECT_EQ(config.company_name, "Firma");
    // NULL is read as absent, while the untouched `krs` holds an empty string: the mapping keeps
    // the two apart.
    EXPECT_FALSE(config.regon);
    EXPECT_EQ(config.krs, "");  // the column default
    EXPECT_EQ(config.country_code, "PL");
    EXPECT_EQ(config.address_line1, "A");
    EXPECT_EQ(config.ksef_environment, records::KsefEnvironment::demo);
    EXPECT_EQ(config.accent_color, records::AccentColor::teal);
    EXPECT_EQ(config.invoice_number_pattern, "FV/{YYYY}/{MM}/{NNN}");
    EXPECT_EQ(config.download_filename_pattern, "{KIERUNEK}-{NUMER}");
    EXPECT_EQ(config.correction_number_pattern, "K/{N}");
    EXPECT_EQ(config.next_correction_sequence, 3);
    EXPECT_FALSE(config.last_correction_period);
    // A filter made of blanks is read as absent; the next one keeps its text and loses its outer
    // blanks.
    EXPECT_FALSE(config.podmiot3_filter);
    EXPECT_EQ(config.auth_context_idwew, "5260250274-00001");
    EXPECT_TRUE(config.payment_qr_on_pdf);
    EXPECT_TRUE(config.is_active);
    // The length of a timestamp such as "2026-01-01 10:00:00".
    EXPECT_EQ(config.created_at.size(), 19u);
    // No JSON form carries the token column.
    EXPECT_EQ(records::write_json_compact(config).find("token"), std::string::npos);
}

TEST(CompanyConfigRow, AnUnknownStoredColourFailsTheRead) {
    test::MasterDb db;
    const auto id = db.add_company();
    // The CHECK constraint guards the column; a file edited outside the program need not.
    auto conn = db.conn();
    conn.db().exec("PRAGMA ignore_check_constraints = 1");
    conn.db().exec("UPDATE company_config SET accent_color = 'mauve' WHERE id = " + std::to_string(id));
    SQLite::Statement st(conn.db(), "SELECT * FROM company_config WHERE id = ?");
    st.bind(1, id);
    ASSERT_TRUE(st.executeStep());
    // An unknown colour must fail the mapping, not turn into a default one, and the message has to
    // name the column and the stored value.
    auto c = row_to_config(st);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "Nieprawidłowa wartość accent_color: 'mauve' (invalid value \"mauve\" for enum AccentColor)");
}

}  // namespace
}  // namespace fakton::db::models
