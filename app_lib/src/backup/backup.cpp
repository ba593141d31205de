#include "backup/backup.hpp"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "commands/additional_subjects.hpp"
#include "backup/attachment_feed.hpp"
#include "backup/backup_archive.hpp"
#include "backup/backup_rows.hpp"
#include "backup/parallel_deflate.hpp"
#include "backup/spool.hpp"
#include "commands/files.hpp"
#include "commands/invoices/bank_accounts.hpp"
#include "commands/invoices/mappers.hpp"
#include "db/models/additional_subject.hpp"
#include "db/models/payment_adjustment.hpp"
#include "db/models/row_reader.hpp"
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
constexpr std::size_t kSpoolChunk = std::size_t{1} << 20;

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
        const db::models::ColumnNames names(*statement);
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

// Where each JSON member's deflated text lies in the spool.
struct SpooledMember {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    DeflatedRun run;
};

// The members after the manifest, deflated as they are read (on the deflater's threads, while
// this one reads on) into the spool.
class MemberWriter {
public:
    MemberWriter(Spool& spool, ParallelDeflate& deflate) : spool_(spool), deflate_(deflate) {}

    util::Result<void> text(std::string_view text) {
        begin();
        if (auto written = deflate_.write(text); !written) return written;
        return end();
    }
    // One record as a whole member, its indented text written straight from the record.
    template <class T>
    util::Result<void> record(const T& value) {
        std::string text;
        records::JsonTextOut out(text, 0);
        records::write_json_text(value, out);
        return this->text(text);
    }

    // An indented JSON array written element by element: the same text as the whole array
    // indented at once, without holding the array.
    class Array {
    public:
        explicit Array(MemberWriter& out) : out_(out), text_(line_, 1) { out_.begin(); }
        template <class T>
        util::Result<void> push(const T& record) {
            start();
            records::write_json_text(record, text_);
            return out_.deflate_.write(line_);
        }
        util::Result<void> push_text(std::string_view element) {
            start();
            // JSON text has no raw line break inside a string, so every one is a line of the element.
            for (const char c : element) {
                line_ += c;
                if (c == '\n') line_ += "  ";
            }
            return out_.deflate_.write(line_);
        }
        util::Result<void> close() {
            if (auto written = out_.deflate_.write(first_ ? "[]" : "\n]"); !written) return written;
            return out_.end();
        }

    private:
        void start() {
            line_.assign(first_ ? "[\n  " : ",\n  ");
            first_ = false;
        }
        MemberWriter& out_;
        bool first_ = true;
        std::string line_;
        records::JsonTextOut text_;
    };

    [[nodiscard]] const std::vector<SpooledMember>& members() const { return members_; }

private:
    void begin() {
        offset_ = spool_.size();
        deflate_.begin([this](std::string_view bytes) { return spool_.append(bytes); });
    }
    util::Result<void> end() {
        auto run = deflate_.end();
        if (!run) return std::unexpected(std::move(run.error()));
        members_.push_back({offset_, spool_.size() - offset_, *run});
        return {};
    }

    Spool& spool_;
    ParallelDeflate& deflate_;
    std::uint64_t offset_ = 0;
    std::vector<SpooledMember> members_;
};

// Every row of `sql` (the company's id bound) as one array member, through `map`.
template <class Map>
util::Result<void> array_member(MemberWriter& out, db::Connection& conn, const char* sql, std::int64_t company_id,
                                Map map) {
    MemberWriter::Array array(out);
    try {
        auto statement = conn.prepare(sql);
        const db::models::ColumnNames names(*statement);
        statement->bind(1, company_id);
        while (statement->executeStep()) {
            auto row = map(*statement);
            if (!row) return std::unexpected(std::move(row.error()));
            util::Result<void> pushed;
            if constexpr (std::is_same_v<std::decay_t<decltype(*row)>, nlohmann::json>)
                pushed = array.push_text(records::dump_indented(nlohmann::ordered_json(std::move(*row))));
            else
                pushed = array.push(*row);
            if (!pushed) return pushed;
        }
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return array.close();
}

// A column's value as SQLite tells values apart: its storage type and what it holds.
struct StoredValue {
    int type = SQLITE_NULL;
    std::int64_t integer = 0;
    double real = 0;
    std::string bytes;
    bool operator==(const StoredValue&) const = default;

    static StoredValue of(const SQLite::Column& column) {
        StoredValue out;
        out.type = column.getType();
        if (out.type == SQLITE_INTEGER) out.integer = column.getInt64();
        else if (out.type == SQLITE_FLOAT) out.real = column.getDouble();
        else if (out.type != SQLITE_NULL) out.bytes = column.getString();
        return out;
    }
};

// The rows of one of an invoice's tables, for every invoice of the company in one pass: the
// statement orders them by invoice id, as the invoices are read, and each invoice takes the
// rows of its id. With `turned_column`, each run of an invoice's rows of one value of that
// column is turned round once read (for a statement that reads them in an index's order, the
// other way round than the export needs).
class InvoiceRows {
public:
    InvoiceRows(db::Connection& conn, const char* sql, std::int64_t company_id, const char* turned_column = nullptr)
        : statement_(conn.prepare(sql)),
          names_(*statement_),
          owner_column_(statement_->getColumnIndex("invoice_id")),
          turned_column_(turned_column == nullptr ? -1 : statement_->getColumnIndex(turned_column)) {
        statement_->bind(1, company_id);
        step();
    }

    template <class Map>
    auto take(std::int64_t invoice_id, Map map)
        -> util::Result<std::vector<typename std::invoke_result_t<Map, SQLite::Statement&>::value_type>> {
        using T = typename std::invoke_result_t<Map, SQLite::Statement&>::value_type;
        std::vector<T> rows;
        // Invoices of a company mostly have as many rows as the one before.
        rows.reserve(last_count_);
        // Rows of an id the invoices do not reach (no invoice of the company) are passed over.
        while (has_row_ && owner_ < invoice_id) step();
        turned_.clear();
        while (has_row_ && owner_ == invoice_id) {
            if (turned_column_ >= 0) turned_.push_back(StoredValue::of(*names_.column(turned_column_)));
            auto row = map(*statement_);
            if (!row) return std::unexpected(std::move(row.error()));
            rows.push_back(std::move(*row));
            step();
        }
        for (std::size_t first = 0; first < turned_.size();) {
            std::size_t end = first + 1;
            while (end < turned_.size() && turned_[end] == turned_[first]) ++end;
            std::reverse(rows.begin() + static_cast<std::ptrdiff_t>(first), rows.begin() + static_cast<std::ptrdiff_t>(end));
            first = end;
        }
        last_count_ = rows.size();
        return rows;
    }

private:
    void step() {
        has_row_ = statement_->executeStep();
        if (has_row_) owner_ = names_.column(owner_column_)->getInt64();
    }
    db::CachedStatement statement_;
    db::models::ColumnNames names_;
    int owner_column_;
    int turned_column_;
    std::vector<StoredValue> turned_;  // the turned column of the rows taken
    bool has_row_ = false;
    std::int64_t owner_ = 0;
    std::size_t last_count_ = 0;
};

template <class T>
util::Result<T> accepted(T value) {
    return value;
}

// The invoice's own tables, read alongside the invoices. Each is searched by its index on the
// invoice's id for the company's ids in order (not joined to the invoices, which would sort all
// of its rows before the first), so only the rows of one invoice are sorted at a time.
class InvoiceParts {
public:
    InvoiceParts(db::Connection& conn, std::int64_t company_id)
        : accounts_(conn,
                    "SELECT b.invoice_id, b.kind, b.account_name, b.account_number, b.iban, b.swift, b.bank_name, "
                    "b.opis_rachunku, b.currency_code, b.identifier FROM invoice_bank_accounts b WHERE b.invoice_id IN "
                    "(SELECT id FROM invoices WHERE company_id = ?) ORDER BY b.invoice_id, b.display_order, b.rowid",
                    company_id),
          adjustments_(conn,
                       "SELECT a.invoice_id, a.kind, a.amount, a.reason, a.origin FROM invoice_payment_adjustments a "
                       "WHERE a.invoice_id IN (SELECT id FROM invoices WHERE company_id = ?) ORDER BY a.invoice_id, "
                       "CASE a.kind WHEN 'charge' THEN 0 ELSE 1 END, a.display_order, a.rowid",
                       company_id),
          // Lines go out by line_number, is_before_correction DESC, id, as an invoice reads them.
          // Read in the order of the unique index on (invoice_id, line_number,
          // is_before_correction), which needs no sort (id DESC only orders rows the index would
          // not tell apart), each line number's rows are then turned round into that order.
          lines_(conn,
                 "SELECT l.* FROM invoice_line_items l WHERE l.invoice_id IN (SELECT id FROM invoices WHERE "
                 "company_id = ?) ORDER BY l.invoice_id, l.line_number, l.is_before_correction, l.id DESC",
                 company_id, "line_number"),
          summary_(conn,
                   "SELECT v.* FROM invoice_vat_summary v WHERE v.invoice_id IN (SELECT id FROM invoices WHERE "
                   "company_id = ?) ORDER BY v.invoice_id, v.vat_rate, v.id",
                   company_id),
          attachments_(conn, "SELECT * FROM invoice_attachments WHERE company_id = ? ORDER BY invoice_id, id",
                       company_id),
          subjects_(conn,
                    "SELECT s.* FROM invoice_additional_subjects s WHERE s.invoice_id IN (SELECT id FROM "
                    "invoices WHERE company_id = ?) ORDER BY s.invoice_id, s.sort_order, s.id",
                    company_id) {}

    util::Result<InvoiceExport> of(SQLite::Statement& row) {
        auto invoice = commands::invoices::row_to_invoice(row);
        if (!invoice) return std::unexpected(std::move(invoice.error()));
        auto upo = db::models::read_text_column(row, "upo_xml");
        if (!upo) return std::unexpected(std::move(upo.error()));
        const std::int64_t id = invoice->id;
        auto accounts = accounts_.take(id, [](SQLite::Statement& r) {
            return accepted(commands::invoices::row_to_invoice_bank_account_snapshot(r));
        });
        if (!accounts) return std::unexpected(std::move(accounts.error()));
        auto adjustments = adjustments_.take(id, db::models::row_to_payment_adjustment);
        if (!adjustments) return std::unexpected(std::move(adjustments.error()));
        auto lines = lines_.take(id, commands::invoices::row_to_line_item);
        if (!lines) return std::unexpected(std::move(lines.error()));
        auto summary = summary_.take(id, commands::invoices::row_to_vat_summary);
        if (!summary) return std::unexpected(std::move(summary.error()));
        auto attachments = attachments_.take(id, attachment_from_row);
        if (!attachments) return std::unexpected(std::move(attachments.error()));
        auto subjects = subjects_.take(id, db::models::row_to_additional_subject);
        if (!subjects) return std::unexpected(std::move(subjects.error()));
        InvoiceExport out;
        out.contractor_snapshot = commands::invoices::row_to_contractor_snapshot(row);
        out.xml_content = std::move(invoice->xml_content);
        out.invoice = std::move(*invoice);
        out.upo_xml = std::move(*upo);
        out.bank_accounts = std::move(*accounts);
        out.payment_adjustments = std::move(*adjustments);
        out.line_items = std::move(*lines);
        out.vat_summary = std::move(*summary);
        out.attachments = std::move(*attachments);
        out.additional_subjects = std::move(*subjects);
        return out;
    }

private:
    InvoiceRows accounts_;
    InvoiceRows adjustments_;
    InvoiceRows lines_;
    InvoiceRows summary_;
    InvoiceRows attachments_;
    InvoiceRows subjects_;
};

// What the manifest and the attachment members need of the members read.
struct Documents {
    db::models::CompanyConfig company;
    std::uint64_t invoice_count = 0;
    std::vector<AttachmentMetadata> all_attachments;
};

// Invoices written as JSON text on a thread of its own while the next ones are read: the rows
// are read on the thread that holds the connection, their text and deflate input made here, a
// few batches apart at most.
class InvoiceText {
public:
    explicit InvoiceText(MemberWriter::Array& array) : array_(array), thread_([this] { run(); }) {
        filling_.reserve(kBatch);
    }
    InvoiceText(const InvoiceText&) = delete;
    InvoiceText& operator=(const InvoiceText&) = delete;
    ~InvoiceText() { (void)finish(); }

    // False once the text could not be written; finish() then tells why.
    bool push(InvoiceExport entry) {
        filling_.push_back(std::move(entry));
        if (filling_.size() < kBatch) return true;
        return hand_over();
    }

    // Every invoice pushed written (or the first failure); the thread ends.
    util::Result<void> finish() {
        if (thread_.joinable()) {
            if (!filling_.empty()) hand_over();
            {
                const std::lock_guard lock(mutex_);
                closed_ = true;
            }
            changed_.notify_all();
            thread_.join();
        }
        if (error_) return std::unexpected(*error_);
        return {};
    }

private:
    static constexpr std::size_t kBatch = 64;
    static constexpr std::size_t kQueued = 4;

    bool hand_over() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return failed_ || queue_.size() < kQueued; });
        if (failed_) return false;
        queue_.push_back(std::move(filling_));
        std::deque<std::vector<InvoiceExport>> spent = std::move(spent_);
        spent_.clear();
        lock.unlock();
        changed_.notify_all();
        // The written invoices are freed on the thread that made them: freed on the other one,
        // their memory goes back through the allocator's shared lock, in the way of this
        // thread's next rows, instead of into its own cache for them.
        if (spent.empty()) {
            filling_.clear();
            filling_.reserve(kBatch);
        } else {
            filling_ = std::move(spent.back());
            filling_.clear();
        }
        return true;
    }

    void run() {
        for (;;) {
            std::vector<InvoiceExport> batch;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return closed_ || !queue_.empty(); });
                if (queue_.empty()) return;
                batch = std::move(queue_.front());
                queue_.pop_front();
            }
            changed_.notify_all();
            const auto give_back = [&] {
                const std::lock_guard lock(mutex_);
                spent_.push_back(std::move(batch));
            };
            for (const InvoiceExport& entry : batch) {
                util::Result<void> pushed;
                try {
                    pushed = array_.push(entry);
                } catch (const std::exception& e) {
                    pushed = std::unexpected(std::string(e.what()));
                }
                if (!pushed) {
                    {
                        const std::lock_guard lock(mutex_);
                        error_ = std::move(pushed.error());
                        failed_ = true;
                        queue_.clear();
                    }
                    changed_.notify_all();
                    give_back();
                    return;
                }
            }
            give_back();
        }
    }

    MemberWriter::Array& array_;
    std::vector<InvoiceExport> filling_;  // the reading thread's
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<InvoiceExport>> queue_;
    std::deque<std::vector<InvoiceExport>> spent_;  // written, for the reading thread to free
    bool closed_ = false;
    bool failed_ = false;
    std::optional<std::string> error_;
    std::thread thread_;  // last: started once the rest is in place
};

util::Result<std::uint64_t> invoices_member(MemberWriter& out, db::Connection& conn, std::int64_t company_id,
                                            const Progress& progress, std::vector<AttachmentMetadata>& attachments,
                                            AttachmentFeed& feed) {
    MemberWriter::Array array(out);
    std::optional<InvoiceText> text;
    // A failure of the text comes first: it belongs to an invoice read before.
    const auto failed = [&text](std::string error) -> util::Result<std::uint64_t> {
        if (text)
            if (auto written = text->finish(); !written) return std::unexpected(std::move(written.error()));
        return std::unexpected(std::move(error));
    };
    try {
        auto count = conn.prepare("SELECT count(*) FROM invoices WHERE company_id = ?");
        count->bind(1, company_id);
        count->executeStep();
        const auto total = static_cast<std::uint64_t>(count->getColumn(0).getInt64());
        InvoiceParts parts(conn, company_id);
        auto rows = conn.prepare("SELECT * FROM invoices WHERE company_id = ? ORDER BY id");
        const db::models::ColumnNames names(*rows);
        rows->bind(1, company_id);
        text.emplace(array);
        std::uint64_t n = 0;
        while (rows->executeStep()) {
            if (n % kInvoiceStep == 0) progress("invoices", n, total);
            auto entry = parts.of(*rows);
            if (!entry) return failed(std::move(entry.error()));
            attachments.insert(attachments.end(), entry->attachments.begin(), entry->attachments.end());
            for (const AttachmentMetadata& a : entry->attachments) feed.add(a.filename);
            if (!text->push(std::move(*entry))) return failed({});
            ++n;
        }
        feed.close();
        if (auto written = text->finish(); !written) return std::unexpected(std::move(written.error()));
        if (auto closed = array.close(); !closed) return std::unexpected(std::move(closed.error()));
        return n;
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

util::Result<Documents> read_documents(db::Connection& conn, std::int64_t company_id, const Progress& progress,
                                       MemberWriter& out, AttachmentFeed& feed) {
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
    if (auto done = out.record(d.company); !done)
        return std::unexpected(std::move(done.error()));

    progress("contractors");
    if (auto done = array_member(out, conn, "SELECT * FROM contractors WHERE company_id = ? OR company_id IS NULL",
                                 company_id, db::models::row_to_contractor);
        !done)
        return std::unexpected(std::move(done.error()));

    progress("bank_accounts");
    if (auto done = array_member(out, conn, "SELECT * FROM bank_accounts WHERE company_id = ?", company_id,
                                 db::models::row_to_bank_account);
        !done)
        return std::unexpected(std::move(done.error()));

    progress("invoices");
    auto invoices = invoices_member(out, conn, company_id, progress, d.all_attachments, feed);
    if (!invoices) return std::unexpected(std::move(invoices.error()));
    d.invoice_count = *invoices;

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
    if (auto done = out.record(links); !done)
        return std::unexpected(std::move(done.error()));

    progress("products");
    if (auto done =
            array_member(out, conn, "SELECT * FROM products WHERE company_id = ?", company_id, product_row_to_json);
        !done)
        return std::unexpected(std::move(done.error()));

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
    if (auto done = out.record(*templates); !done)
        return std::unexpected(std::move(done.error()));

    progress("recurring");
    if (auto done = array_member(out, conn, "SELECT * FROM recurring_invoices WHERE company_id = ?", company_id,
                                 row_to_recurring_json);
        !done)
        return std::unexpected(std::move(done.error()));

    progress("upo_data");
    if (auto done = array_member(out, conn, "SELECT * FROM invoice_upo_data WHERE company_id = ?", company_id,
                                 upo_data_from_row);
        !done)
        return std::unexpected(std::move(done.error()));
    if (auto done = array_member(
            out, conn, "SELECT u.* FROM invoice_upo u JOIN invoices i ON i.id = u.invoice_id WHERE i.company_id = ?",
            company_id, upo_row_from_row);
        !done)
        return std::unexpected(std::move(done.error()));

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
    if (auto done = out.record(sync); !done)
        return std::unexpected(std::move(done.error()));

    auto journal = whitelist::store::load_company_journal(conn, company_id);
    if (!journal) return std::unexpected(std::move(journal.error()));
    if (auto done = out.record(*journal); !done)
        return std::unexpected(std::move(done.error()));
    return d;
}

// The reads in one snapshot: a link or receipt never names an invoice the archive lacks.
util::Result<Documents> read_snapshot(const db::Pool& pool, std::int64_t company_id, const Progress& progress,
                                      MemberWriter& out, AttachmentFeed& feed) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto transaction = db::Transaction::deferred(**conn);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    // Dropping the transaction ends it; nothing was written.
    return read_documents(**conn, company_id, progress, out, feed);
}

// A failure to add a member, named by the member whose bytes filled the block that failed
// (blocks are deflated while later members are written), else by the one being written.
std::string member_failure(const backup::tar::TarGzWriter& writer, std::string_view current, std::string_view cause) {
    const std::string_view name = writer.failed_member().empty() ? current : writer.failed_member();
    if (name.starts_with(kAttachmentPrefix))
        return fmt::format("Nie udało się dodać załącznika '{}' do archiwum: {}", name.substr(kAttachmentPrefix.size()),
                           cause);
    return fmt::format("Nie udało się dodać '{}' do archiwum: {}", name, cause);
}

// The file's bytes as the member "attachments/{filename}"; a file that is gone is skipped.
util::Result<void> add_attachment(backup::tar::TarGzWriter& writer, const AttachmentMetadata& record, FeedFile file,
                                  std::vector<char>& buffer) {
    switch (file.state) {
        case FeedFile::State::missing:
            util::log::get(kLogTarget)->warn("Attachment file not found during export: {}", file.joined.string());
            return {};
        case FeedFile::State::failed:
            return std::unexpected(std::move(file.error));
        case FeedFile::State::whole:
        case FeedFile::State::open:
            break;
    }
    const std::string member = std::string(kAttachmentPrefix) + record.filename;
    const auto failed = [&](std::string_view cause) {
        return std::unexpected(member_failure(writer, member, cause));
    };
    if (auto started = writer.start_member(member, file.size); !started) return failed(started.error());
    if (file.state == FeedFile::State::whole) {
        if (auto written = writer.write(file.bytes); !written) return failed(written.error());
        return {};
    }
    std::uint64_t left = file.size;
    for (;;) {
        // One byte more than owed shows a file that grew meanwhile.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left + 1, buffer.size()));
        const ssize_t n = ::read(file.fd, buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(system_text(errno));
        }
        if (n == 0) break;
        if (static_cast<std::uint64_t>(n) > left) return failed("plik zmienił rozmiar w trakcie kopiowania");
        if (auto written = writer.write({buffer.data(), static_cast<std::size_t>(n)}); !written)
            return failed(written.error());
        left -= static_cast<std::uint64_t>(n);
        // A regular file gives less than asked only at its end.
        if (static_cast<std::size_t>(n) < want) break;
    }
    if (left != 0) return failed("plik zmienił rozmiar w trakcie kopiowania");
    return {};
}

// Steps after the file is created; the caller removes the file on a failure.
util::Result<void> write_archive(backup::tar::TarGzWriter& writer, std::string_view manifest, Spool& spool,
                                 const std::vector<SpooledMember>& members,
                                 const std::vector<AttachmentMetadata>& attachments, AttachmentFeed& feed,
                                 const Progress& progress) {
    if (auto added = backup::tar::add_json_to_tar(writer, kJsonMembers[0], manifest); !added) return added;
    std::string chunk;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const std::string_view name = kJsonMembers[i + 1];
        const SpooledMember& member = members[i];
        const auto copy = [&](const backup::tar::Output& output) -> util::Result<void> {
            for (std::uint64_t done = 0; done < member.size;) {
                const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kSpoolChunk, member.size - done));
                if (auto read = spool.read(member.offset + done, length, chunk); !read) return read;
                if (auto written = output(chunk); !written) return written;
                done += length;
            }
            return {};
        };
        if (auto added = writer.add_deflated(name, member.run, copy); !added)
            return std::unexpected(member_failure(writer, name, added.error()));
    }
    if (!attachments.empty()) {
        if (auto dir = feed.folder(); !dir) return std::unexpected(std::move(dir.error()));
        const std::uint64_t total = attachments.size();
        std::vector<char> buffer(kCopyBuffer);
        for (std::size_t i = 0; i < attachments.size(); ++i) {
            if (i % kAttachmentStep == 0) progress("attachments", i, total);
            if (auto added = add_attachment(writer, attachments[i], feed.next(), buffer); !added) return added;
        }
    }
    if (auto finished = writer.finish(); !finished) {
        // The last attachments' blocks go out only now.
        if (!writer.failed_member().empty())
            return std::unexpected(member_failure(writer, writer.failed_member(), finished.error()));
        return std::unexpected(fmt::format("Nie udało się zakończyć archiwum: {}", finished.error()));
    }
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
    // The members' text waits in the data folder, which exists whatever the destination.
    auto spool = Spool::open(data_dir);
    if (!spool) return std::unexpected(std::move(spool.error()));
    ParallelDeflate deflate;
    MemberWriter members(*spool, deflate);
    // Attachment files are read on a thread of their own while the rows are read. The folder
    // is only looked up: an export leaves nothing behind, even when it fails.
    AttachmentFeed feed([&pool, &data_dir] { return commands::files::find_attachments_dir_from_db(pool, data_dir); });
    auto documents = read_snapshot(pool, company_id, progress, members, feed);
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
    auto written = write_archive(*writer, manifest_json, *spool, members.members(), d.all_attachments, feed, progress);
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

const records::RecordSpec<ProgressPayload>& ProgressPayload::json_spec() {
    using records::field;
    static const auto spec = records::record_spec<ProgressPayload>(
        "ProgressPayload", field("step", &ProgressPayload::step), field("current", &ProgressPayload::current),
        field("total", &ProgressPayload::total));
    return spec;
}

}  // namespace fakton::backup
