#pragma once

// The invoices of a backup archive read as their member arrives, never held whole: each
// element of the array in "invoices.json" is checked as soon as it is complete (text sizes,
// the record reader, the values a restore accepts) and then kept (backup/array_member), while
// only what the writing must know beforehand stays in memory — the row ids of every table an
// invoice brings and which invoices link to each other. The transaction reads the invoices
// back one by one.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backup/array_member.hpp"
#include "backup/backup_archive.hpp"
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

class ArchiveInvoices final : public StoredArrayMember<InvoiceExport> {
public:
    // The values a restore accepts of one invoice: the fault's sentence, kept as `value_error`.
    using ValueCheck = std::function<util::Result<void>(const InvoiceExport&)>;
    // `keep_bytes`: how much element text the first invoices may take whose checked records
    // stay in memory (read once, not parsed again); the rest wait as text in the spool.
    ArchiveInvoices(Spool spool, ValueCheck check, std::size_t keep_bytes = kKeepBytes)
        : StoredArrayMember(kInvoicesMember, "Nieprawidłowe dane faktur", std::move(spool), keep_bytes),
          check_(std::move(check)) {}
    ~ArchiveInvoices() override { stop_workers(); }
    static constexpr std::size_t kKeepBytes = std::size_t{48} << 20;

    // The first invoice with a value the check refuses.
    [[nodiscard]] const std::optional<std::string>& value_error() const { return value_error_; }

    [[nodiscard]] const InvoiceIds& ids() const { return ids_; }
    // The same, handed over once, for the writing.
    [[nodiscard]] InvoiceIds take_ids() { return std::exchange(ids_, {}); }
    // The places in the archive of the invoices that name another one (a pro-forma and the
    // invoice it became), read again when the links are written.
    [[nodiscard]] const std::vector<std::size_t>& proforma_links() const { return proforma_; }

private:
    struct Parsed;
    void reset() override;
    [[nodiscard]] util::Result<std::unique_ptr<ArrayMember::Parsed>> parse(std::string_view text,
                                                                           const TextRelease& release) const override;
    util::Result<void> accept(std::unique_ptr<ArrayMember::Parsed> parsed, std::string_view text) override;
    util::Result<void> whole(std::string_view text) override;
    util::Result<void> keep(InvoiceExport record, std::optional<std::string> value_error, std::string_view text);

    ValueCheck check_;
    std::optional<std::string> value_error_;
    InvoiceIds ids_;
    std::vector<std::size_t> proforma_;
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
    struct Ready {
        util::Result<InvoiceExport> invoice;
        std::uint64_t size;  // of its text
    };
    std::deque<Ready> ready_;
    std::uint64_t ready_bytes_ = 0;   // of those in `ready_` and the one handed out last
    std::uint64_t handed_bytes_ = 0;  // of the one handed out last
    std::jthread worker_;
};

}  // namespace fakton::backup
