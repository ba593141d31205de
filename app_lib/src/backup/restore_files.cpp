/*
 * Stages attachment bytes as numbered files in a private folder below the attachments folder, then
 * hard-links them to the names the rows will store. For a member, begin, write and end run in that
 * order and fill the map from archive name to staged file; place only looks names up there, so a
 * member must be staged before its row is placed. The first begin opens the folders, and an error
 * there is kept and turns down the later members too. Failures of single files are collected and
 * come out of warnings as text, so they do not stop the restore. Unless keep_placed was called,
 * the destructor takes back the links and folders made here.
 */
#include "backup/restore_files.hpp"

#include "backup/interrupted.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <spdlog/fmt/fmt.h>
#include <optional>
#include <system_error>

#include "util/http_client.hpp"
#include "util/log.hpp"

namespace fakton::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRestoreFilesLogTarget = "app_lib::commands::backup";
constexpr std::string_view kRefusedName = "nieprawidłowa ścieżka załącznika";
// The highest suffix tried: place takes the plain name first, then "-1" up to "-10000", before it
// gives the file up.
constexpr int kFreshNameTries = 10'000;

std::string errno_text(int error) { return std::system_category().message(error); }

// Resetting to -1 makes a second call harmless; the old number could by then belong to another
// open file.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string_view leaf_of(std::string_view filename) {
    const auto slash = filename.rfind('/');
    return slash == std::string_view::npos ? filename : filename.substr(slash + 1);
}

// Keeps the final slash, so folder and leaf join back to the full name: "2025/03/a.pdf" gives
// "2025/03/", and a name with no slash gives an empty view. The loop in open_parent relies on that
// slash.
std::string_view folder_of(std::string_view filename) {
    const auto slash = filename.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : filename.substr(0, slash + 1);
}

// "name-3.pdf" for "name.pdf"; a leading dot is no extension.
std::string fresh_leaf(std::string_view leaf, int k) {
    // Only the last dot counts: "a.tar.gz" with 2 becomes "a.tar-2.gz", and ".env" becomes
    // ".env-2".
    const auto dot = leaf.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return fmt::format("{}-{}", leaf, k);
    return fmt::format("{}-{}{}", leaf.substr(0, dot), k, leaf.substr(dot));
}

// Both regular files with the same bytes.
bool same_bytes(int dir_a, const std::string& name_a, int dir_b, const std::string& name_b) {
    const int a = ::openat(dir_a, name_a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (a < 0) return false;
    // O_NONBLOCK keeps the open from hanging when the name belongs to a FIFO; the regular-file
    // test below then rules it out.
    const int b = ::openat(dir_b, name_b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (b < 0) {
        ::close(a);
        return false;
    }
    bool same = false;
    struct stat sa{};
    struct stat sb{};
    if (::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) &&
        sa.st_size == sb.st_size) {
        same = true;
        char ba[64 * 1024];
        char bb[64 * 1024];
        for (;;) {
            const ssize_t na = ::read(a, ba, sizeof ba);
            if (na <= 0) {
                // End of file after equal blocks means the same content. A read error counts as
                // different, so the caller goes on to a fresh name.
                same = na == 0;
                break;
            }
            ssize_t got = 0;
            // A read may return fewer bytes than asked, so the second buffer is filled up to the
            // first one's length before the two are compared.
            while (got < na) {
                const ssize_t nb = ::read(b, bb + got, static_cast<std::size_t>(na - got));
                if (nb <= 0) break;
                got += nb;
            }
            if (got != na || std::memcmp(ba, bb, static_cast<std::size_t>(na)) != 0) {
                same = false;
                break;
            }
        }
    }
    ::close(a);
    ::close(b);
    return same;
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    // Seven names give five in quotes and then " i jeszcze 2".
    const std::size_t shown = std::min<std::size_t>(names.size(), 5);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("\"{}\"", names[i]);
    }
    if (names.size() > 5) out += fmt::format(" i jeszcze {}", names.size() - 5);
    return out;
}

}  // namespace

std::string attachments_not_written(const std::vector<std::string>& names, std::string_view first_cause) {
    return fmt::format("Aplikacja przywróciła dane, ale nie zapisała załączników ({}): {}. Pierwszy błąd: {}",
                       names.size(), quoted_list(names), first_cause);
}

AttachmentStaging::AttachmentStaging(FolderLookup find_dir, FolderLookup resolve_dir)
    : find_dir_(std::move(find_dir)), resolve_dir_(std::move(resolve_dir)) {}

// The order matters: folders can be removed only when empty, so the placed files and the staging
// folder go first. dir_fd_ is closed last because the removals below the attachments folder start
// from it.
AttachmentStaging::~AttachmentStaging() {
    close_fd(current_fd_);
    close_fd(place_fd_);
    if (!keep_) remove_placed();
    close_fd(journal_fd_);
    close_fd(stage_fd_);
    if (!stage_path_.empty()) {
        std::error_code ec;
        fs::remove_all(stage_path_, ec);
        if (ec)
            util::log::get(kRestoreFilesLogTarget)
                ->warn("Import kopii: nie usunięto folderu {}: {}", stage_path_.string(), ec.message());
    }
    if (!keep_) remove_made_folders();
    close_fd(dir_fd_);
}

void AttachmentStaging::remove_made_folders() {
    // A folder something else has put a file in meanwhile is no longer empty and stays.
    const auto quiet = [](int error) { return error == ENOENT || error == ENOTEMPTY || error == EEXIST; };
    if (dir_fd_ >= 0)
        for (auto folder = made_folders_.rbegin(); folder != made_folders_.rend(); ++folder) {
            auto parent = open_parent(*folder, false);
            if (!parent) continue;
            const std::string leaf(leaf_of(*folder));
            if (::unlinkat(*parent, leaf.c_str(), AT_REMOVEDIR) != 0 && !quiet(errno))
                util::log::get(kRestoreFilesLogTarget)
                    ->warn("Import kopii: nie usunięto folderu {}: {}", *folder, errno_text(errno));
            ::close(*parent);
        }
    made_folders_.clear();
    // Stored outermost first, so the reverse walk removes a child before its parent.
    for (auto dir = made_dirs_.rbegin(); dir != made_dirs_.rend(); ++dir)
        if (::rmdir(dir->c_str()) != 0 && !quiet(errno))
            util::log::get(kRestoreFilesLogTarget)
                ->warn("Import kopii: nie usunięto folderu {}: {}", dir->string(), errno_text(errno));
    made_dirs_.clear();
}

// On failure dir_error_ holds the cause, and what was opened or made so far is left to the
// destructor.
bool AttachmentStaging::open_staging() {
    // The folders missing before the attachments folder is made: the restore's own, should it
    // not commit.
    if (find_dir_)
        if (auto wanted = find_dir_(); wanted && wanted->is_absolute()) {
            std::error_code ec;
            fs::path folder = wanted->lexically_normal();
            // A path ending in a slash has no file name; its parent path is the same folder
            // without the slash.
            if (!folder.has_filename()) folder = folder.parent_path();
            // Climbs until something exists. With only "/a" present, "/a/b/c" records "/a/b" and
            // then "/a/b/c", as each find goes to the front.
            for (fs::path missing = folder; missing.has_relative_path();
                 missing = missing.parent_path()) {
                // The link itself is looked at, not its target, so a dangling link counts as
                // present and is not taken for a folder of the restore.
                if (fs::symlink_status(missing, ec).type() != fs::file_type::not_found) break;
                made_dirs_.insert(made_dirs_.begin(), missing);
            }
        }
    // Has to follow the walk above: this call makes the folder, and afterwards nothing would be
    // found missing.
    auto dir = resolve_dir_();
    if (!dir) {
        dir_error_ = std::move(dir.error());
        return false;
    }
    dir_ = *dir;
    dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) {
        dir_error_ = fmt::format("{}: {}", dir_.string(), errno_text(errno));
        return false;
    }
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::string name = fmt::format("{}{}-{}", kStagingPrefix, ::getpid(), stamp);
    if (::mkdirat(dir_fd_, name.c_str(), 0700) != 0) {
        dir_error_ = fmt::format("{}: {}", (dir_ / name).string(), errno_text(errno));
        return false;
    }
    // Set only once mkdirat has succeeded, because the destructor deletes whatever this path
    // names.
    stage_path_ = dir_ / name;
    stage_fd_ = ::openat(dir_fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (stage_fd_ < 0) {
        dir_error_ = fmt::format("{}: {}", stage_path_.string(), errno_text(errno));
        return false;
    }
    journal_fd_ = ::openat(stage_fd_, std::string(kPlacedJournal).c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (journal_fd_ < 0) {
        dir_error_ = fmt::format("{}: {}", (stage_path_ / kPlacedJournal).string(), errno_text(errno));
        return false;
    }
    return true;
}

void AttachmentStaging::fail(std::string_view name, std::string cause) {
    util::log::get(kRestoreFilesLogTarget)
        ->error("Import kopii: nie zapisano załącznika '{}': {}", util::excerpt_for_log(name, 300), cause);
    failures_.push_back({std::string(name), std::move(cause)});
}

bool AttachmentStaging::begin(std::string_view filename) {
    if (!resolved_) {
        // Set before the attempt, so a folder that fails to open is not tried again for every
        // member.
        resolved_ = true;
        open_staging();
    }
    // No failure is recorded for the member: warnings reports the folder's error once, with the
    // member count.
    if (dir_error_) return false;
    // A refused name never enters staged_, so place returns it unchanged without touching the
    // disk.
    if (!is_plain_relative_name(filename)) {
        fail(filename, std::string(kRefusedName));
        return false;
    }
    // The staged file is named by a counter, so folders in the archive's name play no part until
    // place.
    current_staged_ = std::to_string(counter_++);
    current_fd_ = ::openat(stage_fd_, current_staged_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           0600);
    if (current_fd_ < 0) {
        fail(filename, errno_text(errno));
        return false;
    }
    current_name_ = std::string(filename);
    current_failed_ = false;
    return true;
}

void AttachmentStaging::write(std::string_view bytes) {
    // After the first error the rest of the member is dropped, which keeps it to one recorded
    // failure.
    if (current_failed_ || current_fd_ < 0) return;
    while (!bytes.empty()) {
        const ssize_t n = ::write(current_fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            current_failed_ = true;
            fail(current_name_, errno_text(errno));
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void AttachmentStaging::end() {
    if (current_fd_ < 0) return;
    // Closing can report a write error that came late, so it counts as a failed write.
    if (::close(current_fd_) != 0 && !current_failed_) {
        current_failed_ = true;
        fail(current_name_, errno_text(errno));
    }
    current_fd_ = -1;
    if (current_failed_) {
        ::unlinkat(stage_fd_, current_staged_.c_str(), 0);
        return;
    }
    // When a name comes twice, the later complete copy wins and the earlier staged file is
    // deleted. A failed repeat has returned above, so the earlier copy stays in use.
    if (auto earlier = staged_.find(current_name_); earlier != staged_.end()) {
        ::unlinkat(stage_fd_, earlier->second.c_str(), 0);
        earlier->second = current_staged_;
    } else {
        staged_.emplace(current_name_, current_staged_);
    }
}

// Goes down one folder at a time because O_NOFOLLOW guards only the last component of a path. The
// caller owns the descriptor returned.
util::Result<int> AttachmentStaging::open_parent(std::string_view filename, bool create) {
    // A duplicate, so that the loop can close each level as it goes without closing dir_fd_.
    int current = ::dup(dir_fd_);
    if (current < 0) return std::unexpected(errno_text(errno));
    std::string_view rest = folder_of(filename);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string part(rest.substr(0, slash));
        rest.remove_prefix(slash + 1);
        if (create) {
            if (::mkdirat(current, part.c_str(), 0700) == 0) {
                // The rest now starts just past the slash, so the prefix before it is the folder
                // made: for "2025/03/a.pdf" first "2025", then "2025/03". A folder that already
                // existed is not noted and so is never removed.
                made_folders_.emplace_back(filename.substr(0, static_cast<std::size_t>(rest.data() - filename.data()) - 1));
            } else if (errno != EEXIST) {
                const int error = errno;
                ::close(current);
                return std::unexpected(errno_text(error));
            }
        }
        const int next = ::openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved at once, since the close below may change errno.
        const int error = errno;
        ::close(current);
        if (next < 0) {
            // A link or a file where a folder belongs: the name would lead elsewhere.
            if (error == ELOOP || error == ENOTDIR) return std::unexpected(std::string(kRefusedName));
            return std::unexpected(errno_text(error));
        }
        current = next;
    }
    return current;
}

std::string AttachmentStaging::place(std::string_view filename) {
    // Rows naming the same file share one stored name instead of linking it twice.
    if (auto done = placed_as_.find(filename); done != placed_as_.end()) return done->second;
    const auto staged = staged_.find(filename);
    if (staged == staged_.end() || dir_fd_ < 0 || stage_fd_ < 0) return std::string(filename);
    const std::string folder(folder_of(filename));
    // Files come a folder (a month) after another: its descriptor serves them all.
    if (place_fd_ < 0 || folder != place_folder_) {
        close_fd(place_fd_);
        auto parent = open_parent(filename, true);
        if (!parent) {
            fail(filename, std::move(parent.error()));
            return std::string(filename);
        }
        place_fd_ = *parent;
        place_folder_ = folder;
    }
    const int parent = place_fd_;
    const std::string_view leaf = leaf_of(filename);
    std::string stored(filename);
    for (int k = 0; k <= kFreshNameTries; ++k) {
        const std::string candidate = k == 0 ? std::string(leaf) : fresh_leaf(leaf, k);
        // Noted before the link, so that a restore killed before its commit leaves the name for
        // the clean-up; the staged copy tells whether the file there is this restore's.
        const std::string note = staged->second + "\t" + folder + candidate + "\n";
        // Each candidate gets its own note: staged file 2, tried as "a.pdf" and then "a-1.pdf",
        // leaves two lines. Without a complete note no link is made.
        if (::write(journal_fd_, note.data(), note.size()) != static_cast<ssize_t>(note.size())) {
            fail(filename, errno_text(errno));
            break;
        }
        // A hard link never replaces what is there: the name is taken, or EEXIST.
        if (::linkat(stage_fd_, staged->second.c_str(), parent, candidate.c_str(), 0) == 0) {
            stored = folder + candidate;
            placed_.push_back(stored);
            if (k > 0) renamed_.emplace_back(std::string(filename), stored);
            break;
        }
        if (errno != EEXIST) {
            fail(filename, errno_text(errno));
            break;
        }
        // Equal bytes are taken as they are and not added to placed_, since a rollback must not
        // delete a file that this call did not create.
        if (same_bytes(stage_fd_, staged->second, parent, candidate)) {
            stored = folder + candidate;
            if (k > 0) renamed_.emplace_back(std::string(filename), stored);
            break;
        }
        if (k == kFreshNameTries) fail(filename, "brak wolnej nazwy pliku");
    }
    // Recorded after a failure too, with the name unchanged, so another row with that name does
    // not report it again.
    placed_as_.emplace(std::string(filename), stored);
    return stored;
}

void AttachmentStaging::remove_placed() {
    for (const auto& stored : placed_) {
        auto parent = open_parent(stored, false);
        if (!parent) continue;
        const std::string leaf(leaf_of(stored));
        if (::unlinkat(*parent, leaf.c_str(), 0) != 0 && errno != ENOENT)
            util::log::get(kRestoreFilesLogTarget)
                ->warn("Import kopii: nie usunięto pliku {}: {}", stored, errno_text(errno));
        ::close(*parent);
    }
    placed_.clear();
    // Names from before the rollback must not be handed out again, as their links are gone.
    placed_as_.clear();
}

std::vector<std::string> AttachmentStaging::warnings(std::uint64_t members) const {
    std::vector<std::string> out;
    if (dir_error_) {
        std::string w = fmt::format("Aplikacja przywróciła dane, ale nie zapisała załączników ({}): {}", members,
                                    *dir_error_);
        util::log::get(kRestoreFilesLogTarget)->error("Import kopii: {}", w);
        out.push_back(std::move(w));
    } else if (!failures_.empty()) {
        std::vector<std::string> names;
        names.reserve(failures_.size());
        for (const auto& f : failures_) names.push_back(f.name);
        out.push_back(attachments_not_written(names, failures_.front().cause));
    }
    if (!renamed_.empty()) {
        std::vector<std::string> names;
        names.reserve(renamed_.size());
        // The inner quotes are left open on purpose: quoted_list adds the outer pair, giving
        // "a.pdf" jako "a-1.pdf".
        for (const auto& [from, to] : renamed_) names.push_back(fmt::format("{}\" jako \"{}", from, to));
        out.push_back(fmt::format("Aplikacja zapisała załączniki pod nowymi nazwami, bo w folderze załączników były "
                                  "już inne pliki o tych nazwach ({}): {}.",
                                  renamed_.size(), quoted_list(names)));
    }
    return out;
}

}  // namespace fakton::backup
