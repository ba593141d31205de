/*
 * Runs prepare_xml_import on small invoices against a temporary database and checks the direction,
 * the warnings, the refusals, the links from corrections to stored invoices and the duplicate
 * flag. doc and corrected assemble the XML, while the ImportDb fixture creates the pool and two
 * companies. A test first stores what the import should find through invoice, then calls run,
 * because the result depends on the rows present at that moment. GoogleTest builds a new fixture
 * for each test, so no rows carry over.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "db/pool.hpp"
#include "invoice_xml/xml_import.hpp"
#include "support/temp_dir.hpp"

namespace fakton::invoice_xml {
namespace {

// Stored as the NIP of company 1 and also given to doc as the seller, and that equality is what
// makes an invoice issued.
const std::string kImportCompanyNip = "5260250274";

// An empty seller_nip leaves the NIP element out altogether. The amounts agree with each other,
// 1000 net plus 230 VAT being 1230.00, so the plain document raises no warning. fa_extra goes in
// at the end of Fa. The default number FV/5 is the one the duplicate test stores beforehand.
std::string doc(const std::string& seller_nip, const std::string& fa_extra = "", const std::string& kind = "VAT",
                const std::string& number = "FV/5") {
    const std::string nip = seller_nip.empty() ? "" : "<NIP>" + seller_nip + "</NIP>";
    return "<Faktura><Naglowek><KodFormularza>FA</KodFormularza><WariantFormularza>3</WariantFormularza></Naglowek>"
           "<Podmiot1><DaneIdentyfikacyjne>" + nip + "<Nazwa>S</Nazwa></DaneIdentyfikacyjne></Podmiot1>"
           "<Podmiot2><DaneIdentyfikacyjne><NIP>1234563218</NIP><Nazwa>B</Nazwa></DaneIdentyfikacyjne></Podmiot2>"
           "<Fa><KodWaluty>PLN</KodWaluty><P_1>2026-02-01</P_1><P_2>" + number + "</P_2><P_13_1>1000</P_13_1>"
           "<P_14_1>230</P_14_1><P_15>1230.00</P_15><RodzajFaktury>" + kind + "</RodzajFaktury>" + fa_extra +
           "</Fa></Faktura>";
}

// Each empty argument drops its own element, so three empty strings give an element with nothing
// to search by. A KSeF number is preceded by the NrKSeF marker.
std::string corrected(const std::string& number, const std::string& date, const std::string& ksef = "") {
    std::string out = "<DaneFaKorygowanej>";
    if (!date.empty()) out += "<DataWystFaKorygowanej>" + date + "</DataWystFaKorygowanej>";
    if (!number.empty()) out += "<NrFaKorygowanej>" + number + "</NrFaKorygowanej>";
    if (!ksef.empty()) out += "<NrKSeF>1</NrKSeF><NrKSeFFaKorygowanej>" + ksef + "</NrKSeFFaKorygowanej>";
    return out + "</DaneFaKorygowanej>";
}

class ImportDb : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = db::create_pool(dir_.path(), records::KsefEnvironment::test);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use
        // an empty pool_.
        ASSERT_TRUE(created) << created.error();
        pool_.emplace(std::move(*created));
        exec("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'Firma', ?)", kImportCompanyNip);
        // This company exists but has an empty NIP, which is a different refusal from an unknown
        // company id.
        exec("INSERT INTO company_config (id, company_name, nip) VALUES (2, 'Bez NIP', '')");
    }

    // Binds the arguments in order to parameters 1, 2 and so on: SQLite counts from 1, hence the
    // increment before use, and the comma fold runs from left to right. A failed ASSERT leaves
    // only this function, and the calling test goes on.
    template <class... A>
    void exec(const std::string& sql, const A&... args) {
        auto conn = pool_->acquire();
        ASSERT_TRUE(conn);
        SQLite::Statement stmt(conn->db(), sql);
        int i = 0;
        (stmt.bind(++i, args), ...);
        stmt.exec();
    }

    // Every row belongs to company 1 and is dated 2026-01-10, the date most corrections below
    // quote. An empty ksef is stored as NULL. The subquery counts issued rows that already have
    // the number, so the first FV/3 gets ordinal 0 and the second gets 1, while received rows get
    // 0.
    void invoice(int id, const std::string& number, const std::string& direction, const std::string& status,
                 const std::string& ksef = "") {
        // A number given twice (as files from before numbers were unique hold it) is stored set
        // apart from the unique number index, as the migration does.
        exec("INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, ksef_status, ksef_number, "
             "number_clash_ordinal) VALUES (?1, 1, ?2, ?3, '2026-01-10', ?4, NULLIF(?5, ''), (SELECT count(*) FROM "
             "invoices WHERE company_id = 1 AND direction = 'issued' AND ?2 = 'issued' AND invoice_number = ?3))",
             id, direction, number, status, ksef);
    }

    util::Result<XmlImport> run(const std::string& xml, std::int64_t company = 1) {
        return prepare_xml_import(*pool_, company, xml);
    }

    // Declared before pool_ so that it is destroyed after it: the pool goes first, while its
    // directory object still exists.
    test::TempDir dir_;
    std::optional<db::Pool> pool_;
};

TEST_F(ImportDb, DirectionFollowsTheSellerNip) {
    auto issued = run(doc(kImportCompanyNip));
    ASSERT_TRUE(issued) << issued.error();
    EXPECT_EQ(issued->direction, records::Direction::issued);
    EXPECT_TRUE(issued->warnings.empty());
    EXPECT_FALSE(issued->duplicate_exists);

    // The buyer is not this company either, and the invoice still counts as received: only the
    // seller decides.
    auto other = run(doc("1234563218"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->direction, records::Direction::received);

    // The deduction of 200 lowers the computed amount to 1230 - 200 = 1030, while DoZaplaty still
    // says 1230.00. This gives the second warning, after the one about the missing NIP.
    auto no_nip = run(doc("", "<Rozliczenie><Odliczenia><Kwota>200</Kwota><Powod>x</Powod></Odliczenia>"
                              "<DoZaplaty>1230.00</DoZaplaty></Rozliczenie>"));
    ASSERT_TRUE(no_nip);
    EXPECT_EQ(no_nip->direction, records::Direction::received);
    ASSERT_EQ(no_nip->warnings.size(), 2u);
    EXPECT_EQ(no_nip->warnings[0],
              "Faktura XML nie zawiera NIP sprzedawcy -- kierunek ustawiono na 'Otrzymana'. Sprawdź poprawność.");
    EXPECT_EQ(no_nip->warnings[1],
              "Kwota do zapłaty w pliku XML (1230,00) różni się od wyliczonej z sumy brutto i pozycji rozliczenia "
              "(1030,00). Po zapisie faktura będzie miała kwotę wyliczoną — sprawdź pozycje.");
}

TEST_F(ImportDb, RefusalsComeUnchanged) {
    auto no_company_nip = run(doc(kImportCompanyNip), 2);
    ASSERT_FALSE(no_company_nip);
    EXPECT_EQ(no_company_nip.error(),
              "Firma nie ma skonfigurowanego NIP. Uzupełnij dane firmy w Ustawieniach przed importem XML.");
    EXPECT_FALSE(run(doc(kImportCompanyNip), 99));
    // With no header at all, the first thing reported is the missing form code.
    auto bad = run("<Faktura/>");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Brak elementu KodFormularza w nagłówku XML — nie można potwierdzić typu dokumentu.");
}

// Status and direction decide who can be an original. Accepted row 10 is found by number and date,
// draft row 11 is not, and the synced and pending rows 12 and 13 both qualify, which makes FV/3
// ambiguous. Row 14 is a received invoice entered locally, and row 15 can be found by its KSeF
// number.
TEST_F(ImportDb, CorrectionsFindSentOriginalsOnly) {
    invoice(10, "FV/1", "issued", "accepted");
    invoice(11, "FV/2", "issued", "draft");
    invoice(12, "FV/3", "issued", "synced");
    invoice(13, "FV/3", "issued", "pending");
    invoice(14, "FZ/1", "received", "local");
    invoice(15, "FV/9", "issued", "accepted", "5260250274-20260110-0A1B2C-3D4E5F-6A");

    auto issued = run(doc(kImportCompanyNip,
                          corrected("FV/1", "2026-01-10") + corrected("FV/2", "2026-01-10") +
                              corrected("FV/3", "2026-01-10") + corrected("", "", "1111111111-20260110-AAAAAA-BBBBBB-CC") +
                              corrected("X", "2026-01-10", "5260250274-20260110-0A1B2C-3D4E5F-6A") + corrected("", ""),
                          "KOR"));
    ASSERT_TRUE(issued) << issued.error();
    // The last hit is row 15, whose stored number is FV/9 although the XML says X: the KSeF number
    // settles the match.
    EXPECT_EQ(issued->original_invoice_ids, (std::vector<std::int64_t>{10, 15}));
    EXPECT_TRUE(issued->corrected_invoice_refs.empty());  // an issued correction keeps no outside reference
    // Ambiguous and incomplete references warn in XML order. Those not found are gathered into one
    // message at the end, which is why FV/2 comes last although it stands before FV/3 in the XML.
    const std::vector<std::string> expected{
        "Faktura korygowana FV/3 pasuje do kilku faktur w aplikacji — wskaż ją ręcznie w formularzu.",
        "Pominięto fakturę korygowaną 1111111111-20260110-AAAAAA-BBBBBB-CC: w XML brakuje jej numeru albo daty "
        "wystawienia.",
        "Powiązanie korekty nie zawiera numeru KSeF ani numeru faktury — nie można wyszukać oryginalnej faktury.",
        "Nie znaleziono w aplikacji faktury korygowanej FV/2. Wskaż ją ręcznie w formularzu na liście \"Korygowane "
        "faktury\".",
    };
    EXPECT_EQ(issued->warnings, expected);

    // A received correction: the hand-entered local original is not found; both stay outside references.
    auto received = run(doc("1234563218", corrected("FZ/1", "2026-01-10") + corrected("FZ/2", "2026-01-11"), "KOR"));
    ASSERT_TRUE(received) << received.error();
    EXPECT_TRUE(received->original_invoice_ids.empty());
    ASSERT_EQ(received->corrected_invoice_refs.size(), 2u);
    // The reference keeps number and date as the XML gives them, and nullopt stands for the KSeF
    // number it lacks.
    EXPECT_EQ(received->corrected_invoice_refs[1], (UnresolvedCorrectionRef{"FZ/2", "2026-01-11", std::nullopt}));
    EXPECT_EQ(received->warnings, (std::vector<std::string>{
                                      "Nie znaleziono w aplikacji faktury korygowanej FZ/1, FZ/2. Jej dane przepisano z "
                                      "XML do pól faktury spoza aplikacji."}));
}

TEST_F(ImportDb, DuplicateNumberWhateverTheDirection) {
    // The stored invoice is received and the imported one is issued, so the shared number alone
    // sets the flag.
    invoice(20, "FV/5", "received", "local");
    auto again = run(doc(kImportCompanyNip));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->duplicate_exists);
}

}  // namespace
}  // namespace fakton::invoice_xml
