/*
 * Checks how company create and update requests are read from JSON and then stored in
 * company_config. The reading test needs no database and compares results and error texts. The
 * fixture tests pass JSON through the same readers, hand the payload to create_company_row or
 * update_company_row, and look at the returned config or directly at a column. Updates also
 * receive kServices, whose fixed date keeps the expected numbering periods constant. Within a test
 * the steps build on one another: an update starts from the row that the earlier calls left
 * behind.
 */
#include <SQLiteCpp/Statement.h>

#include "cases.hpp"
#include "db/models/company_payloads.hpp"

namespace fakton::db::models {
namespace {

namespace chr = std::chrono;
using test::reads;
using test::run_cases;

// Stand-ins for the numbering and credential services, following their rules: a pattern
// needs exactly one sequence token; the period is monthly with {MM}, yearly with a year
// token, else empty.
bool one_sequence_token(std::string_view pattern) {
    // Counts tokens from left to right and jumps over a match, so "FV/{YYYY}" gives 0,
    // "FV/{MM}/{N}" gives 1 and "{N}/{NN}" gives 2; only the middle one passes. The order of the
    // three tokens does not matter, because the closing brace keeps "{N}" from matching the start
    // of "{NN}".
    int tokens = 0;
    for (std::size_t i = 0; i < pattern.size();) {
        bool matched = false;
        for (std::string_view token : {"{NNN}", "{NN}", "{N}"}) {
            // substr shortens the piece at the end of the pattern instead of reading past it, and
            // i is below size() here, so it does not throw.
            if (pattern.substr(i, token.size()) == token) {
                ++tokens;
                i += token.size();
                matched = true;
                break;
            }
        }
        if (!matched) ++i;
    }
    return tokens == 1;
}

// Returns the key that tells one numbering period from the next. For 14 March 2026 the pattern
// "FV/{YYYY}/{MM}/{NNN}" gives "2026-03", "FV/{YY}/{N}" gives "2026" and "F/{NNN}" gives an empty
// string.
std::string period_of(std::string_view pattern, chr::year_month_day date) {
    char buffer[16];
    // The month must be looked for first: a pattern with both {YYYY} and {MM} would otherwise
    // count as yearly. The year is part of the key even when the pattern has no year token, so
    // "K/{MM}/{N}" also gives "2026-03".
    if (pattern.find("{MM}") != std::string_view::npos) {
        std::snprintf(buffer, sizeof buffer, "%04d-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()));
        return buffer;
    }
    // {YY} gives the four-digit year as well, so changing between the two year tokens leaves the
    // key the same.
    if (pattern.find("{YYYY}") != std::string_view::npos || pattern.find("{YY}") != std::string_view::npos)
        return std::to_string(static_cast<int>(date.year()));
    return "";
}

// The members must stay in the order in which CompanyRequestServices declares them, as designated
// initializers require.
const CompanyRequestServices kServices{
    .pattern_is_valid = one_sequence_token,
    .current_period = period_of,
    .seal_token = [](std::string_view token) -> util::Result<std::string> {
        // Only the prefix and a decimal number come out, so no part of the token's text can appear
        // in the result. The token test relies on both properties.
        return "enc1:" + std::to_string(std::hash<std::string_view>{}(token));
    },
    .today = [] { return chr::year{2026} / chr::March / 14; },
};

// Uses EXPECT and not ASSERT because gtest's fatal assertions work only in functions returning
// void. After a reading error the test is marked as failed and goes on with a default payload.
CreateCompanyPayload create_payload(const std::string& json) {
    auto p = records::read_json_value<CreateCompanyPayload>(nlohmann::json::parse(json));
    EXPECT_TRUE(p) << p.error();
    return p.value_or(CreateCompanyPayload{});
}

// Holds the keys without the surrounding braces so that a test can append further ones, starting
// with a comma. A key that is appended a second time replaces the first when the text is parsed.
const std::string kSix =
    R"("company_name":"Firma","nip":"5260250274","street":"Długa","building_number":"1","postal_code":"00-001","city":"Warszawa")";

TEST(CompanyPayloadJson, Reading) {
    // In the case that appends "nip":null the reader sees only the null. A create payload in array
    // form is refused at 16 elements, as 17 are expected, while an update accepts an empty object
    // because none of its keys is required; its array form still has to be complete, so 22
    // elements fail and 23 pass.
    run_cases({
        {reads<CreateCompanyPayload>, "{" + kSix + "}", "ok"},
        {reads<CreateCompanyPayload>, R"({"company_name":"F"})", "error missing field `nip`"},
        {reads<CreateCompanyPayload>, "{}", "error missing field `company_name`"},
        {reads<CreateCompanyPayload>, "{" + kSix + R"(,"nip":null})", "error invalid type: null, expected a string"},
        {reads<CreateCompanyPayload>, test::array_of(16, R"("x")"),
         "error invalid length 16, expected struct CreateCompanyPayload with 17 elements"},
        {reads<CreateCompanyPayload>, "{" + kSix + R"(,"accent_color":"Blue"})",
         "error unknown variant `Blue`, expected one of `blue`, `green`, `amber`, `red`, `purple`, `pink`, `teal`, "
         "`indigo`, `orange`, `cyan`"},
        {reads<CreateCompanyPayload>, "[]", "error invalid length 0, expected struct CreateCompanyPayload with 17 elements"},
        {reads<UpdateCompanyConfigPayload>, "{}", "ok"},
        {reads<UpdateCompanyConfigPayload>, test::array_of(23), "ok"},
        {reads<UpdateCompanyConfigPayload>, test::array_of(22),
         "error invalid length 22, expected struct UpdateCompanyConfigPayload with 23 elements"},
        {reads<UpdateCompanyConfigPayload>, R"({"next_invoice_sequence":"5"})",
         "error invalid type: string \"5\", expected i64"},
        {reads<UpdateCompanyConfigPayload>, R"({"ksef_environment":"prod"})",
         "error unknown variant `prod`, expected one of `test`, `demo`, `production`"},
        {reads<UpdateCompanyConfigPayload>, R"("x")", "error invalid type: string \"x\", expected struct UpdateCompanyConfigPayload"},
    });
    // The same missing nip as above, now inside the arguments of a command: the reader's own
    // message stays whole at the end, behind the names of the argument and the command.
    auto ipc = records::read_ipc_arg<CreateCompanyPayload>(nlohmann::json::parse(R"({"payload":{"company_name":"F"}})"),
                                                           "payload", "create_company");
    EXPECT_EQ(ipc.error(), "invalid args `payload` for command `create_company`: missing field `nip`");
}

// gtest builds a new fixture object for each test, so db and its rows are not shared between
// tests.
class CompanyRequests : public ::testing::Test {
protected:
    test::MasterDb db;

    // The extra text must begin with a comma, as it is joined directly to kSix. create_company_row
    // receives no services here, unlike the update.
    util::Result<CompanyConfig> create(const std::string& extra = "") {
        return create_company_row(db.pool(), create_payload("{" + kSix + extra + "}"));
    }
    // Unreadable JSON is reported as a test failure and an empty payload goes on, which changes
    // nothing in the row. The default command is the one that accepts the correction numbering
    // fields.
    util::Result<CompanyConfig> update(std::int64_t id, const std::string& json,
                                       CompanyUpdateCommand command = CompanyUpdateCommand::update_company) {
        auto p = records::read_json_value<UpdateCompanyConfigPayload>(nlohmann::json::parse(json));
        EXPECT_TRUE(p) << p.error();
        return update_company_row(db.pool(), id, p.value_or(UpdateCompanyConfigPayload{}), command, kServices);
    }
    // Reads the table directly, which shows what is stored even when the update returned an error.
    // SQL NULL comes back as the text "NULL", so it can be told apart from an empty string.
    std::string column(std::int64_t id, const std::string& name) {
        auto conn = db.conn();
        // A column name cannot be a bound parameter, so it is joined into the SQL; the id is
        // bound.
        SQLite::Statement st(conn.db(), "SELECT " + name + " FROM company_config WHERE id = ?");
        st.bind(1, id);
        EXPECT_TRUE(st.executeStep());
        return st.getColumn(0).isNull() ? "NULL" : st.getColumn(0).getString();
    }
};

TEST_F(CompanyRequests, CreateWithTheSixRequiredFields) {
    auto c = create();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->company_name, "Firma");
    EXPECT_EQ(c->country_code, "PL");
    // An optional holding "" would count as true here, so these two checks ask for absent values
    // and not just for empty ones.
    EXPECT_FALSE(c->address_line1 || c->address_line2);
    EXPECT_FALSE(c->regon || c->krs || c->apartment_number || c->email || c->phone);
    EXPECT_EQ(c->invoice_number_pattern, "FV/{YYYY}/{MM}/{NNN}");
    EXPECT_EQ(c->download_filename_pattern, "{KIERUNEK}-{NUMER}");
    EXPECT_EQ(c->accent_color, records::AccentColor::blue);
    EXPECT_TRUE(c->is_active);
}

TEST_F(CompanyRequests, CreateChecksCountryAndLinesBeforeStoring) {
    // Country and address lines are normalized before storing: " de " becomes "DE", " Raum  5 "
    // becomes "Raum 5" with the inner blanks reduced to one, and a line of blanks becomes no
    // value. The other texts are kept as given, so an empty regon stays "" and does not turn into
    // null.
    auto de = create(R"(,"country_code":" de ","address_line1":" Raum  5 ","address_line2":"  ","regon":"",)"
                     R"("invoice_number_pattern":"","accent_color":"green")");
    ASSERT_TRUE(de) << de.error();
    EXPECT_EQ(de->country_code, "DE");
    EXPECT_EQ(de->address_line1, "Raum 5");
    EXPECT_FALSE(de->address_line2);
    EXPECT_EQ(de->regon, "");
    EXPECT_EQ(de->invoice_number_pattern, "");  // only update_company checks patterns
    EXPECT_EQ(de->accent_color, records::AccentColor::green);

    // An empty country code is not the same as a missing one: leaving the key out gives "PL",
    // while "" is refused.
    EXPECT_EQ(create(R"(,"country_code":"")").error(), "Kod kraju jest wymagany.");
    // No country is given, so the default "PL" applies, and with it the ban on free address lines.
    EXPECT_EQ(create(R"(,"address_line1":"Raum 5")").error(),
              "Wolne linie adresu są dostępne tylko dla adresu spoza Polski. Dla adresu w Polsce wypełnij ulicę, numer "
              "budynku, kod pocztowy i miasto.");
    EXPECT_FALSE(create(R"(,"country_code":"XX")"));
    auto conn = db.conn();
    // Only the German company was accepted; a count above 1 would mean that one of the three
    // refused requests had still written its row.
    EXPECT_EQ(conn.db().execAndGet("SELECT COUNT(*) FROM company_config").getInt(), 1);
}

TEST_F(CompanyRequests, EmptyUpdateWritesNothing) {
    auto c = create();
    ASSERT_TRUE(c);
    // Sets the stamp far back so that a later write is visible. Without this, a create and an
    // update within the same second could carry equal times and hide it.
    db.exec("UPDATE company_config SET updated_at = '2000-01-01 00:00:00'");
    auto same = update(c->id, "{}");
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(same->updated_at, "2000-01-01 00:00:00");
    // Null keys change nothing either.
    auto ignored = update(c->id, R"({"regon":null,"email":null})", CompanyUpdateCommand::update_company_config);
    ASSERT_TRUE(ignored) << ignored.error();
    EXPECT_EQ(ignored->updated_at, "2000-01-01 00:00:00");
    EXPECT_FALSE(ignored->regon);

    // An empty string is a value to write, unlike the null above: regon goes from null to "", and
    // updated_at moves.
    auto changed = update(c->id, R"({"regon":"","accent_color":"red","ksef_environment":"demo","phone":"+48 1"})");
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(changed->regon, "");
    EXPECT_EQ(changed->accent_color, records::AccentColor::red);
    EXPECT_EQ(changed->ksef_environment, records::KsefEnvironment::demo);
    EXPECT_NE(changed->updated_at, "2000-01-01 00:00:00");
}

TEST_F(CompanyRequests, NumberingPatternsSequencesAndPeriods) {
    auto c = create();
    ASSERT_TRUE(c);
    const auto id = c->id;
    struct Row {
        std::string json;
        std::string expected;  // empty: stored
    };
    // Since all of these updates are refused, each row is tested against the same stored state.
    // That is why "FV/{YYYY}/{MM}/{NNN}" as a correction pattern clashes although the request has
    // no invoice pattern: it is compared with the stored default. When the request carries both,
    // as with "A/{N}", the two new values are compared.
    for (const auto& row : std::vector<Row>{
             {R"({"next_invoice_sequence":0})", "Numer sekwencyjny musi być >= 1"},
             {R"({"next_invoice_sequence":-5})", "Numer sekwencyjny musi być >= 1"},
             {R"({"invoice_number_pattern":"FV/{YYYY}"})",
              "Wzorzec numeracji faktur musi zawierać dokładnie jeden symbol sekwencji ({N}, {NN} lub {NNN})"},
             {R"({"invoice_number_pattern":"{N}/{NN}"})",
              "Wzorzec numeracji faktur musi zawierać dokładnie jeden symbol sekwencji ({N}, {NN} lub {NNN})"},
             {R"({"correction_number_pattern":"KOR"})",
              "Wzorzec numeracji korygujących musi zawierać dokładnie jeden symbol sekwencji ({N}, {NN} lub {NNN})"},
             {R"({"correction_number_pattern":"FV/{YYYY}/{MM}/{NNN}"})",
              "Wzorzec korygujących musi się różnić od wzorca faktur regularnych"},
             {R"({"invoice_number_pattern":"A/{N}","correction_number_pattern":"A/{N}"})",
              "Wzorzec korygujących musi się różnić od wzorca faktur regularnych"},
             {R"({"next_correction_sequence":0})", "Numer sekwencyjny korygujących musi być >= 1"},
         }) {
        auto r = update(id, row.json);
        EXPECT_EQ(r ? std::string() : r.error(), row.expected) << row.json;
    }
    EXPECT_EQ(column(id, "next_invoice_sequence"), "1");

    // Setting the sequence also stamps the current period, worked out from the stored pattern: it
    // contains {MM}, so March 2026 gives "2026-03".
    auto seq = update(id, R"({"next_invoice_sequence":7})");
    ASSERT_TRUE(seq) << seq.error();
    EXPECT_EQ(seq->next_invoice_sequence, 7);
    EXPECT_EQ(seq->last_sequence_period, "2026-03");

    // A new pattern recalculates the period but keeps the counter, so 7 remains the next number.
    auto yearly = update(id, R"({"invoice_number_pattern":"FV/{YY}/{N}"})");
    ASSERT_TRUE(yearly) << yearly.error();
    EXPECT_EQ(yearly->last_sequence_period, "2026");
    EXPECT_EQ(yearly->next_invoice_sequence, 7);

    // A correction sequence without a correction pattern leaves the period alone.
    auto no_pool = update(id, R"({"next_correction_sequence":3})");
    ASSERT_TRUE(no_pool) << no_pool.error();
    EXPECT_EQ(no_pool->next_correction_sequence, 3);
    EXPECT_FALSE(no_pool->last_correction_period);

    // Each series gets its period from its own pattern. "F/{NNN}" has no date token, so its period
    // is stored as an empty string, while the correction series gets "2026-03".
    auto both = update(id, R"({"invoice_number_pattern":"F/{NNN}","correction_number_pattern":"K/{MM}/{N}"})");
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(both->invoice_number_pattern, "F/{NNN}");
    EXPECT_EQ(both->last_sequence_period, "");
    EXPECT_EQ(both->correction_number_pattern, "K/{MM}/{N}");
    EXPECT_EQ(both->last_correction_period, "2026-03");

    // The period is already "2026-03" after the previous step; overwriting it with another value
    // proves that the sequence update writes it again.
    db.exec("UPDATE company_config SET last_correction_period = 'x'");
    auto restart = update(id, R"({"next_correction_sequence":9})");
    ASSERT_TRUE(restart) << restart.error();
    EXPECT_EQ(restart->last_correction_period, "2026-03");

    // Disabling ignores the other correction fields, unchecked.
    auto off = update(id, R"({"disable_correction_numbering":true,"correction_number_pattern":"none",)"
                          R"("next_correction_sequence":0})");
    ASSERT_TRUE(off) << off.error();
    // Switching off leaves null in all three fields, including the sequence that the previous step
    // had set to 9.
    EXPECT_FALSE(off->correction_number_pattern || off->next_correction_sequence || off->last_correction_period);
}

TEST_F(CompanyRequests, UpdateCompanyConfigLeavesCorrectionsToUpdateCompany) {
    auto c = create();
    ASSERT_TRUE(c);
    const auto config = CompanyUpdateCommand::update_company_config;
    // The presence of a correction field is enough for a refusal, even
    // disable_correction_numbering with the value false. The third request also carries a
    // permitted company_name, and the column check after the loop shows that it is not applied in
    // part.
    for (const char* json : {R"({"disable_correction_numbering":false})", R"({"correction_number_pattern":"K/{N}"})",
                             R"({"next_correction_sequence":2,"company_name":"X"})"})
        EXPECT_EQ(update(c->id, json, config).error(), "Pola numeracji korygujących są obsługiwane przez update_company")
            << json;
    EXPECT_EQ(column(c->id, "company_name"), "Firma");
    // Patterns are checked here too, and the download pattern is written.
    EXPECT_EQ(update(c->id, R"({"invoice_number_pattern":"FV/{MM}"})", config).error(),
              "Wzorzec numeracji faktur musi zawierać dokładnie jeden symbol sekwencji ({N}, {NN} lub {NNN})");
    auto written = update(c->id, R"({"invoice_number_pattern":"FV/{MM}/{N}","download_filename_pattern":"{NUMER}"})",
                          config);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->invoice_number_pattern, "FV/{MM}/{N}");
    EXPECT_EQ(written->last_sequence_period, "2026-03");
    EXPECT_EQ(written->download_filename_pattern, "{NUMER}");
}

TEST_F(CompanyRequests, TheTokenIsStoredEncryptedOnly) {
    auto c = create();
    ASSERT_TRUE(c);
    auto r = update(c->id, R"({"ksef_token":"sekretny-token"})");
    ASSERT_TRUE(r) << r.error();
    const std::string stored = column(c->id, "ksef_token_encrypted");
    // rfind with position 0 can match only at the very start, so this is a test for the prefix.
    EXPECT_EQ(stored.rfind("enc1:", 0), 0u);
    EXPECT_EQ(stored.find("sekretny"), std::string::npos);
    // The returned config must not carry the sealed value into its JSON either.
    EXPECT_EQ(records::write_json_compact(*r).find("enc1:"), std::string::npos);
    // An empty token removes the stored one rather than storing the encryption of "".
    ASSERT_TRUE(update(c->id, R"({"ksef_token":""})"));
    EXPECT_EQ(column(c->id, "ksef_token_encrypted"), "");
}

TEST_F(CompanyRequests, TheAddressRule) {
    auto c = create(R"(,"country_code":"DE","address_line1":"S1","address_line2":"S2")");
    ASSERT_TRUE(c) << c.error();
    const auto id = c->id;
    // Queries the table again on every call, so it also shows that a refused update left the
    // address alone.
    auto lines = [&] { return column(id, "country_code") + "|" + column(id, "address_line1") + "|" + column(id, "address_line2"); };

    // A line missing from the request keeps its stored value, both when only the other line
    // changes and when the country moves from DE to FR.
    ASSERT_TRUE(update(id, R"({"address_line1":"R1"})"));
    EXPECT_EQ(lines(), "DE|R1|S2");
    ASSERT_TRUE(update(id, R"({"country_code":"FR"})"));
    EXPECT_EQ(lines(), "FR|R1|S2");
    EXPECT_EQ(update(id, R"({"country_code":"PL","address_line1":"Ulica 1"})").error(),
              "Wolne linie adresu są dostępne tylko dla adresu spoza Polski. Dla adresu w Polsce wypełnij ulicę, numer "
              "budynku, kod pocztowy i miasto.");
    EXPECT_EQ(update(id, R"({"address_line1":"  ","address_line2":"R2"})").error(),
              "Podano drugą linię adresu bez pierwszej. Wpisz adres od linii 1.");
    EXPECT_EQ(lines(), "FR|R1|S2");
    // Moving to Poland without sending lines is allowed and clears both stored ones; sending a
    // line together with "PL" was refused above.
    ASSERT_TRUE(update(id, R"({"country_code":"pl"})"));
    EXPECT_EQ(lines(), "PL|NULL|NULL");
    // The request names no country, so the stored "PL" decides.
    EXPECT_EQ(update(id, R"({"address_line2":"x"})").error(),
              "Wolne linie adresu są dostępne tylko dla adresu spoza Polski. Dla adresu w Polsce wypełnij ulicę, numer "
              "budynku, kod pocztowy i miasto.");
    EXPECT_EQ(update(id, R"({"country_code":"ZZ"})").error(),
              "Kod kraju \"ZZ\" nie należy do słownika FA(3). Użyj kodu ISO 3166-1 alpha-2.");
}

TEST_F(CompanyRequests, ALegacyCountryCodeMayBeRepeated) {
    auto c = create();
    ASSERT_TRUE(c);
    // The code is planted with SQL, past the checks of the update. The request's " yu " equals it
    // after trimming and upper-casing, which lets the update through, along with the new city.
    db.exec("UPDATE company_config SET country_code = 'YU'");
    auto repeated = update(c->id, R"({"country_code":" yu ","city":"Beograd"})");
    ASSERT_TRUE(repeated) << repeated.error();
    EXPECT_EQ(repeated->country_code, "YU");
    EXPECT_EQ(repeated->city, "Beograd");
}

TEST_F(CompanyRequests, ADeletedProfileCannotBeUpdated) {
    auto c = create();
    ASSERT_TRUE(c);
    db.exec("UPDATE company_config SET is_active = 0");
    EXPECT_EQ(update(c->id, R"({"company_name":"X"})").error(), "Firma nie istnieje lub została usunięta");
    // With one row in the table, id + 100 matches none, and the answer is the same as for an
    // inactive company. A country change and a sequence change both depend on stored values, so
    // they have to report the missing row too.
    EXPECT_EQ(update(c->id + 100, R"({"country_code":"DE"})").error(), "Firma nie istnieje lub została usunięta");
    EXPECT_EQ(update(c->id + 100, R"({"next_invoice_sequence":4})").error(), "Firma nie istnieje lub została usunięta");
    EXPECT_EQ(column(c->id, "company_name"), "Firma");
}

}  // namespace
}  // namespace fakton::db::models
