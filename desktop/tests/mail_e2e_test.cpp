// The mail and event-log settings from the real window: stored, tried against a loopback SMTP
// server, and an invoice e-mailed to its contractor.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>


#include <chrono>
#include <filesystem>
#include <string>

#include "commands/invoices/create.hpp"
#include "db/pool.hpp"
#include "nbp/rates.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_smtp.hpp"
#include "support/invoice_request.hpp"

namespace fakton::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs one app session over a database seeded with contractor 5, who has an e-mail address and
// English as mail language, and one invoice tied to that contractor. The suite set-up leaves the
// invoice's id in a static, and the test calls the app's commands through invoke, reading each
// answer as an object with "ok" and "v". The order matters: the settings are saved first, the
// connection test and the mail then use them, and the server's messages are read after the send
// has answered.
class MailDesktop : public DesktopSession {
protected:
    static void SetUpTestSuite() {
        start([](const fs::path& dir) {
            const db::Pool pool = seed_company(dir,
                                               "INSERT INTO contractors (id, name, email, email_language, company_id) "
                                               "VALUES (5, 'Klient sp. z o.o.', 'klient@example.pl', 'en', 1);");
            nbp::NbpRates rates(nbp::NbpSettings{.base_address = std::nullopt});
            auto made = commands::invoices::create_invoice_core(
                pool, rates, 1, test::issued_invoice_request("Klient sp. z o.o.", "2026-03-02"));
            ASSERT_TRUE(made) << made.error();
            invoice_id = made->invoice.invoice.id;
            auto conn = *pool.acquire();
            conn.db().exec("UPDATE invoices SET contractor_id = 5 WHERE id = " + std::to_string(invoice_id));
        });
    }
    static void TearDownTestSuite() { stop(); }

    static inline std::int64_t invoice_id = 0;
};

TEST_F(MailDesktop, AnInvoiceIsMailedWithTheSettingsSavedFromTheWindow) {
    test::FakeSmtp server(test::FakeSmtp::Mode::plain);
    // Must come before the save: with no settings stored the command still answers ok, with a null
    // "v".
    EXPECT_EQ(invoke("smtp_get_config"), (json{{"ok", true}, {"v", nullptr}}));
    const json saved = invoke("smtp_save_config", {{"payload",
                                                    {{"host", "127.0.0.1"},
                                                     {"port", server.port()},
                                                     {"encryption", "none"},
                                                     {"username", "jan"},
                                                     {"password", "tajne-haslo"},
                                                     {"sender_email", "faktury@firma.pl"},
                                                     {"sender_name", "Firma"},
                                                     {"enabled", true}}}});
    ASSERT_EQ(saved["ok"], true) << saved;
    // The check is on a flag that a password is stored, not on the password's text.
    EXPECT_EQ(saved["v"]["has_password"], true);
    EXPECT_EQ(invoke("smtp_test_connection"), (json{{"ok", true}, {"v", "Połączenie SMTP udane"}}));

    const json sent = invoke("send_invoice_email", {{"invoiceId", invoice_id}});
    ASSERT_EQ(sent["ok"], true) << sent;
    EXPECT_EQ(sent["v"]["recipient"], "klient@example.pl");
    const auto mails = server.messages();
    ASSERT_EQ(mails.size(), 1u);
    // The contractor reads English: the English template went out.
    EXPECT_TRUE(mails[0]["headers"]["Subject"].get<std::string>().starts_with("Invoice ")) << mails[0]["headers"];
    // The password saved above must not turn up anywhere in the app's log, even after a connection
    // test and a sent mail.
    EXPECT_EQ(app_log().find("tajne-haslo"), std::string::npos);

    const auto log_file = data_dir / "zdarzenia.jsonl";
    EXPECT_EQ(invoke("set_event_log_config", {{"path", log_file.string()}, {"enabled", true}}),
              (json{{"ok", true}, {"v", nullptr}}));
    EXPECT_EQ(invoke("get_event_log_config"), (json{{"ok", true}, {"v", {{"path", log_file.string()}, {"enabled", true}}}}));
    // Switching the log on writes no event by itself, so the size is still 0.
    EXPECT_EQ(invoke("get_event_log_size"), (json{{"ok", true}, {"v", 0}}));
}

}  // namespace
}  // namespace fakton::e2e
