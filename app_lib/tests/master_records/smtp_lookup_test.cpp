/*
 * Pins down the wording and order of results for SMTP settings and company lookup data: validation
 * messages, JSON reader errors and written JSON. Payloads are built in memory or parsed from JSON,
 * while the response test stores a row, converts it with row_to_smtp_response and inspects the
 * reply. Table cases pair a reader and an input with an expected string that starts with "ok " or
 * "error ".
 */
#include <SQLiteCpp/Statement.h>

#include "cases.hpp"
#include "db/models/company_lookup.hpp"
#include "db/models/smtp.hpp"

namespace fakton::db::models {
namespace {

using test::reads;
using test::run_cases;
using test::via_text;

// Sets just the four fields the validation cases vary; the rest keep the defaults of the struct.
SaveSmtpConfigPayload smtp(std::int64_t port, bool enabled, std::string host, std::string sender) {
    SaveSmtpConfigPayload p;
    p.port = port;
    p.enabled = enabled;
    p.host = std::move(host);
    p.sender_email = std::move(sender);
    return p;
}

// The port is checked first and even when SMTP is disabled, so -1 fails there and 70000 hides the
// empty host and sender. Host and sender count only when enabled is true. A host of spaces or a
// no-break space (U+00A0) is empty, so trimming must cover more than ASCII. The sender needs
// nothing beyond an '@', which is why "@" alone passes.
TEST(SmtpValidate, FirstFailingRuleWins) {
    struct Row {
        SaveSmtpConfigPayload payload;
        const char* expected;  // empty: valid
    };
    const char* no_host = "Host SMTP nie może być pusty gdy SMTP jest włączone";
    const char* no_at = "Adres email nadawcy musi zawierać '@'";
    for (const auto& row : std::vector<Row>{
             {smtp(0, true, "h", "a@b"), "Port SMTP musi być w zakresie 1-65535, podano: 0"},
             {smtp(65535, true, "h", "a@b"), ""},
             {smtp(1, true, "h", "a@b"), ""},
             {smtp(65536, true, "h", "a@b"), "Port SMTP musi być w zakresie 1-65535, podano: 65536"},
             {smtp(-1, false, "", ""), "Port SMTP musi być w zakresie 1-65535, podano: -1"},
             {smtp(70000, true, "", ""), "Port SMTP musi być w zakresie 1-65535, podano: 70000"},
             {smtp(587, false, "", ""), ""},
             {smtp(587, true, "   ", "a@b"), no_host},
             {smtp(587, true, "\u00a0", "a@b"), no_host},
             {smtp(587, true, "h", " "), no_at},
             {smtp(587, true, "h", "firma.pl"), no_at},
             {smtp(587, true, "h", "a@"), ""},
             {smtp(587, true, "h", "@"), ""},
         }) {
        auto r = row.payload.validate();
        // Success is mapped to an empty string so that one comparison covers valid and failing
        // rows.
        EXPECT_EQ(r ? std::string() : r.error(), row.expected) << row.payload.port << " " << row.payload.host;
    }
}

TEST(SaveSmtpConfigPayloadJson, ReadingRules) {
    // Eight elements reach as far as enabled, the last required field; the seven after it may be
    // left off the array.
    const std::string eight = R"(["smtp.firma.pl",587,"starttls","jan",null,"jan@firma.pl","Jan",true])";
    auto p = records::read_json_value<SaveSmtpConfigPayload>(nlohmann::json::parse(eight));
    ASSERT_TRUE(p) << p.error();
    EXPECT_FALSE(p->auto_send_after_ksef);
    EXPECT_FALSE(p->template_body_de);
    EXPECT_EQ(p->body_en_or_default(), kDefaultSmtpBodyEn);
    // An empty template is a value of its own: the default body replaces an absent one, not one
    // set to "".
    p->template_body_en = "";
    EXPECT_EQ(p->body_en_or_default(), "");

    // Elements are read in order, so 16 nulls fail on the host before the length matters, while 16
    // elements with good values fail on the extra one. The object form {"tls":null} is accepted as
    // an encryption, since that case gets as far as auto_send_after_ksef, which may be omitted but
    // not null. An absent password is not reported either.
    run_cases({
        {reads<SaveSmtpConfigPayload>, R"(["h",587,"tls","u",null,"a@b","N"])",
         "error invalid length 7, expected struct SaveSmtpConfigPayload with 15 elements"},
        {reads<SaveSmtpConfigPayload>, test::array_of(16, "null"), "error invalid type: null, expected a string"},
        {reads<SaveSmtpConfigPayload>, R"(["h",587,"tls","u",null,"a@b","N",true,false,null,null,null,null,null,null,1])",
         "error invalid length 16, expected fewer elements in array"},
        {reads<SaveSmtpConfigPayload>, R"({"host":"h","port":587.0})", "error invalid type: floating point `587.0`, expected i64"},
        {reads<SaveSmtpConfigPayload>, R"({"host":"h","port":587,"encryption":"SSL"})",
         "error unknown variant `SSL`, expected one of `tls`, `starttls`, `none`"},
        {reads<SaveSmtpConfigPayload>, R"({"host":"h","port":587,"encryption":{"tls":null},"username":"u",)"
                                       R"("sender_email":"a@b","sender_name":"n","enabled":true,"auto_send_after_ksef":null})",
         "error invalid type: null, expected a boolean"},
        {reads<SaveSmtpConfigPayload>, R"({"host":"h"})", "error missing field `port`"},
        {reads<SaveSmtpConfigPayload>, R"({"host":"h","port":1,"encryption":"none","username":"u","sender_email":"a@b",)"
                                       R"("sender_name":"n"})",
         "error missing field `enabled`"},
        {reads<SaveSmtpConfigPayload>, R"("x")", "error invalid type: string \"x\", expected struct SaveSmtpConfigPayload"},
    });
}

TEST(SmtpConfigResponse, NeverCarriesThePassword) {
    test::MasterDb db;
    const auto company = db.add_company();
    // Port and templates are left out so that the column defaults fill them and can be compared
    // with the constants in code.
    db.exec("INSERT INTO smtp_config (company_id, host, encryption, password_encrypted) VALUES (?, 'smtp.x.pl', 'tls', "
            "'enc1:c2VjcmV0:c2VjcmV0')",
            {std::to_string(company)});
    auto conn = db.conn();
    SQLite::Statement st(conn.db(), "SELECT * FROM smtp_config");
    ASSERT_TRUE(st.executeStep());
    auto r = row_to_smtp_response(st);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->has_password);
    EXPECT_EQ(r->port, 587);
    EXPECT_EQ(r->encryption, records::SmtpEncryption::tls);
    EXPECT_EQ(r->template_body_de, kDefaultSmtpBodyDe);  // the column default is the same text
    EXPECT_EQ(r->template_subject_pl, kDefaultSmtpSubjectPl);
    const std::string reply = records::write_json_compact(*r);
    // The quotes are part of the search, so the has_password key does not match; the next check
    // looks for the stored value under any key.
    EXPECT_EQ(reply.find("\"password\""), std::string::npos);
    EXPECT_EQ(reply.find("enc1"), std::string::npos);
    // rfind with position 0 matches only at the start, which fixes the order of the leading keys.
    EXPECT_EQ(reply.rfind(R"({"host":"smtp.x.pl","port":587,"encryption":"tls","username":"","has_password":true,)", 0),
              0u);
    EXPECT_EQ(nlohmann::json::parse(reply).size(), 15u);

    // The table takes 'ssl' without complaint, so the row conversion is what has to reject it.
    conn->db().exec("UPDATE smtp_config SET password_encrypted = '', encryption = 'ssl'");
    SQLite::Statement again(conn.db(), "SELECT * FROM smtp_config");
    ASSERT_TRUE(again.executeStep());
    EXPECT_EQ(row_to_smtp_response(again).error(), "Nieznane szyfrowanie SMTP: 'ssl'. Dozwolone: tls, starttls, none");
}

// Unknown keys are dropped and output order does not depend on input order. Columns count bytes:
// in the seven-element array "ł" takes two, which puts the closing bracket at 49 rather than 48. A
// duplicate key is reported at the end of its second occurrence, column 16, before absent fields
// are considered. With nine elements the reader stops at the ninth, column 34.
TEST(CompanyLookupResultJson, ReplyBodies) {
    const std::string eight =
        R"("nip":"5260250274","name":"ACME","regon":"","street":"Długa","building_number":"1",)"
        R"("apartment_number":"","postal_code":"00-001","city":"Warszawa")";
    const std::string out = R"(ok {)" + eight + "}";
    run_cases({
        {via_text<CompanyLookupResult>, "{" + eight + R"(,"krs":"0000123"})", out},
        {via_text<CompanyLookupResult>,
         R"( {"city":"Warszawa","postal_code":"00-001","apartment_number":"","building_number":"1","street":"Długa",)"
         R"("regon":"","name":"ACME","nip":"5260250274"} )",
         out},
        {via_text<CompanyLookupResult>, R"({"nip":"1","name":"A","regon":"","street":"","building_number":"","postal_code":"","city":""})",
         "error missing field `apartment_number` at line 1 column 93"},
        {via_text<CompanyLookupResult>,
         R"({"nip":"1","name":"A","regon":"","street":"","building_number":"","apartment_number":null})",
         "error invalid type: null, expected a string at line 1 column 89"},
        {via_text<CompanyLookupResult>, R"({"nip":"1","nip":"2"})", "error duplicate field `nip` at line 1 column 16"},
        {via_text<CompanyLookupResult>, R"(["5260250274","ACME","","Długa","1","","00-001","Warszawa"])", out},
        {via_text<CompanyLookupResult>, R"(["5260250274","ACME","","Długa","1","","00-001"])",
         "error invalid length 7, expected struct CompanyLookupResult with 8 elements at line 1 column 49"},
        {via_text<CompanyLookupResult>, R"(["1","2","3","4","5","6","7","8","9"])", "error trailing characters at line 1 column 34"},
        {via_text<CompanyLookupResult>, R"("ACME")", "error invalid type: string \"ACME\", expected struct CompanyLookupResult at line 1 column 6"},
    });
}

}  // namespace
}  // namespace fakton::db::models
