#pragma once

// A real SMTP server on 127.0.0.1 (Debian's aiosmtpd under /usr/bin/python3, the only Python
// with Debian's modules here): plain with AUTH, STARTTLS, implicit TLS with a CA of its own,
// or plain without AUTH. Every message it takes is parsed with Python's `email` and kept as
// a JSON summary.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fakton::test {

class FakeSmtp {
public:
    enum class Mode { plain, starttls, tls, noauth };

    // Logins are accepted for this user and password only.
    FakeSmtp(Mode mode, std::string user = "jan", std::string password = "tajne-haslo");
    ~FakeSmtp();
    FakeSmtp(const FakeSmtp&) = delete;
    FakeSmtp& operator=(const FakeSmtp&) = delete;

    [[nodiscard]] int port() const { return port_; }
    // The PEM of the CA that signed the server's certificate (for 127.0.0.1 only).
    [[nodiscard]] std::string ca_bundle() const;
    // The messages taken, in order: mail_from, rcpt_tos, headers {name: decoded value},
    // header_names, text, attachment_name, attachment_b64, raw.
    [[nodiscard]] std::vector<nlohmann::json> messages() const;
    // One line per AUTH attempt: "<mechanism> <login> ok|refused".
    [[nodiscard]] std::vector<std::string> logins() const;
    // Whether any client connected at all.
    [[nodiscard]] bool connected() const;

private:
    TempDir dir_;
    std::unique_ptr<BackgroundProcess> server_;
    int port_ = 0;
};

}  // namespace fakton::test
