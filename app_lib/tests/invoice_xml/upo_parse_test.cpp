#include "invoice_xml/upo_parse.hpp"

#include <gtest/gtest.h>

namespace fakton::invoice_xml {
namespace {

const char* kHash = "0123456789012345678901234567890123456789abc=";

TEST(ParseUpo, ReadsTheThreeFieldsWhateverThePrefixes) {
    const std::string plain = std::string("<Potwierdzenie><Dokument><NumerKSeFDokumentu>5260250274-20250626-ABCDEF012345-AB</NumerKSeFDokumentu>"
                              "<SkrotDokumentu>") + kHash + "</SkrotDokumentu><DataPrzeslaniaDokumentu>2025-06-26T10:15:30.123Z"
                              "</DataPrzeslaniaDokumentu></Dokument></Potwierdzenie>";
    const std::string prefixed = std::string("<u:Potwierdzenie xmlns:u=\"urn:x\"><u:NumerKSeFDokumentu>5260250274-20250626-ABCDEF012345-AB"
                                 "</u:NumerKSeFDokumentu><u:SkrotDokumentu>") + kHash + "</u:SkrotDokumentu>"
                                 "<u:DataPrzeslaniaDokumentu>2025-06-26T10:15:30.123Z</u:DataPrzeslaniaDokumentu></u:Potwierdzenie>";
    const UpoData expected{"5260250274-20250626-ABCDEF012345-AB", kHash, "2025-06-26T10:15:30.123Z"};
    EXPECT_EQ(parse_upo(plain), expected);
    EXPECT_EQ(parse_upo(prefixed), expected);
}

TEST(ParseUpo, PrimaryElementsWinAndFallbacksFillGaps) {
    const struct {
        const char* name;
        std::string xml;
        Result<UpoData> expected;
    } cases[] = {
        {"last primary wins",
         "<P><NumerKSeFDokumentu>A</NumerKSeFDokumentu><NumerKSeFDokumentu>B</NumerKSeFDokumentu>"
         "<SkrotDokumentu>h1</SkrotDokumentu><SkrotDokumentu>h2</SkrotDokumentu>"
         "<DataPrzeslaniaDokumentu>t1</DataPrzeslaniaDokumentu><DataPrzeslaniaDokumentu>t2</DataPrzeslaniaDokumentu></P>",
         UpoData{"B", "h2", "t2"}},
        {"primary after fallback",
         "<P><KsefReferenceNumber>R</KsefReferenceNumber><NumerKSeFDokumentu>N</NumerKSeFDokumentu>"
         "<VerificationCode>v</VerificationCode><Timestamp>ts</Timestamp></P>",
         UpoData{"N", "v", "ts"}},
        {"fallbacks only",
         "<P><KsefReferenceNumber>R</KsefReferenceNumber><VerificationCode>v</VerificationCode>"
         "<Timestamp>ts</Timestamp><Timestamp>later</Timestamp></P>",
         UpoData{"R", "v", "ts"}},
        {"values kept exactly",
         "<P><NumerKSeFDokumentu> N&amp;1 </NumerKSeFDokumentu><SkrotDokumentu>h</SkrotDokumentu>"
         "<DataPrzeslaniaDokumentu>t</DataPrzeslaniaDokumentu></P>",
         UpoData{" N&1 ", "h", "t"}},
        {"both hashes missing, time missing too",
         "<P><NumerKSeFDokumentu>N</NumerKSeFDokumentu></P>",
         std::unexpected(std::string("Missing SkrotDokumentu in UPO XML"))},
        {"self-closing hash is absent",
         "<P><NumerKSeFDokumentu>N</NumerKSeFDokumentu><SkrotDokumentu/><DataPrzeslaniaDokumentu>t"
         "</DataPrzeslaniaDokumentu></P>",
         std::unexpected(std::string("Missing SkrotDokumentu in UPO XML"))},
        {"an empty primary clears an earlier value",
         "<P><NumerKSeFDokumentu>N</NumerKSeFDokumentu><NumerKSeFDokumentu></NumerKSeFDokumentu>"
         "<SkrotDokumentu>h</SkrotDokumentu><DataPrzeslaniaDokumentu>t</DataPrzeslaniaDokumentu></P>",
         std::unexpected(std::string("Missing NumerKSeFDokumentu in UPO XML"))},
        {"missing time", "<P><NumerKSeFDokumentu>N</NumerKSeFDokumentu><SkrotDokumentu>h</SkrotDokumentu></P>",
         std::unexpected(std::string("Missing DataPrzeslaniaDokumentu in UPO XML"))},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_upo(c.xml), c.expected) << c.name;
}

TEST(ParseUpo, MalformedDocumentsAndEntitiesAreErrors) {
    auto broken = parse_upo("<P><NumerKSeFDokumentu>N</P>");
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().starts_with("UPO XML parse error: ")) << broken.error();
    auto entity = parse_upo("<!DOCTYPE P [<!ENTITY e \"x\">]><P><NumerKSeFDokumentu>&e;</NumerKSeFDokumentu></P>");
    ASSERT_FALSE(entity.has_value());
    EXPECT_TRUE(entity.error().starts_with("Failed to unescape element text: ")) << entity.error();
}

}  // namespace
}  // namespace fakton::invoice_xml
