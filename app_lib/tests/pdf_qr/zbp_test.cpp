/*
 * Checks the bar-separated transfer text made by build_zbp_payload and the helpers that shape its
 * texts. The payload has nine fields, the last three empty: NIP, country, account, amount, name
 * and title come first. Texts are reduced by sanitize to characters the payload can hold, and cut
 * texts lose the blanks they end in. The rows pin exact output, since a stray bar or blank would
 * change the fields.
 */
#include <gtest/gtest.h>

#include <string>

#include "payment_file/zbp_qr.hpp"

namespace fakton::payment_file {
namespace {

// 26 bare digits with a correct checksum; the error test below shows that blanks, a PL prefix or
// another last digit make it invalid.
constexpr const char* kNrb = "61109010140000071219812874";

// Amounts are in grosze, padded to six digits: 5 becomes 000005. 999999 is the last that fits;
// from 1000000 on the field is 000000 and manual_amount is set. A missing NIP leaves its field
// empty, and a written one loses prefix, blanks and dashes.
TEST(ZbpPayload, FieldsInOrderWithAmountPaddingAndManualAmount) {
    struct Case {
        std::optional<std::string> nip;
        std::int64_t grosze;
        const char* name;
        const char* title;
        const char* payload;
        bool manual;
    };
    const Case cases[] = {
        {"5260250274", 5, "Firma", "Faktura 1", "5260250274|PL|61109010140000071219812874|000005|Firma|Faktura 1|||",
         false},
        {"PL 526-025-02-74", 999999, "Firma", "T", "5260250274|PL|61109010140000071219812874|999999|Firma|T|||", false},
        {std::nullopt, 1'000'000, "Firma", "T", "|PL|61109010140000071219812874|000000|Firma|T|||", true},
        {std::nullopt, INT64_MAX, "", "T", "|PL|61109010140000071219812874|000000||T|||", true},
        // Polish letters and the bar go; the name is cut to 20 and loses the blank it ends in.
        {std::nullopt, 100, "Zażółć gęślą|jaźń ab Łódź", "Tytuł",
         "|PL|61109010140000071219812874|000100|Zazolc geslajazn ab|Tytul|||", false},
        // Nothing printable is left of the name: the field is empty and the payload still builds.
        {std::nullopt, 100, "日本語 €", "T", "|PL|61109010140000071219812874|000100||T|||", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        auto built = build_zbp_payload(c.nip, kNrb, c.grosze, c.name, c.title);
        ASSERT_TRUE(built) << to_string(built.error());
        EXPECT_EQ(built->payload, c.payload);
        EXPECT_EQ(built->manual_amount, c.manual);
    }
}

// The order matters. The name's 20th character and the title's 32nd are blanks, so cutting first
// and trimming second leaves 19 and 31 characters; trimming first would leave a blank at the end.
TEST(ZbpPayload, NameAndTitleAreCutThenTrimmed) {
    auto built =
        build_zbp_payload(std::nullopt, kNrb, 1, "ABCDEFGHIJKLMNOPQRS TUVW", "0123456789012345678901234567890 extra");
    ASSERT_TRUE(built);
    EXPECT_EQ(built->payload,
              "|PL|61109010140000071219812874|000001|ABCDEFGHIJKLMNOPQRS|0123456789012345678901234567890|||");
}

// Rows with several faults fix the order of the checks: "bad" with -1 and an empty title reports
// the account, and -5 with an empty title reports the amount.
TEST(ZbpPayload, ErrorsInTheOrderNrbAmountTitle) {
    struct Case {
        const char* nrb;
        std::int64_t grosze;
        const char* title;
        ZbpError error;
    };
    // The title made of blanks, a bar, control characters and a euro sign counts as empty, since
    // emptiness is judged after sanitizing.
    const Case cases[] = {
        {"61 1090 1014 0000 0712 1981 2874", 100, "T", ZbpError::InvalidNrb},
        {"PL61109010140000071219812874", 100, "T", ZbpError::InvalidNrb},
        {"61109010140000071219812875", 100, "T", ZbpError::InvalidNrb},  // checksum
        {"6110901014000007121981287", 100, "T", ZbpError::InvalidNrb},
        {"61109010140000071219812874", 0, "T", ZbpError::NonPositiveAmount},
        {"61109010140000071219812874", -5, "", ZbpError::NonPositiveAmount},
        {"61109010140000071219812874", 100, " |\t\n€ ", ZbpError::EmptyTitle},
        {"bad", -1, "", ZbpError::InvalidNrb},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.nrb) + " " + std::to_string(c.grosze));
        auto built = build_zbp_payload(std::nullopt, c.nrb, c.grosze, "Firma", c.title);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), c.error);
    }
    EXPECT_EQ(to_string(ZbpError::InvalidNrb), "InvalidNrb");
    EXPECT_EQ(to_string(ZbpError::NonPositiveAmount), "NonPositiveAmount");
    EXPECT_EQ(to_string(ZbpError::EmptyTitle), "EmptyTitle");
}

// "Faktura " takes 8 characters, so a 24-character number just fits in 32, while 25 would make 33
// and the word is left out. A number longer than 32 is itself cut. With nothing left of the
// number, the word stands without its trailing blank.
TEST(ZbpTitle, WordAndNumberUpTo32CharactersElseTheNumberAlone) {
    const std::string n24(24, '7');
    const std::string n25(25, '7');
    const std::string n40 = "FV/2026/" + std::string(32, '9');
    struct Case {
        std::string number;
        std::string title;
    };
    const Case cases[] = {
        {"FV/1/2026", "Faktura FV/1/2026"},
        {n24, "Faktura " + n24},
        {n25, n25},
        {n40, n40.substr(0, 32)},
        {"", "Faktura"},
        {"\t€€\n", "Faktura"},
        {"  FV|ŁÓDŹ 1 ", "Faktura FVLODZ 1"},
        // Cut at 32, then the blank it would end in goes.
        {std::string(31, 'A') + " BCDEFGHIJ", std::string(31, 'A')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(compose_zbp_title(c.number), c.title);
    }
}

TEST(ZbpSanitize, PolishLettersMapOtherCharactersDrop) {
    // Covers the 18 letters in both cases; each becomes one ASCII letter of the same case.
    EXPECT_EQ(sanitize("ĄąĆćĘęŁłŃńÓóŚśŹźŻż"), "AaCcEeLlNnOoSsZzZz");
    // Control characters are dropped, not turned into blanks; broken UTF-8 is dropped too.
    EXPECT_EQ(sanitize(" a\tb|c~\x7f\xC5 d\xE2\x82 "), "abc~ d");
}

// Leading blanks stay and use up the limit: "  ab" cut to 3 is "  a".
TEST(ZbpClip, CountsCharactersAndTrimsOnlyTheEnd) {
    struct Case {
        const char* text;
        std::size_t n;
        const char* clipped;
    };
    // "abc   def" cut to 5 ends in two blanks, which then go. The no-break spaces in the last row
    // go as well, so the trimming is not limited to the ASCII blank.
    const Case cases[] = {
        {"abc   def", 5, "abc"},
        {"ab", 5, "ab"},
        {"  ab", 3, "  a"},
        {"   ", 2, ""},
        // Multi-byte characters count once and are never split.
        {"Łódź Kraków", 4, "Łódź"},
        {"żółć ", 5, "żółć"},
        {"ab\u00A0\u00A0cd", 4, "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(clip(c.text, c.n), c.clipped);
    }
}

}  // namespace
}  // namespace fakton::payment_file
