// The e-mail that follows KSeF's acceptance: sent to the contractor when the company's SMTP
// settings have both switches on, never holding up the send's own result.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mail/smtp.hpp"
#include "ksef_send/send_core.hpp"
#include "send_fixture.hpp"
#include "support/fake_smtp.hpp"

namespace fakton::send_test {
namespace {

using namespace std::chrono_literals;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class AutoEmailAfterSend : public SendFixture {};

TEST_F(AutoEmailAfterSend, AnAcceptedInvoiceIsMailedOnlyWhenBothSwitchesAreOn) {
    struct Case {
        bool enabled;
        bool auto_send;
        std::size_t mails;
    };
    for (const Case& c : {Case{true, true, 1}, Case{true, false, 0}, Case{false, true, 0}}) {
        SCOPED_TRACE(testing::Message() << "enabled " << c.enabled << ", after KSeF " << c.auto_send);
        // A new server for each case starts with no messages, so the settings with its port have
        // to be saved again each time.
        test::FakeSmtp server(test::FakeSmtp::Mode::plain);
        db::models::SaveSmtpConfigPayload settings{.host = "127.0.0.1",
                                                   .port = server.port(),
                                                   .encryption = records::SmtpEncryption::none,
                                                   .username = "jan",
                                                   .password = "tajne-haslo",
                                                   .sender_email = "faktury@firma.pl",
                                                   .sender_name = "",
                                                   .enabled = c.enabled,
                                                   .auto_send_after_ksef = c.auto_send};
        ASSERT_TRUE(mail::smtp_save_config(state_->db(), company_, settings));
        const std::int64_t id = create_invoice();
        run("INSERT INTO contractors (name, email, company_id) VALUES ('Kontrahent sp. z o.o.', "
            "'ksiegowosc@kontrahent.pl', 1)");
        // last_insert_rowid() refers to the contractor just added, so no other insert may come
        // between these two statements.
        run("UPDATE invoices SET contractor_id = last_insert_rowid() WHERE id = " + std::to_string(id));

        auto sent =
            ksef_send::send_invoice_core(*state_, sink_, state_->environment_generation.load(), company_, id, false);
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ(sent->ksef_status, "accepted");
        // The mail may arrive after the send has returned, so this polls up to 200 times at 50 ms,
        // about 10 seconds. When no mail is expected the condition 0 < 0 ends it at once.
        for (int i = 0; i < 200 && server.messages().size() < c.mails; ++i) std::this_thread::sleep_for(50ms);
        // Gives an unwanted mail 300 ms to show up; otherwise the count of 0 could pass merely by
        // being checked too early.
        if (c.mails == 0) std::this_thread::sleep_for(300ms);
        const auto mails = server.messages();
        ASSERT_EQ(mails.size(), c.mails);
        if (c.mails == 1) {
            EXPECT_EQ(mails[0]["rcpt_tos"], nlohmann::json::array({"ksiegowosc@kontrahent.pl"}));
            // The expected subject is built from the database, so it follows whatever invoice
            // number and company name the fixture assigned.
            EXPECT_EQ(mails[0]["headers"]["Subject"],
                      "Faktura " + scalar("SELECT invoice_number FROM invoices WHERE id = " + std::to_string(id)) +
                          " od " + scalar("SELECT company_name FROM company_config WHERE id = 1"));
        }
    }
}

}  // namespace
}  // namespace fakton::send_test
