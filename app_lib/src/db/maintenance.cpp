/*
 * Copies the data directory of the older identifier into the new one, in a way that can be
 * repeated until one run finishes without a failure. Files are streamed to a temporary name beside
 * their target, flushed and then renamed, and database files are staged as a group before any of
 * them gets its final name. Each helper logs its own problems and returns CopyCounts, which the
 * migration adds up. The failure total then decides whether preferences.json and the completion
 * mark are written; either of them stops later runs, so both must come after everything else.
 */
#include "db/maintenance.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::db {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::db::maintenance";
constexpr std::string_view kPreferences = "preferences.json";
constexpr std::string_view kDatabaseCompanions[] = {"-wal", "-shm", "-journal"};

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get(kTarget); }

// Must be called straight after the failing system call, because a later call may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Sole owner of a file descriptor, closed on scope exit. It cannot be copied, since two owners
// would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    // Returns the result of the system call so that a writer can notice a late error. The
    // descriptor is then set to -1, which makes a second call, or the destructor, do nothing.
    int close() {
        int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// Keeps temporary names distinct within the process, while the process id in the name separates
// concurrent processes.
std::atomic<std::uint64_t> temp_counter{0};

// Streams `source` into a new file beside `target` (never an existing one), with the
// source's permission bits, and flushes it to disk. Returns the temporary path.
std::expected<fs::path, std::error_code> copy_to_temp(const fs::path& source, const fs::path& target) {
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return std::unexpected(last_error());
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return std::unexpected(last_error());

    fs::path temp;
    int raw = -1;
    // O_EXCL makes open fail with EEXIST when the name is taken, for example by a leftover from an
    // earlier process with the same id. Only that error leads to another try with the next counter
    // value; other errors end the loop at once.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        temp = target.parent_path() / (target.filename().string() + "." + std::to_string(::getpid()) + "." +
                                       std::to_string(temp_counter.fetch_add(1)) + ".copy.tmp");
        // The process umask may still remove some of these permission bits. A read-only source
        // mode such as 0444 is no obstacle, because the descriptor that creates the file stays
        // writable.
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
        if (raw >= 0 || errno != EEXIST) break;
    }
    if (raw < 0) return std::unexpected(last_error());
    Fd out(raw);
    // Callers pass last_error() as the argument, so errno is captured before the close and the
    // removal here can change it.
    auto fail = [&](std::error_code ec) -> std::expected<fs::path, std::error_code> {
        out.close();
        std::error_code ignored;
        fs::remove(temp, ignored);
        return std::unexpected(ec);
    };
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        if (n == 0) break;
        // write may accept fewer bytes than asked. If 65536 bytes were read and the first call
        // takes 40000, the next one sends the remaining 25536 from offset 40000.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.get(), buffer + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(last_error());
            }
            done += w;
        }
    }
    // Both results are checked before the path is handed out, since a delayed write error may
    // surface only at fsync or close. The caller therefore never renames a file whose data failed
    // to reach the disk without notice.
    if (::fsync(out.get()) != 0) return fail(last_error());
    if (out.close() != 0) return fail(last_error());
    return temp;
}

// The temporary file lies in the target's own directory, so the rename stays within one directory
// and replaces an existing target in a single step. On failure the temporary file is removed and
// the old target is left as it was.
std::error_code rename_into_place(const fs::path& temp, const fs::path& target) {
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        auto ec = last_error();
        std::error_code ignored;
        fs::remove(temp, ignored);
        return ec;
    }
    return {};
}

// A reader never sees a half-copied file under the target's name.
std::error_code copy_file_atomic(const fs::path& source, const fs::path& target) {
    auto temp = copy_to_temp(source, target);
    if (!temp) return temp.error();
    return rename_into_place(*temp, target);
}

// Whether the path's metadata can be read, links followed.
bool something_at(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// "x.db" for "x.db" and for its "-wal", "-shm" and "-journal" companions; empty for any
// other name.
std::string database_set_of(const std::string& name) {
    // The length test rejects a bare ".db". "firma.db-wal" loses its suffix and gives "firma.db",
    // whereas "notes-wal" gives an empty result because "notes" is not a database name.
    auto is_db = [](std::string_view n) { return n.size() > 3 && n.ends_with(".db"); };
    if (is_db(name)) return name;
    for (auto suffix : kDatabaseCompanions) {
        if (name.ends_with(suffix)) {
            auto base = name.substr(0, name.size() - suffix.size());
            if (is_db(base)) return base;
        }
    }
    return {};
}

// Holds the type of what a link points to, while path and name remain those of the link itself.
struct Entry {
    fs::path path;
    std::string name;
    fs::file_type type;
};

// The entries of a directory in listing order, symbolic links resolved (a dangling link has
// the type not_found). Unreadable entries are logged and counted as failures.
std::expected<std::vector<Entry>, std::error_code> list_dir(const fs::path& dir, CopyCounts& counts) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ec);
    std::vector<Entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& path = it->path();
        std::error_code status_ec;
        auto status = fs::status(path, status_ec);
        // A dangling link also sets the error code, but its type is not_found, so it is kept as an
        // entry and not counted as a failure.
        if (status_ec && status.type() != fs::file_type::not_found) {
            logger()->error("Nie udało się odczytać wpisu w katalogu {}: {}", dir.string(), status_ec.message());
            ++counts.failed;
            continue;
        }
        entries.push_back({path, path.filename().string(), status.type()});
    }
    // A failed increment ends the iteration, so the error is examined after the loop. The entries
    // gathered so far are still returned and copied, and the counted failure keeps the run from
    // being marked as finished.
    if (ec) {
        logger()->error("Nie udało się odczytać wpisu w katalogu {}: {}", dir.string(), ec.message());
        ++counts.failed;
    }
    return entries;
}

using Visited = std::set<std::pair<dev_t, ino_t>>;

// Copies one directory level and calls itself for subdirectories, sharing `visited` across the
// whole walk. The target is created before the source is listed, so empty directories are
// reproduced too.
CopyCounts copy_tree(const fs::path& source, const fs::path& target, Visited& visited) {
    struct stat st {};
    // Device and inode number identify a directory whatever path led to it. It is recorded before
    // its contents are visited, so a link to an ancestor is recognised on the way down.
    if (::stat(source.c_str(), &st) == 0 && !visited.insert({st.st_dev, st.st_ino}).second) {
        // A link back into a folder already copied: following it would never end.
        logger()->warn("Pominięto katalog {}: został już skopiowany (pętla dowiązań symbolicznych)", source.string());
        return {};
    }
    if (const std::error_code ec = util::create_private_directories(target)) {
        logger()->error("Nie udało się utworzyć katalogu {}: {}", target.string(), ec.message());
        // A directory that cannot be created or listed counts as one failure, however many files
        // it holds.
        return {0, 1};
    }
    CopyCounts counts;
    auto entries = list_dir(source, counts);
    if (!entries) {
        logger()->error("Nie udało się odczytać katalogu {}: {}", source.string(), entries.error().message());
        return {0, 1};
    }
    for (const auto& entry : *entries) {
        if (entry.type == fs::file_type::regular) {
            if (auto failed = copy_file_atomic(entry.path, target / entry.name)) {
                logger()->error("Nie udało się skopiować {}: {}", entry.path.string(), failed.message());
                ++counts.failed;
            } else {
                ++counts.copied;
            }
        } else if (entry.type == fs::file_type::directory) {
            counts += copy_tree(entry.path, target / entry.name, visited);
        } else {
            // Sockets, pipes, devices and dangling links end up here. They are not failures, so
            // they do not hold back the completion of the migration.
            logger()->info("Pominięto specjalny plik: {}", entry.path.string());
        }
    }
    return counts;
}

// Copies a database and its companion files as one set: all of them or none, and only when
// the new directory has none of them, so a database in use there is never replaced.
CopyCounts copy_database_set(const std::string& set, const std::vector<Entry>& entries, const fs::path& new_dir) {
    std::vector<const Entry*> members;
    for (const auto& entry : entries)
        if (entry.type == fs::file_type::regular && database_set_of(entry.name) == set) members.push_back(&entry);

    // The empty suffix stands for the database file itself. Finding any of the four names returns
    // zero counts, not a failure, so an existing database does not cause the copy to be retried
    // forever.
    for (std::string_view suffix : {std::string_view{}, kDatabaseCompanions[0], kDatabaseCompanions[1],
                                    kDatabaseCompanions[2]}) {
        if (something_at(new_dir / (set + std::string(suffix)))) {
            logger()->info("Pominięto bazę {}: nowy katalog danych ma już własną", set);
            return {};
        }
    }
    // The database file itself goes into place last.
    std::stable_partition(members.begin(), members.end(), [&](const Entry* e) { return e->name != set; });

    std::vector<std::pair<fs::path, fs::path>> staged;  // temporary, final
    // The first `renamed` entries already have their final names and the rest are still temporary.
    // With three staged files and a failure on the second rename, discard(1) removes the first
    // final file and the other two temporaries. Deleting final names is acceptable because the
    // check above found none of them in the new directory.
    auto discard = [&](std::size_t renamed) {
        std::error_code ignored;
        for (std::size_t i = 0; i < staged.size(); ++i) fs::remove(i < renamed ? staged[i].second : staged[i].first, ignored);
    };
    // Every member is fully copied before the first rename, so a full disk or a read error shows
    // up while no final name exists yet.
    for (const Entry* member : members) {
        auto temp = copy_to_temp(member->path, new_dir / member->name);
        if (!temp) {
            logger()->error("Nie udało się skopiować {}: {}", member->name, temp.error().message());
            discard(0);
            return {0, 1};
        }
        staged.emplace_back(*temp, new_dir / member->name);
    }
    // `staged` was filled in the order of `members`, one element for each, so the same index
    // refers to the same file in both.
    for (std::size_t i = 0; i < staged.size(); ++i) {
        if (::rename(staged[i].first.c_str(), staged[i].second.c_str()) != 0) {
            logger()->error("Nie udało się skopiować {}: {}", members[i]->name, last_error().message());
            discard(i);
            return {0, 1};
        }
    }
    for (const Entry* member : members) logger()->info("Skopiowano: {}", member->name);
    return {static_cast<std::uint32_t>(members.size()), 0};
}

}  // namespace

CopyCounts copy_dir_recursive(const fs::path& source, const fs::path& target) {
    // The record of visited directories lasts for one call, so a later call copies the same tree
    // again.
    Visited visited;
    return copy_tree(source, target, visited);
}

void migrate_from_old_identifier(const fs::path& new_dir) {
    const auto parent = new_dir.parent_path();
    // A bare relative name such as "data" has no parent path, and the old directory is looked for
    // beside the new one.
    if (parent.empty()) {
        logger()->warn("Nie udało się określić katalogu nadrzędnego — pominięto migrację");
        return;
    }
    const auto old_dir = parent / old_identifier;
    std::error_code ec;
    (void)fs::status(old_dir, ec);
    // An absent old directory sets the error code as well. This is the normal case on a fresh
    // installation, so it ends without a log entry.
    if (ec) return;
    if (something_at(new_dir / kPreferences) || something_at(new_dir / old_identifier_copied_mark)) return;

    logger()->info("Kopiowanie danych z {} do {}", old_dir.string(), new_dir.string());
    ec = util::create_private_directories(new_dir);
    if (ec) {
        logger()->error("Nie udało się utworzyć nowego katalogu danych: {}: {}", new_dir.string(), ec.message());
        return;
    }
    CopyCounts counts;
    auto entries = list_dir(old_dir, counts);
    if (!entries) {
        logger()->error("Nie udało się odczytać starego katalogu danych: {}", entries.error().message());
        return;
    }

    // Directory order is not defined, so preferences.json may be listed first. Its path is only
    // remembered here and the file is copied after the loop, when the outcome of all other copies
    // is known.
    std::optional<fs::path> preferences;
    std::set<std::string> database_sets_done;
    for (const auto& entry : *entries) {
        if (entry.type == fs::file_type::regular) {
            if (entry.name == kPreferences) {
                preferences = entry.path;
                continue;
            }
            // Only a finished run may mark the copy done.
            if (entry.name == old_identifier_copied_mark) continue;
            if (auto set = database_set_of(entry.name); !set.empty()) {
                // Whichever member of a set is listed first triggers the copy of the whole set;
                // the insert fails for its other members, which are then passed over. With
                // "a.db-wal" listed before "a.db", the set "a.db" is handled once, at the -wal
                // entry.
                if (database_sets_done.insert(set).second) counts += copy_database_set(set, *entries, new_dir);
                continue;
            }
            // Plain files replace a file of the same name, so a retry after an incomplete run
            // copies them again.
            if (auto failed = copy_file_atomic(entry.path, new_dir / entry.name)) {
                logger()->error("Nie udało się skopiować {}: {}", entry.name, failed.message());
                ++counts.failed;
            } else {
                logger()->info("Skopiowano: {}", entry.name);
                ++counts.copied;
            }
        } else if (entry.type == fs::file_type::directory) {
            if (entry.name == "attachments") {
                counts += copy_dir_recursive(entry.path, new_dir / "attachments");
            } else {
                logger()->info("Pominięto katalog: {}", entry.name);
            }
        }
    }

    if (preferences) {
        // A preferences.json in the new directory makes the next start skip the migration, so
        // writing it after a failure would leave the failed files behind for good.
        if (counts.failed > 0) {
            logger()->warn("Nie skopiowano preferences.json z powodu wcześniejszych błędów — migracja zostanie ponowiona");
        } else {
            std::error_code copy_error;
            std::string bytes;
            {
                // Read whole, then written atomically, so a reader never sees half a file.
                Fd in(::open(preferences->c_str(), O_RDONLY | O_CLOEXEC));
                if (in.get() < 0) copy_error = last_error();
                char buffer[8192];
                while (!copy_error) {
                    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
                    // An interrupted read is repeated. Any other negative result is stored as the
                    // error, and zero marks the end of the file.
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) copy_error = last_error();
                    if (n <= 0) break;
                    bytes.append(buffer, static_cast<std::size_t>(n));
                }
            }
            if (!copy_error) {
                if (auto written = util::write_atomic(new_dir / kPreferences, bytes, false); !written)
                    copy_error = written.error();
            }
            if (copy_error) {
                logger()->error("Nie udało się skopiować {}: {}", kPreferences, copy_error.message());
                ++counts.failed;
            } else {
                logger()->info("Skopiowano: {}", kPreferences);
                ++counts.copied;
            }
        }
    }

    // Returning before the mark is written lets the next start try again.
    if (counts.failed > 0) {
        logger()->error("Migracja zakończona z błędami: skopiowano {}, nie udało się {} plików", counts.copied,
                        counts.failed);
        return;
    }
    logger()->info("Migracja danych zakończona pomyślnie: skopiowano {} plików", counts.copied);
    // A failure here is only logged. If preferences.json was copied, its presence already stops
    // the next run; otherwise the copy is repeated.
    if (auto marked = util::write_atomic(new_dir / old_identifier_copied_mark, "", false); !marked) {
        logger()->error("Nie udało się zapisać znacznika zakończonej migracji {}: {}",
                        (new_dir / old_identifier_copied_mark).string(), marked.error().message());
    }
}

}  // namespace fakton::db
