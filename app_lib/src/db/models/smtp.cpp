/*
 * Checks the outgoing-mail settings on their way in and maps the stored row on its way out. An
 * incoming payload is judged by validate, and its template getters then supply the text to store
 * for each language. In the other direction row_to_smtp_response reads a row by column name
 * through a RowReader and gives the response that its json_spec describes. Failures travel as
 * util::Result values, with exceptions from the reader turned into one at the mapper's edge. The
 * only lasting state is the two record specs, each built on first use.
 */
#include "db/models/smtp.hpp"

#include <exception>


#include "db/models/row_reader.hpp"
#include "util/text_util.hpp"

namespace fakton::db::models {

// The rules run in the order port, host, sender. Port 0, the field's initial value, fails the
// first one, so a payload whose port was never filled in is refused even when it is disabled.
util::Result<void> SaveSmtpConfigPayload::validate() const {
    // The port range holds even for disabled settings: they may be switched on later unchanged.
    if (port < 1 || port > 65535)
        return std::unexpected("Port SMTP musi być w zakresie 1-65535, podano: " + std::to_string(port));
    // Disabled settings may be incomplete: port 587 with an empty host passes here, while the same
    // values with enabled set stop at the host rule.
    if (!enabled) return {};
    if (util::text_util::is_blank(host))
        return std::unexpected(std::string("Host SMTP nie może być pusty gdy SMTP jest włączone"));
    // The address is tested for holding an '@' and not for its full form.
    if (util::text_util::is_blank(sender_email) || sender_email.find('@') == std::string::npos)
        return std::unexpected(std::string("Adres email nadawcy musi zawierać '@'"));
    return {};
}

namespace {
// Only an absent value takes the fallback. A given empty string counts as given and comes back
// empty.
std::string or_default(const std::optional<std::string>& value, std::string_view fallback) {
    return value ? *value : std::string(fallback);
}
}  // namespace

// Each getter pairs one optional field with the constant of the same language and part, and
// returns a new string without touching the payload. With no Polish subject given the result is
// "Faktura {NUMER} od {FIRMA}", its placeholders still unfilled.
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

// Needs a statement standing on a row that has all the columns named below; a missing one makes
// the reader throw and comes back as an error.
util::Result<SmtpConfigResponse> row_to_smtp_response(SQLite::Statement& row) {
    try {
        const RowReader r(row);
        SmtpConfigResponse s;
        s.host = r.text("host");
        // The range check of validate is not repeated on reading: the stored integer is passed on,
        // and a NULL gives 0.
        s.port = r.i64("port");
        // The parser answers with a result, so a code it rejects leaves through its own return,
        // with its error moved on unchanged, and not through the catch below.
        auto encryption = records::parse_enum<records::SmtpEncryption>(r.text("encryption"));
        if (!encryption) return std::unexpected(std::move(encryption.error()));
        s.encryption = *encryption;
        s.username = r.text("username");
        // The column is read only to see whether it is empty. NULL reads as an empty string, so
        // both NULL and "" give false.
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
        // The text of what() belongs to the exception, so it is copied into a string before the
        // handler ends.
        return std::unexpected(std::string(e.what()));
    }
}

// The static is initialised once, even with several threads calling, and the returned reference
// stays good until the program exits. A member added to the struct has to be listed here as well
// to be part of the record. Although password is optional, it carries no or_default() mark, unlike
// the templates.
const records::RecordSpec<SaveSmtpConfigPayload>& SaveSmtpConfigPayload::json_spec() {
    static const auto spec = records::record_spec<SaveSmtpConfigPayload>(
        "SaveSmtpConfigPayload",                                                                            //
        records::field("host", &SaveSmtpConfigPayload::host),                                               //
        records::field("port", &SaveSmtpConfigPayload::port),                                               //
        records::field("encryption", &SaveSmtpConfigPayload::encryption),                                   //
        records::field("username", &SaveSmtpConfigPayload::username),                                       //
        records::field("password", &SaveSmtpConfigPayload::password),                                       //
        records::field("sender_email", &SaveSmtpConfigPayload::sender_email),                               //
        records::field("sender_name", &SaveSmtpConfigPayload::sender_name),                                 //
        records::field("enabled", &SaveSmtpConfigPayload::enabled),                                         //
        records::field("auto_send_after_ksef", &SaveSmtpConfigPayload::auto_send_after_ksef).or_default(),  //
        records::field("template_subject_pl", &SaveSmtpConfigPayload::template_subject_pl).or_default(),    //
        records::field("template_body_pl", &SaveSmtpConfigPayload::template_body_pl).or_default(),          //
        records::field("template_subject_en", &SaveSmtpConfigPayload::template_subject_en).or_default(),    //
        records::field("template_body_en", &SaveSmtpConfigPayload::template_body_en).or_default(),          //
        records::field("template_subject_de", &SaveSmtpConfigPayload::template_subject_de).or_default(),    //
        records::field("template_body_de", &SaveSmtpConfigPayload::template_body_de).or_default());
    return spec;
}

// The list has has_password and no entry for the password text, so the record has nowhere to carry
// it. No field is marked or_default() here.
const records::RecordSpec<SmtpConfigResponse>& SmtpConfigResponse::json_spec() {
    static const auto spec = records::record_spec<SmtpConfigResponse>(
        "SmtpConfigResponse",                                                               //
        records::field("host", &SmtpConfigResponse::host),                                  //
        records::field("port", &SmtpConfigResponse::port),                                  //
        records::field("encryption", &SmtpConfigResponse::encryption),                      //
        records::field("username", &SmtpConfigResponse::username),                          //
        records::field("has_password", &SmtpConfigResponse::has_password),                  //
        records::field("sender_email", &SmtpConfigResponse::sender_email),                  //
        records::field("sender_name", &SmtpConfigResponse::sender_name),                    //
        records::field("enabled", &SmtpConfigResponse::enabled),                            //
        records::field("auto_send_after_ksef", &SmtpConfigResponse::auto_send_after_ksef),  //
        records::field("template_subject_pl", &SmtpConfigResponse::template_subject_pl),    //
        records::field("template_body_pl", &SmtpConfigResponse::template_body_pl),          //
        records::field("template_subject_en", &SmtpConfigResponse::template_subject_en),    //
        records::field("template_body_en", &SmtpConfigResponse::template_body_en),          //
        records::field("template_subject_de", &SmtpConfigResponse::template_subject_de),    //
        records::field("template_body_de", &SmtpConfigResponse::template_body_de));
    return spec;
}

}  // namespace fakton::db::models
