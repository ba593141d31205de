/*
 * Pins down how 26-digit Polish account numbers, IBANs and NIP tax numbers are cleaned, checked
 * and chosen. to_nrb cleans without checking the check digits, to_iban does both, and
 * account_to_valid_nrb and account_to_valid_iban take two texts and return a usable one or
 * nothing. Table-driven cases pair an input with an expected optional, where an empty optional
 * means refusal. The last test reads its cases from a JSON file and holds the bank-account
 * validation command and the checksum functions to the same verdicts.
 */
#include "payment_file/account_numbers.hpp"
#include "commands/bank_accounts.hpp"
#include "util/nip.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace fakton::payment_file {
namespace {

constexpr const char* kNrb = "61109010140000071219812874";
// Differs from kNrb in the check digits alone (62 for 61), so the format is right and a refusal
// can come from the checksum only.
constexpr const char* kNrbBadCheck = "62109010140000071219812874";
constexpr const char* kDeIban = "DE89370400440532013000";

// Gives "no result" the same optional type the tested functions return, so it fits both the case
// tables and EXPECT_EQ.
std::optional<std::string> none() { return std::nullopt; }

TEST(AccountNumbersTest, ToNrbCleansWhiteSpaceAndPrefixButNotHyphens) {
    struct Case {
        std::string text;
        std::optional<std::string> nrb;
    };
    const Case cases[] = {
        {kNrb, kNrb},
        {"61 1090 1014 0000 0712 1981 2874", kNrb},
        {std::string("PL") + kNrb, kNrb},
        {"pl 61 1090 1014 0000 0712 1981 2874", kNrb},
        {"61\u00A01090\u20031014\t0000 0712 1981 2874\n", kNrb},  // Unicode spaces
        {"61-1090-1014-0000-0712-1981-2874", none()},
        {std::string(kNrb).substr(1), none()},
        {std::string(kNrb) + "1", none()},
        {"PL", none()},
        {kNrbBadCheck, kNrbBadCheck},  // check digits are not tested here
    };
    for (const auto& c : cases) EXPECT_EQ(to_nrb(c.text), c.nrb) << c.text;
}

TEST(AccountNumbersTest, ChecksumsAndRoutingNumber) {
    EXPECT_TRUE(nrb_checksum_valid(kNrb));
    EXPECT_FALSE(nrb_checksum_valid(kNrbBadCheck));
    // The checksum functions expect text that is already cleaned: a leading space here, or a
    // lower-case country code below, is a refusal.
    EXPECT_FALSE(nrb_checksum_valid(std::string(" ") + kNrb));
    // The routing number is digits 3 to 10 of the account number: 61|10901014|0000... It is cut
    // out without testing the checksum, but a "PL" prefix makes it refuse.
    EXPECT_EQ(routing_number(kNrb), "10901014");
    EXPECT_EQ(routing_number(kNrbBadCheck), "10901014");
    EXPECT_EQ(routing_number(std::string("PL") + kNrb), none());

    EXPECT_TRUE(iban_checksum_valid(kDeIban));
    EXPECT_TRUE(iban_checksum_valid(std::string("PL") + kNrb));
    EXPECT_FALSE(iban_checksum_valid("de89370400440532013000"));
    EXPECT_FALSE(iban_checksum_valid("DE88370400440532013000"));
    EXPECT_FALSE(iban_checksum_valid("DE89"));
    EXPECT_FALSE(iban_checksum_valid("DE89" + std::string(31, '0')));  // 35 characters
    EXPECT_FALSE(iban_checksum_valid("D189370400440532013000"));
}

TEST(AccountNumbersTest, ToIbanAndTheTwoCandidatePickers) {
    EXPECT_EQ(to_iban(kNrb), std::string("PL") + kNrb);
    // to_iban removes spaces and raises the case before checking, which iban_checksum_valid leaves
    // to its caller.
    EXPECT_EQ(to_iban("de89 3704 0044 0532 0130 00"), kDeIban);
    EXPECT_EQ(to_iban(kNrbBadCheck), none());

    // A blank or invalid first text hands over to the second, and a valid first text wins
    // outright. A German IBAN holds no Polish number, so on its own it gives nothing.
    EXPECT_EQ(account_to_valid_nrb("  ", std::string("PL") + kNrb), kNrb);
    EXPECT_EQ(account_to_valid_nrb("", ""), none());
    EXPECT_EQ(account_to_valid_nrb(kNrbBadCheck, std::string("PL") + kNrb), kNrb);
    EXPECT_EQ(account_to_valid_nrb(kNrb, kDeIban), kNrb);
    EXPECT_EQ(account_to_valid_nrb("", kDeIban), none());

    // The IBAN text goes first here; a bad one falls back to the account number.
    EXPECT_EQ(account_to_valid_iban(kNrb, kDeIban), kDeIban);
    EXPECT_EQ(account_to_valid_iban(kNrb, "DE00"), std::string("PL") + kNrb);
    EXPECT_EQ(account_to_valid_iban(" ", " "), none());
}

// The account a received invoice is checked by, for the stored forms of a number: bare digits
// and a two-letter prefix take the short way, everything else the cleaning one.
TEST(AccountNumbersTest, ValidNrbOfTheStoredForms) {
    const std::string nrb = kNrb;
    struct Case {
        std::string account_number;
        // Tried when account_number gives no valid number; a bad text here does no harm once the
        // account number is good.
        std::string iban;
        std::optional<std::string> nrb;
    };
    // The zero accounts show the modulo 97 rule. The check digits move to the end behind 2521 (the
    // letters PL as numbers), and the remainder must be 1. With zeros elsewhere, 252104 leaves 1,
    // so 04 passes, while 252100 and 252197 both leave 94, so 00 and 97 fail.
    const Case cases[] = {
        {nrb, "", nrb},
        {"PL" + nrb, "", nrb},
        {"pl" + nrb, "", nrb},
        {"Pl" + nrb, "", nrb},
        {"DE" + nrb, "", none()},
        {"P1" + nrb, "", none()},
        {"PL" + nrb.substr(1), "", none()},
        {"PL" + nrb + "1", "", none()},
        {"PLPL" + nrb, "", none()},
        {nrb.substr(0, 25) + "A", "", none()},
        {nrb.substr(0, 25) + "5", "", none()},      // one digit off
        {nrb.substr(1) + nrb.front(), "", none()},  // check digits moved
        {"00" + nrb.substr(2), "", none()},
        {kNrbBadCheck, "", none()},
        {"PL" + std::string(kNrbBadCheck), "", none()},
        {"", "PL" + nrb, nrb},
        {kNrbBadCheck, nrb, nrb},
        {" " + nrb, "", nrb},
        {nrb + "\n", "", nrb},
        {"PL " + nrb, "", nrb},
        {"61 1090 1014 0000 0712 1981 2874", kNrbBadCheck, nrb},
        {"\u0661" + nrb.substr(1), "", none()},  // a digit of another script
        {"00000000000000000000000000", "", none()},
        {"97000000000000000000000000", "", none()},
        {"04000000000000000000000000", "", "04000000000000000000000000"},
        {"PL04000000000000000000000000", "", "04000000000000000000000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(account_to_valid_nrb(c.account_number, c.iban), c.nrb) << c.account_number << " / " << c.iban;
}

TEST(AccountNumbersTest, NipNormalisationAndChecksum) {
    // Unlike an account number, a NIP may contain hyphens; after cleaning it must have exactly ten
    // digits.
    EXPECT_EQ(util::normalize_nip("PL 526-025-02-74"), "5260250274");
    EXPECT_EQ(util::normalize_nip("pl5260250274"), "5260250274");
    EXPECT_EQ(util::normalize_nip("PL"), none());
    EXPECT_EQ(util::normalize_nip("526025027"), none());
    EXPECT_EQ(util::normalize_nip("52602502741"), none());
    // The weights 6, 5, 7, 2, 3, 4, 5, 6, 7 on the first nine digits give 169, and 169 mod 11 is
    // 4, the last digit.
    EXPECT_TRUE(util::nip_checksum_valid("5260250274"));
    EXPECT_FALSE(util::nip_checksum_valid("5260250275"));
    // Weighted sum leaving 10: never valid, whatever the last digit.
    for (char last = '0'; last <= '9'; ++last) EXPECT_FALSE(util::nip_checksum_valid(std::string("123456789") + last));
}

// The table the bank-account form's own checks read too: what the form sends after its
// cleaning gets the same verdict here, with the sentence the user then reads.
TEST(AccountNumbersTest, TheFormsTableGetsTheSameVerdicts) {
    const auto table =
        nlohmann::json::parse(std::ifstream(std::filesystem::path(FAKTON_TEST_DATA_DIR) / "account_numbers" / "checks.json"));
    const std::map<std::string, std::string> nrb_refusals{
        {"checksum", "Nieprawidłowa suma kontrolna numeru konta — sprawdź, czy nie ma pomyłki w cyfrach"},
        {"format", "Numer konta musi składać się z 26 cyfr"}};
    const std::map<std::string, std::string> iban_refusals{
        {"checksum", "Nieprawidłowa suma kontrolna IBAN — sprawdź, czy nie ma pomyłki w cyfrach"},
        {"format", "Nieprawidłowy format IBAN"}};
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(table["nrb"].empty());
    ASSERT_FALSE(table["iban"].empty());
    for (const bool is_nrb : {true, false}) {
        for (const auto& c : table[is_nrb ? "nrb" : "iban"]) {
            const std::string sent = c["normalized"];
            const std::string verdict = c["verdict"];
            // The number is the third argument and the IBAN the fourth; the other stays empty so
            // that the verdict comes from one field.
            const auto checked = is_nrb ? commands::validate_bank_account_payload("bank", "Konto", sent, "", "", "", false)
                                        : commands::validate_bank_account_payload("bank", "Konto", "", sent, "", "", false);
            if (verdict == "valid") {
                EXPECT_TRUE(checked) << c["text"] << ": " << checked.error();
                EXPECT_TRUE(is_nrb ? nrb_checksum_valid(sent) : iban_checksum_valid(sent)) << c["text"];
            } else {
                ASSERT_FALSE(checked) << c["text"];
                // at() throws for a verdict word that the map lacks, so a new kind of refusal in
                // the table fails here until its sentence is added.
                EXPECT_EQ(checked.error(), (is_nrb ? nrb_refusals : iban_refusals).at(verdict)) << c["text"];
            }
        }
    }
}

}  // namespace
}  // namespace fakton::payment_file
