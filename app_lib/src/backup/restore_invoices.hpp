#pragma once

// The invoices of a backup archive read as their member arrives, never held whole: each
// element of the array in "invoices.json" is checked as soon as it is complete (text sizes,
// the record reader, the values a restore accepts) and then kept in a spool on disk, while
// only what the writing must know beforehand stays in memory — the row ids of every table an
// invoice brings and the invoices' links to each other. The transaction reads the invoices
// back one by one.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_archive.hpp"
#include "backup/restore_archive.hpp"
#include "backup/spool.hpp"
#include "util/error.hpp"

namespace fakton::backup {

// The archive's ids of each table an invoice brings, in archive order.
struct InvoiceIds {
    std::vector<std::int64_t> invoices;
    std::vector<std::int64_t> line_items;
    std::vector<std::int64_t> vat_summary;
    std::vector<std::int64_t> attachments;
    std::vector<std::int64_t> additional_subjects;
};

// An invoice of the archive that names another one (pro-forma and the invoice it became).
struct ProformaLink {
    std::size_t index = 0;  // its place in the archive
    std::optional<std::int64_t> parent_proforma_id;
    std::optional<std::int64_t> realized_as_invoice_id;
    std::string invoice_number;
};

class ArchiveInvoices final : public MemberStream {
public:
    // The values a restore accepts of one invoice: the fault's sentence, kept as `value_error`.
    using ValueCheck = std::function<util::Result<void>(const InvoiceExport&)>;
    // `keep_bytes`: how much element text the first invoices may take whose checked records
    // stay in memory (read once, not parsed again); the rest wait as text in the spool.
    ArchiveInvoices(Spool spool, ValueCheck check, std::size_t keep_bytes = kKeepBytes)
        : spool_(std::move(spool)), check_(std::move(check)), keep_bytes_(keep_bytes) {}
    static constexpr std::size_t kKeepBytes = std::size_t{48} << 20;

    void begin() override;
    void write(std::string_view bytes) override;
    void end() override;

    // Whether the archive had the member at all.
    [[nodiscard]] bool seen() const { return seen_; }
    // A member that is not UTF-8: "stream did not contain valid UTF-8", an error of the
    // archive's reading.
    [[nodiscard]] const std::optional<std::string>& read_error() const { return read_error_; }
    // The first fault of the text or of a record, as the whole member's reader names it.
    [[nodiscard]] const std::optional<std::string>& parse_error() const { return parse_error_; }
    // The first invoice with a value the check refuses.
    [[nodiscard]] const std::optional<std::string>& value_error() const { return value_error_; }

    [[nodiscard]] std::size_t size() const { return spans_.size(); }
    [[nodiscard]] const InvoiceIds& ids() const { return ids_; }
    [[nodiscard]] const std::vector<ProformaLink>& proforma_links() const { return proforma_; }
    // The invoice at `index`: a kept record handed over (so once only), any other read again
    // from the spool.
    util::Result<InvoiceExport> read(std::size_t index);
    // How many of the first invoices are held as records.
    [[nodiscard]] std::size_t kept() const { return kept_.size(); }

private:
    enum class State : std::uint8_t { before, open, element, next, after, whole, stopped };
    struct Span {
        std::uint64_t offset;
        std::uint64_t size;
    };

    void start_element(char c);
    void finish_element();
    void accept(InvoiceExport record, std::string_view text);
    void syntax(std::string_view what);
    void stop(std::string error);

    Spool spool_;
    ValueCheck check_;
    bool seen_ = false;
    State state_ = State::before;
    std::string element_;
    std::size_t depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
    // Where the reading stands in the member's text, and where the element began.
    std::uint64_t line_ = 1;
    std::uint64_t column_ = 0;
    std::uint64_t element_line_ = 1;
    std::uint64_t element_column_ = 0;
    std::optional<std::string> read_error_;
    std::optional<std::string> parse_error_;
    std::optional<std::string> value_error_;
    std::vector<Span> spans_;
    std::size_t keep_bytes_;
    std::size_t kept_bytes_ = 0;
    bool keeping_ = true;
    std::vector<InvoiceExport> kept_;
    InvoiceIds ids_;
    std::vector<ProformaLink> proforma_;
};

// The invoices in archive order, read back and parsed on a thread of their own a few ahead of
// the writing, so the transaction waits on the parsing as little as possible. The invoices
// are the feed's alone while it lives.
class InvoiceFeed {
public:
    explicit InvoiceFeed(ArchiveInvoices& invoices);
    InvoiceFeed(const InvoiceFeed&) = delete;
    InvoiceFeed& operator=(const InvoiceFeed&) = delete;
    ~InvoiceFeed();

    // The next invoice (call it `size()` times at most).
    util::Result<InvoiceExport> next();

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<util::Result<InvoiceExport>> ready_;
    std::jthread worker_;
};

}  // namespace fakton::backup
