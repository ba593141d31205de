// The payment QR code of a received invoice through its window row: which invoices qualify and
// the refusal of each that does not, the account chosen, the amount in grosze around the
// payload's six digits, the supplier's NIP, and the picture decoded back into its payload.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crypto/base64.hpp"
#include "support/command.hpp"
#include "support/command_db.hpp"

namespace fakton::test {
namespace {

using nlohmann::json;

// Both numbers are in the bare form of 26 digits, without the PL prefix; a test that needs an IBAN
// puts "PL" in front.
constexpr const char* kNrb = "60102010260000042270201111";
constexpr const char* kOtherNrb = "61109010140000071219812874";
constexpr const char* kNip = "5260250274";

// Stands for one row of invoice_bank_accounts. A field left empty goes in as NULL, and designated
// initializers must name the fields in this order.
struct Account {
    std::optional<std::string> number;
    std::optional<std::string> iban;
    std::optional<std::string> currency;
    std::string kind = "bank";
};

// The defaults describe an invoice that qualifies, so a case names only what differs. With
// amount_due empty, gross is the amount to pay: 123.0 gives 12300 grosze.
struct Invoice {
    std::string direction = "received";
    std::string currency = "PLN";
    double gross = 123.0;
    std::optional<double> amount_due;
    bool paid = false;
    std::string nip = kNip;
    // This account has no currency, and such an account is still accepted for a PLN payment. A
    // case that sets accounts replaces the whole list.
    std::vector<Account> accounts{{.number = kNrb}};
};

SqlValue opt(const std::optional<std::string>& value) { return value ? SqlValue(*value) : SqlValue(nullptr); }

class PaymentQrTest : public CommandDb {
protected:
    // Inserts the invoice and its accounts straight into the database and returns the invoice's
    // id; company 0 stands for the company a_.
    std::int64_t invoice(const Invoice& i, std::int64_t company = 0) {
        const auto id =
            run("INSERT INTO invoices (company_id, direction, invoice_number, issue_date, currency_code, gross_total, "
                "vat_total, amount_due, contractor_name, contractor_nip, internal_is_paid) "
                "VALUES (?, ?, 'FZ/12/2025', '2025-03-01', ?, ?, 0, ?, 'Dostawca Spółka Akcyjna z Łodzi', ?, ?)",
                {company != 0 ? company : a_.id, i.direction, i.currency, i.gross,
                 i.amount_due ? SqlValue(*i.amount_due) : SqlValue(nullptr), i.nip, std::int64_t{i.paid}});
        // The display order follows the vector, so a case decides which account comes first by its
        // position in the list.
        std::int64_t order = 0;
        for (const auto& a : i.accounts)
            run("INSERT INTO invoice_bank_accounts (invoice_id, display_order, kind, account_name, account_number, "
                "iban, "
                "currency_code) VALUES (?, ?, ?, 'Konto', ?, ?, ?)",
                {id, order++, a.kind, opt(a.number), opt(a.iban), opt(a.currency)});
        return id;
    }
    app_shell::CommandResult qr(std::int64_t id) { return call("get_payment_qr", {{"invoiceId", id}}); }
};

TEST_F(PaymentQrTest, InvoicesThatDoNotQualifyAreRefusedWithTheirReason) {
    struct Case {
        Invoice invoice;
        std::string code;
        std::string message;
    };
    // The first case breaks three conditions at once and expects the message about direction,
    // which fixes that check ahead of currency and payment. The invoice currency must match
    // exactly, as "pln" is refused. An amount due of 0.004 rounds to 0 grosze and counts as
    // nothing to pay, while a zero gross with no amount due has its own message. The number ending
    // in 2875 is kOtherNrb with its last digit changed.
    const std::vector<Case> cases{
        {{.direction = "issued", .currency = "EUR", .paid = true}, "NOT_ELIGIBLE", "nie jest fakturą otrzymaną"},
        {{.currency = "EUR"}, "NOT_ELIGIBLE", "waluta inna niż PLN"},
        {{.currency = "pln"}, "NOT_ELIGIBLE", "waluta inna niż PLN"},
        {{.paid = true}, "NOT_ELIGIBLE", "faktura już opłacona"},
        {{.amount_due = 0.0}, "NOT_ELIGIBLE", "brak kwoty do zapłaty"},
        {{.amount_due = 0.004}, "NOT_ELIGIBLE", "brak kwoty do zapłaty"},
        {{.gross = 0.0}, "NOT_ELIGIBLE", "kwota nie jest dodatnia"},
        {{.accounts = {{.iban = std::string("PL") + kNrb, .currency = "EUR"}}},
         "NO_BANK_ACCOUNT",
         "Kodu QR płatności nie można utworzyć: rachunek PL" + std::string(kNrb) +
             " jest rachunkiem w walucie EUR, a kod QR służy do przelewu w złotych na polski rachunek."},
        {{.accounts = {{.iban = "DE89370400440532013000"}}},
         "NO_BANK_ACCOUNT",
         "Kodu QR płatności nie można utworzyć: rachunek DE89370400440532013000 jest zagranicznym numerem IBAN, a kod "
         "QR przyjmuje tylko polski numer rachunku (NRB)."},
        {{.accounts = {{.number = "61 1090 1014 0000 0712 1981 2875"}}},
         "NO_BANK_ACCOUNT",
         "Kodu QR płatności nie można utworzyć: rachunek 61 1090 1014 0000 0712 1981 2875 nie jest poprawnym polskim "
         "numerem rachunku (NRB) — ma błędne cyfry kontrolne albo niepełną postać; sprawdź go z fakturą dostawcy."},
        {{.accounts = {{.kind = "other"}}}, "NO_BANK_ACCOUNT", "Faktura nie zawiera numeru rachunku bankowego."},
        {{.accounts = {}}, "NO_BANK_ACCOUNT", "Faktura nie zawiera numeru rachunku bankowego."},
    };
    for (const auto& c : cases) {
        auto answer = qr(invoice(c.invoice));
        ASSERT_FALSE(answer) << c.message;
        // The whole object is compared, so an additional key in the refusal would fail here too.
        EXPECT_EQ(answer.error(), json({{"code", c.code}, {"message", c.message}}));
    }
    // The default invoice would qualify, so its company is the sole reason left for refusing it.
    const auto foreign = invoice({}, b_.id);
    EXPECT_EQ(qr(foreign).error(),
              json({{"code", "UNKNOWN"},
                    {"message", "Faktura " + std::to_string(foreign) + " nie należy do aktywnej firmy"}}));
    EXPECT_EQ(qr(999999).error(), json({{"code", "UNKNOWN"}, {"message", "Faktura 999999 nie istnieje"}}));
    // Comes last because the calls above need an active company.
    state().active_company_id.set(std::nullopt);
    EXPECT_EQ(qr(foreign).error()["code"], "NO_ACTIVE_COMPANY");
}

TEST_F(PaymentQrTest, AccountAmountAndNipGoIntoThePayload) {
    struct Case {
        Invoice invoice;
        std::string nrb;
        std::int64_t grosze;
        bool manual;
        std::string payload;
    };
    // The recipient in the payload loses its Polish letters and is cut to 20 characters: "Dostawca
    // Spółka Akcyjna z Łodzi" becomes "Dostawca Spolka Akcy".
    const std::string tail = "|Dostawca Spolka Akcy|Faktura FZ/12/2025|||";
    // The first two cases sit on either side of the six-digit limit: 9999.99 is 999999 grosze and
    // fits, while 10000.00 is 1000000, so the payload carries 000000 and manual_amount is true.
    // Half a grosz, 0.005, rounds up to 1.
    const std::vector<Case> cases{
        {{.amount_due = 9999.99}, kNrb, 999999, false, std::string(kNip) + "|PL|" + kNrb + "|999999" + tail},
        {{.amount_due = 10000.0}, kNrb, 1000000, true, std::string(kNip) + "|PL|" + kNrb + "|000000" + tail},
        {{.amount_due = 0.005}, kNrb, 1, false, std::string(kNip) + "|PL|" + kNrb + "|000001" + tail},
        // A EUR account first: the PLN one after it is taken.
        {{.accounts = {{.number = kOtherNrb, .currency = "EUR"}, {.number = kNrb, .currency = " PLN "}}},
         kNrb,
         12300,
         false,
         std::string(kNip) + "|PL|" + kNrb + "|012300" + tail},
        {{.accounts = {{.iban = std::string("PL") + kOtherNrb}}},
         kOtherNrb,
         12300,
         false,
         std::string(kNip) + "|PL|" + kOtherNrb + "|012300" + tail},
        // A NIP with a wrong check digit stays out; the code is still made.
        {{.nip = "5260250275"}, kNrb, 12300, false, std::string("|PL|") + kNrb + "|012300" + tail},
    };
    for (const auto& c : cases) {
        auto answer = qr(invoice(c.invoice));
        ASSERT_TRUE(answer) << answer.error().dump();
        EXPECT_EQ(answer->at("nrb"), c.nrb);
        // The true amount is reported even when the payload holds zeros, as with 1000000.
        EXPECT_EQ(answer->at("amount_grosze"), c.grosze);
        // The answer keeps the full name with its Polish letters; the shortening applies to the
        // payload alone.
        EXPECT_EQ(answer->at("recipient"), "Dostawca Spółka Akcyjna z Łodzi");
        EXPECT_EQ(answer->at("title"), "Faktura FZ/12/2025");
        EXPECT_EQ(answer->at("qr").at("payload"), c.payload);
        EXPECT_EQ(answer->at("qr").at("manual_amount"), c.manual);
    }
}

TEST_F(PaymentQrTest, PictureDecodesToItsPayload) {
    auto answer = qr(invoice({.amount_due = 1234.56}));
    ASSERT_TRUE(answer) << answer.error().dump();
    // An object sorted by key would begin with amount_grosze, so this also checks that the answer
    // keeps its own order, with qr first.
    EXPECT_EQ(answer->begin().key(), "qr");
    auto png = crypto::base64_decode(answer->at("qr").at("png_base64").get<std::string>());
    ASSERT_TRUE(png);
    const auto path = data_dir() / "qr.png";
    write_bytes(path, *png);
    // An independent reader, zbarimg, has to be installed for this test. The --raw option leaves
    // out the symbology prefix, so the output can be compared with the payload directly.
    const auto decoded = run_command("zbarimg --quiet --raw " + path.string() + " 2>/dev/null");
    ASSERT_EQ(decoded.status, 0);
    // zbarimg ends each decoded symbol with a newline, which the payload itself does not have.
    EXPECT_EQ(decoded.out, answer->at("qr").at("payload").get<std::string>() + "\n");
}

}  // namespace
}  // namespace fakton::test
