#include "db/models/smtp.hpp"

#include <exception>


#include "db/models/row_reader.hpp"
#include "util/text_util.hpp"

namespace fakton::db::models {

util::Result<void> SaveSmtpConfigPayload::validate() const {
    // The port range holds even for disabled settings: they may be switched on later unchanged.
    if (port < 1 || port > 65535)
        return std::unexpected("Port SMTP musi byc w zakresie 1-65535, podano: " + std::to_string(port));
    if (!enabled) return {};
    if (util::text_util::is_blank(host))
        return std::unexpected(std::string("Host SMTP nie moze byc pusty gdy SMTP jest wlaczone"));
    if (util::text_util::is_blank(sender_email) || sender_email.find('@') == std::string::npos)
        return std::unexpected(std::string("Adres email nadawcy musi zawierac '@'"));
    return {};
}

namespace {
std::string or_default(const std::optional<std::string>& value, std::string_view fallback) {
    return value ? *value : std::string(fallback);
}
}  // namespace

std::string SaveSmtpConfigPayload::subject_pl_or_default() const {
    return or_default(template_subject_pl, kDefaultSmtpSubjectPl);
}
std::string SaveSmtpConfigPayload::body_pl_or_default() const { return or_default(template_body_pl, kDefaultSmtpBodyPl); }
std::string SaveSmtpConfigPayload::subject_en_or_default() const {
    return or_default(template_subject_en, kDefaultSmtpSubjectEn);
}
std::string SaveSmtpConfigPayload::body_en_or_default() const { return or_default(template_body_en, kDefaultSmtpBodyEn); }
std::string SaveSmtpConfigPayload::subject_de_or_default() const {
    return or_default(template_subject_de, kDefaultSmtpSubjectDe);
}
std::string SaveSmtpConfigPayload::body_de_or_default() const { return or_default(template_body_de, kDefaultSmtpBodyDe); }

util::Result<SmtpConfigResponse> row_to_smtp_response(SQLite::Statement& row) {
    try {
        const RowReader r(row);
        SmtpConfigResponse s;
        s.host = r.text("host");
        s.port = r.i64("port");
        auto encryption = records::parse_enum<records::SmtpEncryption>(r.text("encryption"));
        if (!encryption) return std::unexpected(std::move(encryption.error()));
        s.encryption = *encryption;
        s.username = r.text("username");
        s.has_password = !r.text("password_encrypted").empty();
        s.sender_email = r.text("sender_email");
        s.sender_name = r.text("sender_name");
        s.enabled = r.flag("enabled");
        s.auto_send_after_ksef = r.flag("auto_send_after_ksef");
        s.template_subject_pl = r.text("template_subject_pl");
        s.template_body_pl = r.text("template_body_pl");
        s.template_subject_en = r.text("template_subject_en");
        s.template_body_en = r.text("template_body_en");
        s.template_subject_de = r.text("template_subject_de");
        s.template_body_de = r.text("template_body_de");
        return s;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace fakton::db::models
