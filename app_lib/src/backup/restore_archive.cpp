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

namespace fakton::backup {

namespace {

constexpr std::string_view kLogTarget = "app_lib::commands::backup";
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

std::string archive_error(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? util::text_util::to_valid_utf8(text) : std::string("nieznany błąd");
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

// How much the archive may unpack to: `expansion` bytes per byte of its file, beyond the
// allowance. The bytes unpacked are those of the tar stream before the member's own.
class Expansion {
public:
    Expansion(archive* a, std::uint64_t file_size, const ArchiveLimits& limits)
        : a_(a), limits_(limits),
          bound_(limits.allowance + std::min(file_size, std::numeric_limits<std::uint64_t>::max() / limits.expansion) *
                                        limits.expansion) {}

    // A member that declares `size` bytes, or has `size` bytes so far, beyond the bound.
    [[nodiscard]] util::Result<void> check(std::uint64_t size) const {
        const auto before = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_filter_bytes(a_, 0), 0));
        if (before + size <= bound_) return {};
        return std::unexpected(fmt::format("kopia rozpakowuje się do ponad {} bajtów, a jej plik ma ich {} (więcej "
                                           "niż {} na bajt): to nie jest kopia zapisana przez aplikację",
                                           before + size, file_size(), limits_.expansion));
    }
    [[nodiscard]] util::Result<void> check_declared(archive_entry* entry) const {
        if (archive_entry_size_is_set(entry) == 0) return {};
        return check(static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)));
    }

private:
    [[nodiscard]] std::uint64_t file_size() const {
        return (bound_ - limits_.allowance) / limits_.expansion;
    }
    archive* a_;
    const ArchiveLimits& limits_;
    std::uint64_t bound_;
};

// The member's bytes as text; the cause of a failure.
util::Result<std::string> read_text(archive* a, archive_entry* entry, const Expansion& expansion) {
    if (auto ok = expansion.check_declared(entry); !ok) return std::unexpected(std::move(ok.error()));
    std::string text;
    if (archive_entry_size_is_set(entry) != 0) text.reserve(static_cast<std::size_t>(archive_entry_size(entry)));
    char buffer[kReadBuffer];
    for (;;) {
        const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
        if (n < 0) return std::unexpected(archive_error(a));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (auto ok = expansion.check(0); !ok) return std::unexpected(std::move(ok.error()));
    }
    return text;
}

util::Result<void> stream_attachment(archive* a, archive_entry* entry, AttachmentStage& stage,
                                     std::string_view filename, std::uint64_t limit, const Expansion& expansion) {
    if (archive_entry_size_is_set(entry) != 0) {
        const auto declared = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
        if (declared > limit) return std::unexpected(too_large(declared, limit));
    }
    if (auto ok = expansion.check_declared(entry); !ok) return std::unexpected(std::move(ok.error()));
    const bool wanted = stage.begin(filename);
    std::uint64_t total = 0;
    char buffer[kReadBuffer];
    for (;;) {
        const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
        if (n < 0) {
            if (wanted) stage.end();
            return std::unexpected(archive_error(a));
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        util::Result<void> ok = total > limit ? util::Result<void>(std::unexpected(too_large(total, limit)))
                                              : expansion.check(0);
        if (!ok) {
            if (wanted) stage.end();
            return std::unexpected(std::move(ok.error()));
        }
        if (wanted) stage.write(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    if (wanted) stage.end();
    return {};
}

// The streamed members taken on a thread of their own: the reading thread inflates the
// archive while that one cuts and checks what was inflated before. Bytes go across in blocks
// of `kBlock`, at most `kQueued` of them waiting, so the memory stays small; a member's end
// waits until its stream has taken everything, so that what the streams hold is complete
// when the reading goes on.
class StreamHandOff {
public:
    StreamHandOff() : worker_([this](const std::stop_token& stop) { work(stop); }) {}

    void begin(MemberStream& stream) {
        stream_ = &stream;
        push(Kind::begin, {});
    }
    void write(std::string_view bytes) {
        if (block_.capacity() < kBlock) block_.reserve(kBlock);
        block_.append(bytes);
        if (block_.size() >= kBlock) push(Kind::write, std::move(block_));
    }
    void end() {
        if (!block_.empty()) push(Kind::write, std::move(block_));
        push(Kind::end, {});
        std::unique_lock lock(mutex_);
        space_.wait(lock, [this] { return queue_.empty() && !busy_; });
    }

private:
    static constexpr std::size_t kBlock = std::size_t{256} << 10;
    static constexpr std::size_t kQueued = 8;
    enum class Kind : std::uint8_t { begin, write, end };
    struct Op {
        MemberStream* stream;
        Kind kind;
        std::string bytes;
    };

    void push(Kind kind, std::string bytes) {
        {
            std::unique_lock lock(mutex_);
            space_.wait(lock, [this] { return queue_.size() < kQueued; });
            queue_.push_back({stream_, kind, std::move(bytes)});
            if (kind == Kind::write && !spare_.empty()) {
                block_ = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        block_.clear();
        work_.notify_one();
    }

    // Until the reading ends: what is still queued then (after a failure) is dropped.
    void work(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!work_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
            Op op = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            switch (op.kind) {
                case Kind::begin: op.stream->begin(); break;
                case Kind::write: op.stream->write(op.bytes); break;
                case Kind::end: op.stream->end(); break;
            }
            lock.lock();
            busy_ = false;
            if (op.kind == Kind::write && spare_.size() < kQueued) spare_.push_back(std::move(op.bytes));
            space_.notify_all();
        }
    }

    MemberStream* stream_ = nullptr;  // the reading thread's
    std::string block_;               // the reading thread's
    std::mutex mutex_;
    std::condition_variable_any work_;
    std::condition_variable space_;
    std::deque<Op> queue_;
    std::vector<std::string> spare_;
    bool busy_ = false;
    std::jthread worker_;  // last: stopped and joined before the rest goes
};

// The member's bytes handed on as they arrive; the cause of a failure.
util::Result<void> stream_member(archive* a, archive_entry* entry, MemberStream& stream, StreamHandOff& handoff,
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

util::Result<ArchiveMembers> read_open(archive* a, std::uint64_t file_size, AttachmentStage& stage,
                                       const ArchiveLimits& limits, const MemberStreams& streams) {
    ArchiveMembers out;
    const Expansion expansion(a, file_size, limits);
    std::optional<StreamHandOff> handoff;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) return std::unexpected("Błąd wpisu archiwum: " + archive_error(a));
        const char* raw = archive_entry_pathname(entry);
        if (raw == nullptr) return std::unexpected(std::string("Błąd ścieżki: wpis archiwum bez nazwy"));
        const std::string name = util::text_util::to_valid_utf8(raw);

        if (archive_entry_filetype(entry) == AE_IFDIR && archive_entry_hardlink(entry) == nullptr) continue;
        if (!is_regular(entry)) {
            util::log::get(kLogTarget)
                ->warn("Backup archive member is no regular file, skipped: {}", util::excerpt_for_log(name, 200));
            out.not_regular.push_back(name);
            continue;
        }

        if (name.size() >= kAttachmentPrefix.size() && name.starts_with(kAttachmentPrefix)) {
            const std::string_view filename = std::string_view(name).substr(kAttachmentPrefix.size());
            if (filename.empty()) continue;
            ++out.attachment_members;
            if (auto streamed = stream_attachment(a, entry, stage, filename, limits.attachment, expansion);
                !streamed)
                return std::unexpected(fmt::format("Błąd odczytu załącznika '{}': {}", filename, streamed.error()));
            continue;
        }

        MemberStream* stream = name == kInvoicesMember ? streams.invoices
                               : name == kUpoDataMember ? streams.upo_data
                                                        : nullptr;
        if (stream != nullptr) {
            if (!handoff) handoff.emplace();
            if (auto streamed = stream_member(a, entry, *stream, *handoff, expansion); !streamed)
                return std::unexpected(fmt::format("Błąd odczytu '{}': {}", name, streamed.error()));
            continue;
        }
        auto text = read_text(a, entry, expansion);
        if (!text) return std::unexpected(fmt::format("Błąd odczytu '{}': {}", name, text.error()));
        if (!util::text_util::is_valid_utf8(*text))
            return std::unexpected(fmt::format("Błąd odczytu '{}': stream did not contain valid UTF-8", name));
        if (const auto slot = json_slot(name)) {
            out.json[*slot] = std::move(*text);
        } else {
            util::log::get(kLogTarget)->warn("Unknown file in backup archive: {}", util::excerpt_for_log(name, 200));
        }
    }
    return out;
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

const std::optional<std::string>& ArchiveMembers::member(std::string_view name) const {
    static const std::optional<std::string> none;
    const auto slot = json_slot(name);
    return slot ? json[*slot] : none;
}

util::Result<ArchiveMembers> read_archive(const std::filesystem::path& path, AttachmentStage& stage,
                                          const ArchiveLimits& limits, const MemberStreams& streams) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::unexpected("Nie udało się otworzyć pliku: " + std::system_category().message(errno));
    ArchivePtr a = new_reader();
    if (!a) return std::unexpected(std::string("Błąd odczytu archiwum: brak pamięci"));
    struct stat st{};
    if (::fstat(file.fd, &st) != 0)
        return std::unexpected("Nie udało się otworzyć pliku: " + std::system_category().message(errno));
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
