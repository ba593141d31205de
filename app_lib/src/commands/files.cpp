/*
 * Attaches files to invoices and lists, opens and removes them. An attachment is a table row
 * holding a path relative to the attachments folder, plus the file itself, and the order of steps
 * keeps the two in agreement: attaching copies under a temporary name, renames and then inserts
 * the row, while removing deletes the row before the file. The folder comes from a stored
 * preference that is read anew for each operation, and a stored name passes the path check before
 * it is used. The window commands at the end unpack their arguments and call these steps.
 */
#include "commands/files.hpp"

#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <spdlog/fmt/fmt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "app_state/app_state.hpp"
#include "records/json_record.hpp"
#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "util/child_process.hpp"
#include "util/log.hpp"
#include "util/util.hpp"
#include "util/text_util.hpp"

namespace fakton::commands::files {

namespace fs = std::filesystem;
using db::models::InvoiceAttachment;

namespace {

constexpr const char* kLogTarget = "app_lib::commands::files";
constexpr const char* kInvalidPath = "Nieprawidłowa ścieżka załącznika";
constexpr const char* kInvoiceNotFound = "Faktura nie istnieje lub nie należy do aktywnej firmy";
constexpr const char* kAttachmentMissing = "Załącznik nie istnieje";

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get(kLogTarget); }

// Extensions are listed in lower case and compared exactly, so the picked one is lowered first.
// jpg and jpeg share a type and with it one signature.
struct Accepted {
    std::string_view extension;
    std::string_view mime;
};

// Table order is the order the refusal lists them in.
constexpr std::array<Accepted, 8> kAccepted{{
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"tiff", "image/tiff"},
}};

// How a file of each type begins, and what the refusal calls it. `size` is the whole file's.
struct Signature {
    // The link to kAccepted: check_content finds the entry by this text, so it must be spelled the
    // same in both tables.
    std::string_view mime;
    std::string_view kind;  // "… nie jest {kind}"
    // The head is shorter than kHeadBytes for a small file, so a check must test its length before
    // it reads a fixed position.
    bool (*matches)(std::string_view head, std::uint64_t size);
};

// As much of the file as the checks read.
constexpr std::size_t kHeadBytes = 1024;

// Goes from the highest byte down: the bytes 36 00 00 00 (hex) give 54. The cast keeps a byte of
// 0x80 or more from being sign-extended. The caller makes sure that four bytes are there from the
// given position.
std::uint32_t little_endian_32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 4; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Readers find a PDF's header anywhere in the first kilobyte, but every writer puts it first,
// as the format has it: "%PDF-" and the version, "1.7" or "2.0". Bytes before it make a
// print job or a script that merely mentions a PDF.
bool is_pdf(std::string_view head, std::uint64_t /*size*/) {
    // False beyond the end, so a header cut short, such as "%PDF-1.", is refused without a read
    // past the data.
    const auto digit = [&](std::size_t at) { return head.size() > at && head[at] >= '0' && head[at] <= '9'; };
    // In "%PDF-1.7" the digits stand at 5 and 7 and the point at 6; what follows is not looked at.
    return head.starts_with("%PDF-") && digit(5) && head.size() > 6 && head[6] == '.' && digit(7);
}

// "BM", then the file's size, two reserved words of zero and where the pixels begin, then the
// size of the header that follows (one of the published versions). A size of zero is left by
// some writers; any other is at most the file's and covers the pixels' start.
bool is_bmp(std::string_view head, std::uint64_t size) {
    // The last field read below starts at 14 and takes four bytes, hence 18.
    if (head.size() < 18 || !head.starts_with("BM")) return false;
    const std::uint32_t stated = little_endian_32(head, 2);
    const std::uint32_t reserved = little_endian_32(head, 6);
    const std::uint32_t pixels = little_endian_32(head, 10);
    const std::uint32_t info = little_endian_32(head, 14);
    constexpr std::array<std::uint32_t, 8> kInfoSizes{12, 16, 40, 52, 56, 64, 108, 124};
    if (reserved != 0 || std::ranges::find(kInfoSizes, info) == kInfoSizes.end()) return false;
    // The file header takes 14 bytes and the info header follows it, so with an info header of 40
    // the pixels start at 54 or later; a later start leaves room for a palette. The sum cannot
    // overflow, because info is one of the listed sizes by now.
    if (pixels < 14 + info || pixels > size) return false;
    return stated == 0 || (stated >= pixels && stated <= size);
}

// Seven entries cover the eight extensions. check_content lets a type without an entry pass, so an
// extension added to kAccepted with a new type needs its signature here as well.
constexpr std::array<Signature, 7> kSignatures{{
    {"application/pdf", "dokumentem PDF", is_pdf},
    {"image/png", "obrazem PNG", [](std::string_view h, std::uint64_t) { return h.starts_with("\x89PNG\r\n\x1a\n"); }},
    {"image/jpeg", "obrazem JPEG", [](std::string_view h, std::uint64_t) { return h.starts_with("\xff\xd8\xff"); }},
    {"image/webp", "obrazem WebP",
     [](std::string_view h, std::uint64_t) { return h.size() >= 12 && h.starts_with("RIFF") && h.substr(8, 4) == "WEBP"; }},
    {"image/gif", "obrazem GIF",
     [](std::string_view h, std::uint64_t) { return h.starts_with("GIF87a") || h.starts_with("GIF89a"); }},
    {"image/bmp", "obrazem BMP", is_bmp},
    {"image/tiff", "obrazem TIFF",
     [](std::string_view h, std::uint64_t) {
         // The length is given because each mark contains a zero byte, at which a view built from
         // the bare literal would end. "II" stands for little-endian and "MM" for big-endian
         // files, so the number 42, the asterisk, comes in either byte order.
         return h.starts_with(std::string_view("II*\0", 4)) || h.starts_with(std::string_view("MM\0*", 4));
     }},
}};

// Text that the repair leaves unchanged had nothing to repair.
bool is_utf8(std::string_view text) { return util::text_util::to_valid_utf8(text) == text; }

// Whether `inner` is `outer` or lies below it, compared part by part.
bool starts_with_path(const fs::path& inner, const fs::path& outer) {
    // Whole parts are compared, so /data/att-old does not count as inside /data/att, as it would
    // in a comparison of plain strings. Links are not resolved here; the callers pass canonical
    // paths.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        // A trailing separator of the folder shows as an empty last part.
        if (o->empty() && std::next(o) == outer.end()) break;
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// Meant for messages and replies: a repaired text may no longer name the file, so it is not the
// form to open or delete by.
std::string path_text(const fs::path& path) { return util::text_util::to_valid_utf8(path.string()); }

// The stored row of an attachment of the company: its relative file name, or the refusal.
util::Result<std::string> attachment_filename(const db::Pool& pool, std::int64_t company_id,
                                              std::int64_t attachment_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fmt::format("Nie udało się odczytać załącznika: {}", conn.error()));
    try {
        // The company is part of the condition, so another company's attachment reads as one that
        // does not exist.
        auto st = (*conn)->prepare("SELECT filename FROM invoice_attachments WHERE id = ? AND company_id = ?");
        st->bind(1, attachment_id);
        st->bind(2, company_id);
        if (!st->executeStep()) return std::unexpected(std::string(kAttachmentMissing));
        return st->getColumn(0).getString();
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Nie udało się odczytać załącznika: {}", e.what()));
    }
}

// The file of a stored attachment, resolved under the folder in force now.
util::Result<fs::path> attachment_file(const db::Pool& pool, const fs::path& data_dir, std::int64_t company_id,
                                       std::int64_t attachment_id) {
    // The row comes first, so an unknown id is refused before resolving the folder, which could
    // create it.
    auto filename = attachment_filename(pool, company_id, attachment_id);
    if (!filename) return std::unexpected(std::move(filename.error()));
    auto dir = resolve_attachments_dir_from_db(pool, data_dir);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return resolve_attachment_path(*dir, *filename);
}

std::int64_t epoch_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0, so the stored file name gets no negative number.
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// The last part of the picked path as the user named it, without separators.
std::string sanitized_name(std::string_view source_path) {
    std::string name = fs::path(source_path).filename().string();
    // The name ends up in a database text and a JSON reply, so bytes that are not UTF-8 go no
    // further. The fallback has no extension, but the row still holds the MIME type.
    if (name.empty() || !is_utf8(name)) {
        logger()->warn("Could not decode filename for {}, using fallback 'attachment'",
                       util::text_util::to_valid_utf8(source_path));
        return "attachment";
    }
    std::replace(name.begin(), name.end(), '/', '_');
    // A backslash is an ordinary character in a Linux file name, while AttachmentPaths counts it
    // as a separator. Replaced here, it cannot split the stored name into further parts later.
    std::replace(name.begin(), name.end(), '\\', '_');
    return name;
}

std::string subfolder_for(std::int64_t invoice_id, const std::string& issue_date) {
    const auto dash = issue_date.find('-');
    if (dash == std::string::npos) {
        logger()->warn("Invoice {} has malformed issue_date '{}', using 'unknown' subdir", invoice_id, issue_date);
        return "unknown";
    }
    // For "2024-03-15" the dashes are at 4 and 7, so the parts are "2024" and the two characters
    // from 5, "03", giving the subfolder "2024/03". Without a second dash the rest of the text is
    // the second part. The parts are not checked here; is_plain_subfolder judges the result before
    // a folder is made from it.
    const auto second_end = issue_date.find('-', dash + 1);
    return issue_date.substr(0, dash) + "/" +
           issue_date.substr(dash + 1, second_end == std::string::npos ? std::string::npos : second_end - dash - 1);
}

// A relative path without a ".." part.
bool is_plain_subfolder(const std::string& subfolder) {
    // Works on the text alone and needs no existing folder. check_destination complements it once
    // the folders are there and links can be resolved.
    const fs::path path(subfolder);
    if (path.is_absolute() || path.has_root_path()) return false;
    return std::none_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// What attaching must know of the invoice: the direction and the count decide the attachment's
// type, and the issue date decides its subfolder.
struct TargetInvoice {
    std::string direction;
    std::string issue_date;
    std::int64_t invoice_attachments = 0;
};

// The file an invoice already holds as its one attachment of `type`, if any.
util::Result<std::optional<std::string>> holder_of_type(const db::Pool& pool, std::int64_t company_id,
                                                        std::int64_t invoice_id, std::string_view type) {
    // Asked twice while attaching: before the copy, to refuse early, and after a failed insert, to
    // tell a type that was taken meanwhile from another database error.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fmt::format("Nie udało się sprawdzić istniejących załączników: {}", conn.error()));
    try {
        auto st = (*conn)->prepare(
            "SELECT original_name FROM invoice_attachments WHERE invoice_id = ? AND company_id = ? AND "
            "attachment_type = ?");
        st->bind(1, invoice_id);
        st->bind(2, company_id);
        st->bind(3, std::string(type));
        // Having no holder is a success with an empty optional; an error only says that the
        // question could not be answered.
        if (!st->executeStep()) return std::nullopt;
        return st->getColumn(0).getString();
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Nie udało się sprawdzić istniejących załączników: {}", e.what()));
    }
}

std::string type_taken(std::string_view held) {
    return fmt::format(
        "Ta faktura ma już załącznik dodatkowy „{}”, a może mieć tylko jeden. Usuń go, aby dołączyć inny plik.", held);
}

// The picked file's size within the limit, and its first bytes those of its extension's type.
util::Result<void> check_content(int fd, std::string_view extension, std::string_view mime) {
    struct stat info {};
    // Asked of the open descriptor and not of the path, so the size belongs to the very file that
    // is copied later.
    if (::fstat(fd, &info) != 0)
        return std::unexpected(
            fmt::format("Nie udało się odczytać pliku źródłowego: {}", std::system_category().message(errno)));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > kMaxAttachmentBytes)
        return std::unexpected(fmt::format(
            "Plik ma {} bajtów, a załącznik może mieć najwyżej {} bajtów (1 GiB) — tyle przyjmuje przywracanie kopii "
            "zapasowej.",
            size, kMaxAttachmentBytes));
    char head[kHeadBytes];
    ssize_t got = 0;
    do {
        // pread leaves the descriptor's offset at 0. copy_from depends on that, as it reads from
        // the current offset; a plain read here would cut the first bytes off the copy. An empty
        // file gives 0 bytes and then matches no signature.
        got = ::pread(fd, head, sizeof head, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return std::unexpected(
            fmt::format("Nie udało się odczytać pliku źródłowego: {}", std::system_category().message(errno)));
    const auto signature = std::ranges::find(kSignatures, mime, &Signature::mime);
    if (signature == kSignatures.end() || signature->matches(std::string_view(head, static_cast<std::size_t>(got)), size))
        return {};
    return std::unexpected(fmt::format("Zawartość pliku nie odpowiada rozszerzeniu .{}: plik nie jest {}.", extension,
                                       signature->kind));
}

util::Result<TargetInvoice> read_target(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fmt::format("Nie udało się znaleźć faktury: {}", conn.error()));
    TargetInvoice target;
    try {
        // The invoice is looked up first, so an unknown one is refused before its attachments are
        // counted.
        auto st = (*conn)->prepare("SELECT direction, issue_date FROM invoices WHERE id = ? AND company_id = ?");
        st->bind(1, invoice_id);
        st->bind(2, company_id);
        if (!st->executeStep()) return std::unexpected(std::string(kInvoiceNotFound));
        target.direction = st->getColumn(0).getString();
        target.issue_date = st->getColumn(1).getString();
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Nie udało się znaleźć faktury: {}", e.what()));
    }
    try {
        auto st = (*conn)->prepare(
            "SELECT COUNT(*) FROM invoice_attachments WHERE invoice_id = ? AND company_id = ? AND attachment_type = "
            "'invoice'");
        st->bind(1, invoice_id);
        st->bind(2, company_id);
        // COUNT gives one row in any case, with 0 when nothing matches, so the step's result needs
        // no test.
        st->executeStep();
        target.invoice_attachments = st->getColumn(0).getInt64();
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Nie udało się sprawdzić istniejących załączników: {}", e.what()));
    }
    return target;
}

// The extension of the picked file, lower-cased, once it is one of the accepted kinds.
util::Result<std::string> accepted_extension(std::string_view source_path) {
    // A name that begins with its only dot (".pdf") has no extension.
    const std::string dotted = fs::path(source_path).filename().extension().string();
    // A name that ends in a dot, such as "scan.", yields just the dot, which counts as no
    // extension too.
    if (dotted.size() <= 1 || !is_utf8(dotted)) return std::unexpected(std::string("Plik nie ma rozszerzenia"));
    std::string extension = dotted.substr(1);
    // Lowers ASCII letters only, whatever the locale: "PDF" becomes "pdf". Other bytes stay as
    // they are and then fail the table lookup.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    if (!is_allowed_extension(extension))
        return std::unexpected(
            fmt::format("Nieobsługiwany format pliku: .{}. Dozwolone: {}", extension, allowed_extensions_str()));
    return extension;
}

// The destination's folder must lie inside the attachments folder once links are resolved.
util::Result<void> check_destination(const fs::path& dir, const fs::path& destination) {
    std::error_code ec;
    // Both folders must exist by now, because canonical fails on a missing path; the destination
    // file itself need not, as only its parent is resolved. If the subfolder were a link to a
    // place elsewhere, its resolved path would not begin with the attachments folder and the file
    // would be refused.
    const fs::path canonical_dir = fs::canonical(dir, ec);
    if (ec) return std::unexpected(fmt::format("Nie udało się rozwiązać ścieżki katalogu: {}", ec.message()));
    if (!destination.has_parent_path()) return std::unexpected(std::string("Nieprawidłowa ścieżka docelowa"));
    const fs::path canonical_parent = fs::canonical(destination.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("Nie udało się rozwiązać ścieżki docelowej: {}", ec.message()));
    if (!starts_with_path(canonical_parent, canonical_dir))
        return std::unexpected(std::string("Nieprawidłowa nazwa pliku"));
    return {};
}

// The picked file, opened once: what is checked is what is copied. Only a regular file
// counts; a symbolic link is not followed (it could name any file the user can read) and a
// FIFO or a device is not read (a FIFO with no writer would hold the call).
struct SourceFile {
    // Holds -1 while there is no descriptor to close.
    int fd = -1;
    SourceFile() = default;
    // Leaves -1 in the source of the move, so the descriptor is closed once. Declaring the move
    // also takes away copying, which would lead to a second close.
    SourceFile(SourceFile&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    SourceFile& operator=(SourceFile&&) = delete;
    ~SourceFile() {
        if (fd >= 0) ::close(fd);
    }
};

util::Result<SourceFile> open_source(std::string_view source_path) {
    const std::string path(source_path);
    const auto missing = [&] { return std::unexpected(fmt::format("Plik źródłowy nie istnieje: {}", source_path)); };
    const auto not_regular = [&] {
        return std::unexpected(
            fmt::format("Plik źródłowy nie jest zwykłym plikiem (dowiązanie, urządzenie albo potok): {}", source_path));
    };
    struct stat link_info {};
    // lstat describes a link itself and not its target. Looking before the open gives a directory
    // its own message and avoids opening a device, which can have effects of its own. Any failure
    // here is reported as a missing file, also one caused by a folder without access.
    if (::lstat(path.c_str(), &link_info) != 0) return missing();
    if (S_ISLNK(link_info.st_mode)) return not_regular();
    if (S_ISDIR(link_info.st_mode))
        return std::unexpected(fmt::format("Podana ścieżka jest katalogiem, a nie plikiem: {}", source_path));
    if (!S_ISREG(link_info.st_mode)) return not_regular();
    SourceFile file;
    // O_NONBLOCK keeps the open from waiting if the path has meanwhile become a FIFO, O_NOFOLLOW
    // makes a link fail with ELOOP, and O_NOCTTY keeps a terminal from becoming the controlling
    // one. Reads of a regular file are not affected by them.
    file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (file.fd < 0) {
        if (errno == ELOOP) return not_regular();
        if (errno == ENOENT) return missing();
        return std::unexpected(fmt::format("Nie udało się otworzyć pliku źródłowego {}: {}", source_path,
                                           std::system_category().message(errno)));
    }
    // Swapped between the look and the open: the open descriptor decides.
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return not_regular();
    return file;
}

// partial_name builds names from these two and partial_owner takes them apart, so the three must
// change together; otherwise the clean-up no longer recognises leftovers.
constexpr std::string_view kPartialPrefix = ".attach-";
constexpr std::string_view kPartialSuffix = ".partial";

// This process's start: with the id it tells this process's partial copies from those of an
// earlier process that had the same id. Read each time, so a forked child names its own.
std::uint64_t own_start_ticks() {
    // 0 stands for a start that could not be read.
    return util::process_start_ticks(static_cast<std::uint32_t>(::getpid())).value_or(0);
}

std::string partial_name() {
    // The counter keeps copies apart that threads of one process make at the same time. The first
    // copy of process 1234, started at tick 98765, is ".attach-1234-98765-0.partial".
    static std::atomic<unsigned> counter{0};
    return fmt::format("{}{}-{}-{}{}", kPartialPrefix, ::getpid(), own_start_ticks(), counter.fetch_add(1),
                       kPartialSuffix);
}

// The process id and start of a partial copy's name, or none for any other name.
std::optional<std::pair<std::uint32_t, std::uint64_t>> partial_owner(std::string_view name) {
    // No ending of the prefix is a beginning of the suffix, so the two cannot overlap, and after
    // both tests the two removals stay within the name.
    if (!name.starts_with(kPartialPrefix) || !name.ends_with(kPartialSuffix)) return std::nullopt;
    name.remove_prefix(kPartialPrefix.size());
    name.remove_suffix(kPartialSuffix.size());
    std::uint32_t pid = 0;
    std::uint64_t start = 0;
    const char* end = name.data() + name.size();
    // In "1234-98765-0" the first number stops at the dash and gives the process id 1234, and the
    // second gives the start 98765; the counter is not read. Missing digits, a number too large
    // for its type or another separator give none, and the clean-up leaves such a file alone.
    auto [at, parsed] = std::from_chars(name.data(), end, pid);  // NOLINT(bugprone-suspicious-stringview-data-usage): a bounded range
    if (parsed != std::errc{} || at == end || *at != '-') return std::nullopt;
    auto [after, read] = std::from_chars(at + 1, end, start);
    if (read != std::errc{} || after == end || *after != '-') return std::nullopt;
    return std::pair{pid, start};
}

util::Result<void> copy_from(int source_fd, const fs::path& destination) {
    // Private like the database beside it; a fresh name, never one that is there already.
    const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) return std::unexpected(std::system_category().message(errno));
    // The mode passed to open can be narrowed by the umask; this sets exactly 0600.
    if (::fchmod(out, 0600) != 0) {
        // Kept before the close, which may change errno.
        const int error = errno;
        ::close(out);
        return std::unexpected(std::system_category().message(error));
    }
    char buffer[1 << 16];
    std::string failure;
    std::uint64_t copied = 0;
    // Ends at the end of the file, on an error or above the limit. An empty failure text
    // afterwards means that the copy is whole; otherwise it holds the reason, and the caller
    // removes what was written.
    while (failure.empty()) {
        const ssize_t got = ::read(source_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failure = std::system_category().message(errno);
        if (got <= 0) break;
        // A file that grows while it is copied is held to the limit all the same.
        copied += static_cast<std::uint64_t>(got);
        if (copied > kMaxAttachmentBytes) {
            failure = fmt::format("plik urósł w trakcie kopiowania ponad {} bajtów", kMaxAttachmentBytes);
            break;
        }
        // write may take fewer bytes than offered, so the rest is offered again from where it
        // stopped.
        for (ssize_t done = 0; done < got && failure.empty();) {
            const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0)
                failure = std::system_category().message(errno);
            else
                done += put;
        }
    }
    // On disk before it is renamed to its stored name, which a row will name.
    if (failure.empty() && ::fdatasync(out) != 0) failure = std::system_category().message(errno);
    // A write error may show only on closing, so this result counts too, but it does not replace
    // an earlier reason.
    if (::close(out) != 0 && failure.empty()) failure = std::system_category().message(errno);
    if (!failure.empty()) return std::unexpected(failure);
    return {};
}

util::Result<InvoiceAttachment> insert_attachment(const db::Pool& pool, InvoiceAttachment row,
                                                  std::int64_t company_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    try {
        // created_at is not among the inserted values, so the table supplies it; RETURNING brings
        // it and the id back without a second query.
        auto st = (*conn)->prepare(
            "INSERT INTO invoice_attachments (invoice_id, company_id, attachment_type, filename, original_name, "
            "mime_type) VALUES (?, ?, ?, ?, ?, ?) RETURNING id, created_at");
        st->bind(1, row.invoice_id);
        st->bind(2, company_id);
        st->bind(3, row.attachment_type);
        st->bind(4, row.filename);
        st->bind(5, row.original_name);
        if (row.mime_type)
            st->bind(6, *row.mime_type);
        else
            st->bind(6);
        if (!st->executeStep()) return std::unexpected(std::string("brak zwróconego wiersza"));
        row.id = st->getColumn(0).getInt64();
        row.created_at = st->getColumn(1).getString();
        return row;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::int64_t id_arg(const nlohmann::json& args, std::string_view key, std::string_view command) {
    // An argument that yields no value becomes 0 and, unless a row has that id, meets the ordinary
    // not-found answer.
    return records::read_ipc_arg<std::int64_t>(args, key, command).value_or(0);
}

}  // namespace

std::optional<std::string_view> mime_from_ext(std::string_view extension) {
    for (const auto& accepted : kAccepted)
        if (accepted.extension == extension) return accepted.mime;
    return std::nullopt;
}

// Allowed means listed in kAccepted, so an extension that passed here has a MIME type; attaching
// relies on this when it takes the type without a test.
bool is_allowed_extension(std::string_view extension) { return mime_from_ext(extension).has_value(); }

std::string allowed_extensions_str() {
    std::string out;
    for (const auto& accepted : kAccepted) {
        if (!out.empty()) out += ", ";
        out += accepted.extension;
    }
    return out;
}

util::Result<fs::path> find_attachments_dir_from_db(const db::Pool& pool, const fs::path& data_dir) {
    // Creates nothing, unlike resolve_attachments_dir_from_db, so the clean-up can look for the
    // folder without leaving an empty one behind.
    auto stored = db::read_attachments_dir(pool, data_dir);
    if (!stored) return std::unexpected(fmt::format("Nie udało się odczytać katalogu załączników: {}", stored.error()));
    fs::path dir = std::move(*stored);
    // A relative path would depend on the working directory of the process, so the default under
    // the data folder takes its place for this call; the stored preference is not changed.
    if (!dir.is_absolute()) {
        logger()->warn("Custom attachments_dir '{}' is not absolute, falling back to default", dir.string());
        dir = data_dir / "attachments";
    }
    return dir;
}

util::Result<fs::path> resolve_attachments_dir_from_db(const db::Pool& pool, const fs::path& data_dir) {
    auto found = find_attachments_dir_from_db(pool, data_dir);
    if (!found) return found;
    fs::path dir = std::move(*found);
    std::error_code ec;
    // exists with an error code also answers false when the look itself fails; the attempt to
    // create the folder then yields the error to report.
    if (!fs::exists(dir, ec)) {
        // A folder made meanwhile by another command is no failure.
        ec = util::create_private_directories(dir);
        if (ec && !fs::is_directory(dir))
            return std::unexpected(fmt::format("Nie udało się utworzyć katalogu załączników: {}", ec.message()));
    }
    return dir;
}

void remove_partial_copies(const db::Pool& pool, const fs::path& data_dir) {
    // Tidying up reports no failure to its caller: a folder that cannot be found or listed simply
    // ends it. Only the folder itself is walked and not its subfolders, since partial copies are
    // made at the top.
    auto dir = find_attachments_dir_from_db(pool, data_dir);
    if (!dir) return;
    std::error_code ec;
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto owner = partial_owner(name);
        if (!owner) continue;
        const auto [pid, start] = *owner;
        // This process may be attaching right now, so its own copies stay. The same id with
        // another start marks the leftover of an earlier process.
        if (pid == static_cast<std::uint32_t>(::getpid()) && start == own_start_ticks()) continue;
        // A process that runs under the id and started then is still copying; so may one whose
        // start cannot be read.
        if (util::process_state(pid) != util::ProcessState::ended) {
            // Take a copy named for process 1234 and start 98765. If 1234 runs and did start at
            // 98765, its copy stays; if the running 1234 started at 120000, the id has been
            // reused, the copier is gone and the file is removed.
            const auto started = util::process_start_ticks(pid);
            if (!started || *started == start) continue;
        }
        std::error_code status;
        // copy_from makes regular files only, so a link or a folder with a fitting name is left
        // alone.
        if (!fs::is_regular_file(fs::symlink_status(it->path(), status))) continue;
        std::error_code removed;
        // False without an error means that the file was gone already, so nothing is logged.
        if (fs::remove(it->path(), removed))
            logger()->info("Removed the partial copy {} of an attaching that did not finish", path_text(it->path()));
        else if (removed)
            logger()->warn("Could not remove the partial copy {}: {}", path_text(it->path()), removed.message());
    }
}

util::Result<fs::path> resolve_attachments_dir(const app_state::AppState& state) {
    return resolve_attachments_dir_from_db(state.db(), state.data_dir());
}

util::Result<fs::path> resolve_attachment_path(const fs::path& dir, std::string_view filename) {
    // Enough for one name. For many names one AttachmentPaths can be kept, so that its folder
    // look-ups are shared.
    return AttachmentPaths(dir).resolve(filename);
}

util::Result<fs::path> AttachmentPaths::resolve(std::string_view filename) {
    // Rows hold names relative to the folder; an absolute one (only a damaged or forged row
    // has one) would replace the folder on joining, so it is refused whether or not its
    // folder exists.
    if (filename.starts_with('/') || filename.starts_with('\\') || fs::path(filename).is_absolute())
        return std::unexpected(std::string(kInvalidPath));
    std::size_t start = 0;
    while (start <= filename.size()) {
        // Both kinds of slash split the name, so a ".." between backslashes is found as well,
        // which a path on Linux would treat as part of one name. Only a whole part counts:
        // "a..b.pdf" passes.
        const auto end = filename.find_first_of("/\\", start);
        const auto part = filename.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..") return std::unexpected(std::string(kInvalidPath));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    fs::path candidate = dir_ / fs::path(filename);
    if (!candidate.has_parent_path()) return std::unexpected(std::string(kInvalidPath));
    // Names in one folder share an answer: for "2024/03/a.pdf" and "2024/03/b.pdf" the parent is
    // resolved once. The outcome, a refusal included, lasts as long as this object, so a folder
    // that changes meanwhile is judged afresh only by a new one.
    auto [known, added] = parents_.try_emplace(candidate.parent_path().string(), false);
    if (added) known->second = [&]() -> util::Result<bool> {
        std::error_code ec;
        // canonical would fail on a missing folder. That case is kept as false and not as an
        // error, so an attachment whose folder is gone still yields its path and its row can be
        // removed.
        if (!fs::exists(candidate.parent_path(), ec)) return false;
        const fs::path parent = fs::canonical(candidate.parent_path(), ec);
        if (ec) return std::unexpected(fmt::format("Nie udało się rozwiązać ścieżki załącznika: {}", ec.message()));
        // Resolved when the first existing parent needs it, then reused for the others.
        if (!root_) {
            fs::path root = fs::canonical(dir_, ec);
            if (ec) return std::unexpected(fmt::format("Nie udało się rozwiązać ścieżki katalogu: {}", ec.message()));
            root_ = std::move(root);
        }
        // Links are resolved on both sides before the comparison, so a linked subfolder that leads
        // elsewhere is refused, while an attachments folder that is itself reached through a link
        // still fits.
        if (!starts_with_path(parent, *root_)) return std::unexpected(std::string(kInvalidPath));
        return true;
    }();
    if (!known->second) return std::unexpected(known->second.error());
    // Returns the path as joined and not its resolved form; an existing and a missing parent both
    // lead here.
    return candidate;
}

util::Result<void> open_file_in_viewer(FileOpener& opener, std::string_view path) {
    auto opened = opener.open_path(std::string(path));
    if (opened) return {};
    logger()->error("open_file_in_viewer: nie udało się otworzyć '{}': {}", path, opened.error());
    return std::unexpected(fmt::format("Nie udało się otworzyć pliku: {}", opened.error()));
}

util::Result<std::vector<InvoiceAttachment>> get_attachments_core(const db::Pool& pool, std::int64_t company_id,
                                                                  std::int64_t invoice_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fmt::format("Nie udało się sprawdzić faktury: {}", conn.error()));
    try {
        // Asked first, so that an unknown invoice is an error, while a known one without
        // attachments gives an empty list.
        auto st = (*conn)->prepare("SELECT 1 FROM invoices WHERE id = ? AND company_id = ?");
        st->bind(1, invoice_id);
        st->bind(2, company_id);
        if (!st->executeStep())
            return std::unexpected(fmt::format("Faktura {} nie istnieje lub nie należy do aktywnej firmy", invoice_id));
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Nie udało się sprawdzić faktury: {}", e.what()));
    }
    std::vector<InvoiceAttachment> out;
    try {
        // The id breaks ties of one second, so the order is the order of attaching.
        auto st = (*conn)->prepare(
            "SELECT id, invoice_id, attachment_type, filename, original_name, mime_type, created_at FROM "
            "invoice_attachments WHERE invoice_id = ? AND company_id = ? ORDER BY created_at, id");
        st->bind(1, invoice_id);
        st->bind(2, company_id);
        while (st->executeStep()) {
            auto row = db::models::row_to_attachment(*st);
            if (!row) return std::unexpected(fmt::format("Nie udało się pobrać załączników: {}", row.error()));
            out.push_back(std::move(*row));
        }
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Nie udało się pobrać załączników: {}", e.what()));
    }
    return out;
}

util::Result<InvoiceAttachment> attach_file_core_checked(const db::Pool& pool, std::int64_t company_id,
                                                         std::int64_t invoice_id, std::string_view source_path,
                                                         const fs::path& data_dir) {
    auto target = read_target(pool, company_id, invoice_id);
    if (!target) return std::unexpected(std::move(target.error()));
    // Only the first file of a received invoice becomes its document. With a count of 1, or with
    // another direction, the file is a supporting one.
    const bool invoice_document = target->direction == "received" && target->invoice_attachments == 0;

    std::error_code ec;
    auto source = open_source(source_path);
    if (!source) return std::unexpected(std::move(source.error()));
    auto extension = accepted_extension(source_path);
    if (!extension) return std::unexpected(std::move(extension.error()));
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): accepted_extension admits only extensions with a type
    const std::string_view mime = *mime_from_ext(*extension);
    if (auto content = check_content(source->fd, *extension, mime); !content)
        return std::unexpected(std::move(content.error()));
    const std::string_view type = invoice_document ? "invoice" : "supporting";
    // Refuses before any folder or file is made. For the type "invoice" it finds a holder only if
    // another attaching came in after read_target had counted.
    auto held = holder_of_type(pool, company_id, invoice_id, type);
    if (!held) return std::unexpected(std::move(held.error()));
    if (const auto& holder = *held) return std::unexpected(type_taken(*holder));

    InvoiceAttachment row;
    row.invoice_id = invoice_id;
    row.attachment_type = std::string(type);
    row.original_name = sanitized_name(source_path);
    row.mime_type = std::string(mime);
    const std::string subfolder = subfolder_for(invoice_id, target->issue_date);
    // For invoice 12 issued in March 2024, "scan.pdf" might become
    // "2024/03/12_invoice_1700000000000_scan.pdf". The milliseconds keep later files of the same
    // name apart. The word invoice in the middle is fixed and also appears for supporting files.
    row.filename = fmt::format("{}/{}_invoice_{}_{}", subfolder, invoice_id, epoch_millis(), row.original_name);

    auto dir = resolve_attachments_dir_from_db(pool, data_dir);
    if (!dir) return std::unexpected(std::move(dir.error()));
    // The folder comes from the stored issue date: one that would climb out of the store, or
    // replace it with an absolute path, is refused before any folder is made.
    if (!is_plain_subfolder(subfolder)) return std::unexpected(std::string("Nieprawidłowa nazwa pliku"));
    ec = util::create_private_directories(*dir / subfolder);
    if (ec) return std::unexpected(fmt::format("Nie udało się utworzyć podkatalogu: {}", ec.message()));
    const fs::path destination = *dir / row.filename;
    if (auto inside = check_destination(*dir, destination); !inside) return std::unexpected(std::move(inside.error()));

    // Copied under a name of this process and renamed once whole: a copy killed half-way is
    // never taken for the attachment, and the next start removes it.
    const fs::path partial = *dir / partial_name();
    auto copied = copy_from(source->fd, partial);
    if (copied && ::rename(partial.c_str(), destination.c_str()) != 0)
        copied = std::unexpected(std::system_category().message(errno));
    if (!copied) {
        // If the copy could not even be opened there is nothing to remove, and a missing file is
        // no error for remove.
        if (fs::remove(partial, ec); ec)
            logger()->warn("Failed to clean up partial attachment file {}: {}", path_text(partial), ec.message());
        return std::unexpected(fmt::format("Nie udało się skopiować pliku: {}", copied.error()));
    }

    // The row comes last, so a stop before this point leaves at most a file without a row and not
    // a row without its file. The record is moved away here; the clean-up below uses only the
    // destination and the type, which were set earlier.
    auto stored = insert_attachment(pool, std::move(row), company_id);
    if (!stored) {
        // The file has its final name by now, which remove_partial_copies does not recognise, so
        // it has to be removed here.
        if (fs::remove(destination, ec); ec)
            logger()->warn("Failed to clean up orphaned attachment file {}: {}", path_text(destination), ec.message());
        // Another attaching took the type meanwhile: the unique index refused this one.
        if (auto raced = holder_of_type(pool, company_id, invoice_id, type); raced) {
            if (const auto& holder = *raced) return std::unexpected(type_taken(*holder));
        }
        return std::unexpected(fmt::format("Nie udało się zapisać załącznika: {}", stored.error()));
    }
    return stored;
}

util::Result<void> remove_attachment_core(const db::Pool& pool, const fs::path& data_dir, std::int64_t company_id,
                                          std::int64_t attachment_id) {
    // The file's name is held in the row, so the path must be worked out before the row is
    // deleted.
    auto path = attachment_file(pool, data_dir, company_id, attachment_id);
    if (!path) return std::unexpected(std::move(path.error()));
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(fmt::format("Nie udało się usunąć załącznika: {}", conn.error()));
        try {
            // The row goes before the file: if the process stops in between, a file remains that
            // no row names, and the list does not show an attachment whose file is gone.
            auto st = (*conn)->prepare("DELETE FROM invoice_attachments WHERE id = ? AND company_id = ?");
            st->bind(1, attachment_id);
            st->bind(2, company_id);
            st->exec();
        } catch (const std::exception& e) {
            return std::unexpected(fmt::format("Nie udało się usunąć załącznika: {}", e.what()));
        }
    }
    // The entry itself, not what a link names: a dangling link left in the folder goes too.
    std::error_code ec;
    // A file that is gone already counts as removed.
    if (fs::symlink_status(*path, ec).type() == fs::file_type::not_found || ec) return {};
    // The row is deleted by now, so a file that cannot be removed is only logged and the call
    // still succeeds.
    if (fs::remove(*path, ec); ec)
        logger()->warn("Failed to delete attachment file {}: {}", path_text(*path), ec.message());
    return {};
}

// ---------------------------------------------------------------- window commands

std::expected<nlohmann::ordered_json, util::AppError> attach_file_to_invoice(const app_state::AppState& state,
                                                                             const nlohmann::json& args) {
    constexpr std::string_view command = "attach_file_to_invoice";
    const auto invoice_id = id_arg(args, "invoiceId", command);
    const auto source = records::read_ipc_arg<std::string>(args, "sourcePath", command).value_or("");
    // The company is the one active in the state and not an argument, so the invoice is looked up
    // among that company's only.
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(util::AppError(std::move(company_id.error())));
    auto attached = attach_file_core_checked(state.db(), *company_id, invoice_id, source, state.data_dir());
    if (!attached) return std::unexpected(util::AppError(std::move(attached.error())));
    return records::to_ordered_json(*attached);
}

util::Result<nlohmann::ordered_json> open_attachment(const app_state::AppState& state, FileOpener& opener,
                                                     const nlohmann::json& args) {
    const auto attachment_id = id_arg(args, "attachmentId", "open_attachment");
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));
    auto path = attachment_file(state.db(), state.data_dir(), *company_id, attachment_id);
    if (!path) return std::unexpected(std::move(path.error()));
    const std::string raw = path->string();
    const std::string text = util::text_util::to_valid_utf8(raw);
    // The opener is given text, and a repaired path could name another file, so a path that the
    // repair changes is refused instead of opened.
    if (text != raw) {
        logger()->error("open_attachment: ścieżka załącznika id={} zawiera nieprawidłowe znaki UTF-8: {}",
                        attachment_id, text);
        return std::unexpected(std::string("Ścieżka załącznika zawiera nieprawidłowe znaki"));
    }
    logger()->debug("open_attachment: id={} company={} path={}", attachment_id, *company_id, text);
    if (auto opened = open_file_in_viewer(opener, text); !opened) return std::unexpected(std::move(opened.error()));
    // A JSON null is the reply when there is nothing to return.
    return nlohmann::ordered_json(nullptr);
}

util::Result<nlohmann::ordered_json> remove_attachment(const app_state::AppState& state, const nlohmann::json& args) {
    const auto attachment_id = id_arg(args, "attachmentId", "remove_attachment");
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));
    if (auto removed = remove_attachment_core(state.db(), state.data_dir(), *company_id, attachment_id); !removed)
        return std::unexpected(std::move(removed.error()));
    return nlohmann::ordered_json(nullptr);
}

util::Result<nlohmann::ordered_json> get_attachments_dir(const app_state::AppState& state) {
    // Creates the folder if it is missing, so the path in the reply exists.
    auto dir = resolve_attachments_dir(state);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return nlohmann::ordered_json(path_text(*dir));
}

util::Result<nlohmann::ordered_json> set_attachments_dir(const app_state::AppState& state, const nlohmann::json& args) {
    const auto text = records::read_ipc_arg<std::string>(args, "dir", "set_attachments_dir").value_or("");
    const fs::path dir(text);
    // A relative path would later be passed over by find_attachments_dir_from_db, so it is refused
    // before it is stored. An empty text, which also stands for an absent argument, is not
    // absolute and fails here too.
    if (!dir.is_absolute()) return std::unexpected(std::string("Ścieżka musi być bezwzględna"));
    std::error_code ec;
    const auto status = fs::status(dir, ec);
    if (fs::exists(status)) {
        if (!fs::is_directory(status)) return std::unexpected(std::string("Podana ścieżka nie jest katalogiem"));
    } else {
        ec = util::create_private_directories(dir);
        if (ec) return std::unexpected(fmt::format("Nie udało się utworzyć katalogu: {}", ec.message()));
    }
    // Stored only once the folder is there, so a failed creation leaves the earlier setting in
    // force. No files are moved: the rows hold relative names, which are looked up under the new
    // folder from the next call on.
    if (auto stored = db::set_pref_string(state.db(), db::pref_keys::attachments_dir, text); !stored)
        return std::unexpected(fmt::format("Nie udało się zapisać ustawienia: {}", stored.error()));
    return nlohmann::ordered_json(nullptr);
}

util::Result<nlohmann::ordered_json> open_file_in_viewer_command(FileOpener& opener, const nlohmann::json& args) {
    const auto path = records::read_ipc_arg<std::string>(args, "path", "open_file_in_viewer").value_or("");
    // No application for the type is no failure: the file is where it was saved, and the page
    // says so with its folder.
    if (!opener.has_viewer(path)) {
        logger()->info("open_file_in_viewer: no default application for '{}'", path);
        return nlohmann::ordered_json{{"opened", false},
                                      {"folder", util::text_util::to_valid_utf8(fs::path(path).parent_path().string())}};
    }
    if (auto opened = open_file_in_viewer(opener, path); !opened) return std::unexpected(std::move(opened.error()));
    // The reply has two shapes: opened alone when it is true, and opened with the folder when it
    // is false.
    return nlohmann::ordered_json{{"opened", true}};
}

}  // namespace fakton::commands::files
