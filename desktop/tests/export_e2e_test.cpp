// fakton-app's document exports driven through WebKitWebDriver: a ZIP of two invoices that
// unzip lists, and a payment QR code whose picture zbarimg reads back.

#include <gtest/gtest.h>

#include <string>

#include "commands/invoices/create.hpp"
#include "crypto/base64.hpp"
#include "db/pool.hpp"
#include "nbp/rates.hpp"
#include "support/command.hpp"
#include "support/desktop_session.hpp"
#include "support/invoice_request.hpp"

namespace fakton::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// One seeded data folder serves the whole suite: two issued invoices made through the program's
// own create code for the ZIP, and a received one written with plain SQL for the payment code.
class DesktopExports : public DesktopSession {
protected:
    static void SetUpTestSuite() {
        start([](const fs::path& dir) {
            const db::Pool pool = seed_company(dir);
            nbp::NbpRates rates(nbp::NbpSettings{.base_address = std::nullopt});
            for (const char* buyer : {"Klient sp. z o.o.", "Odbiorca S.A."}) {
                auto made = commands::invoices::create_invoice_core(pool, rates, 1,
                                                                    test::issued_invoice_request(buyer, "2026-03-02"));
                // ASSERT leaves just this lambda, so a failed create skips the rest of the seeding
                // and `issued` stays short.
                ASSERT_TRUE(made) << made.error();
                issued.push_back(made->invoice.invoice.id);
            }
            auto conn = *pool.acquire();
            // The row gets the fixed id 90 so the test can name it, and one account of its own for
            // the transfer. Its gross of 246.5 PLN is the amount the code has to carry.
            conn.db().exec(
                "INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, currency_code, "
                "gross_total, vat_total, contractor_name, contractor_nip) VALUES (90, 1, 'received', 'FZ/90', "
                "'2026-03-01', 'PLN', 246.5, 46.09, 'Dostawca', '7740001454');"
                "INSERT INTO invoice_bank_accounts (invoice_id, display_order, account_name, account_number) "
                "VALUES (90, 0, 'Konto', '60102010260000042270201111');");
        });
    }
    static void TearDownTestSuite() { stop(); }
    // Static because SetUpTestSuite is static and fills it before a test object exists.
    static inline std::vector<std::int64_t> issued;
};

TEST_F(DesktopExports, AZipOfTwoInvoicesAndAPaymentCodeThatScans) {
    const fs::path archive = home->path() / "eksport.zip";
    const json exported =
        invoke("export_to_zip", {{"invoiceIds", issued}, {"formats", {"pdf"}}, {"destPath", archive.string()}});
    ASSERT_EQ(exported["ok"], true) << exported;
    EXPECT_EQ(exported["v"]["pdfs_written"], 2);
    const auto listed = test::run_command("unzip -l " + archive.string());
    ASSERT_EQ(listed.status, 0) << listed.out;
    // Both invoices were issued on 2026-03-02, so they share this beginning. What follows it in
    // the names is left open.
    EXPECT_NE(listed.out.find("5260250274-wychodzaca-2026-03-02-"), std::string::npos) << listed.out;
    // The words come from the summary line unzip prints under its listing, so an additional entry
    // would fail here.
    EXPECT_NE(listed.out.find("2 files"), std::string::npos) << listed.out;

    const json code = invoke("get_payment_qr", {{"invoiceId", 90}});
    ASSERT_EQ(code["ok"], true) << code;
    // The amount is in whole grosze: 246.5 PLN times 100 is 24650.
    EXPECT_EQ(code["v"]["amount_grosze"], 24650);
    auto png = crypto::base64_decode(code["v"]["qr"]["png_base64"].get<std::string>());
    ASSERT_TRUE(png);
    const fs::path picture = home->path() / "qr.png";
    test::write_bytes(picture, *png);
    // With --raw zbarimg prints the bare payload and a line break, hence the "\n" in the
    // comparison below.
    const auto scanned = test::run_command("zbarimg --quiet --raw " + picture.string() + " 2>/dev/null");
    ASSERT_EQ(scanned.status, 0);
    EXPECT_EQ(scanned.out, code["v"]["qr"]["payload"].get<std::string>() + "\n");
}

}  // namespace
}  // namespace fakton::e2e
