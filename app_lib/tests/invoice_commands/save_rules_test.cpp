// The window's save ("create_invoice", "update_invoice" through the command router) holds an
// invoice to what it may hold, as every other way in does: NIP check digits, a correction's
// before-state, the rate date and "pln"; and the correction editor starts from the before-state
// the save holds it to.

#include <gtest/gtest.h>
#include <spdlog/fmt/fmt.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "commands/invoices/create.hpp"
#include "nbp/rates.hpp"
#include "records/json_record.hpp"
#include "support/command_db.hpp"
#include "support/fa3_schema.hpp"

namespace fakton::test {
namespace {

using db::models::CreateInvoicePayload;

// Fixture for tests that send payloads through call() and read the reply. It adds two builders:
// correction() for a whole correcting invoice and service() for one line at rate 23. Tests that
// need another original or other line fields define local lambdas, and one named `correction`
// hides the member of that name.
class SaveRules : public CommandDb {
protected:
    void SetUp() override {
        // Nothing listens there: the rates the requests bring are taken as given.
        ::setenv(nbp::nbp_base_address_env, "http://127.0.0.1:1", 1);  // NOLINT(concurrency-mt-unsafe): no thread yet
        // Runs after setenv, so whatever the base sets up already finds the local address.
        // TearDown unsets the variable, so a later test in the same process doesn't inherit it.
        CommandDb::SetUp();
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's threads have ended
    void TearDown() override { ::unsetenv(nbp::nbp_base_address_env); }

    // A correction of company A's accepted invoice (one line, 1 × 100.00 at 23).
    CreateInvoicePayload correction(std::vector<db::models::CreateInvoiceLinePayload> lines) const {
        // Fields not overwritten below keep what request() gives, the issue date among them, so
        // the correction is dated like the plain invoice.
        auto p = request();
        p.invoice_number = "KOR/1/2025";
        p.invoice_type = records::InvoiceType::VAT_CORRECTING;
        p.correction_reason = "Zmiana ceny";
        p.correction_type = "1";
        p.original_invoice_ids.emplace(std::vector<std::int64_t>{a_.issued.at("accepted")});
        p.line_items = std::move(lines);
        return p;
    }

    // Builds one line at rate 23. The before flag is written only when asked for; otherwise the
    // field keeps its default, as on the lines of an ordinary invoice.
    static db::models::CreateInvoiceLinePayload service(double quantity, double price, bool before = false) {
        db::models::CreateInvoiceLinePayload l;
        l.name = "Usługa";
        l.quantity = quantity;
        l.unit_net_price = price;
        l.vat_rate = "23";
        if (before) l.is_before_correction = true;
        return l;
    }
};

// One row of the save table. `change` turns a fresh valid request into the case's payload and may
// replace it whole. `refusal` is compared with the entire error text, so a reworded message has to
// be changed here too. `saved` is optional: it is tested for emptiness before the call, and runs
// for both the create and the update.
struct SaveCase {
    const char* name;
    std::function<void(CreateInvoicePayload&)> change;
    std::string refusal;  // empty: saved
    std::function<void(const nlohmann::json& saved)> saved = {};  // over the stored invoice's details
};

// Runs one table through both commands, so a rule enforced in create but not in update fails here.
// For an update, a valid draft is created first and the case's payload is then sent with that
// draft's id. Expected refusals are the exact Polish texts, with amounts written with a decimal
// comma.
TEST_F(SaveRules, TheWindowsCreateAndEditRefuseWhatNoInvoiceMayHold) {
    const auto& self = *this;
    // The NIP check digit is the weighted sum of the first nine digits (weights 6 5 7 2 3 4 5 6 7)
    // modulo 11. For 779243352 the sum is 227 and 227 mod 11 is 7, so a final 8 is wrong. For
    // 123456321 it is 118, which gives 8, so 1234563218 holds once PL, dashes and blanks are gone.
    // A correction with an after-line alone has nothing to subtract, so its net total is the
    // line's full 90.
    const std::vector<SaveCase> cases{
        {"valid NIP", [](CreateInvoicePayload&) {}, ""},
        {"NIP with a wrong check digit", [](CreateInvoicePayload& p) { p.contractor_nip = "7792433528"; },
         "Niepoprawny NIP kontrahenta \"7792433528\": oczekiwano 10 cyfr (myślniki i spacje są dozwolone) z poprawną "
         "cyfrą kontrolną — sprawdź, czy nie ma pomyłki"},
        {"NIP with PL, dashes and blanks", [](CreateInvoicePayload& p) { p.contractor_nip = "PL 123-456-32-18"; }, "",
         [](const nlohmann::json& saved) { EXPECT_EQ(saved["contractor_snapshot"]["nip"], "1234563218"); }},
        {"correction with the stored before-state",
         [&](CreateInvoicePayload& p) { p = self.correction({service(1, 100, true), service(1, 90)}); }, ""},
        {"correction stating another quantity before",
         [&](CreateInvoicePayload& p) { p = self.correction({service(2, 100, true), service(1, 100)}); },
         "Pozycja 1 korekty (stan przed korektą): ilość 2 różni się od pozycji 1 faktury " +
             scalar("SELECT invoice_number FROM invoices WHERE id = ?", {a_.issued.at("accepted")}) +
             ", gdzie wynosi 1. Stan przed korektą musi powtarzać dane faktury korygowanej — popraw go albo wskaż "
             "właściwą fakturę."},
        {"correction of an after-line alone: a line it adds",
         [&](CreateInvoicePayload& p) { p = self.correction({service(1, 90)}); }, "",
         [](const nlohmann::json& saved) { EXPECT_EQ(saved["invoice"]["net_total"], 90.0); }},
        {"rate date after the issue date",
         [](CreateInvoicePayload& p) {
             p.currency_code = "EUR";
             // One day after the issue date of 2025-03-12, so the earliest date that is too late.
             // The rate itself is the same 4.18 in both fields, which leaves the date as the one
             // thing wrong.
             p.exchange_rate_info = db::models::ExchangeRateInfo{4.18, "2025-03-13", std::nullopt};
             p.vat_exchange_rate = 4.18;
         },
         "Data kursu waluty (2025-03-13) jest późniejsza niż data wystawienia faktury (2025-03-12). Kurs przelicza się "
         "według dnia wystawienia lub wcześniejszego — popraw datę kursu albo datę wystawienia."},
        {"\"pln\"", [](CreateInvoicePayload& p) { p.currency_code = "pln"; }, "",
         [](const nlohmann::json& saved) { EXPECT_EQ(saved["invoice"]["currency_code"], "PLN"); }},
        {"a price of tens of millions", [](CreateInvoicePayload& p) { p.line_items[0].unit_net_price = 98765432.10; },
         "", [](const nlohmann::json& saved) { EXPECT_EQ(saved["line_items"][0]["net_amount"], 98765432.10); }},
        {"a price of 16 significant digits",
         [](CreateInvoicePayload& p) { p.line_items[0].unit_net_price = 99999999999999.99; },
         "Cena jednostkowa pozycji 1 ma więcej niż 15 cyfr znaczących, a program przechowuje liczby dokładnie tylko do "
         "15 cyfr: dokument mógłby podać inną wartość, niż wpisano. Podaj ją z najwyżej 15 cyframi znaczącymi."},
        {"charges of 17 digits",
         [](CreateInvoicePayload& p) {
             // Each charge alone has 16 digits and stays within the bound; their sum,
             // 18,000,000,000,000,000, has 17. The refusal therefore has to come from the total
             // and not from a single entry.
             for (const double amount : {9e15, 9e15})
                 p.payment_adjustments.push_back({records::PaymentAdjustmentKind::charge, amount, "Opłata"});
         },
         "Suma obciążeń może mieć najwyżej 16 cyfr przed przecinkiem (wynosi 18000000000000000,00)."},
        {"deductions of 17 digits",
         [](CreateInvoicePayload& p) {
             // 9e15 + 1e15 is 10,000,000,000,000,000, the smallest whole number with 17 digits, so
             // this case stands right on the edge of the limit.
             for (const double amount : {9e15, 1e15})
                 p.payment_adjustments.push_back({records::PaymentAdjustmentKind::deduction, amount, "Zwrot"});
         },
         "Suma odliczeń może mieć najwyżej 16 cyfr przed przecinkiem (wynosi 10000000000000000,00)."},
        {"an amount due of 17 digits",
         [](CreateInvoicePayload& p) {
             // These charges add up to 9,999,999,999,999,877, still 16 digits, so the limit on
             // charges lets them through. The invoice's own 123.00 brings the amount due to
             // 10,000,000,000,000,000, which is what the refusal reports. Changing the gross
             // amount of request() would move this case off its edge.
             for (const double amount : {9e15, 999999999999877.0})
                 p.payment_adjustments.push_back({records::PaymentAdjustmentKind::charge, amount, "Opłata"});
         },
         "Kwota do zapłaty może mieć najwyżej 16 cyfr przed przecinkiem (wynosi 10000000000000000,00)."},
    };
    for (const char* command : {"create_invoice", "update_invoice"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(command) + ": " + c.name);
            auto p = request();
            // Set before `change` runs, because the correction cases assign a whole new payload
            // and bring their own number, KOR/1/2025. That is why the clean-up below lists two
            // numbers.
            p.invoice_number = "FV/R/1";
            c.change(p);
            nlohmann::json args{{"payload", records::to_json_value(p)}};
            // Wrapped in std::string so the texts are compared; two `const char*` would be
            // compared by address.
            if (std::string(command) == "update_invoice") {
                // The edit of a draft saved valid, of the same kind and links.
                auto valid = c.refusal.empty() ? p : request();
                // A refused correction can't serve as its own draft, so the draft is one that
                // changes nothing: 1 × 100 before and 1 × 100 after. An unset invoice type counts
                // as plain VAT here.
                if (db::models::is_correcting(p.invoice_type.value_or(records::InvoiceType::VAT)))
                    valid = correction({service(1, 100, true), service(1, 100)});
                // The draft takes the payload's number, so the DELETE at the end of the round
                // finds it even when the update is refused and the draft stays as it was.
                valid.invoice_number = p.invoice_number;
                auto made = call("create_invoice", {{"payload", records::to_json_value(valid)}});
                // A failed ASSERT leaves the whole test, not just this case: later cases don't run
                // and the DELETE is skipped. It has to be one, since the next line reads the id
                // out of the result.
                ASSERT_TRUE(made) << made.error();
                args["id"] = (*made)["invoice"]["id"];
            }
            auto answer = call(command, args);
            if (c.refusal.empty()) {
                ASSERT_TRUE(answer) << answer.error();
                // The trip through text gives the callback the plain nlohmann::json it takes,
                // whatever JSON type the reply has.
                if (c.saved) c.saved(nlohmann::json::parse(answer->dump()));
            } else {
                ASSERT_FALSE(answer);
                EXPECT_EQ(answer.error(), c.refusal);
            }
            // Cases reuse the same two numbers, so the row of this round is removed before the
            // next. After a refused update this removes the draft.
            run("DELETE FROM invoices WHERE invoice_number IN ('FV/R/1', 'KOR/1/2025')");
        }
    }
}

// Every form of a correction the document's sums carry is saved through the window's create and
// edit — a line added, a difference (a rebate at a negative price), a removal — and a
// before-line is held to its stored line wholly: its discount too, and among two lines of one
// name to the one it stands for.
TEST_F(SaveRules, TheWindowsSaveTakesEveryCorrectionFormAndHoldsTheBeforeLineWhole) {
    // Like service(), but with a free name and an optional discount. An omitted discount leaves
    // the field empty, and the refusals below report such a line as having 0%.
    const auto line = [](const char* name, double quantity, double price, std::optional<double> discount = {},
                         bool before = false) {
        db::models::CreateInvoiceLinePayload l;
        l.name = name;
        l.quantity = quantity;
        l.unit_net_price = price;
        l.vat_rate = "23";
        l.discount_percent = discount;
        if (before) l.is_before_correction = true;
        return l;
    };
    auto issued = request();
    issued.invoice_number = "FV/K/2";
    // The order matters, since refusals name the stored line by position: Usługa is 1, Towar E
    // with 10% is 2, Towar E without a discount is 3 and Towar G is 4. The two Towar E lines
    // differ in the discount alone, so a before-line has to be matched on more than its name.
    issued.line_items = {line("Usługa", 1, 100), line("Towar E", 4, 50, 10), line("Towar E", 4, 50),
                         line("Towar G", 2, 100, 5)};
    auto made = call("create_invoice", {{"payload", records::to_json_value(issued)}});
    ASSERT_TRUE(made) << made.error();
    const std::int64_t original = (*made)["invoice"]["id"];
    // Acceptance is written straight into the table, as the test sends nothing to KSeF. The
    // corrections below then refer to an invoice that has a KSeF number.
    run("UPDATE invoices SET ksef_status = 'accepted', ksef_number = '5260250274-20250312-ABCDEF012399-AB' WHERE id = "
        "?",
        {original});
    // Hides the fixture's correction(), which points at another accepted invoice; this one
    // corrects FV/K/2. The number is fixed, and the clean-up below relies on it.
    const auto correction = [&](std::vector<db::models::CreateInvoiceLinePayload> lines) {
        auto p = request();
        p.invoice_number = "KOR/K/9";
        p.invoice_type = records::InvoiceType::VAT_CORRECTING;
        p.correction_reason = "Zmiana";
        p.correction_type = "1";
        p.original_invoice_ids.emplace(std::vector<std::int64_t>{original});
        p.line_items = std::move(lines);
        return p;
    };
    const std::string tail =
        ". Stan przed korektą musi powtarzać dane faktury korygowanej — popraw go albo wskaż właściwą fakturę.";
    // A before-line counts negative and an after-line positive: removing Usługa gives -100, and
    // Towar E going from 4 × 50 to 4 × 45 gives 180 - 200 = -20. In the last case 55.00 fits
    // neither Towar E line. Position 3 differs in price alone while position 2 differs in discount
    // as well, so the refusal must name position 3.
    const struct {
        const char* name;
        CreateInvoicePayload correction;
        std::string refusal;  // empty: saved
        // Read only when `refusal` is empty; the refused rows leave it at 0.
        double net_total = 0;
    } cases[] = {
        {"an added line alone", correction({line("Dojazd", 1, 50)}), "", 50.0},
        {"a rebate line alone", correction({line("Rabat", 1, -20)}), "", -20.0},
        {"a removal alone", correction({line("Usługa", 1, 100, {}, true)}), "", -100.0},
        {"a discount the line lacks", correction({line("Usługa", 1, 100, 10, true), line("Usługa", 1, 90)}),
         "Pozycja 1 korekty (stan przed korektą): rabat 10% różni się od pozycji 1 faktury FV/K/2, gdzie wynosi 0%" +
             tail},
        {"without the discount the line has", correction({line("Towar G", 2, 100, {}, true), line("Towar G", 2, 90)}),
         "Pozycja 1 korekty (stan przed korektą): rabat 0% różni się od pozycji 4 faktury FV/K/2, gdzie wynosi 5%" +
             tail},
        {"the second of two lines of one name", correction({line("Towar E", 4, 50, {}, true), line("Towar E", 4, 45)}),
         "", -20.0},
        {"the second of two lines of one name, named",
         correction({line("Towar E", 4, 55, {}, true), line("Towar E", 4, 50)}),
         "Pozycja 1 korekty (stan przed korektą): cena jednostkowa netto 55,00 różni się od pozycji 3 faktury FV/K/2, "
         "gdzie wynosi 50,00" +
             tail},
    };
    for (const char* command : {"create_invoice", "update_invoice"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(command) + ": " + c.name);
            nlohmann::json args{{"payload", records::to_json_value(c.correction)}};
            if (std::string(command) == "update_invoice") {
                // The draft to edit is a correction without effect: Usługa 1 × 100 before and
                // after. It carries the same number as the case, so an accepted edit keeps the
                // number and a refused one leaves a draft the DELETE still finds.
                const auto valid = correction({line("Usługa", 1, 100, {}, true), line("Usługa", 1, 100)});
                auto draft = call("create_invoice", {{"payload", records::to_json_value(valid)}});
                ASSERT_TRUE(draft) << draft.error();
                args["id"] = (*draft)["invoice"]["id"];
            }
            auto answer = call(command, args);
            if (c.refusal.empty()) {
                ASSERT_TRUE(answer) << answer.error();
                EXPECT_EQ((*answer)["invoice"]["net_total"], c.net_total);
            } else {
                ASSERT_FALSE(answer);
                EXPECT_EQ(answer.error(), c.refusal);
            }
            // Removes the correction alone. The original FV/K/2 is created once and has to outlive
            // the loop, because the payloads in the table hold its id.
            run("DELETE FROM invoices WHERE invoice_number = 'KOR/K/9'");
        }
    }
}

// A supplier's account the window saves as printed comes back with the warning the command
// line and the agent's tools give, so the editor can show it; a valid one, or an issued
// invoice's own account, with none.
TEST_F(SaveRules, TheWindowsSaveRepliesWithTheWarningOnASuppliersAccount) {
    // The mistyped number differs from the valid NRB in its last digit, 5 instead of 4, so length
    // and form can't tell them apart. The US account has 12 digits and fails on form already.
    const struct {
        const char* name;
        records::Direction direction;
        const char* account;
        bool warned;
    } cases[] = {
        {"received, a mistyped NRB", records::Direction::received, "61109010140000071219812875", true},
        {"received, a US account", records::Direction::received, "000123456789", true},
        {"received, an NRB", records::Direction::received, "61109010140000071219812874", false},
        {"issued, an NRB", records::Direction::issued, "61109010140000071219812874", false},
    };
    // Counts across both commands, giving Z/W/1 to Z/W/8. This test deletes nothing between cases,
    // so each save needs a number of its own.
    int n = 0;
    for (const char* command : {"create_invoice", "update_invoice"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(command) + ": " + c.name);
            auto p = request();
            p.direction = c.direction;
            p.invoice_number = "Z/W/" + std::to_string(++n);
            db::models::CreateInvoiceBankAccountPayload account;
            account.account_name = "Dostawcy";
            account.account_number = c.account;
            p.bank_accounts = {account};
            nlohmann::json args{{"payload", records::to_json_value(p)}};
            if (std::string(command) == "update_invoice") {
                // The draft is saved without an account, so its reply must have no warnings. A
                // warning after the update can then come only from the account the update brings.
                auto plain = p;
                plain.bank_accounts.clear();
                auto made = call("create_invoice", {{"payload", records::to_json_value(plain)}});
                ASSERT_TRUE(made) << made.error();
                EXPECT_FALSE(made->contains("warnings")) << *made;
                args["id"] = (*made)["invoice"]["id"];
            }
            auto answer = call(command, args);
            ASSERT_TRUE(answer) << answer.error();
            // The account comes back exactly as sent, the faulty ones included: the save warns and
            // doesn't correct or drop the number.
            EXPECT_EQ((*answer)["bank_accounts"][0]["account_number"], c.account);
            if (!c.warned) {
                // With nothing to warn of, the key is absent altogether, not present with an empty
                // list.
                EXPECT_FALSE(answer->contains("warnings")) << *answer;
                continue;
            }
            ASSERT_TRUE(answer->contains("warnings")) << *answer;
            // Compared with a whole one-element array, so a second warning or a repeated one fails
            // too. The text names the account holder and quotes the number as saved.
            EXPECT_EQ((*answer)["warnings"],
                      nlohmann::ordered_json::array({std::string("Rachunek dostawcy \"Dostawcy\": ") + c.account +
                                                     " nie jest poprawnym numerem NRB ani IBAN. "
                                                     "Zapisano go tak, jak jest na fakturze — sprawdź "
                                                     "go przed zapłatą; plik przelewów go pominie."}));
        }
    }
}

// The correction editor starts from the invoice as its finalised corrections left it
// ("get_invoice_lines_as_corrected"): the lines one changed at their new state, one it added,
// none it took off; a draft correction does not count, nor one issued after the new
// correction's date, nor the correction being edited itself. A second correction started from
// that state is saved and finalised.
TEST_F(SaveRules, ACorrectionStartsFromTheInvoiceAsItsFinalisedCorrectionsLeftIt) {
    const auto line = [](const char* name, double quantity, double price, const char* rate = "23",
                         bool before = false) {
        db::models::CreateInvoiceLinePayload l;
        l.name = name;
        l.quantity = quantity;
        l.unit_net_price = price;
        l.vat_rate = rate;
        if (before) l.is_before_correction = true;
        return l;
    };
    // ASSERT_* can't be used in a lambda that returns a value, so a failure is recorded with
    // EXPECT and 0 is returned. Callers that go on to use the id check that it is above 0.
    const auto create = [&](const CreateInvoicePayload& p) -> std::int64_t {
        auto made = call("create_invoice", {{"payload", records::to_json_value(p)}});
        EXPECT_TRUE(made) << made.error();
        return made ? (*made)["invoice"]["id"].get<std::int64_t>() : 0;
    };
    const auto finalise = [&](std::int64_t id) {
        auto done = call("finalize_invoice", {{"invoiceId", id}});
        EXPECT_TRUE(done) << done.error();
    };
    // The lines of the answer as "name quantity × price rate", and the corrections it applied.
    const auto state_of = [&](const nlohmann::json& args) -> std::pair<std::vector<std::string>, nlohmann::json> {
        auto answer = call("get_invoice_lines_as_corrected", args);
        // On an error the failure is recorded here and an empty pair returned. Its JSON half is
        // null, which differs from the empty array expected when no correction applies, so the
        // caller's comparison fails as well.
        if (!answer) {
            ADD_FAILURE() << answer.error();
            return {};
        }
        const auto got = nlohmann::json::parse(answer->dump());
        std::vector<std::string> lines;
        for (const auto& l : got["line_items"]) {
            // The state offered to the editor holds plain lines; the editor makes the before and
            // after copies itself.
            EXPECT_FALSE(l["is_before_correction"].get<bool>());
            // Lines become text such as "Towar A 10 × 100.00 23", so one comparison covers order,
            // count and values, and a failure prints readably. The quantity appears without
            // trailing zeros, the price with two decimals.
            lines.push_back(fmt::format("{} {} × {:.2f} {}", l["name"].get<std::string>(), l["quantity"].get<double>(),
                                        l["unit_net_price"].get<double>(), l["vat_rate"].get<std::string>()));
        }
        return {lines, got["corrections"]};
    };

    // This row is inserted by the two tests here that call finalize_invoice and by none of the
    // others.
    run("INSERT INTO ksef_certificates (company_id, serial_number, certificate_type, enrollment_status, valid_to) "
        "VALUES (?, 'SN-1', 'offline', 'active', '2099-12-31T00:00:00Z')",
        {a_.id});
    auto issued = request();
    issued.invoice_number = "FV/K/1";
    issued.line_items = {line("Towar A", 10, 100), line("Towar B", 3, 50, "8")};
    const std::int64_t original = create(issued);
    ASSERT_GT(original, 0);
    run("UPDATE invoices SET ksef_status = 'accepted', ksef_number = '5260250274-20250312-ABCDEF012345-AB' WHERE id = "
        "?",
        {original});
    // Unlike the other builders it takes the issue date, which the order of corrections depends
    // on; the sale date follows it, so the two never disagree.
    const auto correction = [&](const char* number, const char* issue_date,
                                std::vector<db::models::CreateInvoiceLinePayload> lines) {
        auto p = request();
        p.invoice_number = number;
        p.issue_date = issue_date;
        p.sale_date = issue_date;
        p.invoice_type = records::InvoiceType::VAT_CORRECTING;
        p.correction_reason = "Zmiana ilości";
        p.correction_type = "1";
        p.original_invoice_ids.emplace(std::vector<std::int64_t>{original});
        p.line_items = std::move(lines);
        return p;
    };

    const auto as_issued = std::vector<std::string>{"Towar A 10 × 100.00 23", "Towar B 3 × 50.00 8"};
    // With no correction applied the list is an empty array, not null.
    EXPECT_EQ(state_of({{"id", original}}), std::make_pair(as_issued, nlohmann::json::array()));

    // The first: Towar A 10 → 12, Towar B taken off, Towar C added.
    const std::int64_t first = create(correction("KOR/K/1", "2025-03-20",
                                                 {line("Towar A", 10, 100, "23", true), line("Towar A", 12, 100),
                                                  line("Towar B", 3, 50, "8", true), line("Towar C", 1, 10)}));
    // A draft counts for nothing yet.
    EXPECT_EQ(state_of({{"id", original}}), std::make_pair(as_issued, nlohmann::json::array()));
    // From here the first correction counts. Towar A has a before and an after, so its state
    // becomes 12. Towar B has a before-line alone and disappears. Towar C has an after-line alone
    // and is added at the end.
    finalise(first);
    const auto after_first = std::vector<std::string>{"Towar A 12 × 100.00 23", "Towar C 1 × 10.00 23"};
    EXPECT_EQ(state_of({{"id", original}, {"issueDate", "2025-03-25"}}),
              std::make_pair(after_first, nlohmann::json::array({"KOR/K/1"})));
    // A new correction stands after every issued one whatever its date (dated before the first,
    // its save is refused): it starts from the state the first left.
    EXPECT_EQ(state_of({{"id", original}, {"issueDate", "2025-03-19"}}),
              std::make_pair(after_first, nlohmann::json::array({"KOR/K/1"})));

    // The second, started from that state as the editor does (each line before and after),
    // with Towar A changed again; a draft of another correction stands beside it.
    const std::int64_t draft =
        create(correction("KOR/K/D", "2025-03-21", {line("Towar A", 12, 100, "23", true), line("Towar A", 20, 100)}));
    // This draft would take Towar A from 12 to 20. The states expected below show 12 or 15 and
    // don't list KOR/K/D, so a draft that leaked into the result would be noticed.
    ASSERT_GT(draft, 0);
    // Called directly and not through state_of(), because the fields themselves are needed to
    // build the next correction.
    auto answer = call("get_invoice_lines_as_corrected", {{"id", original}, {"issueDate", "2025-03-25"}});
    ASSERT_TRUE(answer) << answer.error();
    const auto start = nlohmann::json::parse(answer->dump());
    std::vector<db::models::CreateInvoiceLinePayload> lines;
    for (const auto& l : start["line_items"]) {
        const auto name = l["name"].get<std::string>();
        const auto rate = l["vat_rate"].get<std::string>();
        const auto quantity = l["quantity"].get<double>();
        const auto price = l["unit_net_price"].get<double>();
        // line() takes C strings, so name and rate are kept in named locals that outlive both
        // calls.
        lines.push_back(line(name.c_str(), quantity, price, rate.c_str(), true));
        // Towar A goes from 12 to 15. Towar C is repeated unchanged, as the editor sends it, and
        // its pair cancels out.
        lines.push_back(line(name.c_str(), name == "Towar A" ? 15 : quantity, price, rate.c_str()));
    }
    const std::int64_t second = create(correction("KOR/K/2", "2025-03-25", lines));
    ASSERT_GT(second, 0);
    // -12 × 100 + 15 × 100 for Towar A and -10 + 10 for Towar C make 300. Had the before-line been
    // the original 10 pieces, the result would be 500. scalar() gives text, hence "300.0".
    EXPECT_EQ(scalar("SELECT net_total FROM invoices WHERE id = ?", {second}), "300.0");
    finalise(second);
    EXPECT_EQ(status_of(second), "ready_to_send");
    const auto after_second = std::vector<std::string>{"Towar A 15 × 100.00 23", "Towar C 1 × 10.00 23"};
    // The corrections are listed in the order applied, and Towar A shows 15, the state of the last
    // one, not a sum of the changes.
    EXPECT_EQ(state_of({{"id", original}}),
              std::make_pair(after_second, nlohmann::json::array({"KOR/K/1", "KOR/K/2"})));
    // The second, opened for an edit, starts where it started: after the first only.
    EXPECT_EQ(state_of({{"id", original}, {"issueDate", "2025-03-25"}, {"correctionId", second}}),
              std::make_pair(after_first, nlohmann::json::array({"KOR/K/1"})));

    // Refused: a date that is none, an invoice of another company.
    auto bad_date = call("get_invoice_lines_as_corrected", {{"id", original}, {"issueDate", "2025-02-30"}});
    // 2025-02-30 has the right shape but is no day of the calendar, so a check of the pattern
    // alone would let it through.
    ASSERT_FALSE(bad_date);
    EXPECT_EQ(bad_date.error(), "Nieprawidłowy format daty wystawienia: oczekiwano RRRR-MM-DD, otrzymano '2025-02-30'");
    auto other = call("get_invoice_lines_as_corrected", {{"id", b_.issued.at("accepted")}});
    ASSERT_FALSE(other);
    // One message covers an invoice that doesn't exist and one that belongs to another company, so
    // the reply doesn't tell the caller which it is.
    EXPECT_EQ(other.error(),
              fmt::format("Faktura o id={} nie istnieje lub nie należy do tej firmy", b_.issued.at("accepted")));
}

// An invoice whose lines were given gross prices (as the command line, an agent or an import
// give them) is corrected through the window as its editor sends the correction: each
// before-line states the stored line's gross price alone, as the line is priced, and the
// after-line starts as its copy. One after-line takes 3 × 27.10 down to 2: saved, finalised,
// its document valid and its sums the change. The editor's tests hold the same lines.
TEST_F(SaveRules, AGrossPricedInvoiceIsCorrectedAsTheWindowsEditorSendsIt) {
    // States one price per line: given a gross price, the net price is sent as 0 and the `net`
    // argument is ignored; without one, the net price is used.
    const auto priced = [](const char* name, double quantity, std::optional<double> gross, double net,
                           std::optional<double> discount = {}) {
        db::models::CreateInvoiceLinePayload l;
        l.name = name;
        l.quantity = quantity;
        l.unit_gross_price = gross;
        l.unit_net_price = gross ? 0.0 : net;
        l.vat_rate = "23";
        l.discount_percent = discount;
        return l;
    };
    auto issued = request();
    issued.invoice_number = "FV/B/1";
    issued.line_items = {priced("Kawa", 3, 27.10, 0),       priced("Herbata", 1, 12.31, 0),
                         priced("Cukier", 3, 10.00, 0, 10), priced("Miód", 1, 12.31, 0, 10),
                         priced("Usługa", 3, {}, 22.03),    priced("Towar", 3, {}, 50, 10)};
    // Calls the core function directly with the payload struct and the company id, so this invoice
    // doesn't pass through the command router. The correction below does.
    auto made = commands::invoices::create_invoice_core(*pool_, state_->nbp, a_.id, issued);
    ASSERT_TRUE(made) << made.error();
    const std::int64_t original = made->invoice.invoice.id;
    run("UPDATE invoices SET ksef_status = 'accepted', ksef_number = '5260250274-20250312-ABCDEF012377-AB' WHERE id = "
        "?",
        {original});
    run("INSERT INTO ksef_certificates (company_id, serial_number, certificate_type, enrollment_status, valid_to) "
        "VALUES (?, 'SN-1', 'offline', 'active', '2099-12-31T00:00:00Z')",
        {a_.id});

    // What the editor starts from: each line with the gross price it is priced from and its mode.
    auto answer = call("get_invoice_lines_as_corrected", {{"id", original}, {"issueDate", "2025-03-12"}});
    ASSERT_TRUE(answer) << answer.error();
    const auto start = nlohmann::json::parse(answer->dump());
    // Field order in the text: name, quantity, mode, gross unit price or "-", net unit price, then
    // the line's net, VAT and gross amounts.
    std::vector<std::string> stored;
    for (const auto& l : start["line_items"])
        stored.push_back(fmt::format("{} {} {} {} {:.2f} {:.2f} {:.2f} {:.2f}", l["name"].get<std::string>(),
                                     l["quantity"].get<double>(), l["calc_mode"].get<std::string>(),
                                     l["unit_gross_price"].is_null()
                                         ? std::string("-")
                                         : fmt::format("{:.2f}", l["unit_gross_price"].get<double>()),
                                     l["unit_net_price"].get<double>(), l["net_amount"].get<double>(),
                                     l["vat_amount"].get<double>(), l["gross_amount"].get<double>()));
    // From gross: 3 × 27.10 = 81.30, VAT 81.30 × 23/123 = 15.20, net 66.10. The shown net price is
    // 27.10 / 1.23 = 22.03, and 3 × 22.03 is 66.09, one grosz less. A gross price is already
    // discounted, while the net price beside it is before the discount: Cukier has 10.00 / 1.23 /
    // 0.9 = 9.03. Lines priced from net apply the discount to the amount: 3 × 50 × 0.9 = 135.00.
    EXPECT_EQ(stored, (std::vector<std::string>{
                          "Kawa 3 w_stu 27.10 22.03 66.10 15.20 81.30",
                          "Herbata 1 w_stu 12.31 10.01 10.01 2.30 12.31",
                          "Cukier 3 w_stu 10.00 9.03 24.39 5.61 30.00",
                          "Miód 1 w_stu 12.31 11.12 10.01 2.30 12.31",
                          "Usługa 3 od_stu - 22.03 66.09 15.20 81.29",
                          "Towar 3 od_stu - 50.00 135.00 31.05 166.05",
                      }));

    // The lines as the editor's payload writes them: a line priced from gross with that price
    // alone; each before-line, then its after-line.
    const auto sent = [](const nlohmann::json& l, bool before, double quantity) {
        // The stored gross price decides how the line is sent. If there is one, the net price goes
        // as 0, so the rounded 22.03 is never offered as the price; if not, the stored net price
        // is sent and the gross one stays null.
        const bool from_gross = !l["unit_gross_price"].is_null();
        // Written as raw JSON, not through the payload struct, so the explicit nulls reach the
        // command as keys. The 0 is wrapped in json because both branches of the conditional need
        // a common type.
        return nlohmann::json{{"name", l["name"]},
                              {"unit", l["unit"]},
                              {"quantity", quantity},
                              {"unit_net_price", from_gross ? nlohmann::json(0) : l["unit_net_price"]},
                              {"calc_mode", l["calc_mode"]},
                              {"unit_gross_price", l["unit_gross_price"]},
                              {"vat_rate", l["vat_rate"]},
                              {"discount_percent", l["discount_percent"]},
                              {"pkwiu", nullptr},
                              {"gtu_code", nullptr},
                              {"cn_code", nullptr},
                              {"description", nullptr},
                              {"vat_exemption_reason_type", nullptr},
                              {"vat_exemption_reason", nullptr},
                              {"deposit_per_unit", nullptr},
                              {"is_before_correction", before}};
    };
    auto correction = request();
    correction.invoice_number = "KOR/B/1";
    correction.invoice_type = records::InvoiceType::VAT_CORRECTING;
    correction.correction_reason = "Zwrot części towaru";
    correction.correction_type = "1";
    correction.original_invoice_ids.emplace(std::vector<std::int64_t>{original});
    auto payload = nlohmann::json::parse(records::to_json_value(correction).dump());
    // The header is taken from the serialised struct, but its lines are replaced: what request()
    // put there must not reach the correction.
    payload["line_items"] = nlohmann::json::array();
    for (const auto& l : start["line_items"]) {
        const double quantity = l["quantity"].get<double>();
        payload["line_items"].push_back(sent(l, true, quantity));
        // Before and after alternate, so Kawa takes positions 1 and 2. It is the one line that
        // changes, from 3 to 2; the other five pairs cancel out.
        payload["line_items"].push_back(sent(l, false, l["name"] == "Kawa" ? 2.0 : quantity));
    }

    // The before-line priced from the net price shown beside the gross one is not the line.
    auto from_net = payload;
    // Index 0 is the before-line of Kawa. Priced at 22.03 net it comes to 66.09 against the stored
    // 66.10, and that single grosz is enough for a refusal. The change is made on a copy, so
    // `payload` stays valid for the save below.
    from_net["line_items"][0]["unit_net_price"] = 22.03;
    from_net["line_items"][0]["unit_gross_price"] = nullptr;
    auto refused = call("create_invoice", {{"payload", from_net}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Pozycja 1 korekty (stan przed korektą): wartość netto 66,09 różni się od pozycji 1 faktury FV/B/1, "
              "gdzie wynosi 66,10. Stan przed korektą musi powtarzać dane faktury korygowanej — popraw go albo "
              "wskaż właściwą fakturę.");

    auto saved = call("create_invoice", {{"payload", payload}});
    ASSERT_TRUE(saved) << saved.error();
    const auto invoice = nlohmann::json::parse(saved->dump())["invoice"];
    // One coffee back: 2 × 27.10 = 54.20 holds 10.13 of VAT, 81.30 held 15.20.
    EXPECT_EQ(invoice["net_total"], -22.03);
    // The totals are differences of rounded line amounts, not a fresh calculation on the change:
    // net is 44.07 - 66.10 = -22.03 and VAT is 10.13 - 15.20 = -5.07. Together they give exactly
    // the -27.10 of one coffee.
    EXPECT_EQ(invoice["vat_total"], -5.07);
    EXPECT_EQ(invoice["gross_total"], -27.10);
    const std::int64_t id = invoice["id"];
    auto done = call("finalize_invoice", {{"invoiceId", id}});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(status_of(id), "ready_to_send");
    auto written = call("generate_invoice_xml", {{"id", id}});
    ASSERT_TRUE(written) << written.error();
    const auto xml = written->get<std::string>();
    // An empty string means the schema check found no errors; otherwise the failure prints them.
    EXPECT_EQ(fa3_schema_errors(xml), "");
    // The document must carry the same three sums as the saved invoice. They are searched for as
    // text, so the sign and both decimals count: -27.1 would not match.
    for (const char* sum : {"<P_13_1>-22.03</P_13_1>", "<P_14_1>-5.07</P_14_1>", "<P_15>-27.10</P_15>"})
        EXPECT_NE(xml.find(sum), std::string::npos) << sum << " in\n" << xml;
}

}  // namespace
}  // namespace fakton::test
