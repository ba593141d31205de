#include "commands/invoices/documents.hpp"

#include <SQLiteCpp/Statement.h>
#include <spdlog/fmt/fmt.h>

#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>

#include "commands/invoices/read.hpp"
#include "crypto/base64.hpp"
#include "crypto/token_crypto.hpp"
#include "db/pool.hpp"
#include "invoice_pdf/generator.hpp"
#include "commands/invoices/stored_xml.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton::commands::invoices {

namespace {

using db::models::CompanyConfig;
using PreflightOutcome = ksef::PreflightResult<std::string>;

constexpr const char* kLogTarget = "app_lib::commands::invoices::documents";

}  // namespace

Result<std::optional<std::string>> store_queued_document(const db::Pool& pool, std::int64_t company_id,
                                                         std::int64_t invoice_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err("Nie udało się zapisać XML", conn.error()));
    PreflightOutcome stored = std::unexpected(ksef::PreflightError{});
    try {
        auto row = (*conn)->prepare("SELECT * FROM invoices WHERE id = ? AND company_id = ?");
        row->bind(1, invoice_id);
        row->bind(2, company_id);
        if (!row->executeStep())
            return std::unexpected(fmt::format("Faktura o id={} nie istnieje lub nie należy do tej firmy", invoice_id));
        stored = ksef::build_and_store_invoice_xml(pool, *row, company_id, invoice_id);
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się zapisać XML", e.what()));
    }
    if (stored) return std::optional<std::string>(std::move(*stored));
    if (stored.error().kind == ksef::PreflightError::Kind::Database) return std::unexpected(stored.error().message);
    return std::optional<std::string>();
}

Result<std::pair<CompanyConfig, std::optional<db::models::BankAccount>>> fetch_company_and_bank_core(
    const db::Pool& pool, std::int64_t company_id, std::optional<std::int64_t> bank_account_id) {
    constexpr const char* config_context = "Nie udało się załadować konfiguracji firmy";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err(config_context, conn.error()));

    std::optional<CompanyConfig> config;
    try {
        auto st = (*conn)->prepare("SELECT * FROM company_config WHERE id = ?");
        st->bind(1, company_id);
        if (!st->executeStep())
            return std::unexpected(
                util::log_and_err(config_context, fmt::format("brak wiersza company_config o id={}", company_id)));
        auto mapped = db::models::row_to_config(*st);
        if (!mapped) return std::unexpected(std::move(mapped.error()));
        config = std::move(*mapped);
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err(config_context, e.what()));
    }
    if (!bank_account_id) return std::pair{std::move(*config), std::optional<db::models::BankAccount>{}};

    try {
        auto st = (*conn)->prepare("SELECT * FROM bank_accounts WHERE id = ? AND company_id = ?");
        st->bind(1, *bank_account_id);
        st->bind(2, company_id);
        if (!st->executeStep())
            return std::unexpected(fmt::format("Konto bankowe o ID {} nie zostało znalezione", *bank_account_id));
        auto account = db::models::row_to_bank_account(*st);
        if (!account)
            return std::unexpected(util::log_and_err("Nie udało się załadować konta bankowego", account.error()));
        return std::pair{std::move(*config), std::optional<db::models::BankAccount>(std::move(*account))};
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się załadować konta bankowego", e.what()));
    }
}

std::optional<invoice_pdf::Logo> resolve_white_label(const CompanyConfig& config,
                                                     const std::filesystem::path& data_dir) {
    if (!config.logo_filename) return std::nullopt;
    const std::string& name = *config.logo_filename;
    const auto logger = log::get(kLogTarget);
    if (!logo::is_plain_file_name(name)) {
        logger->error("Company {} logo_filename='{}' is not a plain file name; generating PDF without logo", config.id,
                      name);
        return std::nullopt;
    }
    const auto format = logo::format_from_filename(name);
    if (!format) {
        logger->error("Company {} logo_filename='{}' has unrecognized extension; generating PDF without logo",
                      config.id, name);
        return std::nullopt;
    }
    const std::filesystem::path path = data_dir / "logos" / name;
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    if (!ec && !exists) {
        logger->warn("Company {} logo_filename='{}' not found on disk; generating PDF without logo", config.id, name);
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (ec || !in) {
        const std::error_code cause = ec ? ec : std::error_code(errno, std::generic_category());
        logger->error("Company {} logo_filename='{}' could not be read ({}: {}); generating PDF without logo",
                      config.id, name, cause.category().name(), cause.message());
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        logger->error("Company {} logo_filename='{}' could not be read ({}: {}); generating PDF without logo",
                      config.id, name, "io", "read failed");
        return std::nullopt;
    }
    return invoice_pdf::Logo{.bytes = std::move(bytes), .format = *format};
}

bool resolve_payment_qr_enabled(const CompanyConfig& config) { return config.payment_qr_on_pdf; }

std::optional<invoice_pdf::OfflineCertificateData> load_offline_certificate(const db::Pool& pool,
                                                                            std::int64_t company_id) {
    const auto logger = log::get(kLogTarget);
    std::optional<std::string> serial;
    std::optional<std::string> key_encrypted;
    {
        auto conn = pool.acquire();
        if (!conn) {
            logger->error("Company {}: failed to query offline certificate: {}", company_id, conn.error());
            return std::nullopt;
        }
        try {
            auto st = (*conn)->prepare(
                "SELECT serial_number, private_key_encrypted FROM ksef_certificates WHERE company_id = ? AND "
                "certificate_type = 'offline' AND enrollment_status = 'active' AND valid_to > datetime('now') LIMIT 1");
            st->bind(1, company_id);
            if (!st->executeStep()) return std::nullopt;
            const SQLite::Column serial_column = st->getColumn(0);
            const SQLite::Column key_column = st->getColumn(1);
            if (!serial_column.isNull()) serial = serial_column.getString();
            if (!key_column.isNull()) key_encrypted = key_column.getString();
        } catch (const std::exception& e) {
            logger->error("Company {}: failed to query offline certificate: {}", company_id, e.what());
            return std::nullopt;
        }
    }
    // An active row without either part cannot sign anything: as if there were no certificate.
    if (!serial || !key_encrypted) {
        logger->warn("Company {}: active offline certificate lacks its serial number or private key", company_id);
        return std::nullopt;
    }
    auto plain = crypto::decrypt_token(*key_encrypted);
    if (!plain) {
        logger->error("Company {}: failed to decrypt offline certificate private key: {}", company_id, plain.error());
        return std::nullopt;
    }
    // The decoder's errors name the offset only, never the text: it is key material.
    auto der = crypto::base64_decode(*plain);
    if (!der) {
        logger->error("Company {}: offline certificate private key is not valid Base64: {}", company_id, der.error());
        return std::nullopt;
    }
    return invoice_pdf::OfflineCertificateData{.serial_number = std::move(*serial), .private_key_der = std::move(*der)};
}

Result<InvoicePdfInputs> collect_invoice_pdf_inputs(const db::Pool& pool, const std::filesystem::path& data_dir,
                                                    std::int64_t company_id, std::int64_t invoice_id,
                                                    invoice_pdf::PdfLanguage language) {
    auto details = fetch_invoice_details(pool, invoice_id, company_id);
    if (!details) return std::unexpected(std::move(details.error()));
    if (details->invoice.contractor_id && !details->contractor_snapshot) {
        auto message = fmt::format("Faktura {} ma kontrahenta, ale brakuje danych migawki — nie można wygenerować PDF",
                                   invoice_id);
        log::get(kLogTarget)->error("{}", message);
        return std::unexpected(std::move(message));
    }
    auto company = fetch_company_and_bank_core(pool, company_id, std::nullopt);
    if (!company) return std::unexpected(std::move(company.error()));

    InvoicePdfInputs inputs;
    inputs.language = language;
    if (details->invoice.ksef_status == db::KsefStatus::ready_to_send) {
        inputs.offline_certificate = load_offline_certificate(pool, company_id);
        if (!details->xml_content || text_util::is_blank(*details->xml_content)) {
            auto stored = store_queued_document(pool, company_id, invoice_id);
            if (!stored) return std::unexpected(std::move(stored.error()));
            if (*stored) details->xml_content = std::move(**stored);
        }
    }
    inputs.logo = resolve_white_label(company->first, data_dir);
    inputs.payment_qr = resolve_payment_qr_enabled(company->first);
    inputs.details = std::move(*details);
    inputs.company = std::move(company->first);
    return inputs;
}

Result<std::vector<std::uint8_t>> generate_invoice_pdf_core(const db::Pool& pool, const std::filesystem::path& data_dir,
                                                            std::int64_t company_id, std::int64_t invoice_id,
                                                            invoice_pdf::PdfLanguage language) {
    auto inputs = collect_invoice_pdf_inputs(pool, data_dir, company_id, invoice_id, language);
    if (!inputs) return std::unexpected(std::move(inputs.error()));
    return invoice_pdf::generate_invoice_pdf(
        inputs->details, inputs->company, std::nullopt, inputs->language, inputs->offline_certificate,
        invoice_pdf::Personalisation{.logo = std::move(inputs->logo)}, inputs->payment_qr);
}

}  // namespace fakton::commands::invoices
