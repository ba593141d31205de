// The template rows as the page calls them: a creation that fails at any of its writes leaves
// no template and its name free; the payment-term limit as stored and as applied.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/command_db.hpp"

namespace fakton::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Fixture for the template rows: it builds a minimal valid payload, which tests extend with the
// field under test, and inserts bank accounts for a chosen company. Templates are created through
// `call`, then checked both through the read commands and by SQL. The two views differ on purpose,
// since a deactivated template leaves the reads but stays in the table.
class TemplateRows : public CommandDb {
protected:
    static json payload(const std::string& name) {
        // Names neither currency, invoice type nor payment days, so a created template shows the
        // defaults for them.
        return {{"name", name},
                {"line_items",
                 json::array({{{"name", "Usługa"}, {"quantity", 1}, {"unit_net_price", 10}, {"vat_rate", "23"}}})}};
    }
    std::int64_t account(std::int64_t company) {
        // Each company gets the same IBAN, so when an account is refused for belonging to another
        // company, ownership is the only difference.
        return run(
            "INSERT INTO bank_accounts (company_id, account_name, iban) VALUES (?, 'Główny', "
            "'PL61109010140000071219812874')",
            {company});
    }
    std::string rows_named(const std::string& name) const {
        // Counts deactivated rows too, so it shows whether a name is still held when the list
        // command is already empty.
        return scalar("SELECT count(*) FROM invoice_templates WHERE name = ?", {name});
    }
};

TEST_F(TemplateRows, AFailedCreationLeavesNoTemplateAndTheNameFree) {
    const auto own = account(a_.id);
    const auto other = account(b_.id);
    struct Case {
        std::string why;
        json bank_accounts;
        std::optional<std::string> trigger;  // a write failure injected into the reference insert
    };
    // The first two are refused for the account they refer to. The third uses an account the
    // company does own, so the request is good and the failure comes from the database while the
    // reference is being written.
    const std::vector<Case> cases{
        {"no such account", json::array({{{"bank_account_id", 999999}}}), std::nullopt},
        {"another company's account", json::array({{{"bank_account_id", other}}}), std::nullopt},
        {"reference write fails", json::array({{{"bank_account_id", own}, {"opis_rachunku", "Główny"}}}),
         "CREATE TRIGGER refuse_reference BEFORE INSERT ON template_bank_accounts BEGIN SELECT RAISE(ABORT, "
         "'dysk pełny'); END"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Added just before the creation and dropped at the end of the case, or the successful
        // creation after the loop would be refused as well.
        if (c.trigger) run(*c.trigger);
        auto p = payload("Abonament");
        p["bank_accounts"] = c.bank_accounts;
        p["additional_subjects"] = json::array();
        auto refused = call("create_invoice_template", {{"payload", p}});
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(refused.error().is_string()) << refused.error();
        // All cases use one name, so a row left by any of them would show here. Checking the
        // references and the list as well catches a creation undone only in part.
        EXPECT_EQ(rows_named("Abonament"), "0");
        EXPECT_EQ(scalar("SELECT count(*) FROM template_bank_accounts"), "0");
        EXPECT_EQ(*call("list_invoice_templates"), ordered_json::array());
        if (c.trigger) run("DROP TRIGGER refuse_reference");
    }
    // The name was never taken; the references come back in order with their descriptions.
    auto p = payload("Abonament");
    // The second reference has a description but no account; it is accepted and comes back with a
    // null id.
    p["bank_accounts"] =
        json::array({{{"bank_account_id", own}, {"opis_rachunku", "Główny"}}, {{"opis_rachunku", "Bez"}}});
    auto made = call("create_invoice_template", {{"payload", p}});
    ASSERT_TRUE(made.has_value()) << made.error();
    // The id is known only at run time, so it is spliced into the expected text. Ordered JSON
    // compares key order as well as values.
    EXPECT_EQ((*made)["bank_accounts"],
              ordered_json::parse(R"([{"bank_account_id":)" + std::to_string(own) +
                                  R"(,"opis_rachunku":"Główny"},{"bank_account_id":null,"opis_rachunku":"Bez"}])"));
    // Defaults, as the payload set neither field.
    EXPECT_EQ((*made)["currency_code"], "PLN");
    EXPECT_EQ((*made)["invoice_type"], "VAT");

    // Deactivated, it is gone from reads but keeps its name; a second deactivation passes.
    const auto id = (*made)["id"].get<std::int64_t>();
    EXPECT_EQ(*call("delete_invoice_template", {{"id", id}}), ordered_json(nullptr));
    EXPECT_EQ(*call("delete_invoice_template", {{"id", id}}), ordered_json(nullptr));
    EXPECT_EQ(*call("list_invoice_templates"), ordered_json::array());
    EXPECT_FALSE(call("get_invoice_template", {{"id", id}}).has_value());
    // The name stays reserved by the deactivated row, so creating it again is refused and the
    // count below remains 1.
    EXPECT_FALSE(call("create_invoice_template", {{"payload", payload("Abonament")}}).has_value());
    EXPECT_EQ(rows_named("Abonament"), "1");
}

TEST_F(TemplateRows, PaymentTermLimit) {
    struct Case {
        std::optional<std::string> stored;  // the preference as text, none for no row
        std::int32_t limit;                 // what get_max_template_payment_days answers
        std::int32_t days;
        bool accepted;
    };
    // A missing, non-numeric, zero, negative or too large preference falls back to 120, while " 30
    // " is read as 30 despite its spaces. Both ends of the range are allowed: 0 and 120 pass, -1
    // and 121 do not.
    const std::vector<Case> cases{
        {std::nullopt, 120, 120, true},   {std::nullopt, 120, 121, false},
        {std::nullopt, 120, -1, false},   {"30", 30, 30, true},
        {" 30 ", 30, 31, false},          {"abc", 120, 120, true},
        {"0", 120, 121, false},           {"-5", 120, 0, true},
        {"99999999999", 120, 121, false},
    };
    // Gives each template its own name ("Termin 0", "Termin 1"), since accepted ones stay and a
    // name can be used once.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(none)") + " / " + std::to_string(c.days));
        // Clears the previous case's row, which both makes the "no row" cases true and leaves the
        // key free for the insert.
        run("DELETE FROM app_preferences WHERE key = 'max_template_payment_days'");
        if (c.stored)
            run("INSERT INTO app_preferences (key, value) VALUES ('max_template_payment_days', ?)", {*c.stored});
        // The unusable text stays in the table; the fallback happens on reading, without an error.
        EXPECT_EQ(*call("get_max_template_payment_days"), ordered_json(c.limit));
        auto p = payload("Termin " + std::to_string(n++));
        p["payment_days"] = c.days;
        auto answer = call("create_invoice_template", {{"payload", p}});
        if (c.accepted) {
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ((*answer)["payment_days"], c.days);
        } else {
            ASSERT_FALSE(answer.has_value());
            // The message quotes the limit in force, not the stored text: for " 30 " and 31 days
            // it says 0–30 and 31.
            EXPECT_EQ(answer.error(), ordered_json("Termin płatności w szablonie musi mieścić się w zakresie 0–" +
                                                   std::to_string(c.limit) + " dni, podano: " + std::to_string(c.days) +
                                                   ". Granicę zmienisz w Ustawienia → Faktury."));
        }
    }
    // The setting is stored as plain digits and applies at once.
    EXPECT_EQ(*call("set_max_template_payment_days", {{"days", 100000}}), ordered_json(nullptr));
    // Read from the table itself: the digits are written out in full, not as 1e+05, which some
    // number formatting would give.
    EXPECT_EQ(scalar("SELECT value FROM app_preferences WHERE key = 'max_template_payment_days'"), "100000");
    EXPECT_EQ(*call("get_max_template_payment_days"), ordered_json(100000));
    EXPECT_EQ(call("set_max_template_payment_days", {{"days", -1}}).error(),
              ordered_json("Maksymalny termin płatności w szablonie musi wynosić co najmniej 1 dzień, podano: -1"));
    // The refused value was not written, so the earlier limit still stands.
    EXPECT_EQ(*call("get_max_template_payment_days"), ordered_json(100000));
}

}  // namespace
}  // namespace fakton::test
