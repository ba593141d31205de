#include <gtest/gtest.h>

#include "commands/companies.hpp"
#include "commands/recurring_schedules.hpp"
#include "crypto/token_crypto.hpp"
#include "fixture.hpp"
#include "app_state/app_state.hpp"

namespace fakton::commands {
namespace {

namespace chr = std::chrono;
using db::models::UpdateCompanyConfigPayload;
using test::MasterOpsDb;

// Stand-ins for the numbering rules: one of the three sequence tokens, exactly once; the
// period is monthly with {MM}, yearly with a year token, else empty.
const NumberingRules kNumbering{
    .pattern_is_valid =
        [](std::string_view p) {
            // Each "{N" adds at most one, because the closing brace must sit at the exact length:
            // "{NNN}" matches the 5-character test but neither shorter one. "FV/{NN}/{NNN}" counts
            // 2 and is refused, as is a pattern with no token.
            int tokens = 0;
            for (std::size_t at = p.find("{N"); at != std::string_view::npos; at = p.find("{N", at + 1))
                tokens += p.substr(at, 5) == "{NNN}" || p.substr(at, 4) == "{NN}" || p.substr(at, 3) == "{N}";
            return tokens == 1;
        },
    .current_period =
        [](std::string_view p, chr::year_month_day d) -> std::string {
            char buffer[16];
            // The month is tested before the year: "FV/{YYYY}/{MM}/{NNN}" contains both tokens and
            // must give "2025-03", not "2025".
            if (p.find("{MM}") != std::string_view::npos) {
                std::snprintf(buffer, sizeof buffer, "%04d-%02u", static_cast<int>(d.year()),
                              static_cast<unsigned>(d.month()));
                return buffer;
            }
            // The open prefix "{YY" catches both {YY} and {YYYY}; either way the period is the
            // full year.
            if (p.find("{YY") != std::string_view::npos) return std::to_string(static_cast<int>(d.year()));
            return "";
        },
};

class CompaniesTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so db must stay declared above the two ids
    // that are read from it.
    CompaniesTest() : own(db.add_company("A")), deleted(db.add_company("B", false)) {}
    MasterOpsDb db;
    std::int64_t own;
    std::int64_t deleted;
};

TEST_F(CompaniesTest, ThreeReadsOfAProfile) {
    // Without an active company id the state can still be created; the refusal comes from the read
    // itself.
    auto no_company =
        app_state::AppState::create(db.pool(), records::KsefEnvironment::test, db.data_dir(), std::nullopt);
    auto missing = get_company_config(*no_company);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Brak aktywnej firmy. Utwórz firmę w ustawieniach.");

    auto with_company = app_state::AppState::create(db.pool(), records::KsefEnvironment::test, db.data_dir(), own);
    auto active = get_company_config(*with_company);
    ASSERT_TRUE(active) << active.error();
    EXPECT_EQ(active->id, own);
    EXPECT_EQ(active->company_name, "A");

    EXPECT_TRUE(get_company_config_core(db.pool(), own));
    // A deleted company and an id that does not exist get the same message, so the caller cannot
    // tell them apart here.
    for (std::int64_t id : {deleted, std::int64_t{999}}) {
        auto refused = get_company_config_core(db.pool(), id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Firma o ID " + std::to_string(id) + " nie istnieje lub jest nieaktywna");
    }
    // Reading by id, in contrast, returns the deleted profile with is_active false, and fails only
    // for the unknown id.
    auto any = get_company_by_id(db.pool(), deleted);
    ASSERT_TRUE(any) << any.error();
    EXPECT_FALSE(any->is_active);
    EXPECT_FALSE(get_company_by_id(db.pool(), 999));

    // A stored code outside its enumeration makes the whole profile unreadable.
    db.exec_unchecked("UPDATE company_config SET accent_color = 'magenta' WHERE id = ?", {own});
    auto unreadable = get_company_config_core(db.pool(), own);
    ASSERT_FALSE(unreadable);
    // The error has to quote the offending value, so that the bad column can be found.
    EXPECT_NE(unreadable.error().find("magenta"), std::string::npos) << unreadable.error();
}

TEST_F(CompaniesTest, SameNipProfilesIncludeDeletedOnesButNeverShareAnEmptyNip) {
    const std::int64_t third = db.add_company("C");
    const std::int64_t other = db.add_company("D");
    const std::int64_t blank = db.add_company("E");
    for (std::int64_t id : {own, deleted, third}) db.exec("UPDATE company_config SET nip = '5260250274' WHERE id = ?", {id});
    db.exec("UPDATE company_config SET nip = '7740001454' WHERE id = ?", {other});
    db.exec("UPDATE company_config SET nip = '' WHERE id = ?", {blank});

    // The vectors are compared in order: asking through the third company still lists own first,
    // then the deleted one, then itself.
    const std::vector<std::int64_t> shared{own, deleted, third};
    EXPECT_EQ(same_nip_company_ids(db.pool(), third).value(), shared);
    EXPECT_EQ(same_nip_company_ids(db.pool(), other).value(), std::vector<std::int64_t>{other});
    // An empty NIP matches nothing, not even its own row, so companies without a NIP are not taken
    // for one taxpayer. An unknown id gives an empty list, not an error.
    EXPECT_TRUE(same_nip_company_ids(db.pool(), blank).value().empty());
    EXPECT_TRUE(same_nip_company_ids(db.pool(), 999).value().empty());
}

TEST_F(CompaniesTest, UpdateStoresTheTokenEncryptedAndStampsThePeriod) {
    UpdateCompanyConfigPayload p;
    p.ksef_token = "sekretny-token";
    p.invoice_number_pattern = "FV/{YYYY}/{NNN}";
    p.next_invoice_sequence = 5;
    auto updated = update_company_core(db.pool(), own, p, kNumbering);
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->invoice_number_pattern, "FV/{YYYY}/{NNN}");
    EXPECT_EQ(updated->next_invoice_sequence, 5);
    // The pattern has a year token and no {MM}, so the stamped period is the plain year, worked
    // out from today's local date.
    EXPECT_EQ(updated->last_sequence_period, std::to_string(static_cast<int>(recurring::local_today().year())));

    // The column is read directly to see what is really stored: recognisably encrypted, free of
    // the plain text, and decrypting back to the input.
    const auto stored = db.text("SELECT ksef_token_encrypted FROM company_config WHERE id = ?", {own});
    ASSERT_TRUE(stored);
    EXPECT_TRUE(crypto::is_encrypted(*stored));
    EXPECT_EQ(stored->find("sekretny"), std::string::npos);
    EXPECT_EQ(crypto::decrypt_token(*stored), "sekretny-token");
}

TEST_F(CompaniesTest, UpdateRefusalsWriteNothing) {
    // Joining updated_at to the pattern means that even a write touching just the timestamp would
    // change the compared text.
    const auto before = db.text("SELECT updated_at || invoice_number_pattern FROM company_config WHERE id = ?", {own});
    // `set` fills a single field of an otherwise empty payload, so each refusal has one cause.
    struct Case {
        std::function<void(UpdateCompanyConfigPayload&)> set;
        std::int64_t id;
        std::string error;
    };
    // The correction pattern is sent without an invoice pattern, so it is compared with the one
    // already stored. The address line is likewise judged by the stored country, since the payload
    // names none.
    const std::vector<Case> cases = {
        {[](auto& p) { p.invoice_number_pattern = "FV/{NN}/{NNN}"; }, own,
         "Wzorzec numeracji faktur musi zawierać dokładnie jeden symbol sekwencji ({N}, {NN} lub {NNN})"},
        {[](auto& p) { p.next_invoice_sequence = 0; }, own, "Numer sekwencyjny musi być >= 1"},
        {[](auto& p) { p.correction_number_pattern = "FV/{YYYY}/{MM}/{NNN}"; }, own,
         "Wzorzec korygujących musi się różnić od wzorca faktur regularnych"},
        {[](auto& p) { p.company_name = "X"; }, deleted, "Firma nie istnieje lub została usunięta"},
        {[](auto& p) { p.address_line1 = "Gdzieś 1"; }, own,
         "Wolne linie adresu są dostępne tylko dla adresu spoza Polski. Dla adresu w Polsce wypełnij ulicę, numer "
         "budynku, kod pocztowy i miasto."},
    };
    for (const auto& c : cases) {
        UpdateCompanyConfigPayload p;
        c.set(p);
        auto result = update_company_core(db.pool(), c.id, p, kNumbering);
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error(), c.error);
    }
    // One comparison after the loop covers every refusal aimed at this company.
    EXPECT_EQ(db.text("SELECT updated_at || invoice_number_pattern FROM company_config WHERE id = ?", {own}), before);
}

TEST_F(CompaniesTest, FreeAddressSetsFollowTheCountry) {
    // The stored_ members describe the row before the call; the other optionals are the payload,
    // where nullopt means the field was not sent.
    struct Case {
        std::string stored_country;
        std::optional<std::string> stored_line1;
        std::optional<std::string> country;
        std::optional<std::string> line1;
        std::optional<std::string> line2;
        std::string expected;  // fragments | values, or the error
    };
    const std::vector<Case> cases = {
        {"PL", std::nullopt, std::nullopt, std::nullopt, std::nullopt, " | "},
        {"DE", "Hauptstr. 1", "pl", std::nullopt, std::nullopt, "address_line1 = NULL,address_line2 = NULL, | "},
        {"DE", "Hauptstr. 1", "FR", std::nullopt, std::nullopt, " | "},
        {"DE", "Hauptstr. 1", std::nullopt, std::nullopt, "  10115   Berlin ",
         "address_line1 = ?,address_line2 = ?, | Hauptstr. 1,10115 Berlin,"},
        {"PL", std::nullopt, "DE", "Hauptstr. 1", std::nullopt,
         "address_line1 = ?,address_line2 = NULL, | Hauptstr. 1,"},
        {"DE", std::nullopt, std::nullopt, std::nullopt, "sama linia 2",
         "Podano drugą linię adresu bez pierwszej. Wpisz adres od linii 1."},
        {"PL", std::nullopt, std::nullopt, "linia", std::nullopt,
         "Wolne linie adresu są dostępne tylko dla adresu spoza Polski. Dla adresu w Polsce wypełnij ulicę, numer "
         "budynku, kod pocztowy i miasto."},
        {"PL", std::nullopt, "ZZ", std::nullopt, std::nullopt,
         "Kod kraju \"ZZ\" nie należy do słownika FA(3). Użyj kodu ISO 3166-1 alpha-2."},
    };
    for (const auto& c : cases) {
        // A missing line is written as SQL NULL, so the line stored by the previous case does not
        // leak into the next one.
        db.exec("UPDATE company_config SET country_code = ?, address_line1 = ? WHERE id = ?",
                {c.stored_country, c.stored_line1 ? test::SqlValue(*c.stored_line1) : test::SqlValue(std::nullopt), own});
        // Both lists start with an entry, as in a larger update being built; the new fragments
        // must be appended after it, which is why the loops below start at 1.
        std::vector<std::string> sets{"city = ?"};
        std::vector<std::string> values{"Warszawa"};
        auto pushed = push_free_address_sets(db.pool(), own, sets, values, c.country, c.line1, c.line2);
        std::string got;
        if (!pushed) {
            got = pushed.error();
        } else {
            for (std::size_t i = 1; i < sets.size(); ++i) got += sets[i] + ",";
            // For the Berlin case this yields "address_line1 = ?,address_line2 = ?, | Hauptstr.
            // 1,10115 Berlin,"; a NULL fragment shows up on the left with no value on the right.
            got += " | ";
            for (std::size_t i = 1; i < values.size(); ++i) got += values[i] + ",";
        }
        EXPECT_EQ(got, c.expected) << c.stored_country << " → " << c.country.value_or("-");
    }
    std::vector<std::string> sets;
    std::vector<std::string> values;
    // The company must exist even when no address line is sent.
    auto gone = push_free_address_sets(db.pool(), 999, sets, values, "DE", std::nullopt, std::nullopt);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Firma nie istnieje lub została usunięta");
}

}  // namespace
}  // namespace fakton::commands
