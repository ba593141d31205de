/*
 * Checks the contractor operations against a real SQLite database: lookup by id, NIP and name,
 * full update, upsert from an invoice snapshot, and the duplicate check. Each test seeds rows by
 * plain SQL, calls the operation as company `own`, then compares the returned value, the stored
 * columns and sometimes the captured log. Two companies exist throughout, so a row can be owned,
 * shared (NULL company) or foreign. Expected error and log texts are compared literally, so
 * rewording a message in the operations breaks these tests.
 */
#include <gtest/gtest.h>

#include "commands/contractors.hpp"
#include "records/json_record.hpp"
#include "fixture.hpp"
#include "support/log_capture.hpp"

namespace fakton::commands {
namespace {

using db::models::Contractor;
using db::models::ContractorSnapshot;
using db::models::CreateContractorPayload;
using test::MasterOpsDb;

constexpr const char* kContractorsTarget = "app_lib::commands::contractors";

// GoogleTest builds a new fixture object for each test, so every test starts with its own database
// holding just these two companies and no rows left by a neighbour.
class ContractorsTest : public ::testing::Test {
protected:
    ContractorsTest() : own(db.add_company("A")), other(db.add_company("B")) {}

    // Pass std::nullopt as `company` for a shared row and 0 as `active` for a deleted one. The
    // literal email, regon, notes, is_jst and email_language differ from what a fresh insert would
    // store, so later checks can tell a kept column from a rewritten one.
    std::int64_t add(const std::string& name, test::SqlValue nip, test::SqlValue company, int active = 1,
                     const std::string& country = "PL") {
        return db.exec(
            "INSERT INTO contractors (name, nip, company_id, is_active, country_code, email, regon, notes, is_jst, "
            "email_language) VALUES (?, ?, ?, ?, ?, 'biuro@x.pl', '123', 'uwagi', 1, 'en')",
            {name, std::move(nip), std::move(company), active, country});
    }
    // The column name is spliced into the SQL because SQLite can bind values but not identifiers,
    // so pass only literals from the test. A NULL column and a missing row both read as nullopt.
    std::optional<std::string> column(std::int64_t id, const std::string& name) {
        return db.text("SELECT " + name + " FROM contractors WHERE id = ?", {id});
    }

    // Must stay declared before the two ids: members are initialised in declaration order, and the
    // constructor calls add_company on this database.
    MasterOpsDb db;
    std::int64_t own;
    std::int64_t other;
};

// One row of each kind goes through all three lookups, so the visibility rule has to be the same
// whichever key is used.
TEST_F(ContractorsTest, ACompanySeesItsOwnAndSharedActiveContractorsOnly) {
    const auto mine = add("Mój", "1111111111", own);
    const auto shared = add("Wspólny", "2222222222", std::nullopt);
    const auto foreign = add("Obcy", "3333333333", other);
    const auto deleted = add("Usunięty", "4444444444", own, 0);

    struct Case {
        std::int64_t id;
        std::string nip;
        std::string name;
        bool visible;
    };
    for (const Case& c : {Case{mine, "1111111111", "Mój", true}, Case{shared, "2222222222", "Wspólny", true},
                          Case{foreign, "3333333333", "Obcy", false}, Case{deleted, "4444444444", "Usunięty", false}}) {
        // The lookups report absence differently: by id a hidden row is an error, while by NIP or
        // name it is a successful result holding an empty optional.
        auto got = get_contractor_core(db.pool(), own, c.id);
        auto by_nip = find_contractor_by_nip(db.pool(), c.nip, own);
        auto by_name = find_contractor_by_name(db.pool(), c.name, own);
        // Tests only that both queries ran. Whether a row was found is the inner optional, checked
        // below for each case.
        ASSERT_TRUE(by_nip && by_name);
        if (c.visible) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->id, c.id);
            EXPECT_EQ(by_nip->value().id, c.id);
            EXPECT_EQ(by_name->value().id, c.id);
        } else {
            ASSERT_FALSE(got);
            // Foreign and deleted rows give the same text, so a caller cannot tell from the
            // message that another company has this id.
            EXPECT_EQ(got.error(), "Kontrahent o ID " + std::to_string(c.id) + " nie istnieje lub został usunięty");
            EXPECT_FALSE(by_nip->has_value()) << c.name;
            EXPECT_FALSE(by_name->has_value()) << c.name;
        }
    }
    // The other company sees the shared one too.
    EXPECT_TRUE(get_contractor_core(db.pool(), other, shared));
}

// Lookups do not normalise their input. Name matching ignores case for ASCII letters only, and
// neither names nor NIPs are trimmed or stripped of separators.
TEST_F(ContractorsTest, LookupsCompareExactlyAsStored) {
    add("ACME", "1234567890", own);
    add("ŁÓDŹ", "", own);
    struct Case {
        std::string name;
        bool found;
    };
    // "AcMe" finds "ACME", but "łódź" does not find "ŁÓDŹ", because the Polish letters are not
    // folded. The trailing blank in "ACME " is enough to miss.
    for (const Case& c : {Case{"acme", true}, Case{"AcMe", true}, Case{"ACME ", false}, Case{"łódź", false},
                          Case{"ŁÓDŹ", true}}) {
        auto found = find_contractor_by_name(db.pool(), c.name, own);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->has_value(), c.found) << c.name;
    }
    // The `name` field carries a NIP here. Dashes or a leading blank make it a different string
    // from the stored ten digits.
    for (const Case& c : {Case{"1234567890", true}, Case{"123-456-78-90", false}, Case{" 1234567890", false}}) {
        auto found = find_contractor_by_nip(db.pool(), c.name, own);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->has_value(), c.found) << c.name;
    }
}

// An update writes the whole payload: what the payload leaves out is cleared or set to a default,
// not kept. The owner is the exception, so editing a shared contractor does not take it over for
// `own`.
TEST_F(ContractorsTest, UpdateReplacesEveryColumnButNeverTheCompany) {
    const auto id = add("Stary", "1111111111", std::nullopt, 1, "DE");
    CreateContractorPayload p;
    p.name = "Nowy";
    p.country_code = " de ";
    // Text is normalised on the way in: outer blanks go and inner runs shrink to one, giving
    // "Hauptstraße 5", just as " de " becomes "DE". A free address line is accepted here because
    // the country is not Poland.
    p.address_line1 = "  Hauptstraße   5 ";
    test::LogCapture log;
    auto updated = update_contractor_core(db.pool(), own, id, p);
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->name, "Nowy");
    EXPECT_EQ(updated->country_code, "DE");
    EXPECT_EQ(updated->address_line1, "Hauptstraße 5");
    EXPECT_EQ(updated->email, std::nullopt);  // absent fields become NULL
    EXPECT_EQ(updated->tax_id_type, "NIP");
    // The seeded row had 'en' and the payload names no language, so this shows the default
    // replacing the stored value.
    EXPECT_EQ(updated->email_language, records::EmailLanguage::pl);
    EXPECT_EQ(updated->company_id, std::nullopt);  // still shared
    EXPECT_FALSE(log.contains(kContractorsTarget, "nie zawiera country_code"));

    // Without a country code "PL" is stored, with a warning.
    p.address_line1.reset();
    // The free address line is cleared along with the code, since the country now falls back to
    // PL, where such lines are refused.
    p.country_code.reset();
    auto to_pl = update_contractor_core(db.pool(), own, id, p);
    ASSERT_TRUE(to_pl) << to_pl.error();
    EXPECT_EQ(to_pl->country_code, "PL");
    // The warning quotes the code stored by the previous update, "DE", so the operation has to
    // know the old row before it overwrites it.
    EXPECT_TRUE(log.contains(kContractorsTarget, "payload kontrahenta id=" + std::to_string(id) +
                                          " nie zawiera country_code — zapisany kod \"DE\" zostanie nadpisany na \"PL\""));
}

// Covers both sorts of refusal: the target row is not editable by `own`, or the payload itself is
// invalid. Foreign, deleted and unknown ids share one message.
TEST_F(ContractorsTest, UpdateRefusalsChangeNothing) {
    const auto mine = add("Mój", "1111111111", own);
    const auto foreign = add("Obcy", "3333333333", other);
    const auto deleted = add("Usunięty", "4444444444", own, 0);
    CreateContractorPayload p;
    p.name = "Zmieniony";
    p.country_code = "PL";

    struct Case {
        std::int64_t id;
        CreateContractorPayload payload;
        std::string error;
    };
    // Differs from the valid payload by the free line alone, so the country PL together with that
    // line is what causes the refusal.
    CreateContractorPayload free_lines_in_poland = p;
    free_lines_in_poland.address_line1 = "Gdzieś";
    CreateContractorPayload bad_country = p;
    bad_country.country_code = "XX";
    const std::vector<Case> cases = {
        {foreign, p, "Kontrahent nie istnieje lub nie należy do aktywnej firmy"},
        {deleted, p, "Kontrahent nie istnieje lub nie należy do aktywnej firmy"},
        {999, p, "Kontrahent nie istnieje lub nie należy do aktywnej firmy"},
        {mine, free_lines_in_poland,
         "Wolne linie adresu są dostępne tylko dla adresu spoza Polski. Dla adresu w Polsce wypełnij ulicę, numer "
         "budynku, kod pocztowy i miasto."},
        {mine, bad_country, "Kod kraju \"XX\" nie należy do słownika FA(3). Użyj kodu ISO 3166-1 alpha-2."},
    };
    for (const auto& c : cases) {
        auto result = update_contractor_core(db.pool(), own, c.id, c.payload);
        ASSERT_FALSE(result) << c.id;
        EXPECT_EQ(result.error(), c.error);
    }
    // Read back through SQL rather than through the lookups, because the foreign and deleted rows
    // are hidden from `own`.
    for (auto id : {mine, foreign, deleted}) EXPECT_NE(column(id, "name"), "Zmieniony");
}

// Follows one snapshot through three outcomes: it updates a shared row, inserts a new one, and
// inserts beside a foreign row with the same NIP.
TEST_F(ContractorsTest, UpsertMatchesByTrimmedNipAndStoresItTrimmed) {
    const auto existing = add("Stara nazwa", "1234567890", std::nullopt);
    const auto foreign = add("Obcy", "9999999999", other);

    ContractorSnapshot s;
    s.name = "Nowa nazwa";
    s.nip = " 1234567890 ";
    s.tax_id_type = "NIP";
    s.tax_id_value = "1234567890";
    s.country_code = "PL";
    s.city = "Kraków";
    s.is_jst = true;
    test::LogCapture log;
    auto id = upsert_contractor_from_snapshot(db.pool(), s, own);
    ASSERT_TRUE(id) << id.error();
    // The blanks around the NIP are dropped before matching, so the shared row is reused instead
    // of a second one appearing.
    EXPECT_EQ(*id, existing);
    EXPECT_EQ(column(existing, "name"), "Nowa nazwa");
    EXPECT_EQ(column(existing, "nip"), "1234567890");
    EXPECT_EQ(column(existing, "city"), "Kraków");
    // Register-only data stays, the company stays shared.
    EXPECT_EQ(column(existing, "email"), "biuro@x.pl");
    EXPECT_EQ(column(existing, "regon"), "123");
    EXPECT_EQ(column(existing, "notes"), "uwagi");
    EXPECT_EQ(column(existing, "email_language"), "en");
    EXPECT_EQ(column(existing, "is_jst"), "1");
    EXPECT_EQ(column(existing, "company_id"), std::nullopt);
    // The log line names the contractor as it was before the update and quotes the trimmed NIP.
    EXPECT_TRUE(log.contains(kContractorsTarget, "Upsert: updating existing contractor id=" + std::to_string(existing) +
                                          " (name='Stara nazwa') with inline invoice data (NIP match '1234567890')"));

    // A new NIP written with blanks is stored without them, so the next save finds the same row.
    s.nip = "  5555555555\t";
    auto inserted = upsert_contractor_from_snapshot(db.pool(), s, own);
    ASSERT_TRUE(inserted) << inserted.error();
    EXPECT_EQ(column(*inserted, "nip"), "5555555555");
    EXPECT_EQ(column(*inserted, "company_id"), std::to_string(own));
    // The snapshot still says is_jst = true, yet the new row holds 0: the flag is not carried over
    // into the register.
    EXPECT_EQ(column(*inserted, "is_jst"), "0");
    // Repeating the same untrimmed snapshot must return the same id, which holds only because the
    // stored NIP and the searched NIP are trimmed alike.
    EXPECT_EQ(upsert_contractor_from_snapshot(db.pool(), s, own), inserted);

    // Another company's contractor with the same NIP is neither found nor changed.
    s.nip = "9999999999";
    auto separate = upsert_contractor_from_snapshot(db.pool(), s, own);
    ASSERT_TRUE(separate);
    EXPECT_NE(*separate, foreign);
    EXPECT_EQ(column(foreign, "name"), "Obcy");
}

// Without a NIP there is no key to match on, so two identical snapshots become two rows. The name
// is not used as a substitute key.
TEST_F(ContractorsTest, UpsertWithoutNipAlwaysInsertsAndABlankNameIsRefused) {
    ContractorSnapshot s;
    s.name = "Osoba prywatna";
    s.tax_id_type = "NONE";
    s.country_code = "PL";
    s.is_gv = true;
    auto first = upsert_contractor_from_snapshot(db.pool(), s, own);
    auto second = upsert_contractor_from_snapshot(db.pool(), s, own);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // As with is_jst, the snapshot's is_gv = true does not reach the stored row.
    EXPECT_EQ(column(*first, "is_gv"), "0");
    EXPECT_EQ(column(*first, "email_language"), "pl");

    const auto before = db.count("SELECT COUNT(*) FROM contractors");
    // A name of blanks and a tab counts as empty. The row count taken just before proves that the
    // refusal comes without an insert.
    s.name = " \t ";
    auto blank = upsert_contractor_from_snapshot(db.pool(), s, own);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "Nazwa kontrahenta nie może być pusta");
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM contractors"), before);
}

// The NIP is tried first and the name second, both trimmed. The third row belongs to the other
// company and must not be reported by either route.
TEST_F(ContractorsTest, DuplicateCheckPrefersTheNip) {
    const auto by_nip = add("Alfa", "1234567890", own);
    const auto by_name = add("Beta", "", own);
    add("Gamma", "7777777777", other);

    // Folds the three outcomes into one string: "error ..." for a failed query, "null" for no
    // duplicate, otherwise the id and match kind, such as "1 nip".
    auto match = [&](const std::optional<std::string>& nip, const std::string& name) -> std::string {
        auto found = check_contractor_duplicate(db.pool(), own, nip, name);
        if (!found) return "error " + found.error();
        if (!*found) return "null";
        return std::to_string((*found)->contractor.id) + " " + std::string(records::to_code((*found)->match_type));
    };
    // Both arguments match here, but different rows: the NIP points to Alfa and the name to Beta.
    // Alfa wins.
    EXPECT_EQ(match(" 1234567890 ", "beta"), std::to_string(by_nip) + " nip");
    EXPECT_EQ(match("  ", " beta "), std::to_string(by_name) + " name");
    EXPECT_EQ(match(std::nullopt, "BETA"), std::to_string(by_name) + " name");
    // A NIP that is given but matches nothing does not end the search; the name is still tried.
    EXPECT_EQ(match("0000000000", "Beta"), std::to_string(by_name) + " name");
    // Beta is stored with an empty NIP, yet a blank NIP does not match it: blank input means
    // nothing to compare.
    EXPECT_EQ(match(" ", " "), "null");
    EXPECT_EQ(match("7777777777", "Gamma"), "null");

    auto found = check_contractor_duplicate(db.pool(), own, "1234567890", "");
    ASSERT_TRUE(found && *found);
    const auto json = nlohmann::json::parse(records::write_json_compact(**found));
    EXPECT_EQ(json["match_type"], "nip");
    EXPECT_EQ(json["contractor"]["id"], by_nip);
    EXPECT_EQ(json.begin().key(), "contractor");
}

}  // namespace
}  // namespace fakton::commands
