// Signing in to KSeF from the settings and storing a certificate with its password-protected
// key: the pair is checked before anything is written, stored only encrypted, and then logs
// the company in at the fake KSeF.

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "crypto/base64.hpp"
#include "crypto/token_crypto.hpp"
#include "ksef/client.hpp"
#include "support/command.hpp"
#include "support/command_db.hpp"
#include "support/fake_ksef.hpp"
#include "support/keys.hpp"
#include "support/log_capture.hpp"

namespace fakton::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Makes certificates and password-protected keys, uploads them by command and reads back the
// table, the window's events, the log and what the fake KSeF received. This one password locks the
// key in encrypted_key_pem, is sent by upload_args and is what the log check looks for, so all
// three must keep using it. The first test goes through accepted and refused pairs; the others
// follow a login by certificate and by token, told apart by whether a signed XAdES document
// reached the server.
const std::string kPassword = "Tajne-Haslo-77";

// PEM breaks its base64 body into lines of 64 characters, and the last line takes what is left: a
// body of 130 characters gives lines of 64, 64 and 2.
std::string pem(std::string_view label, const Bytes& der) {
    const std::string body = crypto::base64_encode(der);
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
    return out + "-----END " + std::string(label) + "-----\n";
}

// A UTCTime element `days` from now.
Bytes utc_time(int days) {
    // The system clock counts in UTC, which the closing Z states. Rounding down to whole seconds
    // matters, since %S would otherwise print a fraction that UTCTime has no place for.
    const auto when = std::chrono::system_clock::now() + std::chrono::hours(24) * days;
    return der(0x17, bytes_of(fmt::format("{:%y%m%d%H%M%S}Z", std::chrono::floor<std::chrono::seconds>(when))));
}

// Each test gets its own fixture and with it a fresh fake KSeF, so counts of received documents
// start at zero.
class CertificateUploadTest : public CommandDb {
protected:
    // The base set-up goes first; the client in the state is then replaced by one that talks to
    // the fake server, so no login here leaves the machine.
    void SetUp() override {
        CommandDb::SetUp();
        state().ksef_client.set(
            *ksef::KsefClient::build(fake_.base_url(), records::KsefEnvironment::test, fake_.client_options()));
    }

    // The key as a PBES2 (PBKDF2-HMAC-SHA256, AES-256-CBC) encrypted PKCS#8 PEM, made by openssl.
    std::string encrypted_key_pem(const Bytes& pkcs8) {
        const auto plain = dir_.path() / "plain.pem";
        const auto encrypted = dir_.path() / "encrypted.pem";
        write_pkcs8_pem(plain, pkcs8);
        // The paths and the password go into the command line without quotes, so none of them may
        // hold a space or a character special to a shell.
        const auto made = run_command("openssl pkcs8 -topk8 -v2 aes-256-cbc -v2prf hmacWithSHA256 -in " +
                                      plain.string() + " -out " + encrypted.string() + " -passout pass:" + kPassword);
        // A function that returns a value cannot use ASSERT, so after a failed openssl run it
        // still returns whatever could be read, and the upload then fails too.
        EXPECT_EQ(made.status, 0);
        std::ifstream in(encrypted);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // A null type is the page giving none; the upload then stores an authentication certificate.
    json upload_args(const std::string& certificate_pem, const std::string& key_pem, const json& type = nullptr) {
        return {{"certificatePem", certificate_pem},
                {"privateKeyPem", key_pem},
                {"keyPassword", kPassword},
                {"certificateType", type}};
    }
    // One "company:type:status:serial" entry for each row, joined by commas, or "" for an empty
    // table. The query sets no order, while the tests expect the rows as they were inserted.
    std::string certificates() const {
        return scalar(
            "SELECT coalesce(group_concat(company_id || ':' || certificate_type || ':' || enrollment_status || ':' || "
            "coalesce(serial_number, ''), ','), '') FROM ksef_certificates");
    }

    FakeKsef fake_;
};

TEST_F(CertificateUploadTest, PairsAreCheckedBeforeAnythingIsStored) {
    const Bytes rsa = generated_rsa_pkcs8(2048);
    const Bytes other_rsa = generated_rsa_pkcs8(2048);
    const Bytes ec = generated_ec_pkcs8("P-256");
    CertificateSpec expired;
    // Only the end date is changed. An expired certificate is still stored, and its status reports
    // -1 day.
    expired.not_after = utc_time(-1);
    // Made once and shared by the cases, since each call starts openssl.
    const std::string rsa_key = encrypted_key_pem(rsa);

    // A case with an error must be refused with a message that begins with that text, as the
    // reader's own details may follow; days is compared only where it is set.
    struct Case {
        const char* name;
        std::string certificate;
        std::string key;
        std::optional<std::string> error;  // none: stored
        std::optional<std::int64_t> days;
    };
    const Case cases[] = {
        {"RSA", pem("CERTIFICATE", make_certificate(rsa)), rsa_key, std::nullopt, std::nullopt},
        {"EC P-256", pem("CERTIFICATE", make_certificate(ec)), encrypted_key_pem(ec), std::nullopt, std::nullopt},
        {"expired yesterday", pem("CERTIFICATE", make_certificate(rsa, expired)), rsa_key, std::nullopt, -1},
        {"unencrypted key", pem("CERTIFICATE", make_certificate(rsa)), pem("PRIVATE KEY", rsa), "", std::nullopt},
        {"EC certificate, RSA key", pem("CERTIFICATE", make_certificate(ec)), rsa_key,
         "Algorytm klucza prywatnego (1.2.840.113549.1.1.1) nie pasuje do certyfikatu (1.2.840.10045.2.1)",
         std::nullopt},
        {"another RSA pair", pem("CERTIFICATE", make_certificate(other_rsa)), rsa_key,
         "Klucz prywatny nie pasuje do certyfikatu (to klucz innej pary kluczy)", std::nullopt},
        {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", rsa_key,
         "Nie udało się odczytać certyfikatu PEM: ", std::nullopt},
        {"not PEM key", pem("CERTIFICATE", make_certificate(rsa)), "klucz",
         "Nie udało się odczytać klucza PEM: ", std::nullopt},
    };
    LogCapture logs;
    for (const Case& c : cases) {
        // Rows and events are cleared for each case, so that an empty table proves the refused
        // upload wrote nothing and a single event belongs to this upload.
        run("DELETE FROM ksef_certificates");
        window_->clear();
        auto answer = call("ksef_upload_certificate", upload_args(c.certificate, c.key));
        if (!c.error) {
            ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().dump();
            EXPECT_EQ((*answer)["has_certificate"], true) << c.name;
            EXPECT_EQ((*answer)["enrollment_status"], "active") << c.name;
            if (c.days) {
                EXPECT_EQ((*answer)["days_until_expiry"], *c.days) << c.name;
            }
            const std::string stored_cert = scalar("SELECT certificate_der_encrypted FROM ksef_certificates");
            const std::string stored_key = scalar("SELECT private_key_encrypted FROM ksef_certificates");
            EXPECT_TRUE(stored_cert.starts_with("enc1:") && stored_key.starts_with("enc1:")) << c.name;
            // What is stored is the base64 of the unlocked PKCS#8 key under the program's own
            // encryption, no longer under the user's password. The capital E picks out "EC P-256":
            // "expired yesterday" has a small one, and the other name with a capital E is refused
            // and never gets here.
            EXPECT_EQ(crypto::decrypt_token(stored_key).value_or(""),
                      crypto::base64_encode(c.name[0] == 'E' ? ec : rsa))
                << c.name;
            EXPECT_EQ(window_->payloads("ksef:certificate-changed").size(), 1U) << c.name;
        } else {
            ASSERT_FALSE(answer.has_value()) << c.name;
            const std::string error = answer.error().get<std::string>();
            EXPECT_TRUE(error.starts_with(*c.error)) << c.name << ": " << error;
            EXPECT_FALSE(error.empty()) << c.name;
            EXPECT_EQ(certificates(), "") << c.name;
            EXPECT_TRUE(window_->sent().empty()) << c.name;
        }
    }
    // Covers the accepted and the refused uploads alike, because the capture began before the
    // loop.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find(kPassword), std::string::npos) << line.message;
}

TEST_F(CertificateUploadTest, NewCertificateReplacesTheCurrentOneOfItsTypeAndSignsIn) {
    const Bytes rsa = generated_rsa_pkcs8(2048);
    const std::string certificate = pem("CERTIFICATE", make_certificate(rsa));
    const std::string key = encrypted_key_pem(rsa);
    // Only the first row may be replaced. The offline one differs in type and the revoked one is
    // not current, so both have to survive.
    run("INSERT INTO ksef_certificates (company_id, certificate_type, enrollment_status, serial_number) VALUES "
        "(?, 'authentication', 'active', 'OLD'), (?, 'offline', 'active', 'OFF'), (?, 'authentication', "
        "'revoked', 'REV')",
        {a_.id, a_.id, a_.id});

    // Type names are matched exactly, so a capital letter is enough for a refusal.
    EXPECT_EQ(call("ksef_upload_certificate", upload_args(certificate, key, "Authentication")).error(),
              "Nieprawidłowy typ certyfikatu: Authentication. Dozwolone: authentication, offline");
    auto wrong = upload_args(certificate, key);
    // A wrong password fails while the key is being unlocked, before the current certificate is
    // touched.
    wrong["keyPassword"] = "zle";
    EXPECT_FALSE(call("ksef_upload_certificate", wrong).has_value());
    const std::string a = std::to_string(a_.id) + ":";
    EXPECT_EQ(certificates(),
              a + "authentication:active:OLD," + a + "offline:active:OFF," + a + "authentication:revoked:REV");

    auto stored = call("ksef_upload_certificate", upload_args(certificate, key));
    ASSERT_TRUE(stored.has_value()) << stored.error().dump();
    EXPECT_EQ((*stored)["certificate_type"], "authentication");
    EXPECT_EQ((*stored)["serial_number"], "01:A2");
    // OLD is gone and the new row stands last. Its serial number is shown as hexadecimal bytes
    // with colons between them.
    EXPECT_EQ(certificates(),
              a + "offline:active:OFF," + a + "authentication:revoked:REV," + a + "authentication:active:01:A2");
    EXPECT_EQ(call("ksef_get_certificate_status").value()["has_certificate"], true);

    // No token stored: the login goes by the certificate.
    run("UPDATE company_config SET ksef_token_encrypted = '' WHERE id = ?", {a_.id});
    auto signed_in = call("ksef_authenticate");
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error().dump();
    EXPECT_EQ(*signed_in, (ordered_json{{"authenticated", true}, {"environment", "test"}}));
    // One signed document shows that the login really went by the certificate.
    EXPECT_EQ(fake_.xades_documents().size(), 1U);
    EXPECT_EQ(state().access_token.get(), fake_.access_token());
    EXPECT_TRUE(fake_.violations().empty());
}

TEST_F(CertificateUploadTest, AuthenticateWithTheStoredToken) {
    // A company with neither a certificate nor a token: the login's own sentence.
    auto neither = call("ksef_authenticate");
    ASSERT_FALSE(neither.has_value());
    EXPECT_EQ(neither.error(), "Brak tokenu i certyfikatu KSeF. Wgraj certyfikat lub zapisz token w ustawieniach.");
    EXPECT_FALSE(state().access_token.get());
    // Saving the token is all that changes between the refusal above and the login below.
    ASSERT_TRUE(call("ksef_save_token", {{"token", "test-ksef-token"}}).has_value());
    auto signed_in = call("ksef_authenticate");
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error().dump();
    EXPECT_EQ((*signed_in)["authenticated"], true);
    EXPECT_EQ(call("ksef_check_auth").value()["authenticated"], true);
    // No signed document arrived, so this login went by the token.
    EXPECT_TRUE(fake_.xades_documents().empty());
    // The stored token and the open session do not help without an active company.
    state().active_company_id.set(std::nullopt);
    EXPECT_EQ(call("ksef_authenticate").error(), "Brak aktywnej firmy. Utwórz firmę w ustawieniach.");
}

}  // namespace
}  // namespace fakton::test
