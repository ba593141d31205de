// Additional subjects: preparation by mode, the stored-code index, insert and replace.

#include <gtest/gtest.h>

#include "commands/additional_subjects.hpp"
#include "db/pool.hpp"
#include "reading_db.hpp"
#include "support/log_capture.hpp"

namespace fakton::reading_test {
namespace {

using namespace commands::additional_subjects;
using db::models::AdditionalSubjectPayload;

// Covers additional subjects from a single payload up to stored lists. The first tests prepare one
// payload at a time against an index of country codes already stored, keyed by a folded name, and
// look at the result, the error or the log. The fixture tests then insert and replace whole lists
// on a connection and read them back through the pool. The mode passed along decides how strictly
// codes and address lines are treated, and a failed replace must leave the earlier list in place.
AdditionalSubjectPayload subject(std::string name, std::optional<std::string> country = std::nullopt,
                                 std::optional<std::string> line1 = std::nullopt,
                                 std::optional<std::string> line2 = std::nullopt) {
    AdditionalSubjectPayload p;
    p.name = std::move(name);
    p.country_code = std::move(country);
    p.address_line1 = std::move(line1);
    p.address_line2 = std::move(line2);
    p.rola = 2;
    return p;
}

TEST(PrepareSubject, CountryAndLinesByMode) {
    // XX is outside the dictionary and stands in the index only under the Kraków name, so keeping
    // it depends on a name match. The spaces around that name test that keys are trimmed.
    const StoredCountryCodes stored = index_stored_country_codes(
        std::vector<std::pair<std::string, std::optional<std::string>>>{{" Oddział Kraków ", "XX"}, {"Inny", "DE"}});
    struct Case {
        const char* name;
        AdditionalSubjectPayload entry;
        SubjectCountryMode mode;
        // One field serves both outcomes, so an error case puts the full message here and sets the
        // flag.
        std::string country;  // expected, or the error when `error`
        std::optional<std::string> line1 = std::nullopt;
        bool error = false;
    };
    // One character over the limit of 512: Strict refuses it, Derived passes it through
    // unshortened.
    const std::string long_line(513, 'a');
    // Strict normalises and then validates. KeepStored does the same but lets a refused code
    // through when the index holds it for that name: "ODDZIAŁ KRAKÓW" with " xx " becomes XX,
    // while "Obcy" with XX fails. Derived raises no error in these cases: it keeps " de " with its
    // spaces and drops free lines for a Polish address. An absent code becomes PL even where DE is
    // stored, because the index only excuses a code that was given.
    const std::vector<Case> cases = {
        {"absent code is PL", subject("A"), SubjectCountryMode::Strict, "PL"},
        {"absent code is PL even over a stored one", subject("Inny"), SubjectCountryMode::KeepStored, "PL"},
        {"strict trims and upper-cases", subject("A", " de "), SubjectCountryMode::Strict, "DE"},
        {"derived keeps it as given", subject("A", " de "), SubjectCountryMode::Derived, " de "},
        {"strict refuses a code outside the dictionary",
         subject("A", "XX"),
         SubjectCountryMode::Strict,
         "Podmiot3 \"A\": Kod kraju \"XX\" nie należy do słownika FA(3). Użyj kodu ISO 3166-1 alpha-2.",
         {},
         true},
        {"keep-stored keeps a dropped code under the same name", subject("ODDZIAŁ KRAKÓW", " xx "),
         SubjectCountryMode::KeepStored, "XX"},
        {"keep-stored refuses it under another name",
         subject("Obcy", "XX"),
         SubjectCountryMode::KeepStored,
         "Podmiot3 \"Obcy\": Kod kraju \"XX\" nie należy do słownika FA(3). Użyj kodu ISO 3166-1 alpha-2.",
         {},
         true},
        {"free lines for a foreign address", subject("A", "DE", "  Hauptstr.   1 "), SubjectCountryMode::Strict, "DE",
         "Hauptstr. 1"},
        {"free lines refused in Poland",
         subject("A", "PL", "ul. Długa 1"),
         SubjectCountryMode::Strict,
         "Podmiot3 \"A\": Wolne linie adresu są dostępne tylko dla adresu spoza Polski. Dla adresu w Polsce wypełnij "
         "ulicę, numer budynku, kod pocztowy i miasto.",
         {},
         true},
        {"free lines dropped in Poland when derived", subject("A", "PL", "ul. Długa 1"), SubjectCountryMode::Derived,
         "PL"},
        {"line 2 without line 1",
         subject("A", "DE", std::nullopt, "x"),
         SubjectCountryMode::Strict,
         "Podmiot3 \"A\": Podano drugą linię adresu bez pierwszej. Wpisz adres od linii 1.",
         {},
         true},
        {"a line over 512 characters is refused",
         subject("A", "DE", long_line),
         SubjectCountryMode::Strict,
         "Podmiot3 \"A\": Linia adresu 1 ma 513 znaków, a FA(3) przyjmuje najwyżej 512.",
         {},
         true},
        {"derived keeps the longer line", subject("A", "DE", long_line), SubjectCountryMode::Derived, "DE", long_line},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto prepared = prepare_subject(c.entry, c.mode, stored);
        // The error text is compared in full, including the subject's name as a prefix. There is
        // no prepared value to look at after that.
        if (c.error) {
            ASSERT_FALSE(prepared);
            EXPECT_EQ(prepared.error(), c.country);
            continue;
        }
        ASSERT_TRUE(prepared) << prepared.error();
        EXPECT_EQ(prepared->country_code, c.country);
        // Cases that name no line expect none, which is how the Polish address in Derived mode
        // proves that its line was dropped.
        EXPECT_EQ(prepared->address_line1, c.line1);
        // The payload helper sets no tax id type, so this value is filled in during preparation.
        EXPECT_EQ(prepared->tax_id_type, "NIP");
    }
}

TEST(PrepareSubject, OmittedCodeOverAStoredOneIsLogged) {
    const StoredCountryCodes stored =
        index_stored_country_codes(std::vector<std::pair<std::string, std::optional<std::string>>>{{"Inny", "DE"}});
    // The capture has to exist before the call whose message it should hold.
    test::LogCapture logs;
    // The call succeeds although a stored DE is about to be lost; the log is the only sign. The
    // name " inny " finds the entry "Inny" but is logged as given, spaces included.
    ASSERT_TRUE(prepare_subject(subject(" inny "), SubjectCountryMode::KeepStored, stored));
    EXPECT_TRUE(logs.contains("app_lib::commands::additional_subjects",
                              "Podmiot3 \" inny \": payload nie zawiera country_code — zapisany kod [\"DE\"] zostanie "
                              "nadpisany na \"PL\""));
}

TEST(PrepareSubject, NameKeysFoldPolishLetters) {
    // Upper-casing only ASCII letters would leave ż, ó and ł as they are and produce two keys. A
    // name without a code adds no entry, hence the size of 1.
    const StoredCountryCodes stored =
        index_stored_country_codes(std::vector<std::pair<std::string, std::optional<std::string>>>{
            {"żółw", "DE"}, {"  ŻÓŁW ", "AT"}, {"bez kodu", std::nullopt}});
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.begin()->first, "ŻÓŁW");
    // Differing codes under one key are all kept, in the order of the input.
    EXPECT_EQ(stored.begin()->second, (std::vector<std::string>{"DE", "AT"}));
}

class SubjectLists : public ReadingDb {
protected:
    // Joins name and position, as in "A#0", so one comparison covers content, order and numbering.
    // A read error is recorded as a failure and gives an empty list.
    std::vector<std::string> stored_names(std::int64_t invoice) {
        auto subjects = get_invoice_additional_subjects(pool(), invoice);
        EXPECT_TRUE(subjects) << subjects.error();
        std::vector<std::string> names;
        if (subjects)
            for (const auto& s : *subjects) names.push_back(s.name + "#" + std::to_string(s.sort_order));
        return names;
    }
};

TEST_F(SubjectLists, ReplaceIsAllOrNothing) {
    const std::int64_t invoice = add_invoice({});
    // Two subjects may share a name. The position in the list becomes the sort order, starting at
    // 0.
    const std::vector<AdditionalSubjectPayload> first = {subject("A"), subject("A")};
    ASSERT_TRUE(insert_subjects_conn(conn(), SubjectOwner::Invoice, invoice, first, SubjectCountryMode::Strict, {}));
    EXPECT_EQ(stored_names(invoice), (std::vector<std::string>{"A#0", "A#1"}));

    // The bad code comes last, so the two good entries before it must not be stored either.
    const std::vector<AdditionalSubjectPayload> broken = {subject("B"), subject("C"), subject("D", "XX")};
    EXPECT_FALSE(replace_subjects_conn(conn(), SubjectOwner::Invoice, invoice, broken, SubjectCountryMode::Strict, {}));
    EXPECT_EQ(stored_names(invoice), (std::vector<std::string>{"A#0", "A#1"}));

    // A contractor that does not exist fails on the foreign key, after the delete: rolled back.
    auto dangling = subject("E");
    // Preparation has no objection to this entry; the database refuses it only when the row is
    // written. The id must not match any contractor.
    dangling.contractor_id = 424242;
    const std::vector<AdditionalSubjectPayload> with_dangling = {subject("B"), dangling};
    EXPECT_FALSE(
        replace_subjects_conn(conn(), SubjectOwner::Invoice, invoice, with_dangling, SubjectCountryMode::Strict, {}));
    EXPECT_EQ(stored_names(invoice), (std::vector<std::string>{"A#0", "A#1"}));

    // An empty list is a valid replacement and clears the subjects.
    ASSERT_TRUE(replace_subjects_conn(conn(), SubjectOwner::Invoice, invoice, {}, SubjectCountryMode::Strict, {}));
    EXPECT_TRUE(stored_names(invoice).empty());
}

TEST_F(SubjectLists, ReplaceInsideTheCallersTransactionFollowsItsOutcome) {
    const std::int64_t invoice = add_invoice({});
    const std::vector<AdditionalSubjectPayload> one = {subject("A")};
    ASSERT_TRUE(insert_subjects_conn(conn(), SubjectOwner::Invoice, invoice, one, SubjectCountryMode::Strict, {}));
    {
        // SQLite does not allow a second BEGIN inside an open transaction, so the replace has to
        // nest within this one and leave the final commit to the caller.
        auto tx = db::Transaction::immediate(conn());
        ASSERT_TRUE(tx) << tx.error();
        const std::vector<AdditionalSubjectPayload> two = {subject("B"), subject("C")};
        ASSERT_TRUE(replace_subjects_conn(conn(), SubjectOwner::Invoice, invoice, two, SubjectCountryMode::Strict, {}));
        // Read before the scope ends, this shows that the replace did take effect inside the
        // transaction.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoice_additional_subjects WHERE invoice_id = ?", {invoice}), "2");
        // The transaction ends without a commit: the nested replace goes with it.
    }
    // A is back, although the replace itself reported success.
    EXPECT_EQ(stored_names(invoice), (std::vector<std::string>{"A#0"}));
}

TEST_F(SubjectLists, StoredCodesOfAnInvoiceAndATemplate) {
    const std::int64_t invoice = add_invoice({});
    // Both names fold to FILIA, so their codes end up under one key.
    const std::vector<AdditionalSubjectPayload> entries = {subject(" Filia ", "de"), subject("FILIA", "AT")};
    ASSERT_TRUE(insert_subjects_conn(conn(), SubjectOwner::Invoice, invoice, entries, SubjectCountryMode::Derived, {}));
    auto codes = stored_invoice_subject_country_codes(pool(), invoice);
    ASSERT_TRUE(codes) << codes.error();
    // Only the name is folded. Derived stored "de" as given, and the index returns it in lower
    // case.
    EXPECT_EQ(*codes, (StoredCountryCodes{{"FILIA", {"de", "AT"}}}));

    const std::int64_t tmpl = run("INSERT INTO invoice_templates (company_id, name) VALUES (?, 'Szablon')", {company_});
    // The same entries go through Strict this time, so the template's first row holds DE where the
    // invoice's holds de.
    ASSERT_TRUE(insert_subjects_conn(conn(), SubjectOwner::Template, tmpl, entries, SubjectCountryMode::Strict, {}));
    auto rows = get_template_additional_subjects(pool(), tmpl);
    ASSERT_TRUE(rows) << rows.error();
    // The size is asserted before the rows are indexed.
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].country_code, "DE");
    EXPECT_EQ((*rows)[1].sort_order, 1);
}

}  // namespace
}  // namespace fakton::reading_test
