// The FA(3) document built and stored before a send: what it refuses, for whom, and that the
// stored document is written once.

#include "commands/invoices/stored_xml.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "reading_db.hpp"
#include "support/fa3_schema.hpp"
#include "support/log_capture.hpp"

namespace fakton::reading_test {
namespace {

using commands::invoices::PreflightError;
using Kind = PreflightError::Kind;

// Builds the XML of one stored invoice and checks both the returned result and what the invoice
// row holds afterwards. Setup completes the seller's data and queues an invoice that the writer
// accepts, so a test only has to spoil the one thing it is about. The current invoice id is shared
// state: the build helper, the column reader and the setup steps of the refusal cases all use it
// at the moment they run.
class StoredDocument : public ReadingDb {
protected:
    // The base setup has to run first, because the statements below need its connection and
    // company.
    void SetUp() override {
        ReadingDb::SetUp();
        complete_seller();
        invoice_ = add_ready_invoice();
    }
    // Also serves as a reset: it puts back the country code that one refusal case blanks.
    void complete_seller() {
        run("UPDATE company_config SET nip = '5260250274', street = 'Długa', building_number = '1', postal_code = "
            "'00-001', city = 'Warszawa', country_code = 'PL' WHERE id = ?",
            {company_});
    }
    // A queued invoice of one line that the FA(3) writer accepts.
    std::int64_t add_ready_invoice() {
        const std::int64_t id = add_invoice({.status = "ready_to_send", .contractor_nip = "1234563218"});
        add_line(id, 1, "Usługa");
        run("UPDATE invoice_line_items SET pkwiu = NULL, cn_code = NULL, gtu_code = NULL WHERE invoice_id = ?", {id});
        add_vat(id, "23", 100, 23, 123);
        // The contractor's tax id and address are written onto the invoice itself, since the row
        // helper has no fields for them.
        run("UPDATE invoices SET contractor_tax_id_type = 'NIP', contractor_tax_id_value = '1234563218', "
            "contractor_country_code = 'PL', contractor_street = 'Polna', contractor_building_number = '2', "
            "contractor_postal_code = '00-002', contractor_city = 'Kraków' WHERE id = ?",
            {id});
        return id;
    }

    // Reads the invoice row as the callers hand it over, lets `between` run after the read,
    // then builds and stores.
    commands::invoices::PreflightResult<std::string> build(std::int64_t company_id,
                                                           const std::function<void()>& between = {}) {
        // The row is looked up under the fixture's company, not under the id passed in. A test can
        // therefore ask for company 999 and still hand over a real invoice row.
        auto row = conn().prepare("SELECT * FROM invoices WHERE id = ? AND company_id = ?");
        row->bind(1, invoice_);
        row->bind(2, company_);
        EXPECT_TRUE(row->executeStep());
        // The row has already been fetched, so a change made here is newer than the values the
        // builder receives.
        if (between) between();
        return commands::invoices::build_and_store_invoice_xml(pool(), *row, company_id, invoice_);
    }
    // An unset column reads as the text "NULL", which the refusal test compares against.
    std::string stored() { return scalar("SELECT xml_content FROM invoices WHERE id = ?", {invoice_}); }

    std::int64_t invoice_ = 0;
};

TEST_F(StoredDocument, RefusalsNameWhomTheyConcernAndStoreNothing) {
    struct Case {
        const char* what;
        std::function<void()> setup;
        std::int64_t company;  // 0: the invoice's company
        Kind kind;
        std::string message;
    };
    // Setup steps capture the fixture, not an id, so they change whichever invoice is current when
    // they run. Kind tells whether the document or the company's settings must be corrected. The
    // two contractor cases differ only in the link: with a contractor id but no name on the
    // invoice, the message asks to save the invoice again.
    const Case cases[] = {
        // The contractor is checked first: even an unknown company is not reached.
        {"no contractor", [this] { run("UPDATE invoices SET contractor_name = NULL WHERE id = ?", {invoice_}); }, 999,
         Kind::Document, "Faktura musi mieć przypisanego kontrahenta, aby wysłać do KSeF"},
        {"contractor without snapshot",
         [this] {
             const auto contractor =
                 run("INSERT INTO contractors (company_id, name, nip) VALUES (?, 'K', '1234563218')", {company_});
             run("UPDATE invoices SET contractor_name = NULL, contractor_id = ? WHERE id = ?", {contractor, invoice_});
         },
         0, Kind::Document, "Dane kontrahenta na fakturze są niekompletne. Edytuj fakturę i zapisz ponownie."},
        {"unknown company", [] {}, 999, Kind::Company,
         "Firma, do której należy dokument (id 999), nie istnieje. Sprawdź listę firm w Ustawieniach."},
        {"seller without country",
         [this] { run("UPDATE company_config SET country_code = '' WHERE id = ?", {company_}); }, 0, Kind::Company,
         "Brak kodu kraju sprzedawcy. Uzupełnij kraj w Ustawieniach, w danych firmy."},
        {"writer refusal",
         [this] {
             // 513 characters is one over the limit of 512, and the message gives both numbers.
             run("UPDATE invoice_line_items SET name = ? WHERE invoice_id = ?", {std::string(513, 'x'), invoice_});
         },
         0, Kind::Document, "Nazwa pozycji 1 może mieć najwyżej 512 znaków (ma 513)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh invoice per case keeps the damage of one case, such as a missing contractor
        // name, out of the next.
        invoice_ = add_ready_invoice();
        // Must come before the case's own setup, which may blank the seller's country again.
        complete_seller();
        c.setup();
        auto result = build(c.company ? c.company : company_);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), (PreflightError{.kind = c.kind, .message = c.message}));
        // A refusal must leave the column unset, so a corrected invoice is built anew.
        EXPECT_EQ(stored(), "NULL");
    }
}

// The returned text has to pass the schema and equal the stored text, so a caller may use either.
TEST_F(StoredDocument, StoresTheDocumentItGives) {
    auto xml = build(company_);
    ASSERT_TRUE(xml) << xml.error().message;
    EXPECT_EQ(test::fa3_schema_errors(*xml), "");
    EXPECT_EQ(stored(), *xml);
}

TEST_F(StoredDocument, YieldsToADocumentStoredMeanwhile) {
    // A send or another PDF stored its document between this caller's read and its write.
    const std::string first = "<Faktura>pierwsza</Faktura>";
    // The placeholder differs from anything the builder would write for this invoice. Getting it
    // back shows that the result is the stored document and not the one just built.
    auto xml = build(company_, [&] { run("UPDATE invoices SET xml_content = ? WHERE id = ?", {first, invoice_}); });
    ASSERT_TRUE(xml) << xml.error().message;
    EXPECT_EQ(*xml, first);
    EXPECT_EQ(stored(), first);

    // A blank column counts as empty.
    run("UPDATE invoices SET xml_content = ' \n' WHERE id = ?", {invoice_});
    auto rebuilt = build(company_);
    ASSERT_TRUE(rebuilt);
    EXPECT_NE(rebuilt->find("<Faktura"), std::string::npos);
    // The whitespace has been replaced, and the caller gets the text that replaced it.
    EXPECT_EQ(stored(), *rebuilt);
}

}  // namespace
}  // namespace fakton::reading_test
