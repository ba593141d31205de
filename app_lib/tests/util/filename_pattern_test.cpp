/*
 * Runs tables of patterns and invoice fields through the download name functions and compares the
 * complete names. The cases start from the invoice that issued() builds and change a field where
 * needed, so a difference in the result comes from the pattern or that field. The date cases also
 * read the log, because a malformed date still yields a name and shows only as a warning.
 */
#include "util/filename_pattern.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/log_capture.hpp"

namespace fp = fakton::util::filename_pattern;

namespace {

const std::string TARGET = "app_lib::filename_pattern";

// The slashes in the number and the colon in the contractor name make replacement visible in
// ordinary cases. With no KSeF number, a pattern of just {KSEF} comes out empty and reaches the
// fallback. Passing std::nullopt gives an invoice without a number, which is a different input
// from an empty one.
fp::InvoiceNameFields issued(std::optional<std::string> number = "FV/1/2026") {
    return {.issue_date = "2026-03-15",
            .invoice_number = std::move(number),
            .contractor_name = "ACME: Sp. z o.o.",
            .ksef_number = std::nullopt,
            .direction = "issued"};
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(FilenamePattern, Patterns) {
    auto received = issued();
    received.direction = "received";
    received.ksef_number = "5265877635-20260315-0100A0B1C2D3-4E";
    auto no_number = issued(std::nullopt);
    auto empty_number = issued("");
    auto slash_number = issued("//");
    auto odd_number = issued("FV\\1:2");
    // The length is passed because construction from a plain C string would stop at the NUL. The
    // literal is split after \x7F because D is a hex digit and would be taken into the escape.
    auto controls = issued();
    // Nine characters, the NUL among them.
    controls.contractor_name = std::string(
        "A\nB\0C\x7F"
        "D\tE",
        9);
    auto dotted = issued();
    dotted.contractor_name = ".hidden";
    // Both blanks are multi-byte in UTF-8, so trimming only ASCII spaces would leave them in the
    // name.
    auto padded = issued();
    padded.contractor_name = "\u00A0 Firma \u3000";

    struct Case {
        std::string label;
        std::string pattern;
        fp::InvoiceNameFields fields;
        std::string extension;
        std::string prefix;
        std::string expected;
    };
    // Illegal characters turn into hyphens, runs of hyphens shrink to one and the ends are
    // trimmed: "{YYYY}/{MM}/{DD} {NUMER}" becomes "2026/03/15 FV/1/2026" and then "2026-03-15
    // FV-1-2026". If nothing is left, the invoice number is used, cleaned the same way; a number
    // such as "//" is trimmed away too, which leaves "faktura".
    const Case cases[] = {
        {"default pattern", "{KIERUNEK}-{NUMER}", issued(), "pdf", "", "wystawiona-FV-1-2026.pdf"},
        {"received with KSeF number", "{KIERUNEK} {KSEF}", received, "xml", "demo-",
         "demo-otrzymana 5265877635-20260315-0100A0B1C2D3-4E.xml"},
        {"colon becomes a hyphen, blanks and dots stay", "{KONTRAHENT}_{DATA}", issued(), "pdf", "",
         "ACME- Sp. z o.o._2026-03-15.pdf"},
        {"slashes of the pattern too", "{YYYY}/{MM}/{DD} {NUMER}", issued(), "pdf", "", "2026-03-15 FV-1-2026.pdf"},
        {"every occurrence, case-sensitive, unknown braces stay", "{numer}-{NUMER}-{NUMER}-{X}", issued(), "pdf", "",
         "{numer}-FV-1-2026-FV-1-2026-{X}.pdf"},
        {"empty name falls back to the number", "{KSEF}", issued(), "pdf", "", "FV-1-2026.pdf"},
        {"empty pattern", "", issued(), "pdf", "", "FV-1-2026.pdf"},
        {"absent number", "{KIERUNEK}-{NUMER}", no_number, "pdf", "", "wystawiona-faktura.pdf"},
        {"empty number", "{NUMER}", empty_number, "pdf", "", "faktura.pdf"},
        {"number of slashes only", "{NUMER}", slash_number, "pdf", "", "faktura.pdf"},
        {"fallback number is made safe", "{KSEF}", odd_number, "pdf", "", "FV-1-2.pdf"},
        {"hyphens trimmed and collapsed", "--{NUMER}---x--", issued(), "pdf", "", "FV-1-2026-x.pdf"},
        // A leading dash would read as an option to command-line tools.
        {"blanks and hyphens trimmed in any order", " -{NUMER}- ", issued(), "pdf", "", "FV-1-2026.pdf"},
        {"blanks between hyphens", "- - -{NUMER}\u00A0- ", issued(), "pdf", "", "FV-1-2026.pdf"},
        {"Unicode white space trimmed", "{KONTRAHENT}", padded, "pdf", "", "Firma.pdf"},
        {"control characters become hyphens", "{KONTRAHENT}", controls, "pdf", "", "A-B-C-D-E.pdf"},
        {"a leading dot stays", "{KONTRAHENT}", dotted, "pdf", "", ".hidden.pdf"},
        {"all illegal characters", "a\"b*c/d:e<f>g?h\\i|j", issued(), "txt", "", "a-b-c-d-e-f-g-h-i-j.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(fp::format_download_filename(c.pattern, c.fields, c.extension, c.prefix), c.expected);
    }
}

TEST(FilenamePattern, CutAt200BytesOnACharacterBoundary) {
    struct Case {
        std::string label;
        std::string pattern;
        std::string expected_name;
    };
    // The cut drops a character that doesn't fit whole: "x" and 99 two-byte letters take 199
    // bytes, and one more would end at 201. Trimming has to follow the cut as well: 198 letters, a
    // hyphen and a blank fill 200 bytes, and the last two then go.
    const Case cases[] = {
        {"2-byte characters, cut on a boundary", repeat("ą", 300), repeat("ą", 100)},
        {"2-byte characters, cut inside one", "x" + repeat("ą", 150), "x" + repeat("ą", 99)},
        {"3-byte characters", repeat("€", 67), repeat("€", 66)},
        {"4-byte characters", "ab" + repeat("😀", 60), "ab" + repeat("😀", 49)},
        {"exactly 200 bytes", repeat("z", 200), repeat("z", 200)},
        {"cut right after a blank", repeat("z", 199) + " abc", repeat("z", 199)},
        {"cut right after a hyphen and a blank", repeat("z", 198) + "- abc", repeat("z", 198)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Prefix and extension come on top of the 200 bytes.
        const std::string name = fp::format_download_filename(c.pattern, issued(), "pdf", "test-");
        EXPECT_EQ(name, "test-" + c.expected_name + ".pdf");
        // The 9 is "test-" with 5 bytes plus ".pdf" with 4.
        EXPECT_LE(name.size() - 9, 200U);
    }
}

TEST(FilenamePattern, IssueDateParts) {
    struct Case {
        std::string date;
        std::string expected;  // "{YYYY}_{MM}_{DD}"
        bool warns;
    };
    // Parts are taken by byte position, not by separator. In "2026-3-5" the month is the two bytes
    // "3-", and the day lies past the end, so it becomes "00". "2026/03/15" gives the right parts
    // and still warns because of its separators.
    const Case cases[] = {
        {"2026-03-15", "2026_03_15", false},
        {"2026-03-15T10:00", "2026_03_15", false},  // anything after the 10th character is allowed
        {"2026-3-5", "2026_3-_00", true},
        {"2026-0ą", "2026_00_00", true},  // bytes 6-7 end inside a character
        {"2ąą", "0000_00_00", true},      // the 4th byte ends inside a character
        {"", "0000_00_00", true},
        {"2026/03/15", "2026_03_15", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("date '" + c.date + "'");
        auto fields = issued();
        fields.issue_date = c.date;
        // A new capture for each date, so that a warning from an earlier row can't satisfy a later
        // one.
        fakton::test::LogCapture log;
        EXPECT_EQ(fp::format_download_filename("{YYYY}_{MM}_{DD}", fields, "x", ""), c.expected + ".x");
        EXPECT_EQ(log.contains(TARGET, "format_download_filename: unexpected issue_date format \"" + c.date + "\""),
                  c.warns);
    }
}

// The language suffix goes after the formatted name and before the extension, which the function
// adds itself; none adds no suffix.
TEST(FilenamePattern, PdfLanguageVariants) {
    const std::string pattern = "{KIERUNEK}-{NUMER}";
    EXPECT_EQ(fp::format_pdf_download_filename(pattern, issued(), "", fp::PdfVariant::none),
              "wystawiona-FV-1-2026.pdf");
    EXPECT_EQ(fp::format_pdf_download_filename(pattern, issued(), "test-", fp::PdfVariant::english),
              "test-wystawiona-FV-1-2026-en.pdf");
    EXPECT_EQ(fp::format_pdf_download_filename(pattern, issued(), "demo-", fp::PdfVariant::german),
              "demo-wystawiona-FV-1-2026-de.pdf");
}

}  // namespace
