#include "backup/restore_invoices.hpp"

namespace fakton::backup {

// An invoice read on a worker, its values checked there too.
struct ArchiveInvoices::Parsed final : ArrayMember::Parsed {
    InvoiceExport record;
    std::optional<std::string> value_error;
};

util::Result<std::unique_ptr<ArrayMember::Parsed>> ArchiveInvoices::parse(std::string_view text,
                                                                           const TextRelease& release) const {
    auto record = read_record_text<InvoiceExport>(text, expected_values(text), release);
    if (!record) return std::unexpected(std::move(record.error()));
    auto out = std::make_unique<Parsed>();
    if (check_)
        if (auto checked = check_(*record); !checked) out->value_error = std::move(checked.error());
    out->record = std::move(*record);
    return out;
}

util::Result<void> ArchiveInvoices::accept(std::unique_ptr<ArrayMember::Parsed> parsed, std::string_view text) {
    auto& invoice = static_cast<Parsed&>(*parsed);
    return keep(std::move(invoice.record), std::move(invoice.value_error), text);
}

util::Result<void> ArchiveInvoices::whole(std::string_view text) {
    auto all = records::read_json_text<std::vector<InvoiceExport>>(text, text.size() + 1);
    if (!all) return std::unexpected(std::move(all.error()));
    for (auto& e : *all) {
        std::optional<std::string> value_error;
        if (check_ && !value_error_)
            if (auto checked = check_(e); !checked) value_error = std::move(checked.error());
        const std::string compact = records::write_json_compact(e);
        if (auto kept = keep(std::move(e), std::move(value_error), compact); !kept) return kept;
    }
    return {};
}

void ArchiveInvoices::reset() {
    StoredArrayMember::reset();
    value_error_.reset();
    ids_ = {};
    proforma_.clear();
}

util::Result<void> ArchiveInvoices::keep(InvoiceExport e, std::optional<std::string> value_error,
                                         std::string_view text) {
    if (!cleared_) return cleared_;
    if (!value_error_) value_error_ = std::move(value_error);
    ids_.invoices.push_back(e.invoice.id);
    for (const auto& l : e.line_items) ids_.line_items.push_back(l.id);
    for (const auto& v : e.vat_summary) ids_.vat_summary.push_back(v.id);
    for (const auto& a : e.attachments) ids_.attachments.push_back(a.id);
    for (const auto& s : e.additional_subjects) ids_.additional_subjects.push_back(s.id);
    if (e.invoice.parent_proforma_id || e.invoice.realized_as_invoice_id) proforma_.push_back(store_.size());
    return store_.add(std::move(e), text);
}

namespace {

// Enough to keep the writing fed, few enough to keep the memory flat. A full feed waits until
// the writing has taken half, so the two threads do not wake each other for every invoice.
constexpr std::size_t kAhead = 32;
constexpr std::size_t kResume = kAhead / 2;
// Large invoices go ahead by their text, the one being written counted too, so the memory
// holds a few of them: a very large one is read only once the one before is written.
constexpr std::uint64_t kAheadBytes = std::uint64_t{4} << 20;

}  // namespace

InvoiceFeed::InvoiceFeed(ArchiveInvoices& invoices)
    : worker_([this, &invoices](const std::stop_token& stop) {
          for (std::size_t n = 0; n < invoices.size(); ++n) {
              // Before the read: a waiting invoice is held parsed.
              {
                  std::unique_lock lock(mutex_);
                  if (ready_bytes_ > kAheadBytes &&
                      !changed_.wait(lock, stop, [&] { return ready_bytes_ <= kAheadBytes / 2; }))
                      return;
              }
              const std::uint64_t size = invoices.text_size(n);
              auto read = invoices.read(n);
              const bool failed = !read;
              std::unique_lock lock(mutex_);
              if (ready_.size() >= kAhead && !changed_.wait(lock, stop, [&] { return ready_.size() <= kResume; }))
                  return;
              ready_.push_back({std::move(read), size});
              ready_bytes_ += size;
              const bool waited_on = ready_.size() == 1;
              lock.unlock();
              if (waited_on) changed_.notify_all();
              if (failed) return;
          }
      }) {}

InvoiceFeed::~InvoiceFeed() {
    worker_.request_stop();
    worker_.join();
}

util::Result<InvoiceExport> InvoiceFeed::next() {
    std::unique_lock lock(mutex_);
    // The invoice handed out before is written and gone by now: its text no longer counts,
    // and a large one's memory goes back before the next is read.
    const bool was_over = ready_bytes_ > kAheadBytes / 2;
    ready_bytes_ -= handed_bytes_;
    release_after(parse_cost(static_cast<std::size_t>(handed_bytes_), 0));
    handed_bytes_ = 0;
    if (was_over && ready_bytes_ <= kAheadBytes / 2) changed_.notify_all();
    changed_.wait(lock, [&] { return !ready_.empty(); });
    handed_bytes_ = ready_.front().size;
    auto out = std::move(ready_.front().invoice);
    ready_.pop_front();
    const bool resume = ready_.size() == kResume;
    lock.unlock();
    if (resume) changed_.notify_all();
    return out;
}

}  // namespace fakton::backup
