/*
 * Checks the Elixir bank transfer file by building it from payment instructions and reading the
 * bytes back into fields. transfer() makes a valid ordinary instruction and split() extends it
 * with the VAT amount and supplier NIP that a split payment needs; tests change single values from
 * there. read_back() reverses the encoding and the record layout, so assertions can address a
 * field by its index. The helpers for segments and split titles are also tested directly, because
 * their length limits are easier to see there.
 */
#include "payment_file/elixir.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "util/iconv.hpp"

namespace fakton::payment_file {
namespace {

constexpr const char* kPayer = "61109010140000071219812874";
constexpr const char* kRecipient = "60102010260000042270201111";

// The amount is in grosze, so 12345 stands for 123.45. The address contains a comma on purpose
// useful to the reader below: it must survive inside a quoted field.
PaymentInstruction transfer(std::string title = "FV/1/2026") {
    PaymentInstruction p;
    p.payer_name = "Firma Łódź";
    p.payer_address = "ul. Długa 1, 90-001 Łódź";
    p.recipient_name = "Dostawca";
    p.recipient_address = "Polna 2, 00-001 Warszawa";
    p.title = std::move(title);
    p.execution_date = "2026-03-15";
    p.accounts = NrbAccounts{kPayer, kRecipient};
    p.amount_grosze = 12345;
    return p;
}

PaymentInstruction split(std::string title = "FV/1/2026") {
    auto p = transfer(std::move(title));
    p.split_payment = true;
    p.vat_grosze = 2300;
    p.supplier_nip = "5260250274";
    return p;
}

// The file back in UTF-8, one record per line, each split into its 15 fields (quotes kept).
std::vector<std::vector<std::string>> read_back(const std::string& bytes) {
    const std::string text = util::decode_to_utf8(bytes, "WINDOWS-1250");
    std::vector<std::vector<std::string>> records;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find("\r\n", at);
        EXPECT_NE(end, std::string::npos) << "record without CR LF";
        // EXPECT_NE does not stop the function. Without this break, npos + 2 would wrap round to 1
        // and the loop would start over near the beginning of the text.
        if (end == std::string::npos) break;
        std::vector<std::string> fields;
        std::string field;
        bool quoted = false;
        for (const char c : text.substr(at, end - at)) {
            // Commas inside quotes belong to the field, as in "ul. Długa 1, 90-001 Łódź" or the
            // VAT amount 23,00. Going byte by byte is fine in UTF-8, since no byte of a multi-byte
            // character equals a quote or a comma.
            if (c == '"') quoted = !quoted;
            if (c == ',' && !quoted) {
                fields.push_back(field);
                field.clear();
            } else {
                field += c;
            }
        }
        // No comma follows the last field, so it is added after the loop.
        fields.push_back(field);
        records.push_back(fields);
        at = end + 2;
    }
    return records;
}

TEST(ElixirTest, RecordsReadBackFieldByFieldFromWindows1250) {
    auto second = transfer("FV/2/2026");
    second.amount_grosze = 1;
    second.recipient_name = "Zakład 😀";
    const auto bytes = Elixir{}.build({transfer(), second});
    ASSERT_TRUE(bytes) << bytes.error();
    ASSERT_TRUE(bytes->ends_with("\r\n"));
    // The literal is split before "d" because a \x escape takes as many hex digits as follow, and
    // "\xF3d" would be read as one number.
    EXPECT_NE(bytes->find("\xA3\xF3" "d\x9F"), std::string::npos);  // "Łódź" as Windows-1250 bytes
    // Windows-1250 has no emoji, so the character becomes a decimal reference: U+1F600 is 128512.
    EXPECT_NE(bytes->find("&#128512;"), std::string::npos);

    const auto records = read_back(*bytes);
    ASSERT_EQ(records.size(), 2U);
    // Numbers stand bare and texts are quoted, even when empty. The amount stays in whole grosze,
    // the date loses its hyphens, and 10901014 and 10201026 are digits 3 to 10 of the two
    // accounts.
    const std::vector<std::string> expected{
        "110", "20260315", "12345", "10901014", "\"\"", std::string("\"") + kPayer + "\"",
        std::string("\"") + kRecipient + "\"", "\"Firma Łódź|ul. Długa 1, 90-001 Łódź\"",
        "\"Dostawca|Polna 2, 00-001 Warszawa\"", "0", "10201026", "\"FV/1/2026\"", "\"\"", "\"\"", "\"51\""};
    EXPECT_EQ(records[0], expected);
    EXPECT_EQ(records[1][2], "1");
    EXPECT_EQ(records[1][8], "\"Zakład &#128512;|Polna 2, 00-001 Warszawa\"");
    // An empty list gives an empty file here, whereas the SEPA builder treats it as an error.
    EXPECT_TRUE(Elixir{}.build({})->empty());
}

TEST(ElixirTest, SegmentsCutNamesAddressesAndTitles) {
    const std::string name(40, 'N');
    const std::string address(100, 'A');
    // There is room for four segments of 35 characters. The name takes 35 + 5, the address starts
    // a segment of its own instead of filling the short one, and its last 30 characters are
    // dropped.
    EXPECT_EQ(elixir::to_segments({name, address}),
              std::string(35, 'N') + "|" + std::string(5, 'N') + "|" + std::string(35, 'A') + "|" +
                  std::string(35, 'A'));
    // Characters, not bytes, are counted.
    EXPECT_EQ(elixir::to_segments({"ąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąą"}),
              "ąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąą|ą");
    // The segment separator and the quote would break the record, so they turn into spaces. A
    // blank part adds no segment and no trailing "|".
    EXPECT_EQ(elixir::to_segments({"  FV|1\"2\x01  ", "   "}), "FV 1 2");
    const std::string title(200, 'T');
    EXPECT_EQ(elixir::to_segments({title}), std::string(35, 'T') + "|" + std::string(35, 'T') + "|" +
                                               std::string(35, 'T') + "|" + std::string(35, 'T'));
}

TEST(ElixirTest, SplitPaymentTitles) {
    EXPECT_EQ(*elixir::encode_mpp_title(split()), "/VAT/23,00/IDC/5260250274/INV/FV/1/2026/TXT/");
    auto small = split();
    small.vat_grosze = 5;
    EXPECT_EQ(*elixir::encode_mpp_title(small), "/VAT/0,05/IDC/5260250274/INV/FV/1/2026/TXT/");
    // A 30-character header leaves 105 characters of the number before "/TXT/".
    const auto cut = elixir::encode_mpp_title(split(std::string(120, '9')));
    // 30 + 105 + 5 makes 140 characters, the same total as four segments of 35. The number is
    // shortened so that the closing "/TXT/" survives.
    EXPECT_EQ(*cut, "/VAT/23,00/IDC/5260250274/INV/" + std::string(105, '9') + "/TXT/");

    // In an ordinary file only the transfer marked as split gets the split title.
    const auto records = read_back(*Elixir{}.build({transfer(), split("FV/2"), transfer("FV/3")}));
    ASSERT_EQ(records.size(), 3U);
    EXPECT_EQ(records[0][11], "\"FV/1/2026\"");
    // This title has 39 characters and still carries no "|", so a split title is not cut into
    // segments of 35 as ordinary texts are.
    EXPECT_EQ(records[1][11], "\"/VAT/23,00/IDC/5260250274/INV/FV/2/TXT/\"");
    EXPECT_EQ(records[1][14], "\"51\"");
    EXPECT_EQ(records[2][11], "\"FV/3\"");
    EXPECT_EQ(read_back(*ElixirMpp{}.build({split()}))[0][11], "\"/VAT/23,00/IDC/5260250274/INV/FV/1/2026/TXT/\"");
}

TEST(ElixirTest, InternalInconsistenciesAreErrors) {
    auto no_vat = split();
    no_vat.vat_grosze.reset();
    auto no_nip = split();
    no_nip.supplier_nip.reset();
    auto bad_date = transfer();
    bad_date.execution_date = "2026-3-15";
    auto sepa = transfer();
    sepa.accounts = IbanAccounts{"PL61109010140000071219812874", "DE89370400440532013000", std::nullopt};
    auto bad_recipient = transfer();
    // transfer() has set the NrbAccounts alternative, so std::get cannot throw here. The builder
    // wants bare digits: a "PL" prefix is refused, not stripped.
    std::get<NrbAccounts>(bad_recipient.accounts).recipient = "PL60102010260000042270201111";
    struct Case {
        PaymentInstruction instruction;
        std::string error;
    };
    const Case cases[] = {
        {no_vat, "MPP: brak kwoty VAT dla przelewu 'FV/1/2026' — błąd wewnętrzny"},
        {no_nip, "MPP: brak NIP dostawcy dla przelewu 'FV/1/2026' — błąd wewnętrzny"},
        {bad_date, "Niepoprawna data dokumentu: 2026-3-15"},
        {sepa, "Elixir-0: instrukcja z kontem SEPA — błąd wewnętrzny"},
        {bad_recipient, "Niepoprawny NRB odbiorcy"},
    };
    for (const auto& c : cases) {
        const auto built = Elixir{}.build({c.instruction});
        // Stops the test before error() is read from a result that holds a file.
        ASSERT_FALSE(built) << c.error;
        EXPECT_EQ(built.error(), c.error);
    }
    EXPECT_EQ(Elixir{}.file_name("20260315"), "przelewy_20260315.txt");
    EXPECT_EQ(ElixirMpp{}.file_name("20260315"), "przelewy_mpp_20260315.txt");
}

}  // namespace
}  // namespace fakton::payment_file
