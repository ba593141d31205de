/*
 * Exercises reading, updating and re-linking invoice templates against a test database that holds
 * two companies. The fixture inserts payment positions for both and one template for the company
 * `own`. The update tests pass JSON through `update()`, which parses it into a payload and calls
 * `update_invoice_template_core`, then compare the returned template, the error text or the raw
 * columns. Direct SQL puts rows into states that an update would refuse. Steps within a test build
 * on the same template, so their order matters.
 */
#include <gtest/gtest.h>

#include "commands/templates.hpp"
#include "records/json_record.hpp"
#include "fixture.hpp"
#include "support/log_capture.hpp"

namespace fakton::commands {
namespace {

using db::models::TemplateBankAccountRow;
using db::models::UpdateInvoiceTemplatePayload;
using records::InvoiceType;
using test::MasterOpsDb;

// Log target under which the refusals are expected; `LogCapture::contains` is given it together
// with a piece of the message.
constexpr const char* kTarget = "app_lib::commands::templates";
// One text covers a missing, a deactivated and another company's template, so the answer does not
// reveal which of them it was.
constexpr const char* kNotFound = "Szablon nie istnieje lub nie należy do aktywnej firmy";

// JSON that does not read marks the test as failed here but does not stop it: the caller goes on
// with an empty payload. The error is streamed only when the expectation fails, so `error()` is
// not called on a good result.
UpdateInvoiceTemplatePayload payload(const std::string& json) {
    auto p = records::read_json_value<UpdateInvoiceTemplatePayload>(nlohmann::json::parse(json));
    EXPECT_TRUE(p) << p.error();
    return p.value_or(UpdateInvoiceTemplatePayload{});
}

class TemplatesTest : public ::testing::Test {
protected:
    // Runs anew for each test, as gtest builds a fixture object per test. The positions must exist
    // before `add_template`, which links the new template to `bank` or `foreign_bank`; both are
    // still 0 until assigned here.
    TemplatesTest() : own(db.add_company("A")), other(db.add_company("B")) {
        bank = add_position(own, "bank", "Konto", std::nullopt);
        paypal = add_position(own, "other", "PayPal", "biuro@firma.pl");
        foreign_bank = add_position(other, "bank", "Obce", std::nullopt);
        tpl = add_template(own, "Abonament");
    }

    // Inserts a payment position with an empty iban. The value returned by `exec` serves as the
    // new row's id.
    std::int64_t add_position(std::int64_t company, const std::string& kind, const std::string& name,
                              std::optional<std::string> identifier) {
        return db.exec("INSERT INTO bank_accounts (company_id, kind, account_name, iban, identifier) VALUES (?, ?, ?, '', ?)",
                       {company, kind, name, identifier ? test::SqlValue(*identifier) : test::SqlValue(std::nullopt)});
    }
    std::int64_t add_template(std::int64_t company, const std::string& name, const std::string& type = "VAT",
                              test::SqlValue days = std::nullopt) {
        // The stored notes, method, description and single line item are what later tests expect
        // to find unchanged, for example 'opis' after a name-only update.
        const auto id = db.exec(
            "INSERT INTO invoice_templates (company_id, name, invoice_type, payment_days, notes, payment_method, "
            "payment_description, line_items_json) VALUES (?, ?, ?, ?, 'uwagi', 'transfer', 'opis', "
            "'[{\"name\":\"Usługa\",\"quantity\":1,\"unit_net_price\":100,\"vat_rate\":\"23\"}]')",
            {company, name, type, std::move(days)});
        // Links the template to a position of its own company, at display order 0. Any company
        // other than `own` gets `foreign_bank`.
        db.exec("INSERT INTO template_bank_accounts (template_id, display_order, bank_account_id) VALUES (?, 0, ?)",
                {id, company == own ? bank : foreign_bank});
        return id;
    }
    // An id of 0 stands for the fixture's template. The company is fixed to `own`, so passing the
    // id of a template of `other` tests the company check.
    util::Result<db::models::InvoiceTemplate> update(const std::string& json, std::int64_t id = 0) {
        return update_invoice_template_core(db.pool(), id == 0 ? tpl : id, own, payload(json));
    }
    // Reads the stored column directly instead of trusting the template that the update returned.
    // The name is joined into the SQL because a column name cannot be a bound parameter, and a
    // NULL is compared as nullopt.
    std::optional<std::string> column(const std::string& name) {
        return db.text("SELECT " + name + " FROM invoice_templates WHERE id = ?", {tpl});
    }

    // Must stay declared before `own` and `other`: members are initialised in declaration order,
    // and both initialisers insert through `db`.
    MasterOpsDb db;
    std::int64_t own;
    std::int64_t other;
    std::int64_t bank = 0;
    std::int64_t paypal = 0;
    std::int64_t foreign_bank = 0;
    std::int64_t tpl = 0;
};

TEST_F(TemplatesTest, FullReadIsScopedToTheCompanyAndActiveTemplates) {
    auto t = get_invoice_template_core(db.pool(), tpl, own);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->name, "Abonament");
    ASSERT_EQ(t->line_items.size(), 1u);
    EXPECT_EQ(t->bank_accounts, (std::vector<TemplateBankAccountRow>{{bank, std::nullopt}}));

    // Three ids that must look alike to the caller: a template of the other company, a deactivated
    // one of this company, and 999, which was never inserted.
    const auto theirs = add_template(other, "Obcy");
    const auto deleted = add_template(own, "Usunięty");
    db.exec("UPDATE invoice_templates SET is_active = 0 WHERE id = ?", {deleted});
    for (std::int64_t id : {theirs, deleted, std::int64_t{999}}) {
        auto read = get_invoice_template_core(db.pool(), id, own);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), kNotFound);
        auto updated = update(R"({"name":"Przejęty"})", id);
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error(), kNotFound);
    }
    // The error alone would not prove that nothing was written, so the other company's row is read
    // back.
    EXPECT_EQ(db.text("SELECT name FROM invoice_templates WHERE id = ?", {theirs}), "Obcy");

    // The text is valid JSON but an object, not an array. The read has to fail and name the
    // template instead of returning it without lines. The test fixes just the start of the
    // message, up to the parser's own detail.
    db.exec("UPDATE invoice_templates SET line_items_json = '{\"a\":1}' WHERE id = ?", {tpl});
    auto broken = get_invoice_template_core(db.pool(), tpl, own);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Nieprawidłowe dane pozycji szablonu (id: " + std::to_string(tpl) + "): "))
        << broken.error();
}

TEST_F(TemplatesTest, NameOnlyUpdateTouchesNothingElse) {
    // A stored description that the payment check would refuse survives: the check does not run.
    db.exec("UPDATE invoice_templates SET payment_method = 'bogus' WHERE id = ?", {tpl});
    // Keys absent from the request leave their columns alone, while a key present with null counts
    // as a change.
    auto t = update(R"({"name":"Nowa nazwa","notes":null})");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->name, "Nowa nazwa");
    EXPECT_EQ(t->payment_method, "bogus");
    EXPECT_EQ(t->payment_description, "opis");
    // The request has no `bank_accounts` key, so the reference inserted by the fixture stays.
    EXPECT_EQ(t->bank_accounts.size(), 1u);
    // The request's null clears the fields the page may empty.
    EXPECT_EQ(t->notes, std::nullopt);
}

TEST_F(TemplatesTest, InvoiceTypeIsCheckedOnlyWhenItChanges) {
    auto refused = update(R"({"invoice_type":"VAT_CORRECTING"})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Szablon nie obsługuje typu faktury VAT_CORRECTING. Dozwolone typy: VAT, ADVANCE, MARGIN.");
    EXPECT_EQ(column("invoice_type"), "VAT");
    // VAT comes last on purpose. The stored type starts as VAT, so the order ADVANCE, MARGIN, VAT
    // makes each step a real change; VAT first would equal the stored value and skip the check.
    for (const char* allowed : {"ADVANCE", "MARGIN", "VAT"}) {
        auto ok = update(std::string(R"({"invoice_type":")") + allowed + "\"}");
        ASSERT_TRUE(ok) << ok.error();
        EXPECT_EQ(column("invoice_type"), allowed);
    }
    // RR is not among the allowed types and gets in through SQL. Sending the same RR again passes,
    // because it changes nothing, but moving from it to SIMPLIFIED is refused.
    db.exec("UPDATE invoice_templates SET invoice_type = 'RR' WHERE id = ?", {tpl});
    EXPECT_TRUE(update(R"({"invoice_type":"RR","notes":"x"})"));
    EXPECT_FALSE(update(R"({"invoice_type":"SIMPLIFIED"})"));
}

TEST_F(TemplatesTest, PaymentTermLimit) {
    struct Case {
        // nullopt means that the preference has no row at all.
        std::optional<std::string> preference;
        // Placed in the JSON without quotes, so it is read as a number.
        std::string days;
        std::string expected;
    };
    // Builds the expected refusal from the limit in force and the number given, so a case also
    // shows which limit was applied.
    auto range = [](int max, int given) {
        return "Termin płatności w szablonie musi mieścić się w zakresie 0–" + std::to_string(max) +
               " dni, podano: " + std::to_string(given) + ". Granicę zmienisz w Ustawienia → Faktury.";
    };
    // The limit is 120 when the preference is missing, zero, negative or not a number. Blanks
    // around a number are ignored: " 30 " gives a limit of 30, so 30 passes and 31 is refused.
    // Both ends of the range are allowed, as 0 and 120 show.
    const std::vector<Case> cases = {
        {std::nullopt, "120", "ok"},  {std::nullopt, "121", range(120, 121)}, {std::nullopt, "-1", range(120, -1)},
        {std::nullopt, "0", "ok"},    {"0", "121", range(120, 121)},          {"-5", "121", range(120, 121)},
        {"abc", "121", range(120, 121)}, {" 30 ", "30", "ok"},                {" 30 ", "31", range(30, 31)},
    };
    test::LogCapture log;
    for (const auto& c : cases) {
        // Removes the preference of the previous case, so that a case with nullopt really runs
        // without one.
        db.exec("DELETE FROM app_preferences WHERE key = 'max_template_payment_days'");
        if (c.preference)
            db.exec("INSERT INTO app_preferences (key, value) VALUES ('max_template_payment_days', ?)", {*c.preference});
        // A term equal to the stored one is not checked against the limit, so the column is
        // emptied to make the number of each case a change.
        db.exec("UPDATE invoice_templates SET payment_days = NULL WHERE id = ?", {tpl});
        auto result = update(R"({"payment_days":)" + c.days + "}");
        EXPECT_EQ(result ? std::string("ok") : result.error(), c.expected) << c.preference.value_or("-") << "/" << c.days;
    }
    EXPECT_TRUE(log.contains(kTarget, "Zapis szablonu odrzucony: termin płatności 121 dni poza zakresem 0–120"));

    // A stored term above a limit lowered later survives updates that leave it alone.
    db.exec("UPDATE app_preferences SET value = '60' WHERE key = 'max_template_payment_days'");
    // The preference update above finds a row because the last case of the table inserted one. The
    // stored 90 is now above the limit of 60.
    db.exec("UPDATE invoice_templates SET payment_days = 90 WHERE id = ?", {tpl});
    EXPECT_TRUE(update(R"({"name":"X"})"));
    // Sending the stored 90 again is no change and passes; 91 is a new value and meets the limit
    // of 60. Null removes the term and needs no range.
    EXPECT_TRUE(update(R"({"payment_days":90})"));
    EXPECT_FALSE(update(R"({"payment_days":91})"));
    auto cleared = update(R"({"payment_days":null})");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->payment_days, std::nullopt);
}

TEST_F(TemplatesTest, PaymentMethodDescriptionAndPositions) {
    // Blanks only: stored as NULL whenever the payment check runs.
    auto blank = update(R"({"payment_description":"   "})");
    ASSERT_TRUE(blank) << blank.error();
    EXPECT_EQ(column("payment_description"), std::nullopt);
    auto trimmed = update(R"({"payment_description":"  przelew 14 dni "})");
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(trimmed->payment_description, "przelew 14 dni");
    auto cleared = update(R"({"payment_description":null})");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->payment_description, std::nullopt);

    // "other" without a description needs a position of kind "other" to describe it.
    test::LogCapture log;
    // The description was cleared just before, and `bank` is of kind "bank", so nothing is left
    // that could describe the method.
    auto refused = update(R"({"payment_method":"other","bank_accounts":[{"bank_account_id":)" + std::to_string(bank) +
                          "}]}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Forma płatności \"Inne\" wymaga opisu płatności (OpisPlatnosci w FA(3))");
    EXPECT_TRUE(log.contains(kTarget, "Zapis szablonu odrzucony: Forma płatności"));
    // The refusal came before any write: the method is still the one from the fixture.
    EXPECT_EQ(column("payment_method"), "transfer");

    // Adding the position of kind "other" is enough for the same method to pass without a
    // description.
    auto accepted = update(R"({"payment_method":"other","bank_accounts":[{"bank_account_id":)" +
                           std::to_string(bank) + R"(},{"bank_account_id":)" + std::to_string(paypal) + "}]}");
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->payment_method, "other");
    EXPECT_EQ(accepted->payment_description, std::nullopt);  // derived again when an invoice is made
    EXPECT_EQ(accepted->bank_accounts.size(), 2u);

    // A deleted position of the company still describes the method.
    db.exec("UPDATE bank_accounts SET is_active = 0 WHERE id = ?", {paypal});
    // This request lists no positions, so the references to `bank` and `paypal` stored by the
    // update before it remain in place.
    EXPECT_TRUE(update(R"({"payment_method":"other"})"));
}

TEST_F(TemplatesTest, ReferencesStayWithinTheCompany) {
    const auto foreign_contractor =
        db.exec("INSERT INTO contractors (name, company_id) VALUES ('Obcy', ?)", {other});
    // A contractor without a company can be used by this one, as the accepted update below shows.
    const auto shared_contractor = db.exec("INSERT INTO contractors (name) VALUES ('Wspólny')");
    // Pairs of a request and its refusal. A position of another company and the unknown id 999
    // give the same message, so the existence of the foreign one is not disclosed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"bank_accounts":[{"bank_account_id":)" + std::to_string(foreign_bank) + "}]}",
         "Szablon wskazuje pozycję płatności o ID " + std::to_string(foreign_bank) + ", której nie ma w firmie"},
        {R"({"bank_accounts":[{"bank_account_id":999}]})", "Szablon wskazuje pozycję płatności o ID 999, której nie ma w firmie"},
        {R"({"contractor_id":)" + std::to_string(foreign_contractor) + "}",
         "Kontrahent o ID " + std::to_string(foreign_contractor) + " nie istnieje lub został usunięty"},
    };
    for (const auto& [json, error] : cases) {
        auto result = update(json);
        ASSERT_FALSE(result) << json;
        EXPECT_EQ(result.error(), error);
    }
    // The refused requests must leave no trace: no buyer is set and the original reference to
    // `bank` is still there once.
    EXPECT_EQ(column("contractor_id"), std::nullopt);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM template_bank_accounts WHERE template_id = ? AND bank_account_id = ?",
                       {tpl, bank}),
              1);

    auto shared = update(R"({"contractor_id":)" + std::to_string(shared_contractor) + "}");
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_EQ(shared->contractor_id, shared_contractor);
    // A buyer deleted since it was chosen does not block other changes.
    db.exec("UPDATE contractors SET is_active = 0 WHERE id = ?", {shared_contractor});
    // The request repeats the stored buyer, now inactive, next to a new name. It passes because an
    // unchanged buyer is not looked up as a new choice would be.
    EXPECT_TRUE(update(R"({"contractor_id":)" + std::to_string(shared_contractor) + R"(,"name":"Y"})"));
    auto no_buyer = update(R"({"contractor_id":null})");
    ASSERT_TRUE(no_buyer);
    EXPECT_EQ(no_buyer->contractor_id, std::nullopt);
}

TEST_F(TemplatesTest, LineDepositsAreChecked) {
    // The deposit sits on the second of two lines, so "Pozycja 2" in the messages proves that
    // lines are counted from one. The first line has no deposit, which is allowed.
    auto line = [](const std::string& deposit) {
        return R"({"line_items":[{"name":"A","quantity":1,"unit_net_price":1,"vat_rate":"23"},)"
               R"({"name":"B","quantity":1,"unit_net_price":1,"vat_rate":"23","deposit_per_unit":)" +
               deposit + "}]}";
    };
    // A deposit must be above zero with at most two decimals, so 1.005 is refused and 2.25 passes.
    // 0.1 has no exact binary form and must still count as one decimal place.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0", "Pozycja 2: kaucja za sztukę musi być większa od zera (jest 0)."},
        {"-1", "Pozycja 2: kaucja za sztukę musi być większa od zera (jest -1)."},
        {"1.005", "Pozycja 2: kaucja za sztukę może mieć najwyżej dwa miejsca po przecinku (jest 1.005)."},
        {"1.5", "ok"},
        {"2.25", "ok"},
        {"0.1", "ok"},
    };
    for (const auto& [deposit, expected] : cases) {
        auto result = update(line(deposit));
        EXPECT_EQ(result ? std::string("ok") : result.error(), expected) << deposit;
    }
    // The last accepted case is what remains stored, so 0.1 has to stay at the end of the table
    // for the check below.
    auto stored = db::models::line_items_from_json(column("line_items_json").value_or(""));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[1].deposit_per_unit, 0.1);
}

TEST_F(TemplatesTest, ReferenceReplacement) {
    // The middle row has no position id. It must survive the round trip at its own place, not be
    // dropped.
    const std::vector<TemplateBankAccountRow> three = {
        {bank, "Rachunek główny"}, {std::nullopt, std::nullopt}, {paypal, std::nullopt}};
    ASSERT_TRUE(replace_template_bank_accounts(db.pool(), tpl, three));
    EXPECT_EQ(get_template_bank_accounts(db.pool(), tpl), three);
    // Display order is taken from the place in the vector, counted from zero.
    EXPECT_EQ(db.text("SELECT group_concat(display_order) FROM template_bank_accounts WHERE template_id = ?", {tpl}),
              "0,1,2");
    // A failed insert rolls the whole replacement back.
    auto failed = replace_template_bank_accounts(db.pool(), tpl, std::vector<TemplateBankAccountRow>{{bank, {}}, {12345, {}}});
    ASSERT_FALSE(failed);
    // The first row is inserted and the second fails, as 12345 is no position's id; hence idx=1,
    // the zero-based place of the failing row.
    EXPECT_TRUE(failed.error().starts_with("replace_template_bank_accounts(template_id=" + std::to_string(tpl) +
                                           ", idx=1) INSERT: "))
        << failed.error();
    // The old three rows are back, so the removal that precedes the inserts is undone as well.
    EXPECT_EQ(get_template_bank_accounts(db.pool(), tpl), three);

    // An empty list is a valid replacement and removes the references.
    ASSERT_TRUE(replace_template_bank_accounts(db.pool(), tpl, {}));
    EXPECT_TRUE(get_template_bank_accounts(db.pool(), tpl)->empty());
}

}  // namespace
}  // namespace fakton::commands
