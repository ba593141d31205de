/*
 * Finds what killed exports and restores left by the process id in the names of their files, and
 * removes it once that process has ended. Exports are found through notes in the data directory,
 * restores through entries of the attachments folder that start with the staging prefix. Two
 * classes write such notes and delete them in their destructors, so a note outlives its object
 * only when the process dies first or the deletion fails. Before an attachment file is deleted,
 * the names in the database rows are read, and a file that a row names stays. The evidence
 * (journal, staged copies, notes) goes after the files it points to, so a clean-up cut short can
 * be repeated.
 */
#include "backup/interrupted.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <spdlog/fmt/fmt.h>
#include <system_error>
#include <unordered_set>

#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "util/child_process.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInterruptedLogTarget = "app_lib::commands::backup";
// A note is named "backup-export-{pid}-{n}.pending"; `pid_after` reads the digits behind this
// prefix and stops at the next "-".
constexpr std::string_view kPendingPrefix = "backup-export-";
constexpr std::string_view kPendingSuffix = ".pending";

std::string errno_text(int error) { return std::system_category().message(error); }

std::string_view leaf_of(std::string_view filename) {
    const auto slash = filename.rfind('/');
    return slash == std::string_view::npos ? filename : filename.substr(slash + 1);
}

// Keeps the trailing slash, "a/b/c.pdf" giving "a/b/", because `open_folder_below` expects a slash
// after every part.
std::string_view folder_of(std::string_view filename) {
    const auto slash = filename.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : filename.substr(0, slash + 1);
}


// A process that has ended but is not reaped yet (a zombie) is gone too: it holds nothing.
bool process_gone(pid_t pid) {
    // The parser accepts a minus sign, so ids of zero or below are ruled out here. The running
    // process never counts as gone, which keeps its own work in progress. A process state other
    // than ended also leaves the files alone.
    return pid > 0 && pid != ::getpid() &&
           util::process_state(static_cast<std::uint32_t>(pid)) == util::ProcessState::ended;
}

// The process id of a name "{prefix}{pid}{rest}", or none.
std::optional<pid_t> pid_after(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    pid_t pid = 0;
    // Parsing stops at the first character that is no digit, and what follows is not checked:
    // "backup-export-4711-0.pending" gives 4711. A number too large for the type gives none.
    const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parsed != std::errc{} || end == name.data()) return std::nullopt;
    return pid;
}

// Whether the process of a staging folder ".restore-{pid}-{stamp}" has gone.
bool staging_of_gone_process(std::string_view name) {
    // Matches staging folders and ".replaced" notes alike, since both put the process id right
    // after the prefix; `clean_interrupted_restores` tells them apart.
    if (!name.starts_with(kStagingPrefix)) return false;
    const std::string_view rest = name.substr(kStagingPrefix.size());
    pid_t pid = 0;
    const auto [end, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (parsed != std::errc{} || end == rest.data()) return false;
    return process_gone(pid);
}

// The folder of `filename` below `dir_fd`, opened without following links; none when a part
// is missing or no plain folder.
int open_folder_below(int dir_fd, std::string_view filename) {
    // A duplicate, so that the loop can close each descriptor it leaves while the caller's
    // `dir_fd` stays open. The caller closes the one returned, which is this duplicate when the
    // name has no folder.
    int current = ::dup(dir_fd);
    std::string_view rest = folder_of(filename);
    while (current >= 0 && !rest.empty()) {
        const auto slash = rest.find('/');
        const std::string part(rest.substr(0, slash));
        rest.remove_prefix(slash + 1);
        // O_NOFOLLOW guards only the last part of a path, so each part is opened on its own. A
        // failure makes `current` negative, which ends the loop and is returned.
        const int next = ::openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(current);
        current = next;
    }
    return current;
}

// Removes `filename` below `dir_fd` when it is a plain relative name and, with `proof`, the
// same file (device and inode) as `proof`.
void unlink_below(int dir_fd, std::string_view filename, const struct stat* proof = nullptr) {
    // Names come from a journal, a note or the caller, so one that could lead out of the folder is
    // refused before anything is opened.
    if (!is_plain_relative_name(filename)) return;
    const int folder = open_folder_below(dir_fd, filename);
    if (folder < 0) return;
    const std::string leaf(leaf_of(filename));
    struct stat st{};
    // With a proof, the stored name must be a hard link to the staged file; another file that now
    // bears the name stays. Without one, the name alone decides.
    const bool ours = proof == nullptr || (::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                           S_ISREG(st.st_mode) && st.st_dev == proof->st_dev &&
                                           st.st_ino == proof->st_ino);
    // A file that is already gone is the wanted result and is not logged.
    if (ours && ::unlinkat(folder, leaf.c_str(), 0) != 0 && errno != ENOENT)
        util::log::get(kInterruptedLogTarget)
            ->warn("Import kopii: nie usunięto pliku {}: {}", filename, errno_text(errno));
    ::close(folder);
}

// Every file name the attachment rows of the database hold.
std::optional<std::unordered_set<std::string>> named_files(const db::Pool& pool) {
    // A failed read must stay distinct from an empty set: empty means that no file is named, and
    // callers would then delete every file on their list.
    try {
        auto conn = pool.acquire();
        if (!conn) return std::nullopt;
        // Reads the rows of all companies, so a file that another company's row names counts as
        // named too.
        auto st = (*conn)->prepare("SELECT filename FROM invoice_attachments");
        std::unordered_set<std::string> out;
        while (st->executeStep()) out.insert(st->getColumn(0).getString());
        return out;
    } catch (const std::exception& e) {
        util::log::get(kInterruptedLogTarget)->warn("Import kopii: nie odczytano nazw załączników: {}", e.what());
        return std::nullopt;
    }
}

std::string read_all(int fd) {
    std::string out;
    char buffer[16 * 1024];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

constexpr std::string_view kReplacedSuffix = ".replaced";

// The lines of a text, empty ones left out.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        // The last line may lack its newline, hence the cap at the size. "a\n\nb" gives "a" and
        // "b".
        const auto end = std::min(text.find('\n'), text.size());
        if (end > 0) out.emplace_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return out;
}

// A killed restore's note of the replaced company's files: those no row names go, then the note.
void clean_replaced(int dir_fd, const fs::path& note, const std::unordered_set<std::string>& named) {
    const std::string name = note.filename().string();
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        const std::string text = read_all(fd);
        ::close(fd);
        // There is no staged copy to compare with here, so the absence of a row decides alone.
        for (const auto& file : lines_of(text))
            if (!named.contains(file)) unlink_below(dir_fd, file);
    }
    // The note goes last: after a kill during the loop above, the next run finds it and goes on.
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT)
        util::log::get(kInterruptedLogTarget)
            ->warn("Import kopii: nie usunięto pliku {}: {}", note.string(), errno_text(errno));
}

// One interrupted restore's files: those it placed that no row names, then its folder.
void clean_staging(int dir_fd, const fs::path& staging, const std::unordered_set<std::string>& named) {
    const std::string name = staging.filename().string();
    const int stage_fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (stage_fd >= 0) {
        const int journal = ::openat(stage_fd, std::string(kPlacedJournal).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (journal >= 0) {
            const std::string lines = read_all(journal);
            ::close(journal);
            std::string_view rest = lines;
            while (!rest.empty()) {
                const auto end = std::min(rest.find('\n'), rest.size());
                const std::string_view line = rest.substr(0, end);
                rest.remove_prefix(std::min(end + 1, rest.size()));
                const auto tab = line.find('\t');
                // A line without a tab, such as one cut off by a kill, names no stored file and is
                // passed over.
                if (tab == std::string_view::npos) continue;
                const std::string staged(line.substr(0, tab));
                const std::string stored(line.substr(tab + 1));
                struct stat proof{};
                // A stored name found in a row is in use and stays. Without a regular staged copy
                // there is no proof of origin, so that file stays as well.
                if (named.contains(stored) ||
                    ::fstatat(stage_fd, staged.c_str(), &proof, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(proof.st_mode))
                    continue;
                unlink_below(dir_fd, stored, &proof);
            }
        }
        ::close(stage_fd);
    }
    std::error_code removed;
    // Only now, because the folder holds the journal and the staged copies that serve as proof.
    fs::remove_all(staging, removed);
    if (removed)
        util::log::get(kInterruptedLogTarget)
            ->warn("Import kopii: nie usunięto folderu {}: {}", staging.string(), removed.message());
}

}  // namespace

void remove_unfinished_archives(const fs::path& destination, std::optional<pid_t> pid) {
    const std::string target = destination.filename().string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(destination.parent_path().empty() ? "." : destination.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".tmp")) continue;
        // "{stem}.{pid}.{n}.tmp"
        const std::string_view head = std::string_view(name).substr(0, name.size() - 4);
        // For "export.zip.4711.0.tmp" the head is "export.zip.4711.0": the last dot precedes the
        // counter 0, the one before it the process id 4711, and the stem is "export.zip". A dot at
        // position 0 is refused, which also keeps `counter - 1` from wrapping.
        const auto counter = head.rfind('.');
        if (counter == std::string_view::npos || counter == 0) continue;
        const auto dot = head.rfind('.', counter - 1);
        if (dot == std::string_view::npos || dot == 0) continue;
        const std::string_view stem = head.substr(0, dot);
        // A prefix is enough because the stem may be a shortened form of the destination's name.
        if (!target.starts_with(stem)) continue;
        const auto found = pid_after(head.substr(dot + 1), "");
        // With `pid` given, only that id matches and its state is not tested here;
        // `clean_interrupted_work` has done so before the call. Without it, the process must have
        // ended.
        if (!found || (pid ? *found != *pid : !process_gone(*found))) continue;
        std::error_code status;
        // The status of the entry itself, so links and folders with a matching name stay.
        if (!fs::is_regular_file(fs::symlink_status(entry.path(), status))) continue;
        std::error_code removed;
        if (fs::remove(entry.path(), removed))
            util::log::get(kInterruptedLogTarget)
                ->info("Backup: removed the unfinished archive {}", entry.path().string());
    }
}


PendingExport::PendingExport(const fs::path& data_dir, const std::string& destination) {
    static std::atomic<unsigned> counter{0};
    // The counter keeps the notes of several exports in one process apart.
    note_ = data_dir / fmt::format("{}{}-{}{}", kPendingPrefix, ::getpid(), counter.fetch_add(1), kPendingSuffix);
    // Stored as an absolute path, since the process that cleans up later may run in another
    // working directory. If the write fails, the empty path tells the destructor that there is
    // nothing to remove.
    if (auto written = util::write_atomic(note_, fs::absolute(destination).string(), true); !written) note_.clear();
}

PendingExport::~PendingExport() {
    std::error_code ec;
    if (!note_.empty()) fs::remove(note_, ec);
}

void clean_interrupted_work(const db::Pool& pool, const fs::path& data_dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data_dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(kPendingSuffix)) continue;
        const auto pid = pid_after(name, kPendingPrefix);
        if (!pid || !process_gone(*pid)) continue;
        auto destination = util::read_user_file(entry.path(), std::size_t{64} * 1024);
        // The archives go before the note, so a kill in between leaves the note for another run.
        // `remove_unfinished_archives` gets the id from the note's name, which leaves archives of
        // other processes alone.
        if (destination && !destination->empty()) remove_unfinished_archives(*destination, pid);
        std::error_code removed;
        fs::remove(entry.path(), removed);
    }
    auto stored = db::read_attachments_dir(pool, data_dir);
    if (!stored) return;
    // A stored path that is not absolute is not used; the "attachments" folder of the data
    // directory takes its place.
    const fs::path dir = stored->is_absolute() ? *stored : data_dir / "attachments";
    if (fs::is_directory(dir, ec)) clean_interrupted_restores(pool, dir);
}


void clean_interrupted_restores(const db::Pool& pool, const fs::path& dir) {
    // Collected first, so that nothing is deleted while the folder is being listed and the rows
    // are read only when there is something to clean.
    std::vector<fs::path> stale;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (staging_of_gone_process(entry.path().filename().string())) stale.push_back(entry.path());
    if (stale.empty()) return;
    const auto named = named_files(pool);
    if (!named) return;  // without the rows, no placed file can be told unnamed
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;
    for (const auto& staging : stale) {
        std::error_code status;
        // Only a regular file with this suffix is read as a note; everything else is handled as a
        // staging folder.
        if (staging.filename().string().ends_with(kReplacedSuffix) &&
            fs::is_regular_file(fs::symlink_status(staging, status)))
            clean_replaced(dir_fd, staging, *named);
        else
            clean_staging(dir_fd, staging, *named);
    }
    ::close(dir_fd);
    util::log::get(kInterruptedLogTarget)
        ->info("Import kopii: usunięto pozostałości {} przerwanych importów", stale.size());
}

void remove_unnamed_attachments(const db::Pool& pool, const fs::path& dir, const std::vector<std::string>& names) {
    if (names.empty()) return;
    // Read at the time of the call, so the commit must come first: until then the rows still name
    // the replaced files and none would go.
    const auto named = named_files(pool);
    if (!named) return;
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;
    for (const auto& name : names)
        if (!named->contains(name)) unlink_below(dir_fd, name);
    ::close(dir_fd);
}

ReplacedFiles::ReplacedFiles(fs::path dir, std::vector<std::string> names)
    : dir_(std::move(dir)), names_(std::move(names)) {
    if (names_.empty()) return;
    static std::atomic<unsigned> counter{0};
    // Starts with the staging prefix and the process id, so `clean_interrupted_restores` finds the
    // note after a kill. One name per line is the form `lines_of` reads back.
    note_ = dir_ / fmt::format("{}{}-{}{}", kStagingPrefix, ::getpid(), counter.fetch_add(1), kReplacedSuffix);
    std::string text;
    for (const auto& name : names_) text += name + "\n";
    // On disk before the commit: a kill right after it must find the note.
    if (auto written = util::write_atomic(note_, text, true); !written) {
        util::log::get(kInterruptedLogTarget)
            ->warn("Import kopii: nie zapisano listy plików zastępowanej firmy {}: {}", note_.string(),
                   written.error().message());
        // Only the note is given up; `names_` is kept, so `remove_unnamed` still works.
        note_.clear();
    }
}

ReplacedFiles::~ReplacedFiles() {
    std::error_code ec;
    if (!note_.empty()) fs::remove(note_, ec);
}

void ReplacedFiles::remove_unnamed(const db::Pool& pool) const { remove_unnamed_attachments(pool, dir_, names_); }

}  // namespace fakton::backup
