/*
 * Checks how snapshots of contractors and bank accounts are built, reconciled and turned into
 * JSON. The contractor tests start from a small snapshot, vary its tax ids or address lines, and
 * compare the result with expected values. The conversion tests fill a source record and compare
 * the whole snapshot at once, so a field copied to the wrong place shows. The JSON tests turn each
 * read into one string, success or failure, and end with round trips. Whole-snapshot literals are
 * positional, so they depend on the order of the struct's fields.
 */
#include "db/models/snapshots.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/models/bank_account.hpp"
#include "db/models/contractor.hpp"
#include "support/log_capture.hpp"

namespace fakton::db::models {
namespace {

using Opt = std::optional<std::string>;

// Fills the name, kind and country and takes the two ids from the caller; the other optional
// fields stay unset. The name matters to the log test below, which expects 'ACME' in the warning
// text.
ContractorSnapshot with_ids(const char* kind, Opt nip, Opt value) {
    ContractorSnapshot s;
    s.name = "ACME";
    s.tax_id_type = kind;
    s.country_code = "PL";
    s.nip = std::move(nip);
    s.tax_id_value = std::move(value);
    return s;
}

// Only the exact kind "NIP" keeps nip, and then both ids end up equal if either has text. Any
// other kind drops nip and leaves tax_id_value alone.
TEST(ContractorSnapshotOps, NormalizeReconcilesNipWithTaxIdValue) {
    struct Case {
        const char* kind;
        Opt nip, value;
        Opt want_nip, want_value;
        // True where normalize must log one line; the other cases must log none.
        bool warns;
    };
    // With "1111111111" against "2222222222" the tax_id_value wins and a warning is due. An empty
    // nip does not count as a value to copy: "" with no tax_id_value stays exactly so. The kind is
    // compared without trimming or case folding, so "nip" and "NIP " both lose their nip.
    const std::vector<Case> cases = {
        {"NIP", "1234567890", std::nullopt, "1234567890", "1234567890", false},
        {"NIP", "1234567890", "", "1234567890", "1234567890", false},
        {"NIP", std::nullopt, "1234567890", "1234567890", "1234567890", false},
        {"NIP", "1111111111", "2222222222", "2222222222", "2222222222", true},
        {"NIP", "1111111111", "1111111111", "1111111111", "1111111111", false},
        {"NIP", "", std::nullopt, "", std::nullopt, false},
        {"NIP", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
        {"VAT_EU", "1234567890", "DE123", std::nullopt, "DE123", false},
        {"nip", "1234567890", "1234567890", std::nullopt, "1234567890", false},
        {"NIP ", "1234567890", std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps the count below to the lines of this one normalize
        // call.
        test::LogCapture log;
        ContractorSnapshot s = with_ids(c.kind, c.nip, c.value);
        s.normalize();
        EXPECT_EQ(s.nip, c.want_nip) << c.kind << " " << c.nip.value_or("-") << " " << c.value.value_or("-");
        EXPECT_EQ(s.tax_id_value, c.want_value) << c.kind << " " << c.nip.value_or("-");
        EXPECT_EQ(s.name, "ACME");
        EXPECT_EQ(log.lines("app_lib::db::models").size(), c.warns ? 1u : 0u) << c.kind;
    }
    // The table only counts warnings; this run pins the wording, with both conflicting ids in it.
    test::LogCapture log;
    ContractorSnapshot s = with_ids("NIP", "1111111111", "2222222222");
    s.normalize();
    EXPECT_TRUE(log.contains("app_lib::db::models",
                             "ContractorSnapshot 'ACME': nip='1111111111' differs from tax_id_value='2222222222'; "
                             "using tax_id_value as canonical"));
}

TEST(ContractorSnapshotOps, FreeAddressLinesAndTheirValidation) {
    // Joins the result as "line1|line2", with "-" for a missing second line and "none" for no
    // result. The text is copied into strings while the local snapshot still exists.
    const auto lines = [](const char* country, Opt l1, Opt l2) {
        ContractorSnapshot s = with_ids("NIP", std::nullopt, std::nullopt);
        s.country_code = country;
        s.address_line1 = std::move(l1);
        s.address_line2 = std::move(l2);
        auto views = s.free_address_lines();
        return views ? std::string(views->line1) + "|" + std::string(views->line2.value_or("-")) : "none";
    };
    // The country is compared trimmed and without regard to case, so "pl" and " PL" both count as
    // Poland and give no free lines. An empty country gives none either. A blank first line gives
    // none even when the second has text.
    EXPECT_EQ(lines(" de ", "  Room 5  ", std::nullopt), "Room 5|-");
    EXPECT_EQ(lines("pl", "Room 5", "x"), "none");
    EXPECT_EQ(lines(" PL", "Room 5", "x"), "none");
    EXPECT_EQ(lines("", "Room 5", "x"), "none");
    EXPECT_EQ(lines("DE", " ", "Flat 2"), "none");

    // Validation also rewrites the fields, so a success reports the lines as they stand
    // afterwards, while a failure must leave both as they were given.
    const auto validate = [](const char* country, const Opt& l1, const Opt& l2) {
        ContractorSnapshot s = with_ids("NIP", std::nullopt, std::nullopt);
        s.country_code = country;
        s.address_line1 = l1;
        s.address_line2 = l2;
        auto r = s.validate_free_address_lines();
        if (!r) {
            EXPECT_EQ(s.address_line1, l1);  // unchanged on failure
            EXPECT_EQ(s.address_line2, l2);
            return "error " + r.error();
        }
        return "ok " + s.address_line1.value_or("-") + "|" + s.address_line2.value_or("-");
    };
    // Runs of spaces inside a line shrink to one and a blank line becomes unset: "Room   5" and "
    // " end as "Room 5" and no value.
    EXPECT_EQ(validate("CN", "Room   5", "  "), "ok Room 5|-");
    // Blank lines are accepted for Poland because nothing is left of them after cleaning.
    EXPECT_EQ(validate("PL", "  ", " "), "ok -|-");
    EXPECT_EQ(validate("DE", std::nullopt, "Flat 2"),
              "error Podano drugą linię adresu bez pierwszej. Wpisz adres od linii 1.");
    // The same lines as in the DE case above get a different message here, so the check for Poland
    // comes before the one for a missing first line.
    EXPECT_EQ(validate("PL", std::nullopt, "Flat 2"),
              "error Wolne linie adresu są dostępne tylko dla adresu spoza Polski. Dla adresu w Polsce wypełnij "
              "ulicę, numer budynku, kod pocztowy i miasto.");
    // One character over the limit of 512, and the message reports the actual length.
    EXPECT_EQ(validate("DE", std::string(513, 'x'), std::nullopt),
              "error Linia adresu 1 ma 513 znaków, a FA(3) przyjmuje najwyżej 512.");
}

// The source leaves tax_id_value unset, so the second "1234567890" in the expected snapshot comes
// from normalizing the copy. The spaces in " ACME " and " x " must survive, while regon and email
// have no place in the result.
TEST(ContractorSnapshotOps, FromContractorCopiesUntrimmedAndNormalizes) {
    Contractor c;
    c.id = 5;
    c.name = " ACME ";
    c.short_name = "A";
    c.nip = "1234567890";
    c.tax_id_type = "NIP";
    c.regon = "123";
    c.street = "Długa";
    c.country_code = "PL";
    c.is_jst = true;
    c.email = "a@b.pl";
    c.address_line1 = " x ";
    const ContractorSnapshot s = ContractorSnapshot::from_contractor(c);
    EXPECT_EQ(s, (ContractorSnapshot{" ACME ", "A", "1234567890", "NIP", "1234567890", "Długa", std::nullopt,
                                     std::nullopt, std::nullopt, std::nullopt, "PL", true, false, " x ",
                                     std::nullopt}));
    // The contractor still holds its nip here; the snapshot loses it because the kind is no longer
    // "NIP".
    c.tax_id_type = "PESEL";
    c.tax_id_value = "90010112345";
    EXPECT_FALSE(ContractorSnapshot::from_contractor(c).nip);
}

TEST(BankAccountSnapshotOps, FromBankAccountFollowsKindAndFlag) {
    BankAccount bank;
    bank.kind = "bank";
    bank.account_name = "Główne";
    bank.account_number = "61109010140000071219812874";
    bank.iban = "";
    bank.swift = "";
    bank.bank_name = "Bank";
    bank.description = "opis";
    bank.currency_code = "PLN";

    // Empty iban and swift come out as unset, not as empty strings. The description "opis" is left
    // out, since the flag has not been set yet.
    auto s = BankAccountSnapshot::from_bank_account(bank);
    EXPECT_EQ(s, (BankAccountSnapshot{"bank", "Główne", "61109010140000071219812874", std::nullopt, std::nullopt,
                                      "Bank", std::nullopt, "PLN", std::nullopt}));
    // For kind "bank" the flag sends the account name, not the description; an empty name gives no
    // value even with the flag on.
    bank.send_opis_rachunku = true;
    EXPECT_EQ(BankAccountSnapshot::from_bank_account(bank).opis_rachunku, "Główne");
    bank.account_name = "";
    EXPECT_EQ(BankAccountSnapshot::from_bank_account(bank).opis_rachunku, std::nullopt);

    BankAccount other;
    other.kind = "other";
    other.account_name = "PayPal";
    other.identifier = "pay@example.com";
    other.description = "Płatność PayPal";
    other.send_opis_rachunku = true;
    // For kind "other" the text comes from the description instead, and the identifier is carried
    // over. An empty description gives no value, with no fallback to the account name.
    EXPECT_EQ(BankAccountSnapshot::from_bank_account(other),
              (BankAccountSnapshot{"other", "PayPal", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   "Płatność PayPal", std::nullopt, "pay@example.com"}));
    other.description = "";
    EXPECT_EQ(BankAccountSnapshot::from_bank_account(other).opis_rachunku, std::nullopt);
}

// The names follow the same order as the JSON keys below, each with the prefix "contractor_". Code
// that pairs columns with fields by position would break if one order changed alone.
TEST(ContractorSnapshotOps, ColumnListFollowsFieldOrder) {
    EXPECT_EQ(contractor_snapshot_column_list(),
              "contractor_name, contractor_short_name, contractor_nip, contractor_tax_id_type, "
              "contractor_tax_id_value, contractor_street, contractor_building_number, contractor_apartment_number, "
              "contractor_postal_code, contractor_city, contractor_country_code, contractor_is_jst, contractor_is_gv, "
              "contractor_address_line1, contractor_address_line2");
}

// ---------------------------------------------------------------- JSON form

std::string read_text_outcome_bank(std::string_view input) {
    // Success is written back as compact JSON, so defaults filled in by the reader become visible
    // in the same string comparison that covers errors.
    auto r = records::read_json_text<BankAccountSnapshot>(input);
    return r ? "ok " + records::write_json_compact(*r) : "error " + r.error();
}
// Reads from an already parsed value, so its error texts carry no line and column, unlike those of
// the text reader.
std::string read_value_outcome_contractor(std::string_view input) {
    auto r = records::read_json_value<ContractorSnapshot>(nlohmann::json::parse(input));
    return r ? "ok " + records::write_json_compact(*r) : "error " + r.error();
}

TEST(SnapshotJson, ReaderTableWritersAndRoundTrips) {
    // Only account_name is given: kind falls back to "bank" and the remaining fields to null.
    EXPECT_EQ(read_text_outcome_bank(R"({"account_name":"Główne"})"),
              R"(ok {"kind":"bank","account_name":"Główne","account_number":null,"iban":null,"swift":null,)"
              R"("bank_name":null,"opis_rachunku":null,"currency_code":null,"identifier":null})");
    // Column 16 is the closing brace, the point where the object ends without the required field.
    EXPECT_EQ(read_text_outcome_bank(R"({"kind":"other"})"), "error missing field `account_name` at line 1 column 16");
    EXPECT_EQ(read_text_outcome_bank("5"),
              "error invalid type: integer `5`, expected struct BankAccountSnapshot at line 1 column 1");

    // The unknown key "note" is ignored, and the missing booleans become false.
    EXPECT_EQ(read_value_outcome_contractor(R"({"name":"ACME","tax_id_type":"VAT_EU","country_code":"DE","note":1})"),
              R"(ok {"name":"ACME","short_name":null,"nip":null,"tax_id_type":"VAT_EU","tax_id_value":null,)"
              R"("street":null,"building_number":null,"apartment_number":null,"postal_code":null,"city":null,)"
              R"("country_code":"DE","is_jst":false,"is_gv":false,"address_line1":null,"address_line2":null})");
    EXPECT_EQ(read_value_outcome_contractor(R"({"name":"ACME","tax_id_type":"NIP"})"),
              "error missing field `country_code`");
    // A boolean may be absent but not null.
    EXPECT_EQ(read_value_outcome_contractor(R"({"name":"ACME","tax_id_type":"NIP","country_code":"PL","is_jst":null})"),
              "error invalid type: null, expected a boolean");
    // An array is judged by its length against the 15 fields rather than refused as a wrong type.
    EXPECT_EQ(read_value_outcome_contractor("[]"),
              "error invalid length 0, expected struct ContractorSnapshot with 15 elements");

    // Both samples mix set and unset fields, so the round trips also show that an unset value
    // written as null reads back as unset.
    const ContractorSnapshot c{"ACME", "A", "1234567890", "NIP", "1234567890", "Długa", "1", "2", "00-001",
                               "Warszawa", "PL", true, false, std::nullopt, std::nullopt};
    const BankAccountSnapshot b{"other", "PayPal", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                "PayPal", "EUR", "pay@example.com"};
    EXPECT_EQ(records::read_json_text<ContractorSnapshot>(records::write_json_indented(c)), c);
    EXPECT_EQ(records::read_json_value<ContractorSnapshot>(records::to_json_value(c)), c);
    EXPECT_EQ(records::read_json_text<BankAccountSnapshot>(records::write_json_indented(b)), b);
    EXPECT_EQ(records::read_json_value<BankAccountSnapshot>(records::to_json_value(b)), b);
}

}  // namespace
}  // namespace fakton::db::models
