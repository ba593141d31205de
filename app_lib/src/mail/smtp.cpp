/*
 * Keeps one row of mail settings per company and sends invoices as PDF attachments with them.
 * Reads go through read_settings_row and row_to_smtp_config into an SmtpConfig, which build_mailer
 * turns into server settings with the password decrypted, while to_response gives callers the
 * settings without it. Sending loads the invoice and its contractor, makes the PDF, fills the
 * templates and parses both addresses, then builds the server and sends. No settings are cached
 * here, so a saved change counts from the next read.
 */
#include "mail/smtp.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>

#include <SQLiteCpp/Statement.h>

#include "commands/invoices/documents.hpp"
#include "commands/invoices/read.hpp"
#include "crypto/token_crypto.hpp"
#include "db/bank_account_kinds.hpp"
#include "db/models/invoice_details.hpp"
#include "db/models/row_reader.hpp"
#include "db/pool.hpp"
#include "invoice_pdf/inputs.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"

namespace fakton::mail {
namespace {

auto logger() { return util::log::get("app_lib::commands::smtp"); }

constexpr std::string_view kSelect = "SELECT * FROM smtp_config WHERE company_id = ?";
// The sixteen placeholders follow the column list, and smtp_save_config binds them by counting up,
// so a new column needs a change in the list, the placeholders, the update part and the bindings
// together. On a conflict the existing row is updated in place: id and created_at are not in the
// SET list and keep their values.
constexpr std::string_view kUpsert =
    "INSERT INTO smtp_config (company_id, host, port, encryption, username, password_encrypted, sender_email, "
    "sender_name, enabled, auto_send_after_ksef, template_subject_pl, template_body_pl, template_subject_en, "
    "template_body_en, template_subject_de, template_body_de, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now')) "
    "ON CONFLICT(company_id) DO UPDATE SET host = excluded.host, port = excluded.port, "
    "encryption = excluded.encryption, username = excluded.username, "
    "password_encrypted = excluded.password_encrypted, sender_email = excluded.sender_email, "
    "sender_name = excluded.sender_name, enabled = excluded.enabled, "
    "auto_send_after_ksef = excluded.auto_send_after_ksef, template_subject_pl = excluded.template_subject_pl, "
    "template_body_pl = excluded.template_body_pl, template_subject_en = excluded.template_subject_en, "
    "template_body_en = excluded.template_body_en, template_subject_de = excluded.template_subject_de, "
    "template_body_de = excluded.template_body_de, updated_at = datetime('now')";

// A text fit for a log line or an error: the address may carry anything a file or an agent put
// into it, line breaks included.
std::string shown(std::string_view text) { return util::excerpt_for_log(text, 320); }

// The password stays behind even in its encrypted form; has_password tells whether one is stored.
db::models::SmtpConfigResponse to_response(const SmtpConfig& c) {
    return {.host = c.host,
            .port = c.port,
            .encryption = c.encryption,
            .username = c.username,
            .has_password = !c.password_encrypted.empty(),
            .sender_email = c.sender_email,
            .sender_name = c.sender_name,
            .enabled = c.enabled,
            .auto_send_after_ksef = c.auto_send_after_ksef,
            .template_subject_pl = c.template_subject_pl,
            .template_body_pl = c.template_body_pl,
            .template_subject_en = c.template_subject_en,
            .template_body_en = c.template_body_en,
            .template_subject_de = c.template_subject_de,
            .template_body_de = c.template_body_de};
}

// The search resumes after the inserted text, so a value that contains its own token is not
// replaced again and the loop ends: replacing {NUMER} by x{NUMER} adds one x and goes on behind
// it. from must not be empty, because an empty search text matches at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string last_four(std::string_view token) {
    return std::string(token.size() <= 4 ? token : token.substr(token.size() - 4));
}

}  // namespace

// Columns are read by name, so their order behind SELECT * does not matter, but a renamed column
// must be renamed here too. The password is taken over still encrypted; build_mailer decrypts it.
SmtpConfig row_to_smtp_config(SQLite::Statement& row) {
    const db::models::RowReader r(row);
    SmtpConfig c;
    c.id = r.i64("id");
    c.company_id = r.i64("company_id");
    c.host = r.text("host");
    c.port = r.i64("port");
    const std::string code = r.text("encryption");
    if (auto parsed = records::parse_enum<records::SmtpEncryption>(code)) {
        c.encryption = *parsed;
    } else {
        // An unknown code does not fail the read, so the other settings stay usable. The fallback
        // still asks for encryption, which none would not.
        logger()->warn("Nieznane szyfrowanie SMTP '{}', domyślnie 'starttls'", shown(code));
        c.encryption = records::SmtpEncryption::starttls;
    }
    c.username = r.text("username");
    c.password_encrypted = r.text("password_encrypted");
    c.sender_email = r.text("sender_email");
    c.sender_name = r.text("sender_name");
    c.enabled = r.flag("enabled");
    c.auto_send_after_ksef = r.flag("auto_send_after_ksef");
    c.template_subject_pl = r.text("template_subject_pl");
    c.template_body_pl = r.text("template_body_pl");
    c.template_subject_en = r.text("template_subject_en");
    c.template_body_en = r.text("template_body_en");
    c.template_subject_de = r.text("template_subject_de");
    c.template_body_de = r.text("template_body_de");
    c.created_at = r.text("created_at");
    c.updated_at = r.text("updated_at");
    return c;
}

namespace {

// The company's settings row as `read` makes it of `sql`; nothing without a row.
template <class T, class Read>
util::Result<std::optional<T>> read_settings_row(db::Connection& conn, std::int64_t company_id, std::string_view sql,
                                                 Read read) {
    // SQLite failures arrive as exceptions and leave as an error result; the text is kept outside
    // the try block so that logging and returning happen once, after it. A missing row is not a
    // failure: it gives an empty optional, which callers have to tell apart from an error.
    std::string error;
    try {
        auto query = conn.prepare(sql);
        query->bind(1, company_id);
        if (!query->executeStep()) return std::optional<T>{};
        return std::optional<T>(read(*query));
    } catch (const std::exception& e) {
        error = e.what();
    }
    logger()->error("Błąd odczytu konfiguracji SMTP: {}", error);
    return std::unexpected(std::move(error));
}

}  // namespace

util::Result<std::optional<SmtpConfig>> get_smtp_config_core(const db::Pool& pool, std::int64_t company_id) {
    auto conn = pool.acquire();
    if (!conn) {
        logger()->error("Błąd odczytu konfiguracji SMTP: {}", conn.error());
        return std::unexpected(std::move(conn.error()));
    }
    return read_settings_row<SmtpConfig>(**conn, company_id, kSelect, row_to_smtp_config);
}

// Works on the caller's connection, so a caller that already holds one needs no second from the
// pool. Both switches must be on: enabled 1 with auto_send_after_ksef 0 gives false, as does a
// company without a row. A failed read stays an error and is not taken for off.
util::Result<bool> auto_send_after_ksef_on(db::Connection& conn, std::int64_t company_id) {
    auto on = read_settings_row<bool>(conn, company_id,
                                      "SELECT enabled, auto_send_after_ksef FROM smtp_config WHERE company_id = ?",
                                      [](SQLite::Statement& row) {
                                          const db::models::RowReader r(row);
                                          return r.flag("enabled") && r.flag("auto_send_after_ksef");
                                      });
    if (!on) return std::unexpected(std::move(on.error()));
    return on->value_or(false);
}

// Fails on the first of three checks: decrypting the password, the port range, and
// check_login_transport, which needs the fields filled before it. The result holds the password in
// plain text, so it must not be logged or kept longer than the send or test that needs it.
util::Result<mail::MailServer> build_mailer(const SmtpConfig& config) {
    std::string password;
    if (!config.password_encrypted.empty()) {
        auto plain = crypto::decrypt_token(config.password_encrypted);
        if (!plain) return std::unexpected("Błąd deszyfrowania hasła SMTP: " + plain.error());
        password = std::move(*plain);
    }
    // port stays 0 until the range check has passed, because the stored value is read as 64 bits
    // and long may have 32: unchecked, 4294967321 would turn into 25 there. An encryption value
    // other than tls and starttls becomes none.
    mail::MailServer server{
        .host = config.host,
        .port = 0,
        .security = config.encryption == records::SmtpEncryption::tls        ? mail::MailSecurity::implicit_tls
                    : config.encryption == records::SmtpEncryption::starttls ? mail::MailSecurity::starttls
                                                                             : mail::MailSecurity::none,
        .username = config.username,
        .password = std::move(password),
        .ca_bundle = {},
        .timeout = std::chrono::seconds(30)};
    if (config.port < 1 || config.port > 65535)
        return std::unexpected("Port SMTP poza zakresem (" + std::to_string(config.port) + "), oczekiwano 1-65535");
    server.port = static_cast<long>(config.port);
    if (auto allowed = mail::check_login_transport(server); !allowed)
        return std::unexpected(std::move(allowed.error()));
    if (const char* bundle = std::getenv(ca_bundle_env); bundle != nullptr) server.ca_bundle = bundle;
    return server;
}

std::string sanitize_filename(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '/') c = '-';
    return out;
}

// Two decimals with a point and no digit grouping, whatever the language of the mail: 1234.5 and
// PLN give 1234.50 PLN.
std::string amount_text(double amount, std::string_view currency_code) {
    return fmt::format("{:.2f} {}", amount, currency_code);
}

// Tokens are matched exactly, upper case and braces included, and each occurrence is replaced;
// other text in braces stays as written. Faktura {NUMER} with the number FV/7/A becomes Faktura
// FV/7/A, and a token whose value is empty just disappears.
std::string apply_placeholders(std::string_view template_text, const EmailContext& context, std::string_view amount) {
    std::string text(template_text);
    replace_all(text, "{FIRMA}", context.company_name);
    replace_all(text, "{NUMER}", context.invoice_number);
    replace_all(text, "{DATA}", context.issue_date);
    replace_all(text, "{KWOTA}", amount);
    replace_all(text, "{RACHUNEK}", context.account);
    return text;
}

namespace {
// The pointers lead into config, so config must outlive them. Polish stands after the switch and
// so also answers for a value outside the enum, which leaves no path without a result.
std::pair<const std::string*, const std::string*> templates_of(const SmtpConfig& config,
                                                               records::EmailLanguage language) {
    switch (language) {
        case records::EmailLanguage::en:
            return {&config.template_subject_en, &config.template_body_en};
        case records::EmailLanguage::de:
            return {&config.template_subject_de, &config.template_body_de};
        case records::EmailLanguage::pl:
            break;
    }
    return {&config.template_subject_pl, &config.template_body_pl};
}
}  // namespace

std::pair<std::string, std::string> build_email_template(const SmtpConfig& config, const EmailContext& context) {
    const auto [subject, body] = templates_of(config, context.language);
    const std::string amount = amount_text(context.amount, context.currency_code);
    return {apply_placeholders(*subject, context, amount), apply_placeholders(*body, context, amount)};
}

// The first account whose kind is not other decides the result, even when it has neither number
// and the answer is empty; later accounts are not tried. use_iban picks the preferred number and
// the other one fills in: with use_iban set, no IBAN and account number 123, the result is 123.
std::string resolve_bank_account_token(const std::vector<db::models::BankAccountSnapshot>& accounts, bool use_iban) {
    for (const auto& account : accounts) {
        if (account.kind == "other") continue;
        const auto& first = use_iban ? account.iban : account.account_number;
        const auto& second = use_iban ? account.account_number : account.iban;
        return first ? *first : second ? *second : std::string();
    }
    // Reached when the list is empty or holds nothing but accounts of the kind other. The first
    // one with a non-empty description wins; without one the result is empty.
    for (const auto& account : accounts) {
        auto described = db::bank_account_kinds::describe_other_position(
            account.account_name,
            account.identifier ? std::optional<std::string_view>(*account.identifier) : std::nullopt);
        if (described && !described->empty()) return *described;
    }
    return {};
}

// Does not look at config.enabled: send_invoice_email tests it before calling, and another caller
// has to decide for itself. Each failing step returns before send_mail, so an error from the
// earlier steps means that no mail was handed over.
util::Result<SendEmailResult> send_invoice_email_core(const db::Pool& pool, const std::filesystem::path& data_dir,
                                                      std::int64_t company_id, std::int64_t invoice_id,
                                                      const SmtpConfig& config, std::stop_token stop) {
    auto details = commands::invoices::fetch_invoice_details(pool, invoice_id, company_id);
    if (!details) return std::unexpected(std::move(details.error()));
    // party, contractor, recipient and invoice all refer into details, which therefore must not be
    // changed or moved from below.
    const auto& party = details->contractor;
    if (!party) return std::unexpected(std::string("Faktura nie ma przypisanego kontrahenta"));
    const auto& contractor = *party;
    if (!contractor.email || util::text_util::is_blank(*contractor.email))
        return std::unexpected(std::string("Kontrahent nie ma adresu email"));
    const std::string& recipient = *contractor.email;
    const auto& invoice = details->invoice;
    const records::EmailLanguage language = contractor.email_language;
    logger()->info("Wysyłka emaila: faktura {}, odbiorca '{}', język {}", shown(invoice.invoice_number),
                   shown(recipient), records::to_code(language));

    const auto pdf_language = language == records::EmailLanguage::en   ? invoice_pdf::PdfLanguage::en
                              : language == records::EmailLanguage::de ? invoice_pdf::PdfLanguage::de
                                                                       : invoice_pdf::PdfLanguage::pl;
    auto pdf = commands::invoices::generate_invoice_pdf_core(pool, data_dir, company_id, invoice_id, pdf_language);
    if (!pdf) return std::unexpected(std::move(pdf.error()));
    auto company = commands::invoices::fetch_company_and_bank_core(pool, company_id, std::nullopt);
    if (!company) return std::unexpected(std::move(company.error()));

    const std::string account = resolve_bank_account_token(details->bank_accounts, invoice.use_iban);
    const auto [subject_template, body_template] = templates_of(config, language);
    // This search serves the log; the replacement happens in build_email_template. Looking at the
    // unfilled templates means that a missing account is reported just when the mail would have
    // shown it. The account itself is logged by its last four characters.
    if (subject_template->find("{RACHUNEK}") != std::string::npos ||
        body_template->find("{RACHUNEK}") != std::string::npos) {
        if (account.empty())
            logger()->warn("Email template references {{RACHUNEK}} but invoice {} has no bank account; token rendered "
                           "as empty string",
                           shown(invoice.invoice_number));
        else
            logger()->info("{{RACHUNEK}} resolved for invoice {} to '****{}'", shown(invoice.invoice_number),
                           last_four(account));
    }
    // The amount due wins over the gross total and is held at zero or above: amount_due -20 gives
    // 0.00, while a missing amount_due with gross_total 123 gives 123.00.
    const EmailContext context{
        .company_name = company->first.company_name,
        .invoice_number = invoice.invoice_number,
        .issue_date = invoice.issue_date,
        .amount = invoice.amount_due ? std::max(*invoice.amount_due, 0.0) : invoice.gross_total,
        .currency_code = invoice.currency_code,
        .account = account,
        .language = language};
    auto [subject, body] = build_email_template(config, context);

    auto from = mail::parse_mail_address(config.sender_email);
    if (!from)
        return std::unexpected("Nieprawidłowy adres nadawcy '" + shown(config.sender_email) + "': " + from.error());
    auto to = mail::parse_mail_address(recipient);
    if (!to) return std::unexpected("Nieprawidłowy adres odbiorcy '" + shown(recipient) + "': " + to.error());
    const mail::MailMessage message{.from_address = *from,
                                    .from_name = config.sender_name,
                                    .to_address = *to,
                                    .subject = subject,
                                    .body = body,
                                    .attachment_name = "Faktura-" + sanitize_filename(invoice.invoice_number) + ".pdf",
                                    .attachment_type = "application/pdf",
                                    .attachment = *pdf};
    // Built last, so the password is not decrypted until the invoice, the PDF and both addresses
    // have been accepted.
    auto server = build_mailer(config);
    if (!server) return std::unexpected(std::move(server.error()));
    if (auto sent = mail::send_mail(*server, message, std::move(stop)); !sent) {
        logger()->error("Błąd wysyłki emaila do '{}' (faktura {}): {}", shown(recipient), shown(invoice.invoice_number),
                        sent.error());
        return std::unexpected("Błąd wysyłki emaila: " + sent.error());
    }
    logger()->info("Email z fakturą {} wysłany do '{}'", shown(invoice.invoice_number), shown(recipient));
    return SendEmailResult{.recipient = recipient, .subject = subject};
}

// A company without settings gets success with an empty optional, whereas smtp_test_connection and
// send_invoice_email report that case as an error.
util::Result<std::optional<db::models::SmtpConfigResponse>> smtp_get_config(const db::Pool& pool,
                                                                            std::int64_t company_id) {
    auto config = get_smtp_config_core(pool, company_id);
    if (!config) return std::unexpected(std::move(config.error()));
    const std::optional<SmtpConfig>& found = *config;
    if (!found) return std::optional<db::models::SmtpConfigResponse>{};
    return std::optional<db::models::SmtpConfigResponse>(to_response(*found));
}

// The order is validate, settle the password, write, read back. Nothing is written before the
// first two have passed, so a refused payload leaves the old row as it was.
util::Result<db::models::SmtpConfigResponse> smtp_save_config(const db::Pool& pool, std::int64_t company_id,
                                                              const db::models::SaveSmtpConfigPayload& payload) {
    if (auto valid = payload.validate(); !valid) return std::unexpected(std::move(valid.error()));
    std::string password_encrypted;
    if (payload.password && !payload.password->empty()) {
        password_encrypted = crypto::encrypt_token(*payload.password);
    } else {
        // A missing or empty password in the payload means keep the old one, copied over still
        // encrypted. The upsert overwrites password_encrypted in any case, so without this read a
        // save that changes just the host would erase the password.
        auto stored = get_smtp_config_core(pool, company_id);
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (const std::optional<SmtpConfig>& found = *stored) password_encrypted = found->password_encrypted;
    }
    // Tested after the stored password has been looked up, so switching mail on needs no new
    // password if one is already saved. With enabled off, an empty password is accepted.
    if (payload.enabled && password_encrypted.empty())
        return std::unexpected(std::string("Hasło SMTP jest wymagane gdy wysyłanie email jest włączone"));
    std::string error;
    if (auto conn = pool.acquire()) {
        try {
            auto upsert = (*conn)->prepare(kUpsert);
            int i = 0;
            upsert->bind(++i, company_id);
            upsert->bind(++i, payload.host);
            upsert->bind(++i, payload.port);
            upsert->bind(++i, std::string(records::to_code(payload.encryption)));
            upsert->bind(++i, payload.username);
            upsert->bind(++i, password_encrypted);
            upsert->bind(++i, payload.sender_email);
            upsert->bind(++i, payload.sender_name);
            upsert->bind(++i, payload.enabled ? 1 : 0);
            upsert->bind(++i, payload.auto_send_after_ksef ? 1 : 0);
            // The six strings in this list are gone when the loop ends, before exec runs. That
            // works because SQLiteCpp's bind copies a std::string; bindNoCopy would leave the
            // statement with dangling pointers.
            for (const std::string& text : {payload.subject_pl_or_default(), payload.body_pl_or_default(),
                                            payload.subject_en_or_default(), payload.body_en_or_default(),
                                            payload.subject_de_or_default(), payload.body_de_or_default()})
                upsert->bind(++i, text);
            upsert->exec();
        } catch (const std::exception& e) {
            error = e.what();
        }
    } else {
        error = conn.error();
    }
    if (!error.empty()) {
        logger()->error("Błąd zapisu konfiguracji SMTP: {}", error);
        return std::unexpected(std::move(error));
    }
    // The connection handle of the write ended with the if statement above, so this read does not
    // hold two at once. Answering from the row, not the payload, returns what is really stored,
    // including the template texts chosen by the _or_default calls.
    auto stored = get_smtp_config_core(pool, company_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    const std::optional<SmtpConfig>& saved = *stored;
    if (!saved) return std::unexpected(std::string("Błąd: konfiguracja SMTP nie została zapisana"));
    return to_response(*saved);
}

// Works on the stored settings, so changes must be saved before they can be tested. enabled is not
// looked at, which lets a company try its server before switching mail on.
util::Result<std::string> smtp_test_connection(const db::Pool& pool, std::int64_t company_id) {
    auto config = get_smtp_config_core(pool, company_id);
    if (!config) return std::unexpected(std::move(config.error()));
    const std::optional<SmtpConfig>& found = *config;
    if (!found) return std::unexpected(std::string("Brak konfiguracji SMTP. Najpierw zapisz ustawienia."));
    const SmtpConfig& c = *found;
    if (util::text_util::is_blank(c.host)) return std::unexpected(std::string("Host SMTP nie może być pusty"));
    logger()->info("Test połączenia SMTP: host={}, port={}, encryption={}", shown(c.host), c.port,
                   records::to_code(c.encryption));
    auto server = build_mailer(c);
    if (!server) return std::unexpected(std::move(server.error()));
    if (auto checked = mail::check_mail_server(*server); !checked) {
        logger()->error("Błąd testu połączenia SMTP (host={}, port={}): {}", shown(c.host), c.port, checked.error());
        return std::unexpected("Błąd połączenia SMTP: " + checked.error());
    }
    return std::string("Połączenie SMTP udane");
}

// Adds the two conditions that send_invoice_email_core leaves to its caller: settings must exist
// and be enabled. They are read anew for each send, so switching mail off already holds for the
// next one.
util::Result<SendEmailResult> send_invoice_email(const db::Pool& pool, const std::filesystem::path& data_dir,
                                                 std::int64_t company_id, std::int64_t invoice_id) {
    auto config = get_smtp_config_core(pool, company_id);
    if (!config) return std::unexpected(std::move(config.error()));
    const std::optional<SmtpConfig>& found = *config;
    if (!found) return std::unexpected(std::string("Brak konfiguracji SMTP. Skonfiguruj SMTP w ustawieniach."));
    if (!found->enabled)
        return std::unexpected(std::string("Wysyłanie email jest wyłączone. Włącz SMTP w ustawieniach."));
    return send_invoice_email_core(pool, data_dir, company_id, invoice_id, *found);
}

const records::RecordSpec<SendEmailResult>& SendEmailResult::json_spec() {
    using records::field;
    // Built on the first call, with thread-safe initialisation, and kept until the program ends,
    // so the returned reference stays valid. The quoted field names are separate from the members:
    // renaming a member does not change them.
    static const auto spec = records::record_spec<SendEmailResult>(
        "SendEmailResult", records::field("recipient", &SendEmailResult::recipient),
        records::field("subject", &SendEmailResult::subject));
    return spec;
}

}  // namespace fakton::mail
