#pragma once

// A JSON array member of a backup archive read as it arrives, never held whole: the text is
// cut into the array's elements (no recursion), and each element, once complete, is checked
// for valid UTF-8 and text sizes and read as its record on one of a few threads, while the
// cutting goes on, the records taken in the array's order. Faults are named
// as the whole member's reader names them, positions counted from the member's start. A
// member that is no array goes whole to that reader, which then names what it is.
// `ElementStore` keeps the records read: every one as text in a spool, read again when asked
// for, and the first ones parsed as well, up to a budget of their text.

#include <array>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "backup/backup_archive.hpp"
#include "backup/restore_archive.hpp"
#include "backup/spool.hpp"
#include "backup/value_cut.hpp"
#include "records/json_record.hpp"
#include "util/error.hpp"

namespace fakton::backup {

// Lets the memory of an element's text go once its document is parsed, when the text is seen
// in place in a spool (the record is then built from the document alone, and a fault's place
// is read from the file again); nothing for a text held in memory.
struct TextRelease {
    const SpoolView* view = nullptr;
    void operator()() const {
        if (view != nullptr) view->release();
    }
};

// A record read from its JSON text as `records::read_json_text` reads it, with room for
// `expected_values` nodes, and the text released once its document is parsed.
template <class T>
util::Result<T> read_record_text(std::string_view text, std::size_t expected_values, const TextRelease& release) {
    auto document = records::JsonDocument::parse(text, text.size() + 1, expected_values);
    if (!document) return std::unexpected(std::move(document.error()));
    release();
    records::JsonReadContext ctx(*document);
    T value{};
    if (!records::JsonCodec<T>::read(value, document->root(), ctx)) return std::unexpected(ctx.take_error());
    if (auto trailing = document->check_trailing(); !trailing) return std::unexpected(std::move(trailing.error()));
    return value;
}

// A member taken as a stream, keeping what it met for the restore to report in its turn.
class StreamedMember : public MemberStream {
public:
    // Whether the archive had the member at all.
    [[nodiscard]] bool seen() const { return seen_; }
    // A member that is not UTF-8: "Błąd odczytu '{member}': zawartość nie jest poprawnym tekstem UTF-8",
    // an error of the archive's reading.
    [[nodiscard]] const std::optional<std::string>& read_error() const { return read_error_; }
    // The first fault of the text or of a record, as the whole member's reader names it.
    [[nodiscard]] const std::optional<std::string>& parse_error() const { return parse_error_; }

protected:
    bool seen_ = false;
    std::optional<std::string> read_error_;
    std::optional<std::string> parse_error_;
};

class ArrayMember : public StreamedMember {
public:
    // `member`: its name, for a text that is not UTF-8; `invalid`: the sentence that opens every
    // fault of its text or records ("Nieprawidłowe dane faktur").
    ArrayMember(std::string_view member, std::string_view invalid);
    ArrayMember(const ArrayMember&) = delete;
    ArrayMember& operator=(const ArrayMember&) = delete;
    ~ArrayMember() override;

    void begin() final;
    void write(std::string_view bytes) final;
    void end() final;

    // The array as the value of a member's key (backup/object_member): it begins at `at` with
    // its opening bracket, and `write_within` takes the bytes up to its closing bracket and
    // says how many it took, the rest belonging to the member around it; `end` follows.
    void begin_within(TextPosition at);
    std::size_t write_within(std::string_view bytes);
    // Where the reading stands in the member's text.
    [[nodiscard]] const TextPosition& position() const { return at_; }
    // The array ended with its closing bracket, or at a fault.
    [[nodiscard]] bool closed() const { return state_ == State::after || state_ == State::stopped; }
    // Forgets what an earlier member of the name gave: no records and no fault.
    void drop();

    // What a worker made of one element.
    struct Parsed {
        virtual ~Parsed() = default;
    };

protected:
    // A member of the name begins: what an earlier one gave is dropped.
    virtual void reset() = 0;
    // On a worker, for elements in any order and touching nothing of the reader: one element's
    // record, or the reader's fault (a position in it counted from the element's start).
    // `release` may be called once the text's document is parsed.
    [[nodiscard]] virtual util::Result<std::unique_ptr<Parsed>> parse(std::string_view text,
                                                                      const TextRelease& release) const = 0;
    // On the reading thread, before a costly element is read, in the array's order: its text
    // put where the records' texts go, seen there in place, so that it need not stay in memory
    // while it is read; the next `accept` then takes it as put. None where records keep no text.
    virtual util::Result<std::optional<SpoolView>> put_ahead(std::string_view /*text*/) { return std::nullopt; }
    // On the reading thread, in the array's order: the record kept, or why not.
    virtual util::Result<void> accept(std::unique_ptr<Parsed> parsed, std::string_view text) = 0;
    // A member that is no array, read whole: every record kept, or the fault.
    virtual util::Result<void> whole(std::string_view text) = 0;
    // Stops the workers; a reader calls it first thing in its destructor, before what `parse`
    // uses is gone.
    void stop_workers();

private:
    enum class State : std::uint8_t { before, open, element, next, after, whole, stopped };

    struct Job;
    struct Workers;
    void start(TextPosition at, bool within);
    std::size_t feed(std::string_view bytes);
    void finish_element();
    // Takes the records read in order: all of them with `all`, otherwise those ready and as
    // many more as keep the elements in flight within bounds.
    void take(bool all);
    // One element's record kept, or its fault noted.
    void settle(Job& job);
    void syntax(std::string_view what);
    // The element begun at (`line`, `column`) grew past `kMaxRecordBytes` or `kMaxRecordValues`.
    void too_large(std::uint64_t line, std::uint64_t column);
    void stop(std::string error);
    bool valid_text(std::string_view text);

    std::string member_;
    std::string invalid_;
    State state_ = State::before;
    bool within_ = false;
    ValueCut element_;
    std::string whole_;  // a member that is no array
    // Where the reading stands in the member's text, and where the element began.
    TextPosition at_;
    TextPosition element_at_;
    std::unique_ptr<Workers> workers_;
};

// What reading an element of `bytes` bytes and `values` values takes at its peak: its text,
// the document parsed from it (a node of some 130 bytes for every value, and a copy of every
// string) and the record built from that (another copy of the strings), all held at once
// while the record is built. Measured on the largest invoices: three times the text and 160
// bytes a value cover it.
constexpr std::size_t parse_cost(std::size_t bytes, std::size_t values) { return 3 * bytes + 160 * values; }

// After an element whose reading cost `cost` was read: the memory its reading took goes back to
// the system. Each thread allocates from a pool of its own, which keeps what it freed, so the
// large elements read on several threads would otherwise hold that memory once per thread.
void release_after(std::size_t cost);
// The same, whatever was read.
void give_back_memory();
// From now on, what the process frees at the end of a thread's pool goes back to the system
// once it exceeds a megabyte. Left to itself, the allocator raises that mark to as much as 64
// MiB after a large block is freed, and the trimming of `give_back_memory` does not reach the
// end of a pool other than the main thread's: each thread that read a large element would
// keep up to that much, more or less from run to run as the threads met the elements.
void bound_freed_memory();

// The values of an element's text, counted before it is read when its nodes are many enough
// for their growth to matter: they are then made room for once instead of being held twice
// while they grow. None (left to grow) for a small text.
std::size_t expected_values(std::string_view text);

// How a kept record is read again from its element's text. `kReadsAhead`: the reading touches
// nothing but the text (and the log), so the writing's next records may be read on another
// thread.
template <class Record>
struct ElementReader {
    static constexpr bool kReadsAhead = true;
    static util::Result<Record> read(std::string_view text, const TextRelease& release = {}) {
        return read_record_text<Record>(text, expected_values(text), release);
    }
};

// Whether `Reader` may read records on a thread of their own.
template <class Reader>
constexpr bool reads_ahead() {
    if constexpr (requires { Reader::kReadsAhead; })
        return Reader::kReadsAhead;
    else
        return false;
}

// A record's text read again from the spool, where it was put once checked: a reader that
// checks what the record's own reading does not (the loose readers refuse a key given twice)
// reads it with `reread`, the check not made twice.
template <class Reader, class Record>
util::Result<Record> read_spooled(std::string_view text) {
    if constexpr (requires { Reader::reread(text); })
        return Reader::reread(text);
    else
        return Reader::read(text);
}

// How much the stores of several members keep parsed together, as the bytes of their records'
// text: each store's own budget holds only that member's records, and what all members keep
// adds up, so a restore shares one among all its members.
class KeepBudget {
public:
    explicit KeepBudget(std::size_t bytes) : left_(bytes) {}
    [[nodiscard]] bool fits(std::size_t bytes) const { return bytes <= left_; }
    void take(std::size_t bytes) { left_ -= bytes; }
    void give_back(std::size_t bytes) { left_ += bytes; }

private:
    std::size_t left_;
};

template <class Record, class Reader = ElementReader<Record>>
class ElementStore {
public:
    ElementStore(Spool spool, std::size_t keep_bytes) : spool_(std::move(spool)), own_(keep_bytes) {}

    // Keeps within `shared` as well as within the store's own budget (the budget outlives the store).
    void share(KeepBudget& shared) { shared_ = &shared; }
    // Counts the records it is given in `count`, refusing those past its limit (the count
    // outlives the store).
    void count_in(RecordCount& count) { count_ = &count; }

    util::Result<void> clear() {
        drop_read_ahead();
        ahead_ = false;
        ends_.clear();
        kept_.clear();
        kept_count_ = 0;
        give_back(kept_bytes_);
        kept_bytes_ = 0;
        keeping_ = true;
        return spool_.clear();
    }

    // Every record's text goes to the spool, in order, so that a record takes no more than its
    // end offset in memory. The first records also stay parsed up to the budget, each but a
    // large one (it takes several times its text in memory); from the first that does not fit
    // the budget on, none does. A record past the archive's limit of records is refused.
    util::Result<void> add(Record record, std::string_view text) {
        if (count_ != nullptr && !count_->add(count_json(text).objects))
            return std::unexpected(too_many_records(count_->limit()));
        keeping_ = keeping_ && own_.fits(text.size()) && (shared_ == nullptr || shared_->fits(text.size()));
        if (ahead_)
            ahead_ = false;  // put there before it was read
        else if (auto spooled = spool_.append(text); !spooled)
            return spooled;
        ends_.push_back(spool_.size());
        if (!keeping_) return {};
        if (text.size() > kKeepOneBytes) {
            kept_.emplace_back(std::nullopt);
            return {};
        }
        own_.take(text.size());
        if (shared_ != nullptr) shared_->take(text.size());
        kept_bytes_ += text.size();
        kept_.emplace_back(std::move(record));
        ++kept_count_;
        return {};
    }

    // The text of the record `add` takes next, put in the spool before it is read, and seen there.
    util::Result<SpoolView> put_ahead(std::string_view text) {
        const std::uint64_t at = spool_.size();
        if (auto spooled = spool_.append(text); !spooled) return std::unexpected(std::move(spooled.error()));
        ahead_ = true;
        return spool_.view(at, text.size());
    }

    [[nodiscard]] std::size_t size() const { return ends_.size(); }
    [[nodiscard]] std::size_t kept() const { return kept_count_; }
    // The length of the element text of the record at `index`.
    [[nodiscard]] std::uint64_t text_size(std::size_t index) const { return ends_.at(index) - start(index); }

    // The record at `index`: a kept one handed over (so once only), any other read again. Read
    // in order, the small records that follow are read again ahead, while those before are
    // written.
    util::Result<Record> read(std::size_t index) {
        if (index < kept_.size()) {
            std::optional<Record>& kept = kept_[index];
            if (kept.has_value()) {
                Record out = std::move(*kept);
                kept.reset();
                --kept_count_;
                return out;
            }
        }
        if constexpr (reads_ahead<Reader>())
            if (auto ahead = read_ahead(index)) return std::move(*ahead);
        return read_again(index);
    }
    // The record at `index`, left where it is: a kept one copied, any other read again.
    util::Result<Record> look(std::size_t index) {
        if (index < kept_.size()) {
            const std::optional<Record>& kept = kept_[index];
            if (kept.has_value()) return *kept;
        }
        return read_again(index);
    }

private:
    // The most text of one record kept in memory.
    static constexpr std::size_t kKeepOneBytes = std::size_t{1} << 20;
    // The text of a block of records read ahead, and so the most of one record read ahead: a
    // block takes a few times its text, or less than 90 bytes for each byte of it however small
    // its values (`parse_cost`, a value at least two bytes), and two are held at once.
    static constexpr std::size_t kAheadBytes = std::size_t{64} << 10;

    // Records read again from the spool, in order, from `begin` on.
    struct Block {
        std::size_t begin = 0;
        std::vector<util::Result<Record>> records;
        [[nodiscard]] bool holds(std::size_t index) const { return index >= begin && index - begin < records.size(); }
    };

    [[nodiscard]] bool is_kept(std::size_t index) const { return index < kept_.size() && kept_[index].has_value(); }

    // The record at `index` from the blocks read ahead; none when it is no small record that
    // follows the records read before (then read as any other).
    std::optional<util::Result<Record>> read_ahead(std::size_t index) {
        if (!block_ || !block_->holds(index)) {
            block_.reset();
            if (next_.valid()) {
                Block next = next_.get();
                if (next.begin == index && next.holds(index)) block_ = std::move(next);
            }
            if (!block_) {
                auto first = start_block(index);
                if (!first) return std::nullopt;
                block_ = first->get();
            }
            if (auto next = start_block(block_->begin + block_->records.size())) next_ = std::move(*next);
        }
        if (!block_) return std::nullopt;
        Block& block = *block_;
        return std::move(block.records[index - block.begin]);
    }

    // The records from `from` on that are small, up to `kAheadBytes` of text, being read on a
    // thread of their own; none when the record at `from` is not such a one.
    std::optional<std::future<Block>> start_block(std::size_t from) {
        std::vector<std::uint64_t> ends;
        const std::uint64_t begin = from < ends_.size() ? start(from) : 0;
        for (std::size_t n = from; n < ends_.size() && !is_kept(n) && ends_[n] - begin <= kAheadBytes; ++n)
            ends.push_back(ends_[n]);
        if (ends.empty()) return std::nullopt;
        if (auto written = spool_.write_buffered(); !written) return std::nullopt;
        try {
            return std::async(std::launch::async, [this, from, begin, ends = std::move(ends)] {
                Block block{.begin = from, .records = {}};
                block.records.reserve(ends.size());
                std::string text;
                auto got = spool_.read_written(begin, static_cast<std::size_t>(ends.back() - begin), text);
                std::uint64_t at = begin;
                for (const std::uint64_t end : ends) {
                    if (!got)
                        block.records.emplace_back(std::unexpected(got.error()));
                    else
                        block.records.push_back(read_spooled<Reader, Record>(
                            std::string_view(text).substr(static_cast<std::size_t>(at - begin),
                                                          static_cast<std::size_t>(end - at))));
                    at = end;
                }
                return block;
            });
        } catch (const std::system_error&) {
            // No thread to be had: read here, as any other.
            return std::nullopt;
        }
    }

    void drop_read_ahead() {
        block_.reset();
        if (next_.valid()) next_.wait();
        next_ = {};
    }

    util::Result<Record> read_again(std::size_t index) {
        const std::uint64_t end = ends_.at(index);
        const std::uint64_t begin = start(index);
        // A large record is read where it lies, its text let go once its document is parsed.
        if (end - begin >= kKeepOneBytes) {
            auto view = spool_.view(begin, static_cast<std::size_t>(end - begin));
            if (!view) return std::unexpected(std::move(view.error()));
            auto record = Reader::read(view->text(), TextRelease{&*view});
            release_after(parse_cost(static_cast<std::size_t>(end - begin), 0));
            return record;
        }
        if (auto got = spool_.read(begin, static_cast<std::size_t>(end - begin), text_); !got)
            return std::unexpected(std::move(got.error()));
        auto record = read_spooled<Reader, Record>(text_);
        // A large record's text is not held on while its record is written.
        if (text_.size() >= kKeepOneBytes) std::string().swap(text_);
        release_after(parse_cost(static_cast<std::size_t>(end - begin), 0));
        return record;
    }

    [[nodiscard]] std::uint64_t start(std::size_t index) const { return index == 0 ? 0 : ends_[index - 1]; }
    void give_back(std::size_t bytes) {
        own_.give_back(bytes);
        if (shared_ != nullptr) shared_->give_back(bytes);
    }

    Spool spool_;
    // Where each record's text ends in the spool.
    std::vector<std::uint64_t> ends_;
    // The first records, parsed (none for a large one).
    std::vector<std::optional<Record>> kept_;
    std::size_t kept_count_ = 0;
    KeepBudget own_;
    KeepBudget* shared_ = nullptr;
    RecordCount* count_ = nullptr;
    std::size_t kept_bytes_ = 0;
    bool keeping_ = true;
    bool ahead_ = false;  // the next record's text is in the spool already
    std::string text_;
    // Last, so gone first: the block being read reads the spool.
    std::optional<Block> block_;  // being handed over
    std::future<Block> next_;     // being read, the block after
};

// An array member whose records an `ElementStore` keeps: what the transaction asks of it.
template <class Record, class Reader = ElementReader<Record>>
class StoredArrayMember : public ArrayMember {
public:
    [[nodiscard]] std::size_t size() const { return store_.size(); }
    // The record at `index`: a kept one handed over (so once only), any other read again from
    // the spool.
    util::Result<Record> read(std::size_t index) { return store_.read(index); }
    // The record at `index`, left for `read` to hand over.
    util::Result<Record> look(std::size_t index) { return store_.look(index); }
    // How many records are held in memory.
    [[nodiscard]] std::size_t kept() const { return store_.kept(); }
    [[nodiscard]] std::uint64_t text_size(std::size_t index) const { return store_.text_size(index); }
    // Keeps its records parsed within `shared` too, and counts them in `count` (both outlive
    // the member).
    void share_keeping(KeepBudget& shared, RecordCount& count) {
        store_.share(shared);
        store_.count_in(count);
    }

protected:
    StoredArrayMember(std::string_view member, std::string_view invalid, Spool spool, std::size_t keep_bytes)
        : ArrayMember(member, invalid), store_(std::move(spool), keep_bytes) {}
    ~StoredArrayMember() override = default;

    void reset() override { cleared_ = store_.clear(); }
    util::Result<std::optional<SpoolView>> put_ahead(std::string_view text) override {
        if (!cleared_) return std::unexpected(cleared_.error());
        auto view = store_.put_ahead(text);
        if (!view) return std::unexpected(std::move(view.error()));
        return std::optional<SpoolView>(std::move(*view));
    }

    ElementStore<Record, Reader> store_;
    // Whether the store was emptied when the member began; nothing is kept after a failure.
    util::Result<void> cleared_;
};

}  // namespace fakton::backup
