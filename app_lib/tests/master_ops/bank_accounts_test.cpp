/*
 * Checks the payload validator and the lookup of bank accounts directly, without going through the
 * router. The validator tests are tables of positions with the exact message each one gives, which
 * also fixes which rule answers first when several could apply. The lookup test uses a database of
 * its own with two companies and shows that only an active account of the asking company is found.
 */
#include <gtest/gtest.h>

#include "commands/bank_accounts.hpp"
#include "fixture.hpp"

namespace fakton::commands {
namespace {

using test::MasterOpsDb;

// A valid NRB and the IBAN made of it.
constexpr const char* kNrb = "61109010140000071219812874";
constexpr const char* kIban = "PL61109010140000071219812874";

// The defaults form a named bank position without any number, so a case lists only the fields it
// is about. Designated initializers must follow the declaration order, so moving a member here
// breaks the tables below.
struct Position {
    std::string kind = "bank";
    std::string name = "Konto główne";
    std::string number;
    std::string iban;
    std::string swift;
    std::string identifier;
};

// Flattens the result to "ok" or the error text, so that one string comparison covers both
// outcomes.
std::string check(const Position& p, bool skip_checksums = false) {
    auto valid = validate_bank_account_payload(p.kind, p.name, p.number, p.iban, p.swift, p.identifier, skip_checksums);
    return valid ? "ok" : valid.error();
}

TEST(BankAccountChecks, KindsAndTheirRules) {
    const std::string other_needs_nothing_else =
        "Inna metoda płatności nie przyjmuje numeru konta, IBAN ani SWIFT — dane wpisz w polu identyfikatora";
    struct Case {
        Position p;
        std::string expected;
    };
    // The kind is matched exactly, so a capital letter or a leading space makes it unknown. Blank
    // text counts differently by field: a name or a required identifier of spaces counts as
    // missing, while a single space in a field the kind does not take, such as swift for other or
    // identifier for bank, counts as given and is refused.
    const std::vector<Case> cases = {
        {{.number = kNrb}, "ok"},
        {{.kind = "Bank", .number = kNrb}, "Nieznany rodzaj pozycji 'Bank'. Dozwolone: bank, other"},
        {{.kind = " bank", .number = kNrb}, "Nieznany rodzaj pozycji ' bank'. Dozwolone: bank, other"},
        {{.kind = "other", .name = "PayPal", .identifier = "biuro@firma.pl"}, "ok"},
        {{.kind = "other", .name = "PayPal", .swift = " ", .identifier = "biuro@firma.pl"}, other_needs_nothing_else},
        {{.kind = "other", .name = "PayPal", .number = kNrb, .identifier = "x"}, other_needs_nothing_else},
        {{.kind = "other", .name = "  ", .identifier = "x"}, "Nazwa metody płatności jest wymagana"},
        {{.kind = "other", .name = "PayPal", .identifier = " "},
         "Identyfikator jest wymagany dla innej metody płatności (np. e-mail, tag, numer konta w systemie płatności)"},
        {{.name = "  ", .number = kNrb}, "Nazwa konta jest wymagana"},
        {{.number = kNrb, .identifier = " "}, "Identyfikator można podać tylko dla innej metody płatności"},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.p), c.expected) << c.p.kind << "/" << c.p.name;
}

TEST(BankAccountChecks, NumbersIbanAndSwift) {
    const std::string digits = "Numer konta musi składać się z 26 cyfr";
    const std::string nrb_sum = "Nieprawidłowa suma kontrolna numeru konta — sprawdź, czy nie ma pomyłki w cyfrach";
    const std::string iban_form = "Nieprawidłowy format IBAN";
    const std::string iban_sum = "Nieprawidłowa suma kontrolna IBAN — sprawdź, czy nie ma pomyłki w cyfrach";
    const std::string swift_form = "Nieprawidłowy format SWIFT/BIC (wymagane 8 lub 11 znaków, np. PKOPPLPW)";
    struct Case {
        Position p;
        std::string expected;
        std::string expected_without_checksums;
    };
    // The number must be bare digits, so the usual grouping with spaces is refused and not
    // stripped. An IBAN may have a lower-case country code but no spaces. A SWIFT code alone does
    // not replace an account number, and a valid number does not excuse a wrong IBAN. SWIFT must
    // be upper case in its first eight characters, while the three-character ending may be lower
    // case.
    const std::vector<Case> cases = {
        {{.number = "61 1090 1014 0000 0712 1981 2874"}, digits, digits},
        {{.number = "6110901014000007121981287"}, digits, digits},
        {{.number = "611090101400000712198128745"}, digits, digits},
        {{.number = "61109010140000071219812875"}, nrb_sum, "ok"},
        {{.swift = "PKOPPLPW"}, "Wymagany jest numer konta lub IBAN", "Wymagany jest numer konta lub IBAN"},
        {{.iban = kIban}, "ok", "ok"},
        {{.iban = "pl61109010140000071219812874"}, "ok", "ok"},
        {{.iban = "DE89370400440532013000"}, "ok", "ok"},
        {{.iban = "NO9386011117947"}, "ok", "ok"},  // 15 characters: the shortest form
        {{.iban = "NO938601111794"}, iban_form, iban_form},
        {{.iban = "DE89370400440532013000000000000000X"}, iban_form, iban_form},
        {{.iban = "6189370400440532013000"}, iban_form, iban_form},
        {{.iban = "DE89 370400440532013000"}, iban_form, iban_form},
        {{.iban = "DE89370400440532013001"}, iban_sum, "ok"},
        {{.number = kNrb, .iban = "DE89370400440532013001"}, iban_sum, "ok"},
        {{.number = kNrb, .swift = "PKOPPLPW"}, "ok", "ok"},
        {{.number = kNrb, .swift = "PKOPPLPWabc"}, "ok", "ok"},
        {{.number = kNrb, .swift = "pkopplpw"}, swift_form, swift_form},
        {{.number = kNrb, .swift = "PKOPPL"}, swift_form, swift_form},
        {{.number = kNrb, .swift = "PKOPPLPWX"}, swift_form, swift_form},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check(c.p), c.expected) << c.p.number << "/" << c.p.iban << "/" << c.p.swift;
        // Skipping checksums lifts only the two sum errors: the number ending in 5 and the IBAN
        // ending in 1 become "ok", while every error of form or of a missing number stays the
        // same.
        EXPECT_EQ(check(c.p, true), c.expected_without_checksums) << c.p.number << "/" << c.p.iban;
    }
}

TEST(BankAccountLookup, OnlyActivePositionsOfTheCompany) {
    MasterOpsDb db;
    const auto own = db.add_company("A");
    const auto other = db.add_company("B");
    // The three rows differ only in company and active flag, so nothing else can explain why one
    // is found and the others are not. The insert leaves the identifier out but stores swift as an
    // empty text.
    auto add = [&](std::int64_t company, int active) {
        return db.exec(
            "INSERT INTO bank_accounts (account_name, iban, account_number, company_id, is_active, swift) "
            "VALUES ('Konto', '', ?, ?, ?, '')",
            {kNrb, company, active});
    };
    const auto mine = add(own, 1);
    const auto deleted = add(own, 0);
    const auto theirs = add(other, 1);

    auto found = get_account_by_id(db.pool(), mine, own);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->account_number, kNrb);
    EXPECT_EQ(found->swift, "");  // stored empty text stays empty
    // An identifier that was never stored comes back as no value, distinct from the empty text
    // that swift keeps.
    EXPECT_EQ(found->identifier, std::nullopt);

    auto never = get_account_by_id(db.pool(), 9999, own);
    ASSERT_FALSE(never);
    // A deleted account and another company's account must give the same error as an id that does
    // not exist, so the answer does not reveal that such a row is there.
    for (auto id : {deleted, theirs}) {
        auto hidden = get_account_by_id(db.pool(), id, own);
        ASSERT_FALSE(hidden);
        EXPECT_EQ(hidden.error(), never.error());
    }
}

}  // namespace
}  // namespace fakton::commands
