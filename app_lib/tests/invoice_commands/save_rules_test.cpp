// The window's save ("create_invoice", "update_invoice" through the command router) holds an
// invoice to what it may hold, as every other way in does: NIP check digits, a correction's
// before-state, the rate date and "pln".

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "nbp/rates.hpp"
#include "records/json_record.hpp"
#include "support/command_db.hpp"

namespace fakton::test {
namespace {

using db::models::CreateInvoicePayload;

class SaveRules : public CommandDb {
protected:
    void SetUp() override {
        // Nothing listens there: the rates the requests bring are taken as given.
        ::setenv(nbp::nbp_base_address_env, "http://127.0.0.1:1", 1);  // NOLINT(concurrency-mt-unsafe): no thread yet
        CommandDb::SetUp();
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's threads have ended
    void TearDown() override { ::unsetenv(nbp::nbp_base_address_env); }

    // A correction of company A's accepted invoice (one line, 1 × 100.00 at 23).
    CreateInvoicePayload correction(std::vector<db::models::CreateInvoiceLinePayload> lines) const {
        auto p = request();
        p.invoice_number = "KOR/1/2025";
        p.invoice_type = records::InvoiceType::VAT_CORRECTING;
        p.correction_reason = "Zmiana ceny";
        p.correction_type = "1";
        p.original_invoice_ids.emplace(std::vector<std::int64_t>{a_.issued.at("accepted")});
        p.line_items = std::move(lines);
        return p;
    }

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

struct SaveCase {
    const char* name;
    std::function<void(CreateInvoicePayload&)> change;
    std::string refusal;  // empty: saved
    std::function<void(const nlohmann::json& saved)> saved = {};  // over the stored invoice's details
};

TEST_F(SaveRules, TheWindowsCreateAndEditRefuseWhatNoInvoiceMayHold) {
    const auto& self = *this;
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
        {"correction of after-lines only",
         [&](CreateInvoicePayload& p) { p = self.correction({service(1, 90)}); },
         "Korekta faktury " + scalar("SELECT invoice_number FROM invoices WHERE id = ?", {a_.issued.at("accepted")}) +
             " podaje tylko stan po korekcie. Podaj obie wersje każdej zmienianej pozycji: wiersz „stan przed "
             "korektą” z danymi z faktury " +
             scalar("SELECT invoice_number FROM invoices WHERE id = ?", {a_.issued.at("accepted")}) +
             ", a po nim wiersz ze stanem po korekcie."},
        {"rate date after the issue date",
         [](CreateInvoicePayload& p) {
             p.currency_code = "EUR";
             p.exchange_rate_info = db::models::ExchangeRateInfo{4.18, "2025-03-13", std::nullopt};
             p.vat_exchange_rate = 4.18;
         },
         "Data kursu waluty (2025-03-13) jest późniejsza niż data wystawienia faktury (2025-03-12). Kurs przelicza się "
         "według dnia wystawienia lub wcześniejszego — popraw datę kursu albo datę wystawienia."},
        {"\"pln\"", [](CreateInvoicePayload& p) { p.currency_code = "pln"; }, "",
         [](const nlohmann::json& saved) { EXPECT_EQ(saved["invoice"]["currency_code"], "PLN"); }},
    };
    for (const char* command : {"create_invoice", "update_invoice"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(command) + ": " + c.name);
            auto p = request();
            p.invoice_number = "FV/R/1";
            c.change(p);
            nlohmann::json args{{"payload", records::to_json_value(p)}};
            if (std::string(command) == "update_invoice") {
                // The edit of a draft saved valid, of the same kind and links.
                auto valid = c.refusal.empty() ? p : request();
                if (db::models::is_correcting(p.invoice_type.value_or(records::InvoiceType::VAT)))
                    valid = correction({service(1, 100, true), service(1, 100)});
                valid.invoice_number = p.invoice_number;
                auto made = call("create_invoice", {{"payload", records::to_json_value(valid)}});
                ASSERT_TRUE(made) << made.error();
                args["id"] = (*made)["invoice"]["id"];
            }
            auto answer = call(command, args);
            if (c.refusal.empty()) {
                ASSERT_TRUE(answer) << answer.error();
                if (c.saved) c.saved(nlohmann::json::parse(answer->dump()));
            } else {
                ASSERT_FALSE(answer);
                EXPECT_EQ(answer.error(), c.refusal);
            }
            run("DELETE FROM invoices WHERE invoice_number IN ('FV/R/1', 'KOR/1/2025')");
        }
    }
}

// A supplier's account the window saves as printed comes back with the warning the command
// line and the agent's tools give, so the editor can show it; a valid one, or an issued
// invoice's own account, with none.
TEST_F(SaveRules, TheWindowsSaveRepliesWithTheWarningOnASuppliersAccount) {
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
                auto plain = p;
                plain.bank_accounts.clear();
                auto made = call("create_invoice", {{"payload", records::to_json_value(plain)}});
                ASSERT_TRUE(made) << made.error();
                EXPECT_FALSE(made->contains("warnings")) << *made;
                args["id"] = (*made)["invoice"]["id"];
            }
            auto answer = call(command, args);
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ((*answer)["bank_accounts"][0]["account_number"], c.account);
            if (!c.warned) {
                EXPECT_FALSE(answer->contains("warnings")) << *answer;
                continue;
            }
            ASSERT_TRUE(answer->contains("warnings")) << *answer;
            EXPECT_EQ((*answer)["warnings"],
                      nlohmann::ordered_json::array({std::string("Rachunek dostawcy \"Dostawcy\": ") + c.account +
                                                     " nie jest poprawnym numerem NRB ani IBAN. "
                                                     "Zapisano go tak, jak jest na fakturze — sprawdź "
                                                     "go przed zapłatą; plik przelewów go pominie."}));
        }
    }
}

}  // namespace
}  // namespace fakton::test
