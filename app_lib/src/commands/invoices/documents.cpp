/*
 * Produces the two documents an invoice can give, its FA(3) XML and its PDF, and serves them as
 * IPC commands. The command functions at the end read the arguments, get the company id from the
 * app state and hand plain values to the _core functions, which load the invoice and its company,
 * build the document and return it or a sentence saying why not. No state is kept here between
 * calls: what they share is the invoice's xml_content column, written when XML is generated and
 * also when a PDF is made for a queued invoice that has none yet. Exceptions from the queries run
 * here are caught where they arise and travel on as util::Result errors.
 */
#include "commands/invoices/documents.hpp"

#include <SQLiteCpp/Statement.h>
#include <spdlog/fmt/fmt.h>

#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app_state/app_state.hpp"
#include "commands/files.hpp"
#include "commands/invoices/invoice_rules.hpp"
#include "commands/invoices/read.hpp"
#include "crypto/base64.hpp"
#include "crypto/token_crypto.hpp"
#include "records/json_record.hpp"
#include "db/pool.hpp"
#include "invoice_pdf/preview_files.hpp"
#include "invoice_xml/builder.hpp"
#include "invoice_pdf/generator.hpp"
#include "commands/invoices/stored_xml.hpp"
#include "util/filename_pattern.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton::commands::invoices {

namespace {

using db::models::CompanyConfig;
using PreflightOutcome = commands::invoices::PreflightResult<std::string>;

constexpr const char* kLogTarget = "app_lib::commands::invoices::documents";
// One sentence covers both an invoice that does not exist and one of another company, because the
// lookup filters on id and company_id together and cannot tell the two apart.
constexpr const char* kNotFound = "Faktura nie istnieje lub nie należy do aktywnej firmy";

// When the arguments yield no id, 0 is used and goes through the same company-bound lookups as any
// other id, so a caller learns of it from the not-found answer rather than from a separate check.
std::int64_t invoice_id_arg(const nlohmann::json& args, std::string_view command) {
    return records::read_ipc_arg<std::int64_t>(args, "id", command).value_or(0);
}

// Polish is the fallback, so a caller that sends no language gets the same PDF as one that asks
// for pl.
invoice_pdf::PdfLanguage language_arg(const nlohmann::json& args, std::string_view command) {
    return records::read_ipc_arg<invoice_pdf::PdfLanguage>(args, "language", command)
        .value_or(invoice_pdf::PdfLanguage::pl);
}

// Maps the PDF's language to the variant used for its file name. Polish breaks out of the switch
// to the shared return of none, so only English and German are passed on as variants. With no
// default case, a newly added language also ends at none until it gets a case of its own.
util::filename_pattern::PdfVariant pdf_variant(invoice_pdf::PdfLanguage language) {
    switch (language) {
        case invoice_pdf::PdfLanguage::en:
            return util::filename_pattern::PdfVariant::english;
        case invoice_pdf::PdfLanguage::de:
            return util::filename_pattern::PdfVariant::german;
        case invoice_pdf::PdfLanguage::pl: break;
    }
    return util::filename_pattern::PdfVariant::none;
}

// A queued invoice's document as its send will carry it: the stored one, or one built and
// stored now.
util::Result<std::string> queued_document(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err("Nie udało się zapisać XML", conn.error()));
    try {
        auto row = (*conn)->prepare("SELECT * FROM invoices WHERE id = ? AND company_id = ?");
        row->bind(1, invoice_id);
        row->bind(2, company_id);
        // The row must be fetched before it is handed on: build_and_store_invoice_xml is given
        // this statement standing on the invoice's row, so the statement has to stay alive and
        // unstepped through that call.
        if (!row->executeStep()) return std::unexpected(std::string(kNotFound));
        auto stored = commands::invoices::build_and_store_invoice_xml(pool, *row, company_id, invoice_id);
        // Every kind of failure is reduced to its message here, since the caller asked for the XML
        // itself and has nothing to return without it. store_queued_document makes the same call
        // but treats the kinds differently.
        if (!stored) return std::unexpected(std::move(stored.error().message));
        return std::move(*stored);
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się zapisać XML", e.what()));
    }
}

// A draft's or rejected invoice's new document, stored while the status is still `status`.
util::Result<void> store_document(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id,
                                  records::KsefStatus status, const std::string& xml) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        // The status in the WHERE clause guards against a change made since the caller read the
        // invoice. If it was a draft when its XML was built and has been queued in the meantime,
        // ksef_status = 'draft' no longer matches, no row is updated and the newer state keeps its
        // own document.
        auto st = (*conn)->prepare(
            "UPDATE invoices SET xml_content = ?, updated_at = datetime('now') WHERE id = ? AND company_id = ? AND "
            "ksef_status = ?");
        st->bind(1, xml);
        st->bind(2, invoice_id);
        st->bind(3, company_id);
        st->bind(4, std::string(records::to_code(status)));
        // exec returns the number of changed rows. Zero is reported as a changed status, asking
        // the user to refresh, because the caller has already loaded this invoice under the same
        // id and company.
        if (st->exec() == 0)
            return std::unexpected(
                std::string("Status faktury zmienił się w trakcie operacji — odśwież i spróbuj ponownie"));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

}  // namespace

// Has three outcomes that callers must keep apart: the document's text, an empty optional when no
// document could be made for a reason other than the database, and an error when the invoice is
// not found or the database fails. The empty optional lets a PDF still be made for an invoice
// whose XML cannot be built yet.
util::Result<std::optional<std::string>> store_queued_document(const db::Pool& pool, std::int64_t company_id,
                                                               std::int64_t invoice_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err("Nie udało się zapisać XML", conn.error()));
    // Declared outside the try block so that the outcome can be judged after it. The initial error
    // is only a placeholder: each path that reaches the checks below has replaced it with the
    // result of the build.
    PreflightOutcome stored = std::unexpected(commands::invoices::PreflightError{});
    try {
        auto row = (*conn)->prepare("SELECT * FROM invoices WHERE id = ? AND company_id = ?");
        row->bind(1, invoice_id);
        row->bind(2, company_id);
        if (!row->executeStep())
            return std::unexpected(fmt::format("Faktura o id={} nie istnieje lub nie należy do tej firmy", invoice_id));
        stored = commands::invoices::build_and_store_invoice_xml(pool, *row, company_id, invoice_id);
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się zapisać XML", e.what()));
    }
    if (stored) return std::optional<std::string>(std::move(*stored));
    // Only a database failure stops the caller. Any other kind says something about the invoice's
    // own content and falls through to the empty optional, its message dropped.
    if (stored.error().kind == commands::invoices::PreflightError::Kind::Database)
        return std::unexpected(stored.error().message);
    return std::optional<std::string>();
}

// Loads the company's configuration and, when an account id is given, that bank account. Both come
// over one connection. Without an id the second half of the pair is empty, whereas an id that
// matches no account of this company is an error, so an empty account never stands for a failed
// lookup.
util::Result<std::pair<CompanyConfig, std::optional<db::models::BankAccount>>> fetch_company_and_bank_core(
    const db::Pool& pool, std::int64_t company_id, std::optional<std::int64_t> bank_account_id) {
    constexpr const char* config_context = "Nie udało się załadować konfiguracji firmy";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err(config_context, conn.error()));

    // Held as an optional because it is filled inside the first try block and used after it. Each
    // way out of that block other than success returns, so it has a value from there on.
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
        // Bound to the company as well as the id, so an account belonging to another company is
        // reported as not found.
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

// Reads the company's logo from the logos directory under data_dir. A logo is never a reason to
// refuse the PDF: each problem is logged and gives nullopt, and the document is generated without
// one. No configured name gives nullopt too, but silently, as that is an ordinary setting.
std::optional<invoice_pdf::Logo> resolve_white_label(const CompanyConfig& config,
                                                     const std::filesystem::path& data_dir) {
    if (!config.logo_filename) return std::nullopt;
    const std::string& name = *config.logo_filename;
    const auto logger = util::log::get(kLogTarget);
    // Must come before the name is joined to the directory: a name such as "../a.png" would lead
    // out of logos, and joining an absolute path with the / operator of std::filesystem discards
    // the directory altogether.
    if (!invoice_pdf::logo::is_plain_file_name(name)) {
        logger->error("Company {} logo_filename='{}' is not a plain file name; generating PDF without logo", config.id,
                      name);
        return std::nullopt;
    }
    // The format is taken from the file's extension, not from its bytes, and is settled before the
    // disk is touched.
    const auto format = invoice_pdf::logo::format_from_filename(name);
    if (!format) {
        logger->error("Company {} logo_filename='{}' has unrecognized extension; generating PDF without logo",
                      config.id, name);
        return std::nullopt;
    }
    const std::filesystem::path path = data_dir / "logos" / name;
    std::error_code ec;
    // The error_code overload does not throw on a failed check but returns false with ec set. So
    // false alone does not mean the file is missing: only false with ec clear is logged as not
    // found, while a set ec, for instance when access is denied, goes on to the could-not-be-read
    // branch.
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
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. Together with the binary mode of the stream, the stream-buffer iterators take
    // over each byte as it is, without skipping whitespace or translating line ends.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        logger->error("Company {} logo_filename='{}' could not be read ({}: {}); generating PDF without logo",
                      config.id, name, "io", "read failed");
        return std::nullopt;
    }
    return invoice_pdf::Logo{.bytes = std::move(bytes), .format = *format};
}

bool resolve_payment_qr_enabled(const CompanyConfig& config) { return config.payment_qr_on_pdf; }

// Gives the serial number and the decoded private key of the company's active offline certificate,
// or nullopt. Having no such certificate is normal and is not logged; a failed query, a missing
// part or a key that cannot be decrypted or decoded is logged and then treated alike, so the
// caller goes on without a certificate.
std::optional<invoice_pdf::OfflineCertificateData> load_offline_certificate(const db::Pool& pool,
                                                                            std::int64_t company_id) {
    const auto logger = util::log::get(kLogTarget);
    std::optional<std::string> serial;
    std::optional<std::string> key_encrypted;
    {
        // The inner block returns the connection and closes the statement before the key is
        // decrypted; only the two copied strings outlive it.
        auto conn = pool.acquire();
        if (!conn) {
            logger->error("Company {}: failed to query offline certificate: {}", company_id, conn.error());
            return std::nullopt;
        }
        try {
            // Passing valid_to through datetime() brings it to the same UTC form as the current
            // time before the two are compared as text. For example, 2030-01-01T12:00:00+02:00
            // becomes 2030-01-01 10:00:00. A NULL or unparsable valid_to gives NULL, which fails
            // the comparison, so such a certificate is not chosen.
            auto st = (*conn)->prepare(
                "SELECT serial_number, private_key_encrypted FROM ksef_certificates WHERE company_id = ? AND "
                "certificate_type = 'offline' AND enrollment_status = 'active' AND datetime(valid_to) > datetime('now') "
                "LIMIT 1");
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
    // The stored key is wrapped twice: decryption yields Base64 text, and decoding that text
    // yields the DER bytes the PDF generator is given. The steps cannot be swapped.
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

// Gathers what the PDF needs, so that rendering itself no longer has to read the database or the
// logo file. It is not purely a read: for a queued invoice without a document it builds one and
// stores it.
util::Result<InvoicePdfInputs> collect_invoice_pdf_inputs(const db::Pool& pool, const std::filesystem::path& data_dir,
                                                          std::int64_t company_id, std::int64_t invoice_id,
                                                          invoice_pdf::PdfLanguage language) {
    auto details = fetch_invoice_details(pool, invoice_id, company_id);
    if (!details) return std::unexpected(std::move(details.error()));
    // An invoice that names a contractor must also carry the snapshot of it. Without this check
    // the PDF would come out with no buyer, indistinguishable from an invoice that has none. An
    // invoice with no contractor_id passes.
    if (details->invoice.contractor_id && !details->contractor_snapshot) {
        auto message = fmt::format("Faktura {} ma kontrahenta, ale brakuje danych migawki — nie można wygenerować PDF",
                                   invoice_id);
        util::log::get(kLogTarget)->error("{}", message);
        return std::unexpected(std::move(message));
    }
    auto company = fetch_company_and_bank_core(pool, company_id, std::nullopt);
    if (!company) return std::unexpected(std::move(company.error()));

    InvoicePdfInputs inputs;
    inputs.language = language;
    // Only a queued invoice gets the offline certificate and a document made on the spot. In any
    // other status the certificate stays empty and the XML is used as stored, be it present or
    // not.
    if (details->invoice.ksef_status == records::KsefStatus::ready_to_send) {
        inputs.offline_certificate = load_offline_certificate(pool, company_id);
        // A blank text counts as no document, just like NULL. The reference points into details,
        // so the assignment below puts the new XML among the inputs; it has to happen before
        // details is moved away. When store_queued_document returns an empty optional, the old
        // value stays and the PDF is still made.
        if (std::optional<std::string>& xml = details->xml_content; !xml || util::text_util::is_blank(*xml)) {
            auto stored = store_queued_document(pool, company_id, invoice_id);
            if (!stored) return std::unexpected(std::move(stored.error()));
            if (auto& written = *stored) xml = std::move(*written);
        }
    }
    // The logo and the payment QR setting are read from the configuration first, because the
    // configuration itself is moved into the inputs a few lines later.
    inputs.logo = resolve_white_label(company->first, data_dir);
    inputs.payment_qr = resolve_payment_qr_enabled(company->first);
    inputs.details = std::move(*details);
    inputs.company = std::move(company->first);
    return inputs;
}

util::Result<std::vector<std::uint8_t>> generate_invoice_pdf_core(const db::Pool& pool,
                                                                  const std::filesystem::path& data_dir,
                                                                  std::int64_t company_id, std::int64_t invoice_id,
                                                                  invoice_pdf::PdfLanguage language) {
    auto inputs = collect_invoice_pdf_inputs(pool, data_dir, company_id, invoice_id, language);
    if (!inputs) return std::unexpected(std::move(inputs.error()));
    return invoice_pdf::generate_invoice_pdf(
        inputs->details, inputs->company, std::nullopt, inputs->language, inputs->offline_certificate,
        invoice_pdf::Personalisation{.logo = std::move(inputs->logo)}, inputs->payment_qr);
}

// Marks file names of the test and demo environments, so that their PDFs can be told from real
// ones: test- for test, demo- for demo and nothing for production. The returned views point to
// string literals and stay valid after the call.
std::string_view environment_file_prefix(records::KsefEnvironment environment) {
    switch (environment) {
        case records::KsefEnvironment::test:
            return "test-";
        case records::KsefEnvironment::demo:
            return "demo-";
        case records::KsefEnvironment::production:
            break;
    }
    return "";
}

// Builds the XML, stores it and returns it. The cheap refusals come first: pro-forma, then status,
// then a missing buyer, so the user reads the most basic reason. Nothing is written until the
// checks for the invoice's status have passed.
util::Result<std::string> generate_invoice_xml_core(const db::Pool& pool, std::int64_t company_id,
                                                    std::int64_t invoice_id) {
    auto details = fetch_invoice_details(pool, invoice_id, company_id);
    if (!details) return std::unexpected(std::move(details.error()));
    const auto& invoice = details->invoice;
    if (invoice.document_kind == records::DocumentKind::proforma) {
        util::log::get(kLogTarget)->warn("Odrzucono generowanie XML FA(3) dla pro-formy id={}", invoice_id);
        return std::unexpected(std::string(
            "Pro-forma nie jest fakturą ustrukturyzowaną, więc nie ma dla niej XML-a w formacie FA(3). Użyj akcji "
            "\"Otrzymano wpłatę\", aby przekształcić ją w fakturę VAT lub zaliczkową."));
    }
    // The status is read once, and the same value later guards the write in store_document. Draft,
    // queued and rejected invoices are let through; any other status is refused, which leaves
    // their stored XML untouched.
    const auto status = invoice.ksef_status;
    if (status != records::KsefStatus::draft && status != records::KsefStatus::ready_to_send &&
        status != records::KsefStatus::rejected)
        return std::unexpected(
            std::string("Generowanie XML dozwolone tylko dla faktur w statusie szkic, do wysłania lub odrzucone"));
    // A simplified invoice may leave its buyer unnamed, as finalisation allows.
    if (!details->contractor_snapshot && invoice.invoice_type != records::InvoiceType::SIMPLIFIED)
        return std::unexpected(std::string("Faktura musi mieć przypisanego kontrahenta, aby wygenerować XML"));
    auto company = fetch_company_and_bank_core(pool, company_id, std::nullopt);
    if (!company) return std::unexpected(std::move(company.error()));
    // A queued invoice leaves here, ahead of the rule check and the rebuild below, so that the
    // user sees the document its send will carry and not a second one built separately.
    if (status == records::KsefStatus::ready_to_send) return queued_document(pool, company_id, invoice_id);
    // A draft's document is judged as its finalisation would judge it (NBP's rates aside: the
    // file is not sent), so no file is written that KSeF must refuse.
    if (auto judged = check_stored_invoice_rules(pool, nullptr, company_id, invoice_id); !judged)
        return std::unexpected(std::move(judged.error()));

    const auto& d = *details;
    // The buyer is passed as a pointer, null when a simplified invoice has no snapshot. It points
    // into details, which outlives the call.
    auto xml = invoice_xml::build_invoice_xml(d.invoice, d.line_items, d.vat_summary, company->first,
                                              d.contractor_snapshot ? &*d.contractor_snapshot : nullptr,
                                              d.bank_accounts, d.advance_links, d.correction_links,
                                              d.additional_subjects, d.payment_adjustments);
    if (!xml) return std::unexpected(std::move(xml.error()));
    // The text is returned only once it has been stored. If the status changed meanwhile, the
    // caller gets the error and no XML, so the returned text does not differ from what was saved.
    if (auto stored = store_document(pool, company_id, invoice_id, status, *xml); !stored)
        return std::unexpected(std::move(stored.error()));
    return std::move(*xml);
}

// Builds the name from the company's own pattern and the invoice's fields. It loads the invoice
// and the company itself, so it can be called without generating a PDF. The contractor's name
// comes from the snapshot, as it stood on the invoice, and is left empty when there is none.
util::Result<std::string> pdf_download_name_core(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id,
                                                 invoice_pdf::PdfLanguage language) {
    auto details = fetch_invoice_details(pool, invoice_id, company_id);
    if (!details) return std::unexpected(std::move(details.error()));
    auto company = fetch_company_and_bank_core(pool, company_id, std::nullopt);
    if (!company) return std::unexpected(std::move(company.error()));
    const auto& invoice = details->invoice;
    const auto& contractor = details->contractor_snapshot;
    util::filename_pattern::InvoiceNameFields fields{
        .issue_date = invoice.issue_date,
        .invoice_number = invoice.invoice_number,
        .contractor_name = contractor ? std::optional<std::string>(contractor->name) : std::nullopt,
        .ksef_number = invoice.ksef_number,
        .direction = std::string(records::to_code(invoice.direction)),
    };
    const auto& config = company->first;
    return util::filename_pattern::format_pdf_download_filename(config.download_filename_pattern, fields,
                                                                environment_file_prefix(config.ksef_environment),
                                                                pdf_variant(language));
}

util::Result<std::filesystem::path> preview_invoice_pdf_core(const db::Pool& pool,
                                                             const std::filesystem::path& data_dir,
                                                             std::int64_t company_id, std::int64_t invoice_id,
                                                             invoice_pdf::PdfLanguage language) {
    // The steps run inside a lambda called at once, so that a failure in any of them returns to
    // one place and is logged there once, with the invoice id. The directory is obtained first,
    // which spares rendering a PDF that has nowhere to go.
    auto written = [&]() -> util::Result<std::filesystem::path> {
        auto root = invoice_pdf::preview_files::root_dir();
        if (!root) return std::unexpected(std::move(root.error()));
        auto pdf = generate_invoice_pdf_core(pool, data_dir, company_id, invoice_id, language);
        if (!pdf) return std::unexpected(std::move(pdf.error()));
        auto name = pdf_download_name_core(pool, company_id, invoice_id, language);
        if (!name) return std::unexpected(std::move(name.error()));
        return invoice_pdf::preview_files::write_preview(*root, *name, *pdf);
    }();
    if (!written)
        util::log::get(kLogTarget)->error("Nie udało się zapisać podglądu PDF {}: {}", invoice_id, written.error());
    return written;
}

// Returns the XML as stored and builds nothing. A missing row is an error, while a row whose
// xml_content is NULL gives JSON null, so the caller can tell an unknown invoice from one that has
// no document yet.
util::Result<nlohmann::ordered_json> get_xml_content(const app_state::AppState& state, const nlohmann::json& args) {
    const auto invoice_id = invoice_id_arg(args, "get_xml_content");
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));
    auto conn = state.db().acquire();
    if (!conn) return std::unexpected(fmt::format("Błąd odczytu xml_content: {}", conn.error()));
    try {
        auto st = (*conn)->prepare("SELECT xml_content FROM invoices WHERE id = ? AND company_id = ?");
        st->bind(1, invoice_id);
        st->bind(2, *company_id);
        if (!st->executeStep()) return std::unexpected(fmt::format("Faktura o id {} nie istnieje", invoice_id));
        const SQLite::Column column = st->getColumn(0);
        if (column.isNull()) return nlohmann::ordered_json(nullptr);
        // SQLite columns may hold a value of another type than declared. A number or blob is
        // refused here rather than converted and passed off as XML.
        if (!column.isText())
            return std::unexpected(
                fmt::format("Błąd deserializacji xml_content dla faktury {}: wartość nie jest tekstem", invoice_id));
        return nlohmann::ordered_json(column.getString());
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Błąd odczytu xml_content: {}", e.what()));
    }
}

util::Result<nlohmann::ordered_json> generate_invoice_xml(const app_state::AppState& state,
                                                          const nlohmann::json& args) {
    const auto invoice_id = invoice_id_arg(args, "generate_invoice_xml");
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));
    auto xml = generate_invoice_xml_core(state.db(), *company_id, invoice_id);
    if (!xml) return std::unexpected(std::move(xml.error()));
    return nlohmann::ordered_json(std::move(*xml));
}

util::Result<nlohmann::ordered_json> generate_invoice_pdf(const app_state::AppState& state,
                                                          const nlohmann::json& args) {
    const auto invoice_id = invoice_id_arg(args, "generate_invoice_pdf");
    const auto language = language_arg(args, "generate_invoice_pdf");
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));
    auto pdf = generate_invoice_pdf_core(state.db(), state.data_dir(), *company_id, invoice_id, language);
    if (!pdf) return std::unexpected(std::move(pdf.error()));
    // JSON has no type for raw bytes, so the PDF travels as a Base64 string that the receiver must
    // decode.
    return nlohmann::ordered_json(crypto::base64_encode(*pdf));
}

util::Result<nlohmann::ordered_json> preview_invoice_pdf(const app_state::AppState& state, files::FileOpener& opener,
                                                         const nlohmann::json& args) {
    const auto invoice_id = invoice_id_arg(args, "preview_invoice_pdf");
    const auto language = language_arg(args, "preview_invoice_pdf");
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));
    auto path = preview_invoice_pdf_core(state.db(), state.data_dir(), *company_id, invoice_id, language);
    if (!path) return std::unexpected(std::move(path.error()));
    // A path may hold bytes that are not valid UTF-8, and the JSON library throws when it
    // serialises such a string. The cleaned text is used both for opening the file and for the
    // answer.
    const std::string text = util::text_util::to_valid_utf8(path->string());
    // By now the preview has been written. If the viewer cannot be opened, the command reports
    // that error instead of the path, and the file stays on disk.
    if (auto opened = files::open_file_in_viewer(opener, text); !opened)
        return std::unexpected(std::move(opened.error()));
    return nlohmann::ordered_json(text);
}

}  // namespace fakton::commands::invoices
