#include "backup/restore_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <spdlog/fmt/fmt.h>
#include <system_error>
#include <thread>
#include <vector>

#include "backup/backup_archive.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton::backup {

namespace {

constexpr std::string_view kRestoreArchiveLogTarget = "app_lib::commands::backup";
constexpr std::size_t kReadBuffer = std::size_t{32} * 1024;

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The reader's fault in the user's words; the library's own text, which may quote the
// archive's bytes, goes to the log as an excerpt.
std::string archive_error(archive* a) {
    const char* text = archive_error_string(a);
    const int error = archive_errno(a);
    util::log::get(kRestoreArchiveLogTarget)
        ->warn("Backup archive unreadable (libarchive, errno {}): {}", error,
               util::excerpt_for_log(text != nullptr ? std::string_view(text) : std::string_view(), 200));
    // libarchive's numbers for a format it does not know (EILSEQ on Linux) and for its own
    // faults (-1, EINVAL); any other is the system's.
    if (error == EILSEQ) return "plik nie jest kopią zapasową Fakton (archiwum tar.gz) albo jest uszkodzony";
    if (error > 0 && error != EINVAL) return util::system_cause(error);
    return "archiwum jest uszkodzone albo niepełne";
}

// A name taken from the archive, as a sentence may quote it: UTF-8, control characters shown
// as "?", cut to what a person reads.
std::string quoted_name(std::string_view raw) {
    std::string name = util::text_util::to_valid_utf8(raw);
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    if (name.size() <= ArchiveMembers::kNameKept) return name;
    std::size_t end = ArchiveMembers::kNameKept;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0U) == 0x80U) --end;
    return name.substr(0, end) + "…";
}

std::optional<std::size_t> json_slot(std::string_view name) {
    const auto found = std::ranges::find(kJsonMembers, name);
    if (found == kJsonMembers.end()) return std::nullopt;
    return static_cast<std::size_t>(found - kJsonMembers.begin());
}

bool is_regular(archive_entry* entry) {
    return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
           archive_entry_symlink(entry) == nullptr;
}

std::string too_large(std::uint64_t size, std::uint64_t limit) {
    return fmt::format("wpis ma {} bajtów, a kopia może mieć najwyżej {}", size, limit);
}

// How much the archive may unpack to: `expansion` bytes per byte of its file beyond the
// allowance, counted on the tar stream as a whole (headers and long names as well as members).
class Expansion {
public:
    Expansion(archive* a, std::uint64_t file_size, const ArchiveLimits& limits)
        : a_(a), limits_(limits), file_size_(file_size), bound_(bound(limits.expansion)) {}

    // A member that declares `size` bytes, or has `size` bytes so far, beyond the bound.
    [[nodiscard]] util::Result<void> check(std::uint64_t size) const {
        const std::uint64_t before = unpacked();
        if (before + size <= bound_) return {};
        return std::unexpected(fmt::format("kopia rozpakowuje się do ponad {} bajtów, a jej plik ma ich {} (więcej "
                                           "niż {} na bajt): to nie jest kopia zapisana przez aplikację",
                                           before + size, file_size_, limits_.expansion));
    }
    [[nodiscard]] util::Result<void> check_declared(archive_entry* entry) const {
        if (archive_entry_size_is_set(entry) == 0) return {};
        return check(static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)));
    }

private:
    [[nodiscard]] std::uint64_t bound(std::uint64_t per_byte) const {
        return limits_.allowance +
               std::min(file_size_, std::numeric_limits<std::uint64_t>::max() / std::max<std::uint64_t>(per_byte, 1) /
                                        2) *
                   per_byte;
    }
    [[nodiscard]] std::uint64_t unpacked() const {
        return static_cast<std::uint64_t>(std::max<la_int64_t>(archive_filter_bytes(a_, 0), 0));
    }
    archive* a_;
    const ArchiveLimits& limits_;
    std::uint64_t file_size_;
    std::uint64_t bound_;
};

// A name as a warning quotes it: at most `kNameKept` bytes, cut back to a whole character.
std::string kept_name(std::string_view name) {
    if (name.size() <= ArchiveMembers::kNameKept) return std::string(name);
    std::size_t end = ArchiveMembers::kNameKept;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0U) == 0x80U) --end;
    return std::string(name.substr(0, end)) + "…";
}

// How much of `bytes` ends on a whole UTF-8 character: a character cut by the end of a block
// is checked with the next one.
std::size_t whole_characters(std::string_view bytes) {
    for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
        const auto b = static_cast<unsigned char>(bytes[bytes.size() - k]);
        if ((b & 0xC0U) == 0x80U) continue;
        const std::size_t length = b >= 0xF0U ? 4 : b >= 0xE0U ? 3 : b >= 0xC0U ? 2 : 1;
        return length > k ? bytes.size() - k : bytes.size();
    }
    return bytes.size();
}

constexpr std::string_view kNotUtf8 = "zawartość nie jest poprawnym tekstem UTF-8";

// The member's bytes as UTF-8 text, one record's worth at most; with `keep` false only
// checked, as they arrive, and nothing kept. The cause of a failure.
util::Result<std::string> read_text(archive* a, archive_entry* entry, const Expansion& expansion, bool keep) {
    if (auto ok = expansion.check_declared(entry); !ok) return std::unexpected(std::move(ok.error()));
    const auto declared = archive_entry_size_is_set(entry) != 0
                              ? static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0))
                              : 0;
    if (keep && declared > kMaxRecordBytes) return std::unexpected(too_large(declared, kMaxRecordBytes));
    std::string text;
    if (keep) text.reserve(static_cast<std::size_t>(declared));
    char buffer[kReadBuffer];
    for (;;) {
        const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
        if (n < 0) return std::unexpected(archive_error(a));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (keep && text.size() > kMaxRecordBytes) return std::unexpected(too_large(text.size(), kMaxRecordBytes));
        if (!keep) {
            const std::size_t checked = whole_characters(text);
            if (!util::text_util::is_valid_utf8(std::string_view(text).substr(0, checked)))
                return std::unexpected(std::string(kNotUtf8));
            text.erase(0, checked);
        }
        if (auto ok = expansion.check(0); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (!util::text_util::is_valid_utf8(text)) return std::unexpected(std::string(kNotUtf8));
    if (!keep) text.clear();
    return text;
}

// Members taken on a thread of their own: the reading thread inflates the archive while that
// one cuts and checks the streamed members, or writes the attachment files, of the bytes
// inflated before. Bytes go across in blocks of up to `kBlock` with a bound on what waits, so
// the memory stays small and the two threads wake each other seldom. Everything handed over
// is taken, in order, before the hand-off goes (also after a failure of the reading, so a
// member begun gets the calls it got when the reading thread made them itself): what the
// streams and the stage hold is complete when the reading ends.
class HandOff {
public:
    HandOff() : worker_([this](const std::stop_token& stop) { work(stop); }) {}

    void begin(MemberStream& stream) {
        stream_ = &stream;
        stage_ = nullptr;
        push(Kind::begin, {});
    }
    void begin(AttachmentStage& stage, std::string_view filename) {
        stream_ = nullptr;
        stage_ = &stage;
        push(Kind::begin, std::string(filename));
    }
    void write(std::string_view bytes) {
        if (block_.capacity() < kBlock) block_.reserve(kBlock);
        block_.append(bytes);
        if (block_.size() >= kBlock) push(Kind::write, std::move(block_));
    }
    // The member's last bytes go with its end.
    void end() { push(Kind::end, std::move(block_)); }

private:
    static constexpr std::size_t kBlock = std::size_t{256} << 10;
    static constexpr std::size_t kMaxOps = 256;
    static constexpr std::size_t kMaxBytes = std::size_t{2} << 20;
    enum class Kind : std::uint8_t { begin, write, end };
    struct Op {
        MemberStream* stream;
        AttachmentStage* stage;
        Kind kind;
        std::string bytes;  // a begun attachment's name, or bytes
    };

    [[nodiscard]] bool has_room() const { return queue_.size() < kMaxOps && queued_bytes_ < kMaxBytes; }
    // Half emptied: the reading thread, once it waits, goes on with room for many blocks.
    [[nodiscard]] bool half_empty() const {
        return queue_.size() <= kMaxOps / 2 && queued_bytes_ <= kMaxBytes / 2;
    }

    void push(Kind kind, std::string bytes) {
        bool idle = false;
        {
            std::unique_lock lock(mutex_);
            if (!has_room()) {
                waiting_ = true;
                space_.wait(lock, [this] { return half_empty(); });
                waiting_ = false;
            }
            idle = queue_.empty();
            queued_bytes_ += bytes.size();
            queue_.push_back({stream_, stage_, kind, std::move(bytes)});
            if (kind != Kind::begin && !spare_.empty()) {
                block_ = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        block_.clear();
        if (idle) work_.notify_one();
    }

    void apply(Op& op) {
        if (op.stream != nullptr) {
            switch (op.kind) {
                case Kind::begin: op.stream->begin(); break;
                case Kind::write: op.stream->write(op.bytes); break;
                case Kind::end:
                    if (!op.bytes.empty()) op.stream->write(op.bytes);
                    op.stream->end();
                    break;
            }
            return;
        }
        switch (op.kind) {
            case Kind::begin: wanted_ = op.stage->begin(op.bytes); break;
            case Kind::write:
                if (wanted_) op.stage->write(op.bytes);
                break;
            case Kind::end:
                if (wanted_ && !op.bytes.empty()) op.stage->write(op.bytes);
                if (wanted_) op.stage->end();
                wanted_ = false;
                break;
        }
    }

    // Asked to stop, it still takes what waits: the wait fails only on an empty queue.
    void work(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!work_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
            Op op = std::move(queue_.front());
            queue_.pop_front();
            queued_bytes_ -= op.bytes.size();
            lock.unlock();
            apply(op);
            lock.lock();
            if (op.kind != Kind::begin && op.bytes.capacity() >= kBlock && spare_.size() < 4)
                spare_.push_back(std::move(op.bytes));
            if (waiting_ && half_empty()) space_.notify_one();
        }
    }

    // The reading thread's alone.
    MemberStream* stream_ = nullptr;
    AttachmentStage* stage_ = nullptr;
    std::string block_;
    // The taking thread's alone: whether the stage wants the attachment begun last.
    bool wanted_ = false;
    std::mutex mutex_;
    std::condition_variable_any work_;
    std::condition_variable space_;
    std::deque<Op> queue_;
    std::size_t queued_bytes_ = 0;
    std::vector<std::string> spare_;
    bool waiting_ = false;  // the reading thread waits for room
    std::jthread worker_;   // last: stopped and joined before the rest goes
};

util::Result<void> stream_attachment(archive* a, archive_entry* entry, AttachmentStage& stage, HandOff& handoff,
                                     std::string_view filename, std::uint64_t limit, const Expansion& expansion) {
    if (archive_entry_size_is_set(entry) != 0) {
        const auto declared = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
        if (declared > limit) return std::unexpected(too_large(declared, limit));
    }
    if (auto ok = expansion.check_declared(entry); !ok) return std::unexpected(std::move(ok.error()));
    handoff.begin(stage, filename);
    std::uint64_t total = 0;
    char buffer[kReadBuffer];
    for (;;) {
        const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
        if (n < 0) {
            handoff.end();
            return std::unexpected(archive_error(a));
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        util::Result<void> ok = total > limit ? util::Result<void>(std::unexpected(too_large(total, limit)))
                                              : expansion.check(0);
        if (!ok) {
            handoff.end();
            return std::unexpected(std::move(ok.error()));
        }
        handoff.write(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    handoff.end();
    return {};
}

// The member's bytes handed on as they arrive; the cause of a failure.
util::Result<void> stream_member(archive* a, archive_entry* entry, MemberStream& stream, HandOff& handoff,
                                 const Expansion& expansion) {
    if (auto ok = expansion.check_declared(entry); !ok) return std::unexpected(std::move(ok.error()));
    handoff.begin(stream);
    char buffer[kReadBuffer];
    for (;;) {
        const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
        if (n < 0) return std::unexpected(archive_error(a));
        if (n == 0) break;
        if (auto ok = expansion.check(0); !ok) return std::unexpected(std::move(ok.error()));
        handoff.write(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    handoff.end();
    return {};
}

util::Result<ArchiveMembers> read_entries(archive* a, const Expansion& expansion, AttachmentStage& stage,
                                          const ArchiveLimits& limits, const MemberStreams& streams,
                                          std::optional<HandOff>& streamed, std::optional<HandOff>& attached) {
    ArchiveMembers out;
    std::uint64_t entries = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) return std::unexpected("Błąd wpisu archiwum: " + archive_error(a));
        // Each entry leaves a little in memory (a staged file's name, a skipped one's).
        if (++entries > limits.entries)
            return std::unexpected(
                fmt::format("Błąd odczytu archiwum: kopia ma ponad {} wpisów, a kopia zapisana "
                            "przez aplikację nie ma ich więcej",
                            limits.entries));
        // The header's bytes, a long name among them, count as they are read, whatever the entry.
        if (auto ok = expansion.check(0); !ok) return std::unexpected("Błąd wpisu archiwum: " + ok.error());
        const char* raw = archive_entry_pathname(entry);
        if (raw == nullptr) return std::unexpected(std::string("Błąd ścieżki: wpis archiwum bez nazwy"));
        const std::string name = util::text_util::to_valid_utf8(raw);

        if (archive_entry_filetype(entry) == AE_IFDIR && archive_entry_hardlink(entry) == nullptr) continue;
        if (!is_regular(entry)) {
            util::log::get(kRestoreArchiveLogTarget)
                ->warn("Backup archive member is no regular file, skipped: {}", util::excerpt_for_log(name, 200));
            if (++out.not_regular_count <= ArchiveMembers::kNamesKept) out.not_regular.push_back(kept_name(name));
            continue;
        }

        if (name.size() >= kAttachmentPrefix.size() && name.starts_with(kAttachmentPrefix)) {
            const std::string_view filename = std::string_view(name).substr(kAttachmentPrefix.size());
            if (filename.empty()) continue;
            ++out.attachment_members;
            if (!attached) attached.emplace();
            if (auto taken = stream_attachment(a, entry, stage, *attached, filename, limits.attachment, expansion);
                !taken)
                return std::unexpected(
                    fmt::format("Błąd odczytu załącznika '{}': {}", quoted_name(filename), taken.error()));
            continue;
        }

        MemberStream* stream = streams.of(name);
        if (stream != nullptr) {
            if (!streamed) streamed.emplace();
            if (auto taken = stream_member(a, entry, *stream, *streamed, expansion); !taken)
                return std::unexpected(fmt::format("Błąd odczytu '{}': {}", name, taken.error()));
            continue;
        }
        // An unrecognised member is only checked, however large.
        const auto slot = json_slot(name);
        auto text = read_text(a, entry, expansion, slot.has_value());
        if (!text) return std::unexpected(fmt::format("Błąd odczytu '{}': {}", quoted_name(name), text.error()));
        if (slot) {
            out.json[*slot] = std::move(*text);
        } else {
            util::log::get(kRestoreArchiveLogTarget)
                ->warn("Unknown file in backup archive: {}", util::excerpt_for_log(name, 200));
        }
    }
    return out;
}

util::Result<ArchiveMembers> read_open(archive* a, std::uint64_t file_size, AttachmentStage& stage,
                                       const ArchiveLimits& limits, const MemberStreams& streams) {
    Expansion expansion(a, file_size, limits);
    // Made at the first member each takes: an archive without such members starts no thread.
    std::optional<HandOff> streamed;
    std::optional<HandOff> attached;
    return read_entries(a, expansion, stage, limits, streams, streamed, attached);
}

ArchivePtr new_reader() {
    ArchivePtr a(archive_read_new());
    if (a) {
        archive_read_support_filter_gzip(a.get());
        archive_read_support_format_tar(a.get());
    }
    return a;
}

}  // namespace

MemberStream* MemberStreams::of(std::string_view name) const {
    const std::array<std::pair<std::string_view, MemberStream*>, 11> by_name{{{kContractorsMember, contractors},
                                                                               {kBankAccountsMember, bank_accounts},
                                                                               {kInvoicesMember, invoices},
                                                                               {kInvoiceLinksMember, invoice_links},
                                                                               {kProductsMember, products},
                                                                               {kTemplatesMember, templates},
                                                                               {kRecurringMember, recurring},
                                                                               {kUpoDataMember, upo_data},
                                                                               {kUpoMember, upo},
                                                                               {kSyncStateMember, sync_state},
                                                                               {kWhitelistMember, whitelist}}};
    const auto found = std::ranges::find(by_name, name, &std::pair<std::string_view, MemberStream*>::first);
    return found == by_name.end() ? nullptr : found->second;
}

const std::optional<std::string>& ArchiveMembers::member(std::string_view name) const {
    static const std::optional<std::string> none;
    const auto slot = json_slot(name);
    return slot ? json[*slot] : none;
}

namespace {

std::string opening_failed(const std::filesystem::path& path, int error) {
    util::log::get(kRestoreArchiveLogTarget)
        ->warn("Backup archive {} not opened: {}", path.string(), std::system_category().message(error));
    return "Nie udało się otworzyć pliku " + path.string() + ": " + util::system_cause(error);
}

}  // namespace

util::Result<ArchiveMembers> read_archive(const std::filesystem::path& path, AttachmentStage& stage,
                                          const ArchiveLimits& limits, const MemberStreams& streams) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::unexpected(opening_failed(path, errno));
    ArchivePtr a = new_reader();
    if (!a) return std::unexpected(std::string("Błąd odczytu archiwum: brak pamięci"));
    struct stat st{};
    if (::fstat(file.fd, &st) != 0) return std::unexpected(opening_failed(path, errno));
    if (archive_read_open_fd(a.get(), file.fd, kReadBuffer) != ARCHIVE_OK)
        return std::unexpected("Błąd odczytu archiwum: " + archive_error(a.get()));
    return read_open(a.get(), static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)), stage, limits, streams);
}

util::Result<ArchiveMembers> read_archive_bytes(std::string_view bytes, AttachmentStage& stage,
                                                const ArchiveLimits& limits, const MemberStreams& streams) {
    ArchivePtr a = new_reader();
    if (!a) return std::unexpected(std::string("Błąd odczytu archiwum: brak pamięci"));
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return std::unexpected("Błąd odczytu archiwum: " + archive_error(a.get()));
    return read_open(a.get(), bytes.size(), stage, limits, streams);
}

}  // namespace fakton::backup
