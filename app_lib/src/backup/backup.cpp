#include "backup/backup.hpp"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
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
#include "backup/text_sizes.hpp"
#include "commands/backup_warnings.hpp"
#include "commands/files.hpp"
#include "commands/invoices/bank_accounts.hpp"
#include "commands/invoices/mappers.hpp"
#include "db/models/additional_subject.hpp"
#include "db/models/payment_adjustment.hpp"
#include "db/models/row_copy.hpp"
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

// In the user's words; the C library's text goes to the log.
std::string errno_message(int error) {
    util::log::get(kLogTarget)->warn("Backup: {}", std::error_code(error, std::generic_category()).message());
    return util::system_cause(error);
}

// What to do about a full disk, after the sentence that says so.
std::string free_space_hint(const std::error_code& error) {
    return error.value() == ENOSPC || error.value() == EDQUOT ? " Zwolnij miejsce na dysku i spróbuj ponownie." : "";
}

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

// How the export's refusal of a record too large for the restore names it: the subject of the
// sentence, what makes the record large (or nothing) and what the user can do.
struct RecordName {
    std::string subject;
    std::string size;
    std::string advice = "Zmniejsz ten zapis i wykonaj kopię jeszcze raz.";
};

std::string lines_of(std::size_t lines) { return fmt::format(" ({} pozycji)", lines); }

// The invoice's list of sent documents as stored, one hash a line, as the archive's list.
std::vector<std::string> sent_document_hashes(std::string_view stored) {
    std::vector<std::string> hashes;
    for (std::size_t at = 0; at < stored.size();) {
        std::size_t end = stored.find('\n', at);
        if (end == std::string_view::npos) end = stored.size();
        if (end > at) hashes.emplace_back(stored.substr(at, end - at));
        at = end + 1;
    }
    return hashes;
}

// The restore reads every element of an array member whole, within `kMaxRecordBytes` and
// `kMaxRecordValues` counted on its text as the archive carries it, and each text value within
// what its field may hold (`check_text_sizes`): a larger one would make a backup that its own
// restore refuses, so the export refuses it first. The records it holds, as `RecordCount`
// counts them.
template <class Name>
util::Result<std::size_t> restorable(std::string_view element, const Name& name) {
    if (element.size() <= kMaxRecordBytes) {
        if (const JsonCount count = count_json(element); count.values <= kMaxRecordValues) {
            const auto long_text = find_text_too_long(element);
            if (!long_text) return count.objects;
            const RecordName n = name();
            return std::unexpected(fmt::format(
                "{} ma w polu {} tekst dłuższy, niż aplikacja potrafi przywrócić z kopii ({} bajtów, a najwyżej {}), "
                "więc kopia nie powstała. {}",
                n.subject, commands::field_name(long_text->key), long_text->size, long_text->limit,
                long_text->document() ? n.advice : std::string("Skróć ten tekst i wykonaj kopię jeszcze raz.")));
        }
    }
    const RecordName n = name();
    return std::unexpected(fmt::format("{} ma za dużo danych{}, by zmieścić się w kopii, którą aplikacja potrafi "
                                       "przywrócić, więc kopia nie powstała. {}",
                                       n.subject, n.size, n.advice));
}

RecordName name_of(const InvoiceExport& e) {
    return {fmt::format("Faktura \"{}\"", e.invoice.invoice_number), lines_of(e.line_items.size()),
            "Podziel ją na mniejsze faktury i wykonaj kopię jeszcze raz."};
}
RecordName name_of(const db::models::InvoiceTemplate& t) {
    return {fmt::format("Szablon faktury \"{}\"", t.name), lines_of(t.line_items.size()),
            "Usuń z niego część pozycji i wykonaj kopię jeszcze raz."};
}
RecordName name_of(const db::models::Contractor& c) { return {fmt::format("Kontrahent \"{}\"", c.name)}; }
RecordName name_of(const db::models::BankAccount& a) {
    return {fmt::format("Rachunek bankowy \"{}\"", a.account_name)};
}
RecordName name_of(const UpoDataExport& u) { return {fmt::format("UPO faktury {}", u.upo.ksef_number)}; }
RecordName name_of(const UpoRow& u) { return {fmt::format("UPO {}", u.ksef_reference_number)}; }
RecordName name_of(const db::models::InvoiceAdvanceLink& l) {
    return {fmt::format("Rozliczenie faktury zaliczkowej \"{}\"", l.advance_invoice_number)};
}
RecordName name_of(const db::models::InvoiceCorrectionLink& l) {
    return {fmt::format("Powiązanie korekty z fakturą \"{}\"", l.original_invoice_number)};
}
RecordName name_of(const SyncStateRow& r) { return {fmt::format("Stan synchronizacji z KSeF ({})", r.subject_type)}; }
RecordName name_of(const SyncedNumberRow& r) { return {fmt::format("Numer KSeF {} pobranej faktury", r.ksef_number)}; }
RecordName name_of(const whitelist::store::SubjectCheckRow& r) {
    return {fmt::format("Sprawdzenie NIP {} na białej liście VAT z {}", r.nip, r.checked_at),
            fmt::format(" ({} rachunków)", r.account_numbers.size())};
}
RecordName name_of(const whitelist::store::AccountCheckRow& r) {
    return {fmt::format("Sprawdzenie rachunku {} na białej liście VAT z {}", r.nrb, r.checked_at)};
}
// The rows that leave as free JSON objects.
RecordName product_name(const nlohmann::ordered_json& row) {
    return {fmt::format("Produkt \"{}\"", row.value("name", std::string()))};
}
RecordName recurring_name(const nlohmann::ordered_json& row) {
    const auto lines = row.find("line_items");
    return {fmt::format("Faktura cykliczna \"{}\"", row.value("name", std::string())),
            lines_of(lines != row.end() && lines->is_array() ? lines->size() : 0),
            "Usuń z niej część pozycji i wykonaj kopię jeszcze raz."};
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
    MemberWriter(Spool& spool, ParallelDeflate& deflate, const ArchiveLimits& limits)
        : spool_(spool), deflate_(deflate), records_(limits.records) {}

    util::Result<void> text(std::string_view text) {
        begin();
        if (auto written = deflate_.write(text); !written) return written;
        return end();
    }
    // One record as a whole member, its indented text written straight from the record and
    // held to what the restore reads of one record (`name` names it for the refusal).
    template <class T, class Name>
    util::Result<void> record(const T& value, const Name& name) {
        std::string text;
        records::JsonTextOut out(text, 0);
        records::write_json_text(value, out);
        if (auto fits = restorable(text, name); !fits) return std::unexpected(std::move(fits.error()));
        return this->text(text);
    }

    // The elements of an indented JSON array standing `level` levels deep (a member's own array
    // at level 1), written one by one, each held to what the restore reads of one record: the
    // one place the export writes an element of an array, so every record it writes, the
    // restore reads.
    class Elements {
    public:
        Elements(MemberWriter& out, int level)
            : deflate_(out.deflate_), records_(out.records_), level_(level), text_(line_, level) {}
        // `name` names the record for the refusal.
        template <class T, class Name>
        util::Result<void> push(const T& record, const Name& name) {
            const std::size_t at = start();
            records::write_json_text(record, text_);
            return write(at, name);
        }
        // A record's indented text, written standing at the top level.
        template <class Name>
        util::Result<void> push_text(std::string_view element, const Name& name) {
            const std::size_t at = start();
            // JSON text has no raw line break inside a string, so every one is a line of the element.
            for (const char c : element) {
                line_ += c;
                if (c == '\n') line_.append(indent(level_));
            }
            return write(at, name);
        }
        // Elements written beforehand, each after its comma and line as push writes them and each
        // checked with `restorable`, which found `records` in them.
        util::Result<void> push_written(std::string_view elements, std::size_t records) {
            if (elements.empty()) return {};
            if (auto counted = count(records); !counted) return counted;
            first_ = false;
            return deflate_.write(elements);
        }
        util::Result<void> close() {
            return deflate_.write(first_ ? std::string("[]") : "\n" + indent(level_ - 1) + "]");
        }

    private:
        static std::string indent(int level) { return std::string(2 * static_cast<std::size_t>(level), ' '); }
        // Where the element begins in `line_`.
        std::size_t start() {
            line_.assign(first_ ? "[\n" : ",\n");
            line_.append(indent(level_));
            first_ = false;
            return line_.size();
        }
        template <class Name>
        util::Result<void> write(std::size_t at, const Name& name) {
            auto fits = restorable(std::string_view(line_).substr(at), name);
            if (!fits) return std::unexpected(std::move(fits.error()));
            if (auto counted = count(*fits); !counted) return counted;
            return deflate_.write(line_);
        }
        util::Result<void> count(std::size_t records) {
            if (records_.add(records)) return {};
            return std::unexpected(
                fmt::format("Kopia danych firmy miałaby ponad {} zapisów (faktur z ich pozycjami, kontrahentów, "
                            "produktów i innych), a aplikacja przywraca kopie najwyżej tej wielkości, więc kopia "
                            "nie powstała.",
                            records_.limit()));
        }
        ParallelDeflate& deflate_;
        RecordCount& records_;
        int level_;
        bool first_ = true;
        std::string line_;
        records::JsonTextOut text_;
    };

    // An array member written element by element: the same text as the whole array indented
    // at once, without holding the array.
    class Array : public Elements {
    public:
        explicit Array(MemberWriter& out) : Elements(out, 1), out_(out) { out_.begin(); }
        util::Result<void> close() {
            if (auto written = Elements::close(); !written) return written;
            return out_.end();
        }

    private:
        MemberWriter& out_;
    };

    // An object member whose values are arrays of records (the invoice links, the
    // synchronisation state, the whitelist journal), written array by array and element by
    // element: the same text as the whole record indented at once.
    class Object {
    public:
        explicit Object(MemberWriter& out) : out_(out) { out_.begin(); }
        template <class T>
        util::Result<void> array(std::string_view key, const std::vector<T>& records) {
            if (auto written = out_.deflate_.write(fmt::format("{}\n  \"{}\": ", first_ ? "{" : ",", key)); !written)
                return written;
            first_ = false;
            Elements elements(out_, 2);
            for (const T& record : records)
                if (auto pushed = elements.push(record, [&] { return name_of(record); }); !pushed) return pushed;
            return elements.close();
        }
        util::Result<void> close() {
            if (auto written = out_.deflate_.write(first_ ? "{}" : "\n}"); !written) return written;
            return out_.end();
        }

    private:
        MemberWriter& out_;
        bool first_ = true;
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
    RecordCount records_;
    std::uint64_t offset_ = 0;
    std::vector<SpooledMember> members_;
};

// Every row of `sql` (the company's id bound) as one array member, through `map`; a row of
// free JSON is named by `name`, a record by its `name_of`.
template <class Map, class Name = std::nullptr_t>
util::Result<void> array_member(MemberWriter& out, db::Connection& conn, const char* sql, std::int64_t company_id,
                                Map map, Name name = nullptr) {
    MemberWriter::Array array(out);
    try {
        auto statement = conn.prepare(sql);
        const db::models::ColumnNames names(*statement);
        statement->bind(1, company_id);
        while (statement->executeStep()) {
            auto row = map(*statement);
            if (!row) return std::unexpected(std::move(row.error()));
            util::Result<void> pushed;
            if constexpr (std::is_same_v<std::decay_t<decltype(*row)>, nlohmann::json>) {
                const nlohmann::ordered_json ordered(std::move(*row));
                pushed = array.push_text(records::dump_indented(ordered), [&] { return name(ordered); });
            } else {
                pushed = array.push(*row, [&] { return name_of(*row); });
            }
            if (!pushed) return pushed;
        }
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return array.close();
}

// A record of two arrays (`first` under `first_key`, then `second`) as one object member.
template <class First, class Second>
util::Result<void> object_member(MemberWriter& out, std::string_view first_key, const std::vector<First>& first,
                                 std::string_view second_key, const std::vector<Second>& second) {
    MemberWriter::Object object(out);
    if (auto written = object.array(first_key, first); !written) return written;
    if (auto written = object.array(second_key, second); !written) return written;
    return object.close();
}

// A statement of the invoice tables stepped through SQLite's own interface, its rows copied
// out as they come; failures throw the connection's own text, as SQLiteCpp's would.
class RawRows {
public:
    RawRows(db::Connection& conn, const char* sql, std::int64_t company_id) : db_(conn.db().getHandle()) {
        if (sqlite3_prepare_v2(db_, sql, -1, &statement_, nullptr) != SQLITE_OK) fail();
        if (sqlite3_bind_int64(statement_, 1, company_id) != SQLITE_OK) fail();
    }
    RawRows(const RawRows&) = delete;
    RawRows& operator=(const RawRows&) = delete;
    ~RawRows() { sqlite3_finalize(statement_); }

    bool step() {
        const int done = sqlite3_step(statement_);
        if (done == SQLITE_ROW) return true;
        if (done != SQLITE_DONE) fail();
        return false;
    }
    [[nodiscard]] sqlite3_stmt* get() const { return statement_; }
    // The position of `name` (of two columns of one name the later, as the readers take it).
    [[nodiscard]] int column(const char* name) const {
        for (int i = sqlite3_column_count(statement_) - 1; i >= 0; --i)
            if (std::strcmp(sqlite3_column_name(statement_, i), name) == 0) return i;
        throw std::runtime_error(fmt::format("Brak kolumny {} w zapytaniu kopii", name));
    }
    [[nodiscard]] std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }

private:
    [[noreturn]] void fail() const { throw std::runtime_error(sqlite3_errmsg(db_)); }
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// The tables of an invoice's parts, in the order an invoice export reads them.
enum Part : std::uint8_t { kAccounts, kAdjustments, kLines, kSummary, kAttachments, kSubjects, kParts };

// The rows of one of an invoice's tables, for every invoice of the company in one pass: the
// statement orders them by invoice id, as the invoices are read, and each invoice takes the
// rows of its id.
class PartRows {
public:
    PartRows(db::Connection& conn, const char* sql, std::int64_t company_id)
        : rows_(conn, sql, company_id), owner_column_(rows_.column("invoice_id")) {
        step();
    }
    // The rows of `invoice_id` copied into `into`.
    void copy(std::int64_t invoice_id, db::models::RowCopies& into) {
        // Rows of an id the invoices do not reach (no invoice of the company) are passed over.
        while (has_row_ && owner_ < invoice_id) step();
        while (has_row_ && owner_ == invoice_id) {
            into.add(rows_.get());
            step();
        }
    }
    [[nodiscard]] int column(const char* name) const { return rows_.column(name); }

private:
    void step() {
        has_row_ = rows_.step();
        if (has_row_) owner_ = rows_.integer(owner_column_);
    }
    RawRows rows_;
    int owner_column_;
    bool has_row_ = false;
    std::int64_t owner_ = 0;
};

// The invoice's own tables, read alongside the invoices. Each is searched by its index on the
// invoice's id for the company's ids in order (not joined to the invoices, which would sort all
// of its rows before the first), so only the rows of one invoice are sorted at a time.
class InvoiceParts {
public:
    InvoiceParts(db::Connection& conn, std::int64_t company_id)
        : parts_{
              PartRows(conn,
                       "SELECT b.invoice_id, b.kind, b.account_name, b.account_number, b.iban, b.swift, b.bank_name, "
                       "b.opis_rachunku, b.currency_code, b.identifier FROM invoice_bank_accounts b WHERE "
                       "b.invoice_id IN (SELECT id FROM invoices WHERE company_id = ?) ORDER BY b.invoice_id, "
                       "b.display_order, b.rowid",
                       company_id),
              PartRows(conn,
                       "SELECT a.invoice_id, a.kind, a.amount, a.reason, a.origin FROM invoice_payment_adjustments a "
                       "WHERE a.invoice_id IN (SELECT id FROM invoices WHERE company_id = ?) ORDER BY a.invoice_id, "
                       "CASE a.kind WHEN 'charge' THEN 0 ELSE 1 END, a.display_order, a.rowid",
                       company_id),
              // Lines go out by line_number, is_before_correction DESC, id, as an invoice reads
              // them. Read in the order of the unique index on (invoice_id, line_number,
              // is_before_correction), which needs no sort (id DESC only orders rows the index
              // would not tell apart), each line number's rows are turned round into that order.
              PartRows(conn,
                       "SELECT l.* FROM invoice_line_items l WHERE l.invoice_id IN (SELECT id FROM invoices WHERE "
                       "company_id = ?) ORDER BY l.invoice_id, l.line_number, l.is_before_correction, l.id DESC",
                       company_id),
              PartRows(conn,
                       "SELECT v.* FROM invoice_vat_summary v WHERE v.invoice_id IN (SELECT id FROM invoices WHERE "
                       "company_id = ?) ORDER BY v.invoice_id, v.vat_rate, v.id",
                       company_id),
              PartRows(conn, "SELECT * FROM invoice_attachments WHERE company_id = ? ORDER BY invoice_id, id",
                       company_id),
              PartRows(conn,
                       "SELECT s.* FROM invoice_additional_subjects s WHERE s.invoice_id IN (SELECT id FROM "
                       "invoices WHERE company_id = ?) ORDER BY s.invoice_id, s.sort_order, s.id",
                       company_id)},
          line_number_(parts_[kLines].column("line_number")) {}

    // The parts of `invoice_id`, each table's rows after those of the invoices before.
    template <class Batch>
    void copy(std::int64_t invoice_id, Batch& batch) {
        for (std::size_t p = 0; p < kParts; ++p) {
            parts_[p].copy(invoice_id, batch.parts[p]);
            batch.ends.push_back(static_cast<std::uint32_t>(batch.parts[p].size()));
        }
    }
    // The lines' column whose runs are turned round.
    [[nodiscard]] int line_number() const { return line_number_; }

private:
    std::array<PartRows, kParts> parts_;
    int line_number_;
};

template <class T>
util::Result<T> accepted(T value) {
    return value;
}

// What the manifest and the attachment members need of the members read.
struct Documents {
    db::models::CompanyConfig company;
    std::uint64_t invoice_count = 0;
    std::vector<AttachmentMetadata> all_attachments;
};

// The rows of a run of invoices as copied on the reading thread, then their text and
// attachment records as made on a text thread.
struct InvoiceBatch {
    std::uint64_t sequence = 0;  // the batch's place in the member, 0 for the first invoices
    db::models::RowCopies invoices;
    std::array<db::models::RowCopies, kParts> parts;
    std::vector<std::uint32_t> ends;  // invoice i's rows of part p end at ends[i * kParts + p]

    std::string text;  // the elements, each after its comma and line
    std::size_t records = 0;  // in `text`, as `restorable` counted them
    std::vector<AttachmentMetadata> attachments;
    std::optional<std::string> error;  // of the first invoice that failed

    void clear() {
        invoices.clear();
        for (auto& part : parts) part.clear();
        ends.clear();
        records = 0;
        attachments.clear();
        error.reset();
    }
};

// Invoices turned into records and JSON text on threads of their own while the next ones are
// read: the reading thread only steps the statements and copies the rows out, a batch at a
// time; each batch is made into text on whichever thread takes it, and the texts go into the
// member (and the attachment records to the feed) in the invoices' order. A few batches are
// ahead at most, and their buffers are used again.
class InvoiceText {
public:
    InvoiceText(MemberWriter::Array& array, AttachmentFeed& feed, std::vector<AttachmentMetadata>& attachments,
                int line_number)
        : array_(array), feed_(feed), attachments_(attachments), line_number_(line_number) {
        filling_ = std::make_unique<InvoiceBatch>();
        ++made_;
        const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 4, 1U, kThreads);
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    }
    InvoiceText(const InvoiceText&) = delete;
    InvoiceText& operator=(const InvoiceText&) = delete;
    ~InvoiceText() { (void)finish(); }

    // The batch the reading thread copies the next invoice into.
    [[nodiscard]] InvoiceBatch& filling() const { return *filling_; }

    // After an invoice is copied; false once the text could not be made, finish() then tells why.
    bool copied() {
        if (filling_->invoices.size() < kBatch) return true;
        return hand_over();
    }

    // Every invoice copied written (or the first failure); the threads end.
    util::Result<void> finish() {
        if (!threads_.empty()) {
            if (filling_ && filling_->invoices.size() > 0) hand_over();
            {
                const std::lock_guard lock(mutex_);
                closed_ = true;
            }
            changed_.notify_all();
            for (auto& thread : threads_) thread.join();
            threads_.clear();
        }
        if (error_) return std::unexpected(*error_);
        return {};
    }

private:
    static constexpr std::size_t kBatch = 64;
    static constexpr unsigned kThreads = 3;
    static constexpr std::size_t kAhead = 4;  // batches waiting beyond one a thread

    // A text thread's readers of the copied rows, made at the first row of each table.
    struct Readers {
        SQLite::Database scratch{":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE};
        std::optional<db::models::CopiedRowReader> invoice;
        std::array<std::optional<db::models::CopiedRowReader>, kParts> parts;
        std::string text;
        records::JsonTextOut out{text, 1};

        SQLite::Statement& show(std::optional<db::models::CopiedRowReader>& reader, const db::models::RowCopies& rows,
                                std::size_t row) {
            if (!reader) reader.emplace(scratch, rows);
            reader->show(rows, row);
            return reader->row();
        }
    };

    bool hand_over() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return failed_ || !spare_.empty() || made_ < kThreads + kAhead; });
        if (failed_) return false;
        filling_->sequence = handed_++;
        queue_.push_back(std::move(filling_));
        if (spare_.empty()) {
            ++made_;
            lock.unlock();
            filling_ = std::make_unique<InvoiceBatch>();
        } else {
            filling_ = std::move(spare_.back());
            spare_.pop_back();
            lock.unlock();
            filling_->clear();
        }
        changed_.notify_all();
        return true;
    }

    void run() {
        Readers readers;
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return failed_ || closed_ || !queue_.empty(); });
            if (failed_ || queue_.empty()) return;
            std::unique_ptr<InvoiceBatch> batch = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            changed_.notify_all();
            build(*batch, readers);
            lock.lock();
            built_.push_back(std::move(batch));
            // One thread at a time writes, the batches in their order.
            if (writing_) continue;
            writing_ = true;
            while (!failed_) {
                auto next = std::ranges::find_if(built_, [this](const auto& b) { return b->sequence == written_; });
                if (next == built_.end()) break;
                std::unique_ptr<InvoiceBatch> ready = std::move(*next);
                built_.erase(next);
                lock.unlock();
                auto done = write(*ready);
                lock.lock();
                ++written_;
                spare_.push_back(std::move(ready));
                if (!done) {
                    error_ = std::move(done.error());
                    failed_ = true;
                }
            }
            writing_ = false;
            changed_.notify_all();
        }
    }

    util::Result<void> write(InvoiceBatch& batch) {
        if (batch.error) return std::unexpected(std::move(*batch.error));
        if (auto written = array_.push_written(batch.text, batch.records); !written) return written;
        for (AttachmentMetadata& a : batch.attachments) feed_.add(a.filename);
        attachments_.insert(attachments_.end(), std::make_move_iterator(batch.attachments.begin()),
                            std::make_move_iterator(batch.attachments.end()));
        return {};
    }

    // The batch's text, or the first invoice's failure.
    void build(InvoiceBatch& batch, Readers& readers) {
        readers.text.clear();
        for (std::size_t i = 0; i < batch.invoices.size(); ++i) {
            util::Result<void> made;
            try {
                made = build_one(batch, i, readers);
            } catch (const std::exception& e) {
                made = std::unexpected(std::string(e.what()));
            }
            if (!made) {
                batch.error = std::move(made.error());
                return;
            }
        }
        std::swap(batch.text, readers.text);
    }

    // The rows of invoice `i`'s part `p` through `map`.
    template <class Map>
    auto part(InvoiceBatch& batch, std::size_t i, Part p, Readers& readers, Map map)
        -> util::Result<std::vector<typename std::invoke_result_t<Map, SQLite::Statement&>::value_type>> {
        using T = typename std::invoke_result_t<Map, SQLite::Statement&>::value_type;
        const db::models::RowCopies& rows = batch.parts[p];
        const std::size_t begin = i == 0 ? 0 : batch.ends[(i - 1) * kParts + p];
        const std::size_t end = batch.ends[i * kParts + p];
        std::vector<T> out;
        out.reserve(end - begin);
        for (std::size_t r = begin; r < end; ++r) {
            auto row = map(readers.show(readers.parts[p], rows, r));
            if (!row) return std::unexpected(std::move(row.error()));
            out.push_back(std::move(*row));
        }
        if (p == kLines) {
            for (std::size_t first = begin; first < end;) {
                std::size_t last = first + 1;
                while (last < end && rows.same(last, first, line_number_)) ++last;
                std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first - begin),
                             out.begin() + static_cast<std::ptrdiff_t>(last - begin));
                first = last;
            }
        }
        return out;
    }

    util::Result<void> build_one(InvoiceBatch& batch, std::size_t i, Readers& readers) {
        SQLite::Statement& row = readers.show(readers.invoice, batch.invoices, i);
        auto invoice = commands::invoices::row_to_invoice(row);
        if (!invoice) return std::unexpected(std::move(invoice.error()));
        auto upo = db::models::read_text_column(row, "upo_xml");
        if (!upo) return std::unexpected(std::move(upo.error()));
        auto session = db::models::read_text_column(row, "ksef_session_reference_number");
        if (!session) return std::unexpected(std::move(session.error()));
        auto document_hash = db::models::read_text_column(row, "ksef_document_hash");
        if (!document_hash) return std::unexpected(std::move(document_hash.error()));
        auto sent = db::models::read_text_column(row, "ksef_sent_document_hashes");
        if (!sent) return std::unexpected(std::move(sent.error()));
        auto accounts = part(batch, i, kAccounts, readers, [](SQLite::Statement& r) {
            return accepted(commands::invoices::row_to_invoice_bank_account_snapshot(r));
        });
        if (!accounts) return std::unexpected(std::move(accounts.error()));
        auto adjustments = part(batch, i, kAdjustments, readers, db::models::row_to_payment_adjustment);
        if (!adjustments) return std::unexpected(std::move(adjustments.error()));
        auto lines = part(batch, i, kLines, readers, commands::invoices::row_to_line_item);
        if (!lines) return std::unexpected(std::move(lines.error()));
        auto summary = part(batch, i, kSummary, readers, commands::invoices::row_to_vat_summary);
        if (!summary) return std::unexpected(std::move(summary.error()));
        auto attachments = part(batch, i, kAttachments, readers, attachment_from_row);
        if (!attachments) return std::unexpected(std::move(attachments.error()));
        auto subjects = part(batch, i, kSubjects, readers, db::models::row_to_additional_subject);
        if (!subjects) return std::unexpected(std::move(subjects.error()));
        InvoiceExport out;
        // The invoice's row again: the parts' readers read rows of their own.
        out.contractor_snapshot = commands::invoices::row_to_contractor_snapshot(row);
        out.xml_content = std::move(invoice->xml_content);
        out.invoice = std::move(*invoice);
        out.upo_xml = std::move(*upo);
        out.ksef_session_reference_number = std::move(*session);
        out.ksef_document_hash = std::move(*document_hash);
        out.ksef_sent_document_hashes = sent_document_hashes(sent->value_or(""));
        out.bank_accounts = std::move(*accounts);
        out.payment_adjustments = std::move(*adjustments);
        out.line_items = std::move(*lines);
        out.vat_summary = std::move(*summary);
        out.attachments = std::move(*attachments);
        out.additional_subjects = std::move(*subjects);
        readers.text.append(batch.sequence == 0 && i == 0 ? "[\n  " : ",\n  ");
        const std::size_t start = readers.text.size();
        records::write_json_text(out, readers.out);
        // Written here, on the text threads, for the member's elements to take whole.
        auto fits = restorable(std::string_view(readers.text).substr(start), [&] { return name_of(out); });
        if (!fits) return std::unexpected(std::move(fits.error()));
        batch.records += *fits;
        batch.attachments.insert(batch.attachments.end(), std::make_move_iterator(out.attachments.begin()),
                                 std::make_move_iterator(out.attachments.end()));
        return {};
    }

    MemberWriter::Array& array_;
    AttachmentFeed& feed_;
    std::vector<AttachmentMetadata>& attachments_;
    int line_number_;
    std::unique_ptr<InvoiceBatch> filling_;  // the reading thread's

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<InvoiceBatch>> queue_;   // copied, waiting for a text thread
    std::vector<std::unique_ptr<InvoiceBatch>> built_;  // made, waiting for their turn
    std::vector<std::unique_ptr<InvoiceBatch>> spare_;  // written, to be filled again
    std::size_t made_ = 0;
    std::uint64_t handed_ = 0;
    std::uint64_t written_ = 0;
    bool writing_ = false;
    bool closed_ = false;
    bool failed_ = false;
    std::optional<std::string> error_;
    std::vector<std::thread> threads_;  // last: started once the rest is in place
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
        RawRows rows(conn, "SELECT * FROM invoices WHERE company_id = ? ORDER BY id", company_id);
        const int id = rows.column("id");
        text.emplace(array, feed, attachments, parts.line_number());
        std::uint64_t n = 0;
        while (rows.step()) {
            if (n % kInvoiceStep == 0) progress("invoices", n, total);
            InvoiceBatch& batch = text->filling();
            batch.invoices.add(rows.get());
            parts.copy(rows.integer(id), batch);
            ++n;
            if (!text->copied()) return failed({});
        }
        if (auto written = text->finish(); !written) return std::unexpected(std::move(written.error()));
        feed.close();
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
    if (auto done = out.record(d.company, [&] { return RecordName{fmt::format("Firma \"{}\"", d.company.company_name)}; }); !done)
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
    if (auto done = object_member(out, "advance_links", links.advance_links, "correction_links", links.correction_links);
        !done)
        return std::unexpected(std::move(done.error()));

    progress("products");
    if (auto done =
            array_member(out, conn, "SELECT * FROM products WHERE company_id = ?", company_id, product_row_to_json,
                         product_name);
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
    MemberWriter::Array template_array(out);
    for (const auto& t : *templates)
        if (auto pushed = template_array.push(t, [&] { return name_of(t); }); !pushed)
            return std::unexpected(std::move(pushed.error()));
    if (auto done = template_array.close(); !done) return std::unexpected(std::move(done.error()));

    progress("recurring");
    if (auto done = array_member(out, conn, "SELECT * FROM recurring_invoices WHERE company_id = ?", company_id,
                                 row_to_recurring_json, recurring_name);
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
    if (auto done = object_member(out, "sync_state", sync.sync_state, "synced_numbers", sync.synced_numbers); !done)
        return std::unexpected(std::move(done.error()));

    auto journal = whitelist::store::load_company_journal(conn, company_id);
    if (!journal) return std::unexpected(std::move(journal.error()));
    if (auto done = object_member(out, "subjects", journal->subjects, "accounts", journal->accounts); !done)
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

// The text of a failure to add the member `name`.
std::string failure_of(std::string_view name, std::string_view cause) {
    if (name.starts_with(kAttachmentPrefix))
        return fmt::format("Nie udało się dodać załącznika '{}' do archiwum: {}", name.substr(kAttachmentPrefix.size()),
                           cause);
    return fmt::format("Nie udało się dodać '{}' do archiwum: {}", name, cause);
}

// A failure to add a member, named by the member whose bytes filled the block that failed
// (blocks are deflated while later members are written), else by the one being written.
std::string member_failure(const backup::tar::TarGzWriter& writer, std::string_view current, std::string_view cause) {
    return failure_of(writer.failed_member().empty() ? current : writer.failed_member(), cause);
}

// The file's bytes as the member "attachments/{filename}"; a file that is gone is skipped.
util::Result<void> add_attachment(backup::tar::TarGzWriter& writer, const FeedFile& file, std::vector<char>& buffer) {
    switch (file.state) {
        case FeedFile::State::missing:
            util::log::get(kLogTarget)->warn("Attachment file not found during export: {}", file.joined.string());
            return {};
        case FeedFile::State::failed:
            return std::unexpected(file.error);
        case FeedFile::State::whole:
        case FeedFile::State::open:
            break;
    }
    const std::string member = std::string(kAttachmentPrefix) + file.name;
    const auto failed = [&](std::string_view cause) {
        return std::unexpected(member_failure(writer, member, cause));
    };
    // The restore takes no larger file (one attached before attaching had its limit): a backup
    // holding it could not be restored.
    if (file.size > commands::files::kMaxAttachmentBytes)
        return std::unexpected(fmt::format(
            "Załącznik {} ma {} bajtów, a kopia może zawierać załączniki do {} bajtów (1 GiB) — większego "
            "przywracanie kopii nie przyjmie. Usuń go z faktury albo zastąp mniejszym plikiem i utwórz kopię ponownie.",
            file.name, file.size, commands::files::kMaxAttachmentBytes));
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
            return failed(errno_message(errno));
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

// The attachment members, made on a thread of their own while the rows are still read: each
// file the feed gives, in the records' order, becomes its tar member (headers, bytes, zero
// fill), deflated in one run into a spool of its own, so that writing the archive only copies
// that run after the JSON members. A failure stops the making; it is told when the archive is
// written, where the attachments come.
class AttachmentMembers {
public:
    // One deflated block of the run in the spool, and the member whose bytes filled it.
    struct Block {
        std::uint64_t offset = 0;
        std::size_t size = 0;
        std::string member;
    };

    AttachmentMembers(Spool& spool, AttachmentFeed& feed)
        : spool_(spool),
          feed_(feed),
          writer_(backup::tar::TarGzWriter::members([this](std::string_view bytes) { return out(bytes); })),
          thread_([this] { run(); }) {}
    AttachmentMembers(const AttachmentMembers&) = delete;
    AttachmentMembers& operator=(const AttachmentMembers&) = delete;
    ~AttachmentMembers() {
        stopping_ = true;
        feed_.close();
        finish();
    }

    // Waits until every file was taken (the feed closed) or the making failed.
    void finish() {
        if (thread_.joinable()) thread_.join();
    }
    // After finish(): the failure, and the number of records handled before it.
    [[nodiscard]] const std::optional<std::string>& error() const { return error_; }
    [[nodiscard]] std::size_t handled() const { return handled_; }
    // Without a failure: the run and its blocks.
    [[nodiscard]] DeflatedRun made() const { return run_; }
    [[nodiscard]] const std::vector<Block>& blocks() const { return blocks_; }

private:
    util::Result<void> out(std::string_view bytes) {
        blocks_.push_back({spool_.size(), bytes.size(), writer_.output_member()});
        return spool_.append(bytes);
    }

    void run() {
        std::vector<char> buffer(kCopyBuffer);
        bool first = true;
        while (!stopping_) {
            auto file = feed_.take();
            if (!file) break;
            // Without the folder the archive ends with its failure before any attachment.
            if (first && !feed_.folder()) return;
            first = false;
            auto added = add_attachment(writer_, *file, buffer);
            feed_.give_back(std::move(*file));
            if (!added) {
                error_ = std::move(added.error());
                return;
            }
            ++handled_;
        }
        if (stopping_) return;
        auto ended = writer_.end_members();
        if (!ended) {
            error_ = member_failure(writer_, {}, ended.error());
            return;
        }
        run_ = *ended;
    }

    Spool& spool_;
    AttachmentFeed& feed_;
    std::vector<Block> blocks_;
    backup::tar::TarGzWriter writer_;
    std::atomic<bool> stopping_ = false;
    std::optional<std::string> error_;
    std::size_t handled_ = 0;
    DeflatedRun run_;
    std::thread thread_;  // last: started once the rest is in place
};

// Steps after the file is created; the caller removes the file on a failure.
util::Result<void> write_archive(backup::tar::TarGzWriter& writer, std::string_view manifest, Spool& spool,
                                 const std::vector<SpooledMember>& members,
                                 const std::vector<AttachmentMetadata>& attachments, AttachmentFeed& feed,
                                 AttachmentMembers& attachment_members, Spool& attachment_spool,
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
        attachment_members.finish();
        const std::uint64_t total = attachments.size();
        // The records handled, up to the one that failed.
        const std::uint64_t reached = attachment_members.error() ? attachment_members.handled() + 1 : total;
        for (std::uint64_t i = 0; i < std::min(reached, total); i += kAttachmentStep) progress("attachments", i, total);
        if (const auto& error = attachment_members.error()) return std::unexpected(*error);
        std::string_view failed_member;
        const auto copy = [&](const backup::tar::Output& output) -> util::Result<void> {
            for (const AttachmentMembers::Block& block : attachment_members.blocks()) {
                auto written = attachment_spool.read(block.offset, block.size, chunk);
                if (written) written = output(chunk);
                if (!written) {
                    failed_member = block.member;
                    return written;
                }
            }
            return {};
        };
        if (auto added = writer.add_members(attachment_members.made(), copy); !added)
            return std::unexpected(failed_member.empty() ? member_failure(writer, {}, added.error())
                                                         : failure_of(failed_member, added.error()));
    }
    if (auto finished = writer.finish(); !finished) {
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
            return std::unexpected(errno_message(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

util::Result<std::string> export_data_core(core_events::EventSink& sink, const db::Pool& pool, std::int64_t company_id,
                                           std::string_view environment, const fs::path& data_dir,
                                           const std::string& destination, const WriteBytes& write,
                                           const ArchiveLimits& limits) {
    const Progress progress(sink);
    progress("company");
    // The members' text waits in the data folder, which exists whatever the destination.
    auto spool = Spool::open(data_dir);
    if (!spool) return std::unexpected(std::move(spool.error()));
    ParallelDeflate deflate;
    MemberWriter members(*spool, deflate, limits);
    // Attachment files are read on a thread of their own while the rows are read. The folder
    // is only looked up: an export leaves nothing behind, even when it fails.
    AttachmentFeed feed([&pool, &data_dir] { return commands::files::find_attachments_dir_from_db(pool, data_dir); });
    auto attachment_spool = Spool::open(data_dir);
    if (!attachment_spool) return std::unexpected(std::move(attachment_spool.error()));
    AttachmentMembers attachment_members(*attachment_spool, feed);
    auto documents = read_snapshot(pool, company_id, progress, members, feed);
    if (!documents) return std::unexpected(std::move(documents.error()));
    const Documents& d = *documents;
    // Every attachment counted, also one whose file has gone: the restore meets no more entries
    // than the export allowed.
    if (const std::uint64_t files = limits.entries - std::min<std::uint64_t>(limits.entries, kJsonMembers.size());
        d.all_attachments.size() > files)
        return std::unexpected(
            fmt::format("Firma ma za dużo załączników, by zmieścić je w kopii: {}, a aplikacja "
                        "przywraca kopie najwyżej z {}, więc kopia nie powstała.",
                        d.all_attachments.size(), files));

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
    if (!file) {
        util::log::get(kLogTarget)->error("Backup: {} not created: {}", destination, file.error().message());
        return std::unexpected(fmt::format("Nie udało się utworzyć pliku archiwum {}: {}.{}", destination,
                                           util::system_cause(file.error().value()), free_space_hint(file.error())));
    }
    const int fd = file->fd();
    auto opened = backup::tar::TarGzWriter::open([&write, fd](std::string_view bytes) { return write(fd, bytes); });
    if (!opened)
        return std::unexpected(fmt::format("Nie udało się utworzyć pliku archiwum {}: {}.", destination, opened.error()));
    std::optional<backup::tar::TarGzWriter> writer(std::move(*opened));
    auto written = write_archive(*writer, manifest_json, *spool, members.members(), d.all_attachments, feed,
                                 attachment_members, *attachment_spool, progress);
    // The writer goes before the file: nothing of it may reach the descriptor afterwards.
    writer.reset();
    if (!written) {
        if (auto ec = file->discard())
            util::log::get(kLogTarget)
                ->warn("Backup: could not remove {}: {}", file->temp_path().string(), ec.message());
        return std::unexpected(std::move(written.error()));
    }
    if (auto committed = file->commit(); !committed) {
        util::log::get(kLogTarget)->error("Backup: {} not finished: {}", destination, committed.error().message());
        return std::unexpected(fmt::format("Nie udało się zakończyć archiwum {}: {}.{}", destination,
                                           util::system_cause(committed.error().value()),
                                           free_space_hint(committed.error())));
    }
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
