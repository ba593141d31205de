#pragma once

// Outgoing-mail settings of a company profile: the request that stores them, and the form
// in which the page sees them, which never carries the password.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/enums.hpp"
#include "records/json_record.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db::models {

// The templates stored for an absent one; the same texts are the column defaults.
inline constexpr std::string_view kDefaultSmtpSubjectPl = "Faktura {NUMER} od {FIRMA}";
inline constexpr std::string_view kDefaultSmtpBodyPl =
    "Dzień dobry,\n\nw załączeniu przesyłamy fakturę nr {NUMER} z dnia {DATA}.\nKwota brutto: {KWOTA}.\n\n"
    "Z poważaniem,\n{FIRMA}";
inline constexpr std::string_view kDefaultSmtpSubjectEn = "Invoice {NUMER} from {FIRMA}";
inline constexpr std::string_view kDefaultSmtpBodyEn =
    "Dear Sir/Madam,\n\nPlease find attached invoice no. {NUMER} dated {DATA}.\nTotal amount: {KWOTA}.\n\n"
    "Best regards,\n{FIRMA}";
inline constexpr std::string_view kDefaultSmtpSubjectDe = "Rechnung {NUMER} von {FIRMA}";
inline constexpr std::string_view kDefaultSmtpBodyDe =
    "Sehr geehrte Damen und Herren,\n\nanbei erhalten Sie die Rechnung Nr. {NUMER} vom {DATA}.\n"
    "Bruttobetrag: {KWOTA}.\n\nMit freundlichen Grüßen,\n{FIRMA}";

struct SaveSmtpConfigPayload {
    std::string host;
    std::int64_t port = 0;
    records::SmtpEncryption encryption = records::SmtpEncryption::starttls;
    std::string username;
    // Absent or empty: the stored password stays.
    std::optional<std::string> password;
    std::string sender_email;
    std::string sender_name;
    bool enabled = false;
    bool auto_send_after_ksef = false;
    // Absent: the default text of the template is stored.
    std::optional<std::string> template_subject_pl;
    std::optional<std::string> template_body_pl;
    std::optional<std::string> template_subject_en;
    std::optional<std::string> template_body_en;
    std::optional<std::string> template_subject_de;
    std::optional<std::string> template_body_de;

    bool operator==(const SaveSmtpConfigPayload&) const = default;

    // Changes nothing; the first rule that fails gives the one message.
    [[nodiscard]] util::Result<void> validate() const;

    // The six templates as they are stored: each given one, else its default text.
    [[nodiscard]] std::string subject_pl_or_default() const;
    [[nodiscard]] std::string body_pl_or_default() const;
    [[nodiscard]] std::string subject_en_or_default() const;
    [[nodiscard]] std::string body_en_or_default() const;
    [[nodiscard]] std::string subject_de_or_default() const;
    [[nodiscard]] std::string body_de_or_default() const;

    static const records::RecordSpec<SaveSmtpConfigPayload>& json_spec();
};

// The stored settings as the page sees them: whether a password is stored, never the
// password itself.
struct SmtpConfigResponse {
    std::string host;
    std::int64_t port = 0;
    records::SmtpEncryption encryption = records::SmtpEncryption::starttls;
    std::string username;
    bool has_password = false;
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

    bool operator==(const SmtpConfigResponse&) const = default;

    static const records::RecordSpec<SmtpConfigResponse>& json_spec();
};

// An `smtp_config` row as the page sees it; `has_password` is whether
// `password_encrypted` holds anything. The encryption code must be one of the three.
util::Result<SmtpConfigResponse> row_to_smtp_response(SQLite::Statement& row);

}  // namespace fakton::db::models
