/*
 * Checks the helpers that accept a position's kind and build the free-text payment description
 * that the method other requires. The tests climb in layers: the kind check, the text of a single
 * position, the choice among several positions, and reading positions from a database row. The
 * largest table sends each case through two entry points, one taking whole records and one taking
 * extracted parts, and requires the same answer from both. The last test feeds the parts it has
 * read to the description helper, which joins the SQL end to the text end.
 */
#include "db/bank_account_kinds.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bk = fakton::db::bank_account_kinds;

namespace {

// Compared character for character, so rewording the message in the library means changing it here
// as well.
const std::string OTHER_NEEDS_DESCRIPTION = "Forma płatności \"Inne\" wymaga opisu płatności (OpisPlatnosci w FA(3))";

// Shaped like the bank-account records and invoice snapshots the template takes.
struct Position {
    std::string kind;
    std::string account_name;
    std::optional<std::string> identifier;
    // Filled in as a real record would be, but no expectation rests on it: the parts built without
    // it must give the same results.
    std::string iban;
};

TEST(BankAccountKinds, Kinds) {
    EXPECT_TRUE(bk::is_valid_kind("bank"));
    EXPECT_TRUE(bk::is_valid_kind("other"));
    // The match is exact, so a capital letter or a leading space is enough to be refused.
    for (std::string_view kind : {"Bank", "OTHER", " bank", "", "paypal"}) EXPECT_FALSE(bk::is_valid_kind(kind));
}

TEST(BankAccountKinds, DescribeOtherPosition) {
    struct Case {
        std::string name;
        std::optional<std::string> identifier;
        std::optional<std::string> description;
    };
    // Both texts are trimmed and joined with a colon: " Wallet " and " 12345 " give "Wallet:
    // 12345". A blank side drops out together with the separator, and when both are blank the
    // result is absent, not an empty string.
    const Case cases[] = {
        {" Wallet ", " 12345 ", "Wallet: 12345"},     {"Wallet", std::nullopt, "Wallet"}, {"Wallet", "  ", "Wallet"},
        {"  ", "jan@example.com", "jan@example.com"}, {"", std::nullopt, std::nullopt},   {" ", " ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("name '" + c.name + "'");
        // The view borrows the case's string, which outlives the call. An absent identifier stays
        // absent instead of turning into an empty view.
        std::optional<std::string_view> identifier;
        if (c.identifier) identifier = *c.identifier;
        EXPECT_EQ(bk::describe_other_position(c.name, identifier), c.description);
    }
}

TEST(BankAccountKinds, EffectivePaymentDescription) {
    const std::vector<Position> bank_then_wallet = {
        {"bank", "Main account", "1", "PL61109010140000071219812874"},
        {"other", "Wallet", "12345", ""},
    };
    const std::vector<Position> blank_other = {{"other", "  ", " ", ""}};
    // The first position yields no text, so the search has to go on to the second, whose blank
    // name leaves just "@shop".
    const std::vector<Position> blank_then_tag = {{"other", "", std::nullopt, ""}, {"other", " ", "@shop", ""}};
    const std::vector<Position> none;

    struct Case {
        std::string label;
        std::string method;
        std::optional<std::string> description;
        const std::vector<Position>* positions;
        // The two levels differ: an empty outer optional means the call fails, while an engaged
        // outer with an empty inner means it succeeds and there is no description.
        std::optional<std::optional<std::string>> result;  // none: refused with `error`
        std::string error;
    };
    const Case cases[] = {
        {"derived from the first other", "other", std::nullopt, &bank_then_wallet,
         std::optional<std::string>("Wallet: 12345"), ""},
        {"blank description is derived", "other", "  ", &bank_then_wallet, std::optional<std::string>("Wallet: 12345"),
         ""},
        {"given description kept as is", "other", " Own ", &bank_then_wallet, std::optional<std::string>(" Own "), ""},
        {"skips an other without text", "other", std::nullopt, &blank_then_tag, std::optional<std::string>("@shop"),
         ""},
        {"nothing to derive", "other", std::nullopt, &blank_other, std::nullopt, OTHER_NEEDS_DESCRIPTION},
        {"no positions", "other", std::nullopt, &none, std::nullopt, OTHER_NEEDS_DESCRIPTION},
        {"coded method keeps absent", "transfer", std::nullopt, &bank_then_wallet, std::optional<std::string>(), ""},
        {"coded method keeps blank", "cash", " ", &bank_then_wallet, std::optional<std::string>(" "), ""},
        {"unknown method", "barter", "x", &none, std::nullopt,
         "Nieznana forma płatności 'barter'. Dozwolone: transfer, cash, card, voucher, cheque, credit, mobile, "
         "compensation, other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<std::string_view> description;
        if (c.description) description = *c.description;
        const auto result = bk::effective_payment_description(c.method, description, *c.positions);

        // The same positions in the reduced form, so that any difference between the two entry
        // points shows up in the checks below.
        std::vector<bk::PositionParts> parts;
        for (const auto& p : *c.positions) parts.push_back({p.kind, p.account_name, p.identifier});
        const auto from_parts = bk::effective_payment_description_from_parts(c.method, description, parts);

        if (c.result) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, *c.result);
            ASSERT_TRUE(from_parts.has_value()) << from_parts.error();
            EXPECT_EQ(*from_parts, *c.result);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
            ASSERT_FALSE(from_parts.has_value());
            EXPECT_EQ(from_parts.error(), c.error);
        }
    }
}

TEST(BankAccountKinds, ReadPositionPartsFromRow) {
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE bank_accounts (id INTEGER PRIMARY KEY, kind TEXT, account_name TEXT, identifier TEXT);"
        "INSERT INTO bank_accounts VALUES (1, 'other', 'Wallet', '12345'), (2, 'bank', 'Main', NULL);");

    // The order matters, because the checks below expect the other row at index 0 and the bank row
    // at index 1.
    SQLite::Statement query(db, "SELECT kind, account_name, identifier FROM bank_accounts ORDER BY id");
    std::vector<bk::PositionParts> parts;
    while (query.executeStep()) {
        auto row = bk::read_position_parts(query);
        ASSERT_TRUE(row.has_value()) << row.error();
        parts.push_back(*row);
    }
    ASSERT_EQ(parts.size(), 2U);
    EXPECT_EQ(parts[0].identifier, "12345");
    EXPECT_EQ(parts[1].kind, "bank");
    EXPECT_EQ(parts[1].account_name, "Main");
    // A NULL column reads as an absent identifier, not as an empty string.
    EXPECT_EQ(parts[1].identifier, std::nullopt);
    EXPECT_EQ(bk::other_position_description(parts), "Wallet: 12345");

    // Without the identifier column the read must report an error. Treating the missing column
    // like NULL would hide a wrong query.
    SQLite::Statement missing(db, "SELECT kind, account_name FROM bank_accounts");
    ASSERT_TRUE(missing.executeStep());
    EXPECT_FALSE(bk::read_position_parts(missing).has_value());
}

}  // namespace
