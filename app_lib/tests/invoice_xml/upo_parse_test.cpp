/*
 * Checks how parse_upo and upo_document_for read a receipt (UPO) into UpoDocument values. Every
 * test builds its XML in memory and compares complete documents or Polish error texts, so a field
 * read from another element or a reworded message shows up here. The first tests cover element
 * names, fallbacks and empty values on single documents, then come syntax and entity errors, and
 * the last test reads a receipt with several entries and picks one out by its KSeF number. Apart
 * from the sample hash the tests share no state.
 */
#include "invoice_xml/upo_parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fakton::invoice_xml {
namespace {

// Used both inside the XML and in the expected value. The parser does not check the form of a
// hash: the rows below pass with values as short as "h" and "v".
const char* kHash = "0123456789012345678901234567890123456789abc=";

TEST(ParseUpo, ReadsTheThreeFieldsWhateverThePrefixes) {
    const std::string plain = std::string("<Potwierdzenie><Dokument><NumerKSeFDokumentu>5260250274-20250626-ABCDEF012345-AB</NumerKSeFDokumentu>"
                              "<SkrotDokumentu>") + kHash + "</SkrotDokumentu><DataPrzeslaniaDokumentu>2025-06-26T10:15:30.123Z"
                              "</DataPrzeslaniaDokumentu></Dokument></Potwierdzenie>";
    // Besides the prefix, this form has no Dokument element around the three fields. Both forms
    // must give the same result, so reading depends neither on the prefix nor on that wrapper.
    const std::string prefixed = std::string("<u:Potwierdzenie xmlns:u=\"urn:x\"><u:NumerKSeFDokumentu>5260250274-20250626-ABCDEF012345-AB"
                                 "</u:NumerKSeFDokumentu><u:SkrotDokumentu>") + kHash + "</u:SkrotDokumentu>"
                                 "<u:DataPrzeslaniaDokumentu>2025-06-26T10:15:30.123Z</u:DataPrzeslaniaDokumentu></u:Potwierdzenie>";
    // The order is KSeF number, hash, time of sending. The later fields, which the session test
    // fills, are left to their defaults.
    const std::vector<UpoDocument> expected{{"5260250274-20250626-ABCDEF012345-AB", kHash, "2025-06-26T10:15:30.123Z"}};
    EXPECT_EQ(parse_upo(plain), expected);
    EXPECT_EQ(parse_upo(prefixed), expected);
}

TEST(ParseUpo, PrimaryElementsWinAndFallbacksFillGaps) {
    // NumerKSeFDokumentu, SkrotDokumentu and DataPrzeslaniaDokumentu are primary: the last one
    // wins and replaces a fallback read earlier, so R followed by N gives N. KsefReferenceNumber,
    // VerificationCode and Timestamp only fill gaps, and there the first value stays: "ts" then
    // "later" gives "ts". An empty primary pair counts as a value and wipes the earlier one, which
    // then reads as missing. If hash and time are both missing, the hash is the one reported.
    const struct {
        const char* name;
        std::string xml;
        // Holds either the document or the error text, and the loop below picks its check by which
        // of the two is set.
        util::Result<UpoDocument> expected;
    } cases[] = {
        {"last primary wins",
         "<P><NumerKSeFDokumentu>A</NumerKSeFDokumentu><NumerKSeFDokumentu>B</NumerKSeFDokumentu>"
         "<SkrotDokumentu>h1</SkrotDokumentu><SkrotDokumentu>h2</SkrotDokumentu>"
         "<DataPrzeslaniaDokumentu>t1</DataPrzeslaniaDokumentu><DataPrzeslaniaDokumentu>t2</DataPrzeslaniaDokumentu></P>",
         UpoDocument{"B", "h2", "t2"}},
        {"primary after fallback",
         "<P><KsefReferenceNumber>R</KsefReferenceNumber><NumerKSeFDokumentu>N</NumerKSeFDokumentu>"
         "<VerificationCode>v</VerificationCode><Timestamp>ts</Timestamp></P>",
         UpoDocument{"N", "v", "ts"}},
        {"fallbacks only",
         "<P><KsefReferenceNumber>R</KsefReferenceNumber><VerificationCode>v</VerificationCode>"
         "<Timestamp>ts</Timestamp><Timestamp>later</Timestamp></P>",
         UpoDocument{"R", "v", "ts"}},
        {"values kept exactly",
         "<P><NumerKSeFDokumentu> N&amp;1 </NumerKSeFDokumentu><SkrotDokumentu>h</SkrotDokumentu>"
         "<DataPrzeslaniaDokumentu>t</DataPrzeslaniaDokumentu></P>",
         UpoDocument{" N&1 ", "h", "t"}},
        {"both hashes missing, time missing too",
         "<P><NumerKSeFDokumentu>N</NumerKSeFDokumentu></P>",
         std::unexpected(std::string("UPO nie podaje skrótu dokumentu (SkrotDokumentu) dokumentu nr 1, więc nie da się go odczytać."))},
        {"self-closing hash is absent",
         "<P><NumerKSeFDokumentu>N</NumerKSeFDokumentu><SkrotDokumentu/><DataPrzeslaniaDokumentu>t"
         "</DataPrzeslaniaDokumentu></P>",
         std::unexpected(std::string("UPO nie podaje skrótu dokumentu (SkrotDokumentu) dokumentu nr 1, więc nie da się go odczytać."))},
        {"an empty primary clears an earlier value",
         "<P><NumerKSeFDokumentu>N</NumerKSeFDokumentu><NumerKSeFDokumentu></NumerKSeFDokumentu>"
         "<SkrotDokumentu>h</SkrotDokumentu><DataPrzeslaniaDokumentu>t</DataPrzeslaniaDokumentu></P>",
         std::unexpected(std::string("UPO nie podaje numeru KSeF (NumerKSeFDokumentu) dokumentu nr 1, więc nie da się go odczytać."))},
        {"missing time", "<P><NumerKSeFDokumentu>N</NumerKSeFDokumentu><SkrotDokumentu>h</SkrotDokumentu></P>",
         std::unexpected(std::string("UPO nie podaje daty przesłania (DataPrzeslaniaDokumentu) dokumentu nr 1, więc nie da się go odczytać."))},
    };
    for (const auto& c : cases) {
        auto documents = parse_upo(c.xml);
        if (!c.expected) {
            // The row ends here because c.expected holds no document to dereference.
            EXPECT_EQ(documents, std::unexpected(c.expected.error())) << c.name;
            continue;
        }
        ASSERT_TRUE(documents) << c.name << ": " << documents.error();
        EXPECT_EQ(*documents, std::vector<UpoDocument>{*c.expected}) << c.name;
    }
}

TEST(ParseUpo, MalformedDocumentsAndEntitiesAreErrors) {
    // NumerKSeFDokumentu is still open when P closes. Only the start of the message is compared,
    // since the byte position and the detail after it come from the XML reader.
    auto broken = parse_upo("<P><NumerKSeFDokumentu>N</P>");
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().starts_with("UPO nie jest poprawnym dokumentem XML: Błąd składni XML w bajcie "))
        << broken.error();
    // The XML is well formed and the entity is declared, yet its reference is refused. The message
    // speaks of unreadable characters instead of a syntax error.
    auto entity = parse_upo("<!DOCTYPE P [<!ENTITY e \"x\">]><P><NumerKSeFDokumentu>&e;</NumerKSeFDokumentu></P>");
    ASSERT_FALSE(entity.has_value());
    EXPECT_TRUE(entity.error().starts_with("Nie udało się odczytać znaków w treści UPO: ")) << entity.error();
}

// A session's receipt lists every invoice of the session: each one is read, and an invoice
// takes only the entry of its own KSeF number.
TEST(ParseUpo, ASessionReceiptGivesEveryDocumentAndEachInvoiceItsOwn) {
    // Derives every value from n, so a field taken from a neighbouring entry cannot match: "2"
    // gives K-2, FV/2, hash-2 and 10:02:00Z. The two times differ by one second to tell sending
    // from number assignment. n has to be a single digit to keep the times and the NIP well
    // formed.
    auto document = [](const std::string& n) {
        return "<Dokument><NipSprzedawcy>526025027" + n + "</NipSprzedawcy><NumerKSeFDokumentu>K-" + n +
               "</NumerKSeFDokumentu><NumerFaktury>FV/" + n + "</NumerFaktury><DataWystawieniaFaktury>2025-06-26"
               "</DataWystawieniaFaktury><DataPrzeslaniaDokumentu>2025-06-26T10:0" + n +
               ":00Z</DataPrzeslaniaDokumentu><DataNadaniaNumeruKSeF>2025-06-26T10:0" + n +
               ":01Z</DataNadaniaNumeruKSeF><SkrotDokumentu>hash-" + n + "</SkrotDokumentu></Dokument>";
    };
    const std::string upo = "<Potwierdzenie xmlns=\"urn:x\"><NumerReferencyjnySesji>S</NumerReferencyjnySesji>" +
                            document("1") + document("2") + document("3") + "</Potwierdzenie>";
    auto all = parse_upo(upo);
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 3U);
    for (const std::string n : {"1", "2", "3"}) {
        const UpoDocument expected{"K-" + n, "hash-" + n, "2025-06-26T10:0" + n + ":00Z",
                                   "2025-06-26T10:0" + n + ":01Z", "FV/" + n, "526025027" + n};
        // Documents keep the order of the receipt: entry "2" is expected at index 1.
        EXPECT_EQ(all->at(std::stoul(n) - 1), expected);
        EXPECT_EQ(upo_document_for(upo, "K-" + n), expected);
    }
    // An unknown number is an error that lists the numbers the receipt does confirm, in receipt
    // order. No other entry is returned in its place.
    EXPECT_EQ(upo_document_for(upo, "K-4"),
              std::unexpected(std::string("UPO nie dotyczy faktury o numerze KSeF K-4 (potwierdza: K-1, K-2, K-3).")));

    // One incomplete entry makes the whole receipt unreadable, naming the entry.
    const std::string broken = "<Potwierdzenie>" + document("1") +
                               "<Dokument><NumerKSeFDokumentu>K-2</NumerKSeFDokumentu></Dokument></Potwierdzenie>";
    // The first entry is complete, yet it is not returned either. The second has a number but no
    // hash, so the count in the message is 2.
    EXPECT_EQ(parse_upo(broken), std::unexpected(std::string("UPO nie podaje skrótu dokumentu (SkrotDokumentu) "
                                                             "dokumentu nr 2, więc nie da się go odczytać.")));
}

}  // namespace
}  // namespace fakton::invoice_xml
