#include "backup/restore_invoices.hpp"

#include <spdlog/fmt/fmt.h>

#include <charconv>

#include "backup/text_sizes.hpp"
#include "records/json_record.hpp"
#include "util/text_util.hpp"

namespace fakton::backup {

namespace {

constexpr std::string_view kInvalid = "Nieprawidłowe dane faktur: ";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A reader's " at line L column C" made to count from the start of the member, not of the
// element that starts at (`line`, `column`).
std::string placed(std::string error, std::uint64_t line, std::uint64_t column) {
    constexpr std::string_view kLine = " at line ";
    constexpr std::string_view kColumn = " column ";
    const std::size_t at = error.rfind(kLine);
    if (at == std::string::npos) return error;
    const std::size_t col = error.find(kColumn, at + kLine.size());
    if (col == std::string::npos) return error;
    std::uint64_t l = 0;
    std::uint64_t c = 0;
    const char* end = error.data() + error.size();
    auto [lp, le] = std::from_chars(error.data() + at + kLine.size(), error.data() + col, l);
    auto [cp, ce] = std::from_chars(error.data() + col + kColumn.size(), end, c);
    if (le != std::errc() || ce != std::errc() || lp != error.data() + col || cp != end) return error;
    if (l == 1) c += column;
    error.resize(at);
    return fmt::format("{}{}{}{}{}", error, kLine, line + l - 1, kColumn, c);
}

}  // namespace

void ArchiveInvoices::begin() {
    seen_ = true;
    state_ = State::before;
    element_.clear();
    depth_ = 0;
    in_string_ = escaped_ = false;
    line_ = 1;
    column_ = 0;
    read_error_.reset();
    parse_error_.reset();
    value_error_.reset();
    spans_.clear();
    kept_.clear();
    kept_bytes_ = 0;
    keeping_ = true;
    ids_ = {};
    proforma_.clear();
    if (auto cleared = spool_.clear(); !cleared) stop(cleared.error());
}

void ArchiveInvoices::stop(std::string error) {
    if (!parse_error_ && !read_error_) parse_error_ = std::string(kInvalid) + std::move(error);
    state_ = State::stopped;
    element_.clear();
    element_.shrink_to_fit();
}

void ArchiveInvoices::syntax(std::string_view what) {
    stop(fmt::format("{} at line {} column {}", what, line_, column_));
}

void ArchiveInvoices::start_element(char c) {
    state_ = State::element;
    element_.clear();
    element_line_ = line_;
    element_column_ = column_ - 1;
    depth_ = 0;
    in_string_ = escaped_ = false;
    element_ += c;
    if (c == '"') in_string_ = true;
    if (c == '{' || c == '[') ++depth_;
}

void ArchiveInvoices::write(std::string_view bytes) {
    if (state_ == State::stopped) return;
    if (state_ == State::whole) {
        element_ += bytes;
        return;
    }
    for (std::size_t i = 0; i < bytes.size() && state_ != State::stopped; ++i) {
        const char c = bytes[i];
        if (c == '\n') {
            ++line_;
            column_ = 0;
        } else {
            ++column_;
        }
        switch (state_) {
            case State::before:
                if (is_space(c)) break;
                if (c == '[') {
                    state_ = State::open;
                    break;
                }
                // No array: the whole member's reader names what it is.
                state_ = State::whole;
                element_.assign(bytes);
                return;
            case State::open:
            case State::next:
                if (is_space(c)) break;
                if (c == ']' && state_ == State::open) {
                    state_ = State::after;
                    break;
                }
                if (c == ']' || c == ',') {
                    syntax("syntax error: expected a value");
                    break;
                }
                start_element(c);
                break;
            case State::element: {
                // Bytes inside a string are taken in runs up to the next quote, escape or line
                // break: they need no look.
                const auto run = [&] {
                    std::size_t to = i + 1;
                    while (to < bytes.size() && bytes[to] != '"' && bytes[to] != '\\' && bytes[to] != '\n') ++to;
                    element_.append(bytes.substr(i + 1, to - i - 1));
                    column_ += to - i - 1;
                    i = to - 1;
                };
                if (in_string_) {
                    if (escaped_)
                        escaped_ = false;
                    else if (c == '\\')
                        escaped_ = true;
                    else if (c == '"')
                        in_string_ = false;
                    element_ += c;
                    if (in_string_ && !escaped_) run();
                    break;
                }
                if (depth_ == 0 && (c == ',' || c == ']')) {
                    finish_element();
                    if (state_ != State::stopped) state_ = c == ',' ? State::next : State::after;
                    break;
                }
                if (c == '"') in_string_ = true;
                if (c == '{' || c == '[') ++depth_;
                if ((c == '}' || c == ']') && depth_ > 0) --depth_;
                element_ += c;
                if (in_string_) run();
                break;
            }
            case State::after:
                if (!is_space(c)) syntax("trailing characters");
                break;
            case State::whole:
            case State::stopped:
                break;
        }
    }
}

void ArchiveInvoices::end() {
    if (state_ == State::whole) {
        std::string text = std::move(element_);
        element_.clear();
        if (!util::text_util::is_valid_utf8(text)) {
            read_error_ = "Błąd odczytu 'invoices.json': stream did not contain valid UTF-8";
            state_ = State::stopped;
            return;
        }
        if (auto sizes = check_text_sizes(text); !sizes) return stop(sizes.error());
        auto all = records::read_json_text<std::vector<InvoiceExport>>(text, text.size() + 1);
        if (!all) return stop(all.error());
        for (auto& e : *all) {
            const std::string compact = records::write_json_compact(e);
            accept(std::move(e), compact);
            if (state_ == State::stopped) return;
        }
        state_ = State::after;
        return;
    }
    if (state_ == State::stopped || state_ == State::after) return;
    syntax("syntax error: unexpected end of input");
}

void ArchiveInvoices::finish_element() {
    while (!element_.empty() && is_space(element_.back())) element_.pop_back();
    if (!util::text_util::is_valid_utf8(element_)) {
        read_error_ = "Błąd odczytu 'invoices.json': stream did not contain valid UTF-8";
        state_ = State::stopped;
        return;
    }
    if (auto sizes = check_text_sizes(element_); !sizes) return stop(sizes.error());
    auto record = records::read_json_text<InvoiceExport>(element_, element_.size() + 1);
    if (!record) return stop(placed(std::move(record.error()), element_line_, element_column_));
    accept(std::move(*record), element_);
}

void ArchiveInvoices::accept(InvoiceExport e, std::string_view text) {
    if (!value_error_ && check_)
        if (auto checked = check_(e); !checked) value_error_ = std::move(checked.error());
    ids_.invoices.push_back(e.invoice.id);
    for (const auto& l : e.line_items) ids_.line_items.push_back(l.id);
    for (const auto& v : e.vat_summary) ids_.vat_summary.push_back(v.id);
    for (const auto& a : e.attachments) ids_.attachments.push_back(a.id);
    for (const auto& s : e.additional_subjects) ids_.additional_subjects.push_back(s.id);
    if (e.invoice.parent_proforma_id || e.invoice.realized_as_invoice_id)
        proforma_.push_back({.index = spans_.size(),
                             .parent_proforma_id = e.invoice.parent_proforma_id,
                             .realized_as_invoice_id = e.invoice.realized_as_invoice_id,
                             .invoice_number = e.invoice.invoice_number});
    // The first invoices stay as records up to the budget; from the first that does not fit
    // on, every one waits as text, so the kept ones are the indexes below `kept_.size()`.
    keeping_ = keeping_ && kept_bytes_ + text.size() <= keep_bytes_;
    if (keeping_) {
        kept_bytes_ += text.size();
        spans_.push_back({0, 0});
        kept_.push_back(std::move(e));
        return;
    }
    const std::uint64_t offset = spool_.size();
    if (auto kept = spool_.append(text); !kept) return stop(kept.error());
    spans_.push_back({offset, text.size()});
}

util::Result<InvoiceExport> ArchiveInvoices::read(std::size_t index) {
    if (index < kept_.size()) return std::move(kept_[index]);
    const Span span = spans_.at(index);
    if (auto got = spool_.read(span.offset, static_cast<std::size_t>(span.size), element_); !got)
        return std::unexpected(std::move(got.error()));
    return records::read_json_text<InvoiceExport>(element_, element_.size() + 1);
}

namespace {

// Enough to keep the writing fed, few enough to keep the memory flat.
constexpr std::size_t kAhead = 32;

}  // namespace

InvoiceFeed::InvoiceFeed(ArchiveInvoices& invoices)
    : worker_([this, &invoices](const std::stop_token& stop) {
          for (std::size_t n = 0; n < invoices.size(); ++n) {
              auto read = invoices.read(n);
              const bool failed = !read;
              std::unique_lock lock(mutex_);
              if (!changed_.wait(lock, stop, [&] { return ready_.size() < kAhead; })) return;
              ready_.push_back(std::move(read));
              changed_.notify_all();
              if (failed) return;
          }
      }) {}

InvoiceFeed::~InvoiceFeed() {
    worker_.request_stop();
    worker_.join();
}

util::Result<InvoiceExport> InvoiceFeed::next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty(); });
    auto out = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    return out;
}

}  // namespace fakton::backup
