#include "backup/backup.hpp"

#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

#include "app_state/app_state.hpp"
#include "commands/additional_subjects.hpp"
#include "backup/backup_archive.hpp"
#include "backup/backup_rows.hpp"
#include "commands/files.hpp"
#include "commands/invoices/bank_accounts.hpp"
#include "commands/invoices/mappers.hpp"
#include "backup/tar_writer.hpp"
#include "commands/templates.hpp"
#include "core_events/payload.hpp"
#include "core_events/sinks.hpp"
#include "db/models/bank_account.hpp"
#include "db/models/column_read.hpp"
#include "db/models/company.hpp"
#include "db/models/contractor.hpp"
#include "db/payment_adjustments.hpp"
#include "backup/interrupted.hpp"
#include "db/pool.hpp"
#include "util/log.hpp"
#include "util/rfc3339.hpp"
#include "util/util.hpp"
#include "whitelist/store.hpp"

namespace fakton::backup {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "app_lib::commands::backup";
constexpr std::size_t kCopyBuffer = std::size_t{64} * 1024;
constexpr std::size_t kInvoiceStep = 100;
constexpr std::size_t kAttachmentStep = 10;

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

class Progress {
public:
    explicit Progress(core_events::EventSink& sink) : sink_(sink) {}
    void operator()(std::string_view step, std::uint64_t current = 0, std::uint64_t total = 1) const {
        sink_.emit(records::Event::BackupExportProgress,
                   core_events::to_payload(ProgressPayload{std::string(step), current, total}));
    }

private:
    core_events::EventSink& sink_;
};

// Every row of `sql` (each id bound as an integer, in order) through `map`.
template <class Map>
auto read_rows(db::Connection& conn, const char* sql, std::initializer_list<std::int64_t> ids, Map map)
    -> util::Result<std::vector<typename std::invoke_result_t<Map, SQLite::Statement&>::value_type>> {
    using T = typename std::invoke_result_t<Map, SQLite::Statement&>::value_type;
    std::vector<T> rows;
    try {
        auto statement = conn.prepare(sql);
        int index = 1;
        for (const std::int64_t id : ids) statement->bind(index++, id);
        while (statement->executeStep()) {
            auto row = map(*statement);
            if (!row) return std::unexpected(std::move(row.error()));
            rows.push_back(std::move(*row));
        }
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return rows;
}

// An indented JSON array written element by element: the same text as the whole array
// indented at once, without holding every record and its JSON tree together.
class IndentedArray {
public:
    template <class T>
    void push(const T& record) {
        const std::string element = records::write_json_indented(record);
        text_ += text_.empty() ? "[\n  " : ",\n  ";
        // JSON text has no raw line break inside a string, so every one is a line of the element.
        for (const char c : element) {
            text_ += c;
            if (c == '\n') text_ += "  ";
        }
    }
    std::string take() && { return text_.empty() ? std::string("[]") : std::move(text_) + "\n]"; }

private:
    std::string text_;
};

// An invoice row as read, before its own tables are.
struct InvoiceHead {
    db::models::Invoice invoice;
    std::optional<db::models::ContractorSnapshot> snapshot;
    std::optional<std::string> upo_xml;
};

util::Result<InvoiceHead> invoice_head(SQLite::Statement& row) {
    auto invoice = commands::invoices::row_to_invoice(row);
    if (!invoice) return std::unexpected(std::move(invoice.error()));
    auto upo = db::models::read_text_column(row, "upo_xml");
    if (!upo) return std::unexpected(std::move(upo.error()));
    return InvoiceHead{std::move(*invoice), commands::invoices::row_to_contractor_snapshot(row), std::move(*upo)};
}

// The invoice's own tables, on the export's connection.
util::Result<InvoiceExport> invoice_export(db::Connection& conn, InvoiceHead head, std::int64_t company_id) {
    const std::int64_t id = head.invoice.id;
    InvoiceExport out;
    auto accounts = commands::invoices::load_invoice_bank_accounts_conn(conn, id);
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    auto adjustments = db::payment_adjustments::load(conn, id);
    if (!adjustments) return std::unexpected(std::move(adjustments.error()));
    auto lines = read_rows(conn,
                           "SELECT * FROM invoice_line_items WHERE invoice_id = ? "
                           "ORDER BY line_number, is_before_correction DESC",
                           {id}, commands::invoices::row_to_line_item);
    if (!lines) return std::unexpected(std::move(lines.error()));
    auto summary = read_rows(conn, "SELECT * FROM invoice_vat_summary WHERE invoice_id = ? ORDER BY vat_rate", {id},
                             commands::invoices::row_to_vat_summary);
    if (!summary) return std::unexpected(std::move(summary.error()));
    auto attachments = read_rows(conn, "SELECT * FROM invoice_attachments WHERE invoice_id = ? AND company_id = ?",
                                 {id, company_id}, attachment_from_row);
    if (!attachments) return std::unexpected(std::move(attachments.error()));
    auto subjects = commands::additional_subjects::get_invoice_additional_subjects_conn(conn, id);
    if (!subjects) return std::unexpected(std::move(subjects.error()));
    out.xml_content = std::move(head.invoice.xml_content);
    out.invoice = std::move(head.invoice);
    out.contractor_snapshot = std::move(head.snapshot);
    out.upo_xml = std::move(head.upo_xml);
    out.bank_accounts = std::move(*accounts);
    out.payment_adjustments = std::move(*adjustments);
    out.line_items = std::move(*lines);
    out.vat_summary = std::move(*summary);
    out.attachments = std::move(*attachments);
    out.additional_subjects = std::move(*subjects);
    return out;
}

// The twelve documents after the manifest, read in one snapshot, and the attachment records.
struct Documents {
    db::models::CompanyConfig company;
    std::string company_json;
    std::string contractors;
    std::string bank_accounts;
    std::string invoices;
    std::string links;
    std::string products;
    std::string templates;
    std::string recurring;
    std::string upo_data;
    std::string upo;
    std::string sync_state;
    std::string whitelist;
    std::uint64_t invoice_count = 0;
    std::vector<AttachmentMetadata> all_attachments;
};

util::Result<Documents> read_documents(db::Connection& conn, std::int64_t company_id, const Progress& progress) {
    Documents d;
    auto company = read_rows(
        conn,
        "SELECT id, company_name, nip, regon, krs, street, building_number, apartment_number, postal_code, city, "
        "country_code, address_line1, address_line2, email, phone, ksef_environment, invoice_number_pattern, "
        "download_filename_pattern, next_invoice_sequence, last_sequence_period, correction_number_pattern, "
        "next_correction_sequence, last_correction_period, accent_color, is_active, logo_filename, "
        "invoice_extra_text, sidebar_logo_filename, last_vat_exemption_reason_type, last_vat_exemption_reason, "
        "podmiot3_filter, auth_context_idwew, payment_qr_on_pdf, created_at, updated_at FROM company_config "
        "WHERE id = ? AND is_active = 1",
        {company_id}, db::models::row_to_config);
    if (!company) return std::unexpected(std::move(company.error()));
    if (company->empty())
        return std::unexpected(fmt::format("Firma o ID {} nie istnieje lub jest nieaktywna", company_id));
    d.company = std::move(company->front());
    d.company_json = records::write_json_indented(d.company);

    progress("contractors");
    auto contractors = read_rows(conn, "SELECT * FROM contractors WHERE company_id = ? OR company_id IS NULL",
                                 {company_id}, db::models::row_to_contractor);
    if (!contractors) return std::unexpected(std::move(contractors.error()));
    d.contractors = records::write_json_indented(*contractors);

    progress("bank_accounts");
    auto accounts = read_rows(conn, "SELECT * FROM bank_accounts WHERE company_id = ?", {company_id},
                              db::models::row_to_bank_account);
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    d.bank_accounts = records::write_json_indented(*accounts);

    progress("invoices");
    auto heads = read_rows(conn, "SELECT * FROM invoices WHERE company_id = ?", {company_id}, invoice_head);
    if (!heads) return std::unexpected(std::move(heads.error()));
    const std::uint64_t total = heads->size();
    IndentedArray list;
    for (std::size_t i = 0; i < heads->size(); ++i) {
        if (i % kInvoiceStep == 0) progress("invoices", i, total);
        auto entry = invoice_export(conn, std::move((*heads)[i]), company_id);
        if (!entry) return std::unexpected(std::move(entry.error()));
        d.all_attachments.insert(d.all_attachments.end(), entry->attachments.begin(), entry->attachments.end());
        list.push(*entry);
    }
    heads = {};
    d.invoice_count = total;
    d.invoices = std::move(list).take();

    progress("invoice_links");
    InvoiceLinkExport links;
    auto advance = read_rows(conn,
                             "SELECT ial.* FROM invoice_advance_links ial JOIN invoices i ON i.id = "
                             "ial.settlement_invoice_id WHERE i.company_id = ?",
                             {company_id}, advance_link_from_row);
    if (!advance) return std::unexpected(std::move(advance.error()));
    auto correction = read_rows(conn,
                                "SELECT icl.* FROM invoice_correction_links icl JOIN invoices i ON i.id = "
                                "icl.correction_invoice_id WHERE i.company_id = ?",
                                {company_id}, correction_link_from_row);
    if (!correction) return std::unexpected(std::move(correction.error()));
    links.advance_links = std::move(*advance);
    links.correction_links = std::move(*correction);
    d.links = records::write_json_indented(links);

    progress("products");
    auto products = read_rows(conn, "SELECT * FROM products WHERE company_id = ?", {company_id}, product_row_to_json);
    if (!products) return std::unexpected(std::move(products.error()));
    d.products = records::dump_indented(nlohmann::ordered_json(nlohmann::json(std::move(*products))));

    progress("templates");
    auto templates = read_rows(conn, "SELECT * FROM invoice_templates WHERE company_id = ?", {company_id},
                               row_to_invoice_template_export);
    if (!templates) return std::unexpected(std::move(templates.error()));
    for (auto& t : *templates) {
        auto subjects = commands::additional_subjects::get_template_additional_subjects_conn(conn, t.id);
        if (!subjects) return std::unexpected(std::move(subjects.error()));
        t.additional_subjects = std::move(*subjects);
        auto positions = commands::get_template_bank_accounts_conn(conn, t.id);
        if (!positions) return std::unexpected(std::move(positions.error()));
        t.bank_accounts = std::move(*positions);
    }
    d.templates = records::write_json_indented(*templates);

    progress("recurring");
    auto recurring =
        read_rows(conn, "SELECT * FROM recurring_invoices WHERE company_id = ?", {company_id}, row_to_recurring_json);
    if (!recurring) return std::unexpected(std::move(recurring.error()));
    d.recurring = records::dump_indented(nlohmann::ordered_json(nlohmann::json(std::move(*recurring))));

    progress("upo_data");
    auto upo_data =
        read_rows(conn, "SELECT * FROM invoice_upo_data WHERE company_id = ?", {company_id}, upo_data_from_row);
    if (!upo_data) return std::unexpected(std::move(upo_data.error()));
    d.upo_data = records::write_json_indented(*upo_data);
    auto upo =
        read_rows(conn, "SELECT u.* FROM invoice_upo u JOIN invoices i ON i.id = u.invoice_id WHERE i.company_id = ?",
                  {company_id}, upo_row_from_row);
    if (!upo) return std::unexpected(std::move(upo.error()));
    d.upo = records::write_json_indented(*upo);

    progress("sync_state");
    SyncStateExport sync;
    auto cursors =
        read_rows(conn, "SELECT * FROM ksef_sync_state WHERE company_id = ?", {company_id}, sync_state_from_row);
    if (!cursors) return std::unexpected(std::move(cursors.error()));
    auto numbers =
        read_rows(conn, "SELECT * FROM ksef_synced_numbers WHERE company_id = ?", {company_id}, synced_number_from_row);
    if (!numbers) return std::unexpected(std::move(numbers.error()));
    sync.sync_state = std::move(*cursors);
    sync.synced_numbers = std::move(*numbers);
    d.sync_state = records::write_json_indented(sync);

    auto journal = whitelist::store::load_company_journal(conn, company_id);
    if (!journal) return std::unexpected(std::move(journal.error()));
    d.whitelist = records::write_json_indented(*journal);
    return d;
}

// The reads in one snapshot: a link or receipt never names an invoice the archive lacks.
util::Result<Documents> read_snapshot(const db::Pool& pool, std::int64_t company_id, const Progress& progress) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto transaction = db::Transaction::deferred(**conn);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    // Dropping the transaction ends it; nothing was written.
    return read_documents(**conn, company_id, progress);
}

// The file's bytes as the member "attachments/{filename}"; a file that is gone is skipped.
util::Result<void> add_attachment(backup::tar::TarGzWriter& writer, const fs::path& dir,
                                  const AttachmentMetadata& record) {
    auto logger = util::log::get(kLogTarget);
    const fs::path joined = dir / record.filename;
    auto path = commands::files::resolve_attachment_path(dir, record.filename);
    struct stat info {};
    if (!path || ::stat(path->c_str(), &info) != 0) {
        logger->warn("Attachment file not found during export: {}", joined.string());
        return {};
    }
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(
            fmt::format("Nie udało się otworzyć załącznika '{}': {}", record.filename, system_text(errno)));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &info) != 0) return std::unexpected(system_text(errno));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(
            fmt::format("Nie udało się otworzyć załącznika '{}': {}", record.filename, system_text(EISDIR)));
    const auto failed = [&](std::string_view cause) {
        return std::unexpected(
            fmt::format("Nie udało się dodać załącznika '{}' do archiwum: {}", record.filename, cause));
    };
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (auto started = writer.start_member(std::string(kAttachmentPrefix) + record.filename, size); !started)
        return failed(started.error());
    std::vector<char> buffer(kCopyBuffer);
    std::uint64_t left = size;
    for (;;) {
        // One byte more than owed shows a file that grew meanwhile.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left + 1, buffer.size()));
        const ssize_t n = ::read(fd, buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(system_text(errno));
        }
        if (n == 0) break;
        if (static_cast<std::uint64_t>(n) > left) return failed("plik zmienił rozmiar w trakcie kopiowania");
        if (auto written = writer.write({buffer.data(), static_cast<std::size_t>(n)}); !written)
            return failed(written.error());
        left -= static_cast<std::uint64_t>(n);
    }
    if (left != 0) return failed("plik zmienił rozmiar w trakcie kopiowania");
    return {};
}

// Steps after the file is created; the caller removes the file on a failure.
util::Result<void> write_archive(backup::tar::TarGzWriter& writer, const db::Pool& pool, const fs::path& data_dir,
                                 const std::array<const std::string*, 13>& members,
                                 const std::vector<AttachmentMetadata>& attachments, const Progress& progress) {
    for (std::size_t i = 0; i < kJsonMembers.size(); ++i)
        if (auto added = backup::tar::add_json_to_tar(writer, kJsonMembers[i], *members[i]); !added) return added;
    if (!attachments.empty()) {
        auto dir = commands::files::resolve_attachments_dir_from_db(pool, data_dir);
        if (!dir) return std::unexpected(std::move(dir.error()));
        const std::uint64_t total = attachments.size();
        for (std::size_t i = 0; i < attachments.size(); ++i) {
            if (i % kAttachmentStep == 0) progress("attachments", i, total);
            if (auto added = add_attachment(writer, *dir, attachments[i]); !added) return added;
        }
    }
    if (auto finished = writer.finish(); !finished)
        return std::unexpected(fmt::format("Nie udało się zakończyć archiwum: {}", finished.error()));
    return {};
}

}  // namespace

util::Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

util::Result<std::string> export_data_core(core_events::EventSink& sink, const db::Pool& pool, std::int64_t company_id,
                                           std::string_view environment, const fs::path& data_dir,
                                           const std::string& destination, const WriteBytes& write) {
    const Progress progress(sink);
    progress("company");
    auto documents = read_snapshot(pool, company_id, progress);
    if (!documents) return std::unexpected(std::move(documents.error()));
    const Documents& d = *documents;

    const BackupManifest manifest{
        .format_version = std::string(kFormatVersion),
        .app_version = FAKTON_VERSION,
        .exported_at = util::format_rfc3339_utc_offset(std::chrono::system_clock::now()),
        .company_name = d.company.company_name,
        .company_nip = d.company.nip,
        .environment = std::string(environment),
        .invoice_count = d.invoice_count,
        .attachment_count = d.all_attachments.size(),
    };
    const std::string manifest_json = records::write_json_indented(manifest);
    progress("archive");

    remove_unfinished_archives(destination, std::nullopt);
    const PendingExport pending(data_dir, destination);
    // The archive holds all of the company's data: the owner alone may read it.
    auto file = util::AtomicFile::create(destination, true);
    if (!file) return std::unexpected(fmt::format("Nie udało się utworzyć pliku archiwum: {}", file.error().message()));
    const int fd = file->fd();
    auto opened = backup::tar::TarGzWriter::open([&write, fd](std::string_view bytes) { return write(fd, bytes); });
    if (!opened) return std::unexpected(fmt::format("Nie udało się utworzyć pliku archiwum: {}", opened.error()));
    std::optional<backup::tar::TarGzWriter> writer(std::move(*opened));
    const std::array<const std::string*, 13> members{
        &manifest_json, &d.company_json, &d.contractors, &d.bank_accounts, &d.invoices,   &d.links,    &d.products,
        &d.templates,   &d.recurring,    &d.upo_data,    &d.upo,           &d.sync_state, &d.whitelist};
    auto written = write_archive(*writer, pool, data_dir, members, d.all_attachments, progress);
    // The writer goes before the file: nothing of it may reach the descriptor afterwards.
    writer.reset();
    if (!written) {
        if (auto ec = file->discard())
            util::log::get(kLogTarget)
                ->warn("Backup: could not remove {}: {}", file->temp_path().string(), ec.message());
        return std::unexpected(std::move(written.error()));
    }
    if (auto committed = file->commit(); !committed)
        return std::unexpected(fmt::format("Nie udało się zakończyć archiwum: {}", committed.error().message()));
    progress("done", 1, 1);
    return destination;
}

util::Result<nlohmann::ordered_json> export_data(const app_state::AppState& state, core_events::EventSink& sink,
                                                 const nlohmann::json& args) {
    const auto destination = *records::read_ipc_arg<std::string>(args, "destination", "export_data");
    auto company = state.require_company_id();
    if (!company) return std::unexpected(std::move(company.error()));
    // Held until the archive is written: an environment switch waits for it.
    auto hold = state.db_hold();
    const std::string environment(records::to_code(state.environment.get()));
    auto path = export_data_core(sink, *hold, *company, environment, state.data_dir(), destination);
    if (!path) return std::unexpected(std::move(path.error()));
    return *path;
}

}  // namespace fakton::backup
