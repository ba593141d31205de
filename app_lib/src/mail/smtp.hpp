#pragma once

// Invoice e-mail over SMTP: a company's settings, the message of one invoice (its PDF in the
// contractor's language, the language's templates filled in) and the window's four mail
// commands. Nothing here writes anything but the settings row.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/models/smtp.hpp"
#include "records/json_record.hpp"
#include "util/error.hpp"
#include "mail/transport.hpp"

namespace SQLite {
class Statement;
}
namespace fakton::db {
class Connection;
class Pool;
}
namespace fakton::db::models {
struct BankAccountSnapshot;
}

namespace fakton::mail {

// The PEM file of authorities trusted for SMTP in place of the system's (tests).
inline constexpr const char* ca_bundle_env = "FAKTON_SMTP_CA_BUNDLE";

struct SmtpConfig {
    std::int64_t id = 0;
    std::int64_t company_id = 0;
    std::string host;
    std::int64_t port = 587;
    records::SmtpEncryption encryption = records::SmtpEncryption::starttls;
    std::string username;
    std::string password_encrypted;
    std::string sender_email;
    std::string sender_name;
    bool enabled = false;
    bool auto_send_after_ksef = false;
    std::string template_subject_pl;
    std::string template_body_pl;
    std::string template_subject_en;
    std::string template_body_en;
    std::string template_subject_de;
    std::string template_body_de;
    std::string created_at;
    std::string updated_at;
};

struct EmailContext {
    std::string company_name;
    std::string invoice_number;
    std::string issue_date;
    double amount = 0.0;
    std::string currency_code;
    std::string account;
    records::EmailLanguage language = records::EmailLanguage::pl;
};

struct SendEmailResult {
    std::string recipient;
    std::string subject;
    bool operator==(const SendEmailResult&) const = default;

    static const records::RecordSpec<SendEmailResult>& json_spec();
};

// An unknown stored encryption is read as starttls, with a warning.
SmtpConfig row_to_smtp_config(SQLite::Statement& row);
util::Result<std::optional<SmtpConfig>> get_smtp_config_core(const db::Pool& pool, std::int64_t company_id);
// Whether the company's settings have both switches of the automatic e-mail after an
// acceptance on (false without settings); read without the rest of them, on the caller's
// connection (inside its transaction, if one is open).
util::Result<bool> auto_send_after_ksef_on(db::Connection& conn, std::int64_t company_id);

// The server of a send or a test: the password decrypted, the port checked, the CA setting.
util::Result<mail::MailServer> build_mailer(const SmtpConfig& config);

std::string sanitize_filename(std::string_view text);
std::string amount_text(double amount, std::string_view currency_code);
std::string apply_placeholders(std::string_view template_text, const EmailContext& context,
                               std::string_view amount);
std::pair<std::string, std::string> build_email_template(const SmtpConfig& config, const EmailContext& context);
std::string resolve_bank_account_token(const std::vector<db::models::BankAccountSnapshot>& accounts, bool use_iban);

// Renders and sends one invoice of the company; does not look at the two switches.
util::Result<SendEmailResult> send_invoice_email_core(const db::Pool& pool, const std::filesystem::path& data_dir,
                                                      std::int64_t company_id, std::int64_t invoice_id,
                                                      const SmtpConfig& config, std::stop_token stop = {});

// The window's commands, on the pool and active company given.
util::Result<std::optional<db::models::SmtpConfigResponse>> smtp_get_config(const db::Pool& pool,
                                                                            std::int64_t company_id);
util::Result<db::models::SmtpConfigResponse> smtp_save_config(const db::Pool& pool, std::int64_t company_id,
                                                              const db::models::SaveSmtpConfigPayload& payload);
util::Result<std::string> smtp_test_connection(const db::Pool& pool, std::int64_t company_id);
util::Result<SendEmailResult> send_invoice_email(const db::Pool& pool, const std::filesystem::path& data_dir,
                                                 std::int64_t company_id, std::int64_t invoice_id);

}  // namespace fakton::mail
