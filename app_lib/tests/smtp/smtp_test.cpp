// Invoice e-mail against a real SMTP server on loopback: the four transports, the message as a
// mail reader parses it, the failures with their causes, header injection, the window's rows
// and the automatic e-mail after an acceptance.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/invoices/documents.hpp"
#include "mail/smtp.hpp"
#include "ksef_send/send_core.hpp"
#include "support/command_db.hpp"
#include "support/fake_smtp.hpp"
#include "support/log_capture.hpp"

namespace fakton::mail {
namespace {

using nlohmann::json;
using test::FakeSmtp;
using namespace std::chrono_literals;

// The contractor's address, expected both as the envelope recipient and in the To header. The
// recipient case of the failure test and the logged text in the automatic mail test spell it out
// again, so a change here has to be made there too.
constexpr const char* kRecipient = "odbiorca@kontrahent.pl";

// Gives each test an accepted invoice whose contractor has an e-mail address. A test starts a
// FakeSmtp first, because settings() takes the port from it, then calls save() and sends. With TLS
// or STARTTLS, use_ca() must also come before the send.
class SmtpMail : public test::CommandDb {
protected:
    void SetUp() override {
        CommandDb::SetUp();
        // at() throws when the base fixture has issued no accepted invoice, so a missing
        // precondition shows up here rather than as an odd send error later.
        invoice_ = a_.issued.at("accepted");
        contractor_ = run("INSERT INTO contractors (name, nip, email, email_language, company_id) "
                          "VALUES ('Kontrahent sp. z o.o.', '1234563218', ?, 'pl', ?)",
                          {std::string(kRecipient), a_.id});
        // The recipient's address is reached through the invoice's contractor, so the invoice has
        // to point at the row just inserted.
        run("UPDATE invoices SET contractor_id = ? WHERE id = ?", {contractor_, invoice_});
        number_ = scalar("SELECT invoice_number FROM invoices WHERE id = ?", {invoice_});
    }
    // The variable belongs to the whole process. Left set, it would hand the next test the CA file
    // of a server that is already gone.
    void TearDown() override {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's thread; the fakes' threads read no environment
        ::unsetenv(ca_bundle_env);
    }

    // Working settings for a login over loopback. No subject template is given, so the default one
    // applies. The body has a line with a lone dot, which SMTP would take for the end of the
    // message if it were sent as it stands.
    json settings(const FakeSmtp& server, std::string_view encryption) const {
        return {{"host", "127.0.0.1"},
                {"port", server.port()},
                {"encryption", encryption},
                {"username", "jan"},
                {"password", "tajne-haslo"},
                {"sender_email", "faktury@firma-a.pl"},
                {"sender_name", "Firma A"},
                {"enabled", true},
                {"template_body_pl", "Faktura {NUMER}\n.\nKwota {KWOTA}, konto {RACHUNEK}"}};
    }
    // ASSERT_TRUE needs a function that returns void, and it leaves only this helper. After a
    // failed save the calling test goes on with whatever row is stored.
    void save(const json& payload) {
        auto saved = call("smtp_save_config", {{"payload", payload}});
        ASSERT_TRUE(saved) << saved.error().dump();
    }
    // The mail is sent on the test's thread, which reads the setting back.
    void use_ca(const FakeSmtp& server) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's thread; the fakes' threads read no environment
        ::setenv(ca_bundle_env, server.ca_bundle().c_str(), 1);
    }
    // Success comes back as the word "sent", which matches none of the expected errors, so a mail
    // that should have failed shows up as a plain text mismatch. The error must be a JSON string,
    // otherwise get throws.
    std::string send_error() {
        auto sent = call("send_invoice_email", {{"invoiceId", invoice_}});
        if (sent) return "sent";
        return sent.error().get<std::string>();
    }

    std::int64_t invoice_ = 0;
    std::int64_t contractor_ = 0;
    // Kept as text because the expected subject, body and attachment name are built from it.
    std::string number_;
};

TEST_F(SmtpMail, EveryTransportDeliversTheInvoiceAsAMailReaderSeesIt) {
    struct Case {
        FakeSmtp::Mode mode;
        const char* encryption;
        // The settings hold a user name and password in all four cases. The noauth server is
        // expected to record no login, and the mail must arrive all the same.
        bool logs_in;
    };
    // Logging in with encryption "none" is accepted here only because the host is 127.0.0.1. The
    // failure test shows the refusal for other hosts.
    for (const Case& c : {Case{FakeSmtp::Mode::plain, "none", true}, Case{FakeSmtp::Mode::starttls, "starttls", true},
                          Case{FakeSmtp::Mode::tls, "tls", true}, Case{FakeSmtp::Mode::noauth, "none", false}}) {
        SCOPED_TRACE(c.encryption);
        FakeSmtp server(c.mode);
        // Each round starts a new server, so the CA file and the saved port must both be set again
        // before the send.
        use_ca(server);
        save(settings(server, c.encryption));
        auto sent = call("send_invoice_email", {{"invoiceId", invoice_}});
        ASSERT_TRUE(sent) << sent.error().dump();
        // This is the default template "Faktura {NUMER} od {FIRMA}" filled in.
        const std::string subject = "Faktura " + number_ + " od Firma A";
        EXPECT_EQ(*sent, (json{{"recipient", kRecipient}, {"subject", subject}}));

        const auto messages = server.messages();
        ASSERT_EQ(messages.size(), 1u);
        const auto& m = messages[0];
        EXPECT_EQ(m["mail_from"], "faktury@firma-a.pl");
        // Envelope and headers are checked apart: rcpt_tos is where the server was told to
        // deliver, To is only what the reader sees.
        EXPECT_EQ(m["rcpt_tos"], json::array({kRecipient}));
        EXPECT_EQ(m["headers"]["From"], "Firma A <faktury@firma-a.pl>");
        EXPECT_EQ(m["headers"]["To"], kRecipient);
        EXPECT_EQ(m["headers"]["Subject"], subject);
        for (const char* header : {"Date", "Message-ID", "Mime-Version"})
            EXPECT_TRUE(m["headers"].contains(header)) << header;
        EXPECT_FALSE(m["headers"].contains("Bcc"));
        // The dot line survives the transparency of DATA; the body ends where the template does.
        EXPECT_EQ(m["text"], "Faktura " + number_ + "\r\n.\r\nKwota 123.00 PLN, konto ");
        // The invoice number may hold slashes, which cannot stand in a file name: FV/12/2026
        // becomes Faktura-FV-12-2026.pdf.
        std::string expected_name = "Faktura-" + number_ + ".pdf";
        std::replace(expected_name.begin(), expected_name.end(), '/', '-');
        EXPECT_EQ(m["attachment_name"], expected_name);
        EXPECT_EQ(m["attachment_type"], "application/pdf");
        // A second PDF is generated for the same invoice and language just to have a size to
        // compare with. The bytes themselves are not compared.
        auto pdf = commands::invoices::generate_invoice_pdf_core(pool(), data_dir(), a_.id, invoice_,
                                                                 invoice_pdf::PdfLanguage::pl);
        ASSERT_TRUE(pdf);
        const std::string b64 = m["attachment_b64"];
        EXPECT_GT(b64.size(), pdf->size());  // the bytes went whole, base64 is a third larger
        // Eight base64 characters carry exactly six bytes, so the comparison ends on a whole group
        // and does not depend on the byte that follows.
        EXPECT_EQ(b64.substr(0, 8), "JVBERi0x");  // "%PDF-1"
        if (c.logs_in)
            EXPECT_EQ(server.logins(), std::vector<std::string>{"PLAIN jan ok"});
        else
            EXPECT_TRUE(server.logins().empty());
    }
}

// Every case starts from settings that work and breaks one thing, by a change to the form or by
// SQL on the stored rows. The start of the error gives the cause, and the server tells whether the
// client got as far as connecting.
TEST_F(SmtpMail, FailuresNameTheirCauseAndBadSettingsNeverConnect) {
    struct Case {
        const char* name;
        FakeSmtp::Mode mode;
        // An empty initialiser leaves this a JSON null, not an empty object, which is why the loop
        // tests is_object() before merging.
        json change;            // over the working settings
        // Goes round the checks made on saving, so a row can hold what the form refuses, such as
        // port 0.
        const char* sql;        // run after saving, on the stored row
        std::string expected;   // the start of the error
        // Whether the server saw an SMTP session; none for a refused certificate, which the
        // server may or may not count as one (under TLS 1.3 its side of the handshake is done).
        std::optional<bool> connects;
    };
    // The two loopback look-alikes pin down the rule for logging in without TLS: neither an
    // IPv4-mapped address nor a name beginning with "127." counts as this computer. In the
    // recipient case the CR and the LF each turn into a blank in the error text, hence the two
    // blanks before RCPT.
    const std::vector<Case> cases{
        {"no STARTTLS offered", FakeSmtp::Mode::plain, {{"encryption", "starttls"}}, nullptr,
         "Błąd wysyłki emaila: ", true},
        {"certificate for another host", FakeSmtp::Mode::tls, {{"encryption", "tls"}, {"host", "localhost"}}, nullptr,
         "Błąd wysyłki emaila: ", std::nullopt},
        {"wrong password", FakeSmtp::Mode::plain, {{"password", "zle"}}, nullptr, "Błąd wysyłki emaila: ", true},
        {"port 0", FakeSmtp::Mode::plain, {}, "UPDATE smtp_config SET port = 0",
         "Port SMTP poza zakresem (0), oczekiwano 1-65535", false},
        {"port 70000", FakeSmtp::Mode::plain, {}, "UPDATE smtp_config SET port = 70000",
         "Port SMTP poza zakresem (70000), oczekiwano 1-65535", false},
        {"password that cannot be decrypted", FakeSmtp::Mode::plain, {},
         "UPDATE smtp_config SET password_encrypted = 'enc1:zepsute'", "Błąd deszyfrowania hasła SMTP: ", false},
        {"login without TLS to another machine", FakeSmtp::Mode::plain, {{"host", "::ffff:127.0.0.1"}}, nullptr,
         "Logowanie bez szyfrowania jest dozwolone tylko do serwera na tym komputerze. Wybierz szyfrowanie tls lub "
         "starttls albo usuń użytkownika i hasło.",
         false},
        {"login without TLS to a host named like a loopback address", FakeSmtp::Mode::plain,
         {{"host", "127.example.invalid"}}, nullptr,
         "Logowanie bez szyfrowania jest dozwolone tylko do serwera na tym komputerze. Wybierz szyfrowanie tls lub "
         "starttls albo usuń użytkownika i hasło.",
         false},
        {"recipient with a second RCPT", FakeSmtp::Mode::plain, {},
         "UPDATE contractors SET email = 'odbiorca@kontrahent.pl' || char(13, 10) || 'RCPT TO:<inny@obcy.pl>'",
         "Nieprawidłowy adres odbiorcy 'odbiorca@kontrahent.pl  RCPT TO:<inny@obcy.pl>': adres zawiera spacje lub "
         "znaki sterujące",
         false},
        {"two senders", FakeSmtp::Mode::plain, {{"sender_email", "a@firma-a.pl, b@firma-a.pl"}}, nullptr,
         "Nieprawidłowy adres nadawcy 'a@firma-a.pl, b@firma-a.pl': adres zawiera spacje lub znaki sterujące", false},
    };
    // libcurl's own codes: 64 means the required TLS level was not reached, 60 that the peer's
    // certificate was not accepted, 67 that the login was denied. Cases that fail before libcurl
    // is used have no entry.
    const std::map<std::string, std::string> curl_codes{
        {"no STARTTLS offered", "(curl 64)"}, {"certificate for another host", "(curl 60)"},
        {"wrong password", "(curl 67)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSmtp server(c.mode);
        // An unknown issuer would end in code 60 as well. With the CA known, the certificate case
        // fails for the host name, as it is meant to.
        use_ca(server);
        auto payload = settings(server, "none");
        // update() throws on a null, so cases without a change must skip it.
        if (c.change.is_object()) payload.update(c.change);
        save(payload);
        // Has to follow save(), which would overwrite the damaged row with good values.
        if (c.sql) run(c.sql);
        const std::string error = send_error();
        EXPECT_TRUE(error.starts_with(c.expected)) << error;
        // Only the end of the message is compared, so the text in between is free to differ from
        // one libcurl to another.
        if (auto code = curl_codes.find(c.name); code != curl_codes.end()) {
            EXPECT_TRUE(error.ends_with(code->second)) << error;
        }
        // This asks whether an expectation is given, not whether it is true: a case with false
        // enters too and demands that no session was seen.
        if (c.connects) {
            EXPECT_EQ(server.connected(), *c.connects);
        }
        EXPECT_TRUE(server.messages().empty());
        // The next save() rewrites the SMTP row but not the contractor, so a spoiled address would
        // carry over into the following cases.
        run("UPDATE contractors SET email = ? WHERE id = ?", {std::string(kRecipient), contractor_});
    }
}

TEST_F(SmtpMail, LineBreaksInHeaderTextsAddNoHeaderAndPolishLettersArriveWhole) {
    FakeSmtp server(FakeSmtp::Mode::plain);
    auto payload = settings(server, "none");
    // Three texts that end up in headers each try to start a new one: the sender name and the
    // invoice number with CR LF, the company name with a bare LF.
    payload["sender_name"] = "Żółta Łódź\r\nBcc: szpieg@obcy.pl";
    save(payload);
    run("UPDATE invoices SET invoice_number = 'FV/1\r\nBcc: szpieg@obcy.pl' WHERE id = ?", {invoice_});
    run("UPDATE company_config SET company_name = 'Firma Ą\nReply-To: szpieg@obcy.pl' WHERE id = ?", {a_.id});
    auto sent = call("send_invoice_email", {{"invoiceId", invoice_}});
    ASSERT_TRUE(sent) << sent.error().dump();
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u);
    const auto& m = messages[0];
    // The address after "Bcc:" must not become a recipient either, so the envelope is checked as
    // well as the headers.
    EXPECT_EQ(m["rcpt_tos"], json::array({kRecipient}));
    for (const char* header : {"Bcc", "Reply-To"}) EXPECT_FALSE(m["headers"].contains(header)) << header;
    // Each CR and each LF becomes one blank: two after FV/1, where the text had CR LF, and one
    // after Ą, where it had LF alone.
    EXPECT_EQ(m["headers"]["Subject"], "Faktura FV/1  Bcc: szpieg@obcy.pl od Firma Ą Reply-To: szpieg@obcy.pl");
    // A colon and an at sign may not stand bare in a display name, so the name has to be in
    // quotes.
    EXPECT_EQ(m["headers"]["From"], "\"Żółta Łódź Bcc: szpieg@obcy.pl\" <faktury@firma-a.pl>");
    // The reply keeps the subject as filled in; only the header was made safe.
    EXPECT_EQ((*sent)["subject"], "Faktura FV/1\r\nBcc: szpieg@obcy.pl od Firma Ą\nReply-To: szpieg@obcy.pl");
}

// Polish letters only; `word` letters to a word, then a blank.
std::string polish_letters(std::size_t count, std::size_t word) {
    // Strings rather than chars, because each of these letters takes two bytes in UTF-8. A text of
    // 70 letters is thus 140 bytes long before its blanks.
    static const std::vector<std::string> kLetters{"ą", "ć", "ę", "ł", "ń", "ó", "ś", "ź", "ż",
                                                   "Ą", "Ć", "Ę", "Ł", "Ń", "Ó", "Ś", "Ź", "Ż"};
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        // The blank goes before a letter, so the text neither starts nor ends with one: 70 letters
        // in words of 12 get five blanks, before letters 12, 24, 36, 48 and 60 counted from zero.
        // `word` must not be zero.
        if (i > 0 && i % word == 0) out += ' ';
        out += kLetters[i % kLetters.size()];
    }
    return out;
}

// The name is put into Subject through {FIRMA} and into From as the sender name. It must come back
// letter for letter, while the raw header lines stay within their length limits.
TEST_F(SmtpMail, LongPolishSubjectsArriveWholeInFoldedLines) {
    struct Case {
        std::size_t letters;
        std::size_t word;
    };
    FakeSmtp server(FakeSmtp::Mode::plain);
    save(settings(server, "none"));
    // 300 letters in one word leave no blank to fold at, so the split must fall inside the word
    // and still not cut a letter in two. 2000 letters make over 4000 bytes, far beyond what a
    // single line may hold.
    for (const Case& c : {Case{70, 12}, Case{300, 300}, Case{2000, 9}}) {
        SCOPED_TRACE(std::to_string(c.letters) + " letters");
        const std::string name = polish_letters(c.letters, c.word);
        run("UPDATE company_config SET company_name = ? WHERE id = ?", {name, a_.id});
        run("UPDATE smtp_config SET sender_name = ? WHERE company_id = ?", {name, a_.id});
        auto sent = call("send_invoice_email", {{"invoiceId", invoice_}});
        ASSERT_TRUE(sent) << sent.error().dump();
        const auto messages = server.messages();
        ASSERT_FALSE(messages.empty());
        // One server takes the mails of all the cases, so the newest message is the one to look
        // at.
        const auto& m = messages.back();
        EXPECT_EQ(m["headers"]["Subject"], "Faktura " + number_ + " od " + name);
        // Python's address parser keeps the blank between two encoded words of a display name,
        // which RFC 2047 readers drop: the letters are compared without blanks.
        const auto no_blanks = [](std::string text) {
            // This also removes the blank between the name and the angle bracket, so the expected
            // text is written without it.
            std::erase(text, ' ');
            return text;
        };
        EXPECT_EQ(no_blanks(m["headers"]["From"]), no_blanks(name + "<faktury@firma-a.pl>"));
        const std::string raw = m["raw"];
        // The first empty line ends the headers. The cut drops the CR LF of the last header line,
        // so that line runs up to the end of `head`.
        const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
        // Our headers keep to 78 characters a line; no line passes the 998 a server may enforce.
        std::size_t start = 0;
        std::string header;
        while (start <= head.size()) {
            // find gives npos on the last line and min turns that into the end of the text. The
            // step of two then puts `start` past the end and stops the loop.
            const std::size_t end = std::min(head.find("\r\n", start), head.size());
            const std::string line = head.substr(start, end - start);
            // A line that begins with a blank continues the header above it, so the name is kept
            // and the continuation is held to the same limit.
            if (!line.starts_with(" ")) header = line.substr(0, line.find(':'));
            // The size is counted in bytes and without the CR LF.
            EXPECT_LE(line.size(), header == "Subject" || header == "From" ? 78u : 998u) << line;
            start = end + 2;
        }
    }
}

// The steps build on one another: no row at first, then refused saves that must leave none, then a
// disabled row, and last an enabled one with a password that later saves must not lose.
TEST_F(SmtpMail, SettingsRowsCheckTheFormAndKeepTheStoredPassword) {
    EXPECT_EQ(*call("smtp_get_config"), json(nullptr));
    EXPECT_EQ(call("smtp_test_connection").error(), "Brak konfiguracji SMTP. Najpierw zapisz ustawienia.");
    EXPECT_EQ(send_error(), "Brak konfiguracji SMTP. Skonfiguruj SMTP w ustawieniach.");

    // Enabled but without a password, which is refused as long as none is stored.
    const json base{{"host", "smtp.firma-a.pl"}, {"port", 587},        {"encryption", "starttls"},
                    {"username", "jan"},          {"sender_email", "faktury@firma-a.pl"},
                    {"sender_name", ""},          {"enabled", true}};
    struct Refusal {
        json change;
        const char* error;
    };
    // The port is checked even with the switch off, and a host made of blanks counts as empty. The
    // last case changes nothing: the base alone is refused for its missing password.
    for (const Refusal& r : {Refusal{{{"port", 0}, {"enabled", false}}, "Port SMTP musi być w zakresie 1-65535, podano: 0"},
                             Refusal{{{"host", "  "}}, "Host SMTP nie może być pusty gdy SMTP jest włączone"},
                             Refusal{{{"sender_email", "faktury"}}, "Adres email nadawcy musi zawierać '@'"},
                             Refusal{{}, "Hasło SMTP jest wymagane gdy wysyłanie email jest włączone"}}) {
        auto payload = base;
        if (r.change.is_object()) payload.update(r.change);
        auto saved = call("smtp_save_config", {{"payload", payload}});
        ASSERT_FALSE(saved) << payload.dump();
        EXPECT_EQ(saved.error(), r.error);
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM smtp_config"), "0");

    // With the switch off the password is not required, so this save creates the row that the
    // refused ones did not. The absent Polish subject gets the default template.
    auto disabled = base;
    disabled["enabled"] = false;
    disabled["template_subject_de"] = "";
    auto first = call("smtp_save_config", {{"payload", disabled}});
    ASSERT_TRUE(first) << first.error().dump();
    EXPECT_EQ((*first)["has_password"], false);
    EXPECT_EQ((*first)["template_subject_de"], "");
    EXPECT_EQ((*first)["template_subject_pl"], "Faktura {NUMER} od {FIRMA}");
    EXPECT_EQ(send_error(), "Wysyłanie email jest wyłączone. Włącz SMTP w ustawieniach.");

    auto with_password = base;
    with_password["password"] = "tajne-haslo";
    ASSERT_TRUE(call("smtp_save_config", {{"payload", with_password}}));
    // The exact stored text is kept for comparison: a later save without a password must leave
    // this value as it is, not merely some password.
    const std::string stored = scalar("SELECT password_encrypted FROM smtp_config");
    EXPECT_TRUE(stored.starts_with("enc1:"));
    EXPECT_EQ(stored.find("tajne-haslo"), std::string::npos);
    // Absent, null and empty all keep what is stored.
    for (const std::optional<json>& password : {std::optional<json>(), std::optional<json>(nullptr), std::optional<json>("")}) {
        auto again = base;
        // An empty optional leaves the key out, while an optional that holds a JSON null puts the
        // key in with null. These are different payloads.
        if (password) again["password"] = *password;
        auto saved = call("smtp_save_config", {{"payload", again}});
        // The same form was refused earlier for want of a password. It passes now because one is
        // stored.
        ASSERT_TRUE(saved) << saved.error().dump();
        EXPECT_EQ((*saved)["has_password"], true);
        EXPECT_EQ(scalar("SELECT password_encrypted FROM smtp_config"), stored);
    }
    const auto shown = call("smtp_get_config");
    ASSERT_TRUE(shown);
    // Neither the plain nor the encrypted password goes back to the window; has_password is all it
    // learns.
    EXPECT_FALSE(shown->contains("password"));
    EXPECT_FALSE(shown->contains("password_encrypted"));
}

TEST_F(SmtpMail, ConnectionTestLogsInAndReportsTheServersRefusal) {
    FakeSmtp server(FakeSmtp::Mode::starttls);
    use_ca(server);
    auto payload = settings(server, "starttls");
    payload["enabled"] = false;  // the test ignores the switch
    save(payload);
    EXPECT_EQ(*call("smtp_test_connection"), "Połączenie SMTP udane");
    // Checked before the second attempt, so the list holds just the one login that succeeded.
    EXPECT_EQ(server.logins(), std::vector<std::string>{"PLAIN jan ok"});
    payload["password"] = "zle";
    save(payload);
    const auto refused = call("smtp_test_connection");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().get<std::string>().starts_with("Błąd połączenia SMTP: ")) << refused.error();
    // Testing the connection must not send a mail, whether the login works or not.
    EXPECT_TRUE(server.messages().empty());
}

TEST_F(SmtpMail, TheAutomaticMailGoesOnlyWithBothSwitchesAndLogsItsOutcome) {
    struct Case {
        bool enabled;
        bool auto_send;
        bool server_up;
        const char* logged;  // nullptr: nothing about the send
    };
    for (const Case& c : {Case{true, true, true, "Auto-send: email z fakturą wysłany do 'odbiorca@kontrahent.pl'"},
                          Case{true, true, false, "Auto-send: błąd wysyłki emaila dla faktury"},
                          Case{true, false, true, nullptr}, Case{false, true, true, nullptr}}) {
        SCOPED_TRACE(std::to_string(c.enabled) + std::to_string(c.auto_send) + std::to_string(c.server_up));
        FakeSmtp server(FakeSmtp::Mode::plain);
        auto payload = settings(server, "none");
        payload["auto_send_after_ksef"] = c.auto_send;
        save(payload);
        // The switch is set by SQL so that each case starts from the same successful save.
        run("UPDATE smtp_config SET enabled = ?", {std::int64_t{c.enabled ? 1 : 0}});
        // Nothing is expected to listen on port 1, so the connection fails, while the running fake
        // can still be asked whether any mail came.
        if (!c.server_up) run("UPDATE smtp_config SET port = 1");
        // Has to exist before the call, or an early log line would be missed.
        test::LogCapture capture;
        ksef_send::try_auto_send_email(pool(), data_dir(), a_.id, invoice_);
        bool seen = false;
        // The outcome may be logged after the call has returned, so it is polled for up to 300
        // times 50 ms, which is 15 seconds. Cases that expect no log line skip the loop.
        for (int i = 0; i < 300 && c.logged && !seen; ++i) {
            seen = capture.contains("app_lib::commands::ksef_send", c.logged);
            if (!seen) std::this_thread::sleep_for(50ms);
        }
        // With nothing to wait for, the pause gives a mail sent by mistake time to arrive before
        // the messages are counted.
        if (!c.logged) std::this_thread::sleep_for(300ms);
        EXPECT_EQ(seen, c.logged != nullptr);
        EXPECT_EQ(server.messages().size(), c.logged && c.server_up ? 1u : 0u);
    }
}

}  // namespace
}  // namespace fakton::mail

namespace fakton::mail {
namespace {

TEST(EmailTemplate, PlaceholdersAmountsAndTheAccountToken) {
    using db::models::BankAccountSnapshot;
    const auto bank = [](std::optional<std::string> number, std::optional<std::string> iban) {
        BankAccountSnapshot s;
        s.account_number = std::move(number);
        s.iban = std::move(iban);
        return s;
    };
    const auto other = [](std::string name, std::optional<std::string> identifier) {
        BankAccountSnapshot s;
        s.kind = "other";
        s.account_name = std::move(name);
        s.identifier = std::move(identifier);
        return s;
    };
    struct Token {
        std::vector<BankAccountSnapshot> accounts;
        bool use_iban;
        std::string token;
    };
    // With use_iban the IBAN is taken and the account number stands in when there is none. A bank
    // account wins over an "other" one listed before it. An "other" account gives its name,
    // followed by the identifier if it has one, and is passed over when the name is blank.
    for (const Token& t : std::vector<Token>{
             {{bank("61109010140000071219812874", "PL61109010140000071219812874")}, true, "PL61109010140000071219812874"},
             {{bank("61109010140000071219812874", std::nullopt)}, true, "61109010140000071219812874"},
             {{bank(std::nullopt, std::nullopt), bank("2", std::nullopt)}, false, ""},
             {{other("Konto zagraniczne", "ABC-123"), bank("7", std::nullopt)}, false, "7"},
             {{other("Konto zagraniczne", "ABC-123")}, false, "Konto zagraniczne: ABC-123"},
             {{other("  ", std::nullopt), other("Gotówka", std::nullopt)}, false, "Gotówka"},
             {{}, true, ""}})
        EXPECT_EQ(resolve_bank_account_token(t.accounts, t.use_iban), t.token);

    // 0.125 is exact in binary, so it is a true tie and goes to the even digit, 0.12. 2.675 is
    // stored slightly below its decimal value and therefore gives 2.67.
    for (const auto& [amount, text] : std::vector<std::pair<double, std::string>>{
             {1230.0, "1230.00 PLN"}, {-45.1, "-45.10 PLN"}, {0.125, "0.12 PLN"}, {2.675, "2.67 PLN"}})
        EXPECT_EQ(amount_text(amount, "PLN"), text);

    SmtpConfig config;
    config.template_subject_de = "Rechnung {NUMER} von {FIRMA}";
    config.template_body_de = "{KWOTA} / {RACHUNEK} / {numer} / {DATA}";
    // The company name itself holds a placeholder, which makes the order of the replacements
    // visible: {FIRMA} is filled in before {DATA}.
    const EmailContext context{.company_name = "Firma {DATA}",
                               .invoice_number = "FV/12/2026",
                               .issue_date = "2026-03-04",
                               .amount = 0.0,
                               .currency_code = "EUR",
                               .account = "PL61",
                               .language = records::EmailLanguage::de};
    const auto [subject, body] = build_email_template(config, context);
    // A value filled in early meets the later passes too.
    EXPECT_EQ(subject, "Rechnung FV/12/2026 von Firma 2026-03-04");
    // Placeholders are case-sensitive, so {numer} stays as written. An amount of zero is still
    // printed with two decimals.
    EXPECT_EQ(body, "0.00 EUR / PL61 / {numer} / 2026-03-04");
    // Only the slash is replaced; the backslash stays.
    EXPECT_EQ(sanitize_filename("FV/12/2026\\A"), "FV-12-2026\\A");
}

TEST_F(SmtpMail, AnUnknownStoredEncryptionSendsWithStarttlsAndSaysSo) {
    FakeSmtp server(FakeSmtp::Mode::starttls);
    use_ca(server);
    save(settings(server, "starttls"));
    // Written straight into the row, because the case is about a value already stored there.
    run("UPDATE smtp_config SET encryption = 'ssl'");
    run("UPDATE invoices SET amount_due = -5 WHERE id = ?", {invoice_});
    test::LogCapture capture;
    // Reading the settings reports the mode used instead, not the stored text.
    EXPECT_EQ((*call("smtp_get_config"))["encryption"], "starttls");
    ASSERT_TRUE(call("send_invoice_email", {{"invoiceId", invoice_}}));
    EXPECT_TRUE(capture.contains("app_lib::commands::smtp", "Nieznane szyfrowanie SMTP 'ssl', domyślnie 'starttls'"));
    EXPECT_TRUE(capture.contains("app_lib::commands::smtp",
                                 "Email template references {RACHUNEK} but invoice " + number_ + " has no bank account"));
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u);
    // The amount due of -5 appears in the mail as zero, not as a negative sum.
    EXPECT_NE(messages[0]["text"].get<std::string>().find("Kwota 0.00 PLN"), std::string::npos);
}

}  // namespace
}  // namespace fakton::mail
