/*
 * Checks the SEPA credit transfer XML by building it from euro instructions and searching the text
 * for the expected elements. euro() supplies a valid instruction and the tests vary title, amount,
 * date, BIC or account type. Two of the tests also validate the result against the schema, since a
 * text search alone would miss misplaced elements. The rest covers the message id, which has to
 * depend on content alone, and the refusals.
 */
#include "payment_file/sepa.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fa3_schema.hpp"

namespace fakton::payment_file {
namespace {

PaymentInstruction euro(std::string title, std::int64_t grosze, std::optional<std::string> bic = "COBADEFFXXX") {
    PaymentInstruction p;
    p.payer_name = "Firma Łódź";
    p.recipient_name = "Lieferant GmbH";
    p.title = std::move(title);
    p.execution_date = "2026-03-15";
    p.accounts = IbanAccounts{"PL61109010140000071219812874", "DE89370400440532013000", std::move(bic)};
    p.amount_grosze = grosze;
    return p;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(SepaTest, ValidFileWithTotalsInBothHeaders) {
    auto later = euro("FV/3", 250);
    later.execution_date = "2026-03-20";
    // The latest transfer comes first in the list, so taking the first date instead of the
    // earliest would show. The amounts 250 + 100 + 5 give 355 grosze, written as 3.55 in both
    // headers.
    const auto xml = Sepa{}.build({later, euro("FV/1", 100), euro("FV/2", 5, std::nullopt)});
    ASSERT_TRUE(xml) << xml.error();
    EXPECT_EQ(test::sepa_schema_errors(*xml), "");
    EXPECT_TRUE(xml->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Document xmlns="));
    EXPECT_EQ(occurrences(*xml, "<NbOfTxs>3</NbOfTxs>"), 2U);
    EXPECT_EQ(occurrences(*xml, "<CtrlSum>3.55</CtrlSum>"), 2U);
    EXPECT_NE(xml->find("<InstdAmt Ccy=\"EUR\">0.05</InstdAmt>"), std::string::npos);
    // One block, dated by the earliest transfer so that none leaves after its own date.
    EXPECT_NE(xml->find("<ReqdExctnDt>2026-03-15</ReqdExctnDt>"), std::string::npos);
    // The creation time is midnight of the execution date, not the clock, so the same transfers
    // give the same text on a later run.
    EXPECT_NE(xml->find("<CreDtTm>2026-03-15T00:00:00</CreDtTm>"), std::string::npos);
    // The transfer without a BIC has no creditor agent; the others keep theirs.
    EXPECT_EQ(occurrences(*xml, "<CdtrAgt>"), 2U);
    // The number in front is the position in the list, counted from 1; it keeps the ids apart even
    // when titles repeat.
    EXPECT_NE(xml->find("<EndToEndId>3-FV/2</EndToEndId>"), std::string::npos);
    EXPECT_NE(xml->find("<Nm>Firma Łódź</Nm>"), std::string::npos);
}

TEST(SepaTest, TextsAreEscapedCutAndLeftOutWhenBlank) {
    auto amp = euro("A&B " + std::string(36, 'x'), 100);
    amp.recipient_name = std::string(80, 'R');
    auto blank = euro("   ", 100, " cobadeff ");
    auto typo = euro("FV/9", 100, "COBA-DE");
    const auto xml = Sepa{}.build({amp, blank, typo});
    ASSERT_TRUE(xml) << xml.error();
    EXPECT_EQ(test::sepa_schema_errors(*xml), "");
    // Cut to 35 characters with the position before escaping, the title kept whole.
    EXPECT_NE(xml->find("<EndToEndId>1-A&amp;B " + std::string(29, 'x') + "</EndToEndId>"), std::string::npos);
    EXPECT_NE(xml->find("<Ustrd>A&amp;B " + std::string(36, 'x') + "</Ustrd>"), std::string::npos);
    EXPECT_NE(xml->find("<Nm>" + std::string(70, 'R') + "</Nm>"), std::string::npos);
    // A blank title has no remittance text; a BIC typed with spaces and in lower case is
    // normalised, a malformed one left out.
    EXPECT_EQ(occurrences(*xml, "<RmtInf>"), 2U);
    EXPECT_NE(xml->find("<BIC>COBADEFF</BIC>"), std::string::npos);
    // The first two transfers keep an agent; "COBA-DE" loses its agent but the transfer is still
    // written.
    EXPECT_EQ(occurrences(*xml, "<CdtrAgt>"), 2U);
}

TEST(SepaTest, MessageIdFollowsTheContent) {
    const auto id_of = [](const std::vector<PaymentInstruction>& list) {
        const auto xml = *Sepa{}.build(list);
        // 7 is the length of "<MsgId>", so start points at the first character of the id.
        const auto start = xml.find("<MsgId>") + 7;
        return xml.substr(start, xml.find("</MsgId>") - start);
    };
    const auto a = id_of({euro("FV/1", 100)});
    EXPECT_TRUE(a.starts_with("FAKTON-20260315-"));
    // 35 characters is the limit of the message id in the SEPA schema; the fixed start and the
    // date use 16 of them.
    EXPECT_LE(a.size(), 35U);
    EXPECT_EQ(a, id_of({euro("FV/1", 100)}));
    // Same day, count and sum, other transfers: another id.
    EXPECT_NE(a, id_of({euro("FV/2", 100)}));
}

TEST(SepaTest, RefusesWhatItCannotWrite) {
    EXPECT_EQ(Sepa{}.build({}).error(), "SEPA: brak instrukcji do zbudowania pliku");
    auto domestic = euro("FV/1", 100);
    domestic.accounts = NrbAccounts{"61109010140000071219812874", "60102010260000042270201111"};
    // The domestic transfer stands second, which shows that the account type is checked beyond the
    // first instruction. One wrong transfer refuses the whole file.
    EXPECT_EQ(Sepa{}.build({euro("FV/1", 1), domestic}).error(),
              "SEPA: instrukcja z kontem krajowym (NRB) — błąd wewnętrzny");
    EXPECT_EQ(sepa::format_amount(1), "0.01");
    EXPECT_EQ(sepa::format_amount(250), "2.50");
    EXPECT_EQ(Sepa{}.file_name("20260315"), "przelewy_sepa_20260315.xml");
}

}  // namespace
}  // namespace fakton::payment_file
