/*
 * Manages the `fakton` alias by comparing two places: the program beside the running executable
 * and the link or copy under the home directory. Nothing is remembered between calls; what is
 * installed is read from the file system each time, and versions come from running the programs
 * with `--version`. CliHost carries in what is known of the process, bundled_cli_path and
 * detect_installed turn that into paths, and the commands and the start-up refresh both write
 * through do_install. Failures travel as util::Result texts or as an empty optional with a log
 * line. Install and uninstall finish by building a new status, so the caller gets the state after
 * the change.
 */
#include "commands/cli.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "startup/data_dir.hpp"
#include "util/child_process.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"

namespace fakton::commands::cli {
namespace fs = std::filesystem;
namespace {

auto logger() { return util::log::get("app_lib::commands::cli"); }

constexpr std::string_view kStoreText = "CLI jest częścią aplikacji z Microsoft Store";
// File names on Linux are arbitrary bytes, so paths pass through here before they enter log lines,
// error texts or the status strings.
std::string text_of(const fs::path& path) { return util::text_util::to_valid_utf8(path.native()); }

// Follows links, so a link to a program passes, while a dangling link or a folder named `fakton`
// does not. One execute bit for owner, group or others is enough; whether the current user may run
// the file is not tested.
bool executable_regular(const fs::path& path) {
    std::error_code error;
    const auto status = fs::status(path, error);
    if (error || !fs::is_regular_file(status)) return false;
    using fs::perms;
    return (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

}  // namespace

CliHost CliHost::current() {
    CliHost host;
    std::error_code error;
    // The kernel keeps this link pointing at the running binary, whatever argv[0] or the working
    // directory say. When it cannot be read, `executable` stays empty and bundled_cli_path then
    // reports no shipped CLI.
    auto executable = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        logger()->warn("Nie można ustalić ścieżki bieżącego pliku wykonywalnego: {}", error.message());
    } else {
        host.executable = std::move(executable);
    }
    host.user_database_home = startup::user_database_home();
    return host;
}

// Looks for a sibling of the running executable: /opt/app/desktop gives /opt/app/fakton-cli. None
// is an ordinary answer here, and callers must handle it; only existence is checked, not whether
// the file can be run.
std::optional<fs::path> bundled_cli_path(const CliHost& host) {
    if (!host.executable) return std::nullopt;
    const fs::path folder = host.executable->parent_path();
    // A bare file name has an empty parent, and joining onto it would give a path relative to the
    // working directory.
    if (folder.empty()) {
        logger()->warn("Ścieżka pliku wykonywalnego nie ma katalogu nadrzędnego: {}", text_of(*host.executable));
        return std::nullopt;
    }
    fs::path shipped = folder / "fakton-cli";
    std::error_code error;
    if (!fs::exists(fs::status(shipped, error))) {
        logger()->debug("Bundled CLI nie znalezione w {}", text_of(shipped));
        return std::nullopt;
    }
    return shipped;
}

util::Result<fs::path> install_path() {
    const fs::path home = startup::home_dir();
    if (home.empty()) return std::unexpected(std::string("Nie można ustalić katalogu domowego ($HOME nie ustawiony)"));
    return home / ".local" / "bin" / "fakton";
}

// The two modes differ on links and errors. Unpackaged, the link is followed, so a dangling alias
// counts as absent, as does a path that cannot be examined. Packaged, the entry itself is
// examined, and an error other than "no such file" counts as present.
bool cli_present(bool packaged, const fs::path& path) {
    std::error_code error;
    if (!packaged) return fs::exists(fs::status(path, error));
    const auto status = fs::symlink_status(path, error);
    if (!error) return fs::exists(status);
    if (error == std::errc::no_such_file_or_directory) return false;
    logger()->warn("Nie można sprawdzić aliasu CLI {}: {}", text_of(path), error.message());
    return true;
}

// Three outcomes: an error when the home directory is unknown, an empty optional when there is no
// alias, and the alias path otherwise. Callers check the outer result before the inner optional.
util::Result<std::optional<std::string>> detect_installed() {
    auto path = install_path();
    if (!path) return std::unexpected(std::move(path.error()));
    if (!cli_present(is_packaged(), *path)) return std::optional<std::string>();
    return std::optional<std::string>(text_of(*path));
}

// Blocks the caller until the program ends or the timeout passes. A failed start, a timeout and a
// bad exit are each logged and all give none, so the caller cannot tell them apart.
std::optional<std::string> get_cli_version(const std::string& path, std::chrono::milliseconds timeout) {
    auto ran = util::run_captured(path, {"--version"}, {.timeout = timeout});
    if (!ran) {
        logger()->warn("Nie można uruchomić CLI w {}: {}", path, ran.error());
        return std::nullopt;
    }
    if (ran->timed_out) {
        logger()->warn("CLI w {} nie odpowiedziało na --version w ciągu {} s", path,
                       std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
        return std::nullopt;
    }
    // An empty optional also compares unequal to 0, so a program ended by a signal, which has no
    // exit code, is rejected here too.
    if (const std::optional<int>& exit_code = ran->exit_code; exit_code != 0) {
        const std::string code = exit_code ? std::to_string(*exit_code) : std::string("brak (sygnał)");
        logger()->warn("CLI w {} zwróciło kod wyjścia {}: {}", path, code, util::text_util::to_valid_utf8(ran->err));
        return std::nullopt;
    }
    const std::string text = util::text_util::to_valid_utf8(ran->out);
    const std::string_view trimmed = util::text_util::trim(text);
    // Seven characters are cut, the name and its space: "fakton 1.4.2" gives "1.4.2". Output
    // without that prefix is returned whole, trimmed.
    if (trimmed.size() > 6 && trimmed.starts_with("fakton ")) return std::string(trimmed.substr(7));
    return std::string(trimmed);
}

// Strictly newer, so equal versions give false. Positions compare as numbers, not text: 1.10 is
// newer than 1.9 because 10 > 9. The shorter version is padded with zeros, so 1.2 and 1.2.0 are
// equal.
bool is_newer(std::string_view a, std::string_view b) {
    const auto numbers = [](std::string_view text) {
        std::vector<std::uint64_t> parts;
        std::size_t start = 0;
        while (true) {
            const auto dot = text.find('.', start);
            const std::string_view part =
                text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
            std::uint64_t value = 0;
            const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
            // The whole segment must be digits that fit 64 bits. For "3-beta" from_chars stops
            // after the 3 with no error, which is why the end pointer is compared as well; the
            // segment then counts as 0, not 3. An empty segment, as in "1..2", also becomes 0.
            if (part.empty() || error != std::errc() || end != part.data() + part.size()) {
                logger()->warn("Non-numeric version segment '{}' in version '{}', treating as 0", part, text);
                value = 0;
            }
            parts.push_back(value);
            if (dot == std::string_view::npos) return parts;
            start = dot + 1;
        }
    };
    const auto left = numbers(a);
    const auto right = numbers(b);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const std::uint64_t x = i < left.size() ? left[i] : 0;
        const std::uint64_t y = i < right.size() ? right[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

// Makes two spellings of one place comparable: where /bin links to /usr/bin, /bin/fakton becomes
// /usr/bin/fakton. The last component is left unresolved because the alias is itself a link;
// resolving it would yield the shipped program's path instead of the alias's. A path without a
// folder or file name, or whose folder cannot be resolved, comes back unchanged.
fs::path location(const fs::path& path) {
    if (!path.has_parent_path() || !path.has_filename()) return path;
    std::error_code error;
    const fs::path folder = fs::canonical(path.parent_path(), error);
    if (error) return path;
    return folder / path.filename();
}

// Finds a CLI that this application did not place. Candidates are tried in order and the first
// match wins: the home from the user database, then the PATH folders from left to right, then
// /usr/local/bin, with `fakton` before `fakton-cli` in each searched folder.
std::optional<std::string> detect_external(const CliHost& host, const std::optional<std::string>& shipped) {
    // Places that belong to this application. The running executable is among them because it
    // could itself sit in a searched folder under one of the searched names.
    std::vector<fs::path> own;
    if (auto alias = install_path()) own.push_back(location(*alias));
    if (shipped) own.push_back(location(*shipped));
    if (host.executable) own.push_back(location(*host.executable));

    std::vector<fs::path> candidates;
    if (!host.user_database_home.empty()) candidates.push_back(host.user_database_home / ".local" / "bin" / "fakton");
    std::vector<std::string> folders;
    if (const char* search = std::getenv("PATH"); search != nullptr) {
        std::string_view rest = search;
        while (true) {
            // With no colon left, `colon` is npos and substr takes the whole remainder, so the
            // last entry is stored before the loop ends. "/a::/b" yields "/a", "" and "/b".
            const auto colon = rest.find(':');
            folders.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    folders.emplace_back("/usr/local/bin");
    for (const auto& folder : folders) {
        const fs::path dir(folder);
        // Empty and relative PATH entries depend on the working directory, so they are passed
        // over.
        if (!dir.is_absolute()) continue;
        candidates.push_back(dir / "fakton");
        candidates.push_back(dir / "fakton-cli");
    }
    // A link to the shipped CLI is that CLI (an installation links it from the system's bin folder).
    std::error_code error;
    // Stays empty when there is no shipped CLI or it cannot be resolved; the link comparison in
    // the loop is then skipped.
    const fs::path shipped_file = shipped ? fs::canonical(*shipped, error) : fs::path();
    for (const auto& candidate : candidates) {
        if (!executable_regular(candidate)) continue;
        const fs::path where = location(candidate);
        if (std::find(own.begin(), own.end(), where) != own.end()) continue;
        if (!shipped_file.empty() && fs::canonical(candidate, error) == shipped_file && !error) continue;
        return text_of(candidate);
    }
    return std::nullopt;
}

// Replaces whatever sits at the alias path without comparing versions; that decision is the
// caller's. The old entry goes before the new one is made, so a failure after the removal leaves
// no alias.
util::Result<void> do_install(const fs::path& source) {
    auto target = install_path();
    if (!target) return std::unexpected(std::move(target.error()));
    if (is_packaged()) return std::unexpected(std::string(kStoreText));
    const fs::path folder = target->parent_path();
    if (folder.empty()) return std::unexpected(std::string("Nie można określić katalogu instalacji"));
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return std::unexpected(fmt::format("Nie można utworzyć katalogu {}: {}", text_of(folder), error.message()));
    // The entry itself is examined, not its target, so a dangling link is found and removed too.
    // Left in place, it would make create_symlink fail because the name is taken.
    if (fs::exists(fs::symlink_status(*target, error))) {
        fs::remove(*target, error);
        if (error) return std::unexpected(fmt::format("Nie można usunąć istniejącego pliku: {}", error.message()));
    }
    // The AppImage runtime sets this variable and mounts the application only while it runs. A
    // link into that mount would dangle after exit, hence the copy.
    const char* appimage = std::getenv("APPIMAGE");
    if (appimage != nullptr && util::text_util::is_valid_utf8(appimage)) {
        fs::copy_file(source, *target, fs::copy_options::overwrite_existing, error);
        if (error)
            return std::unexpected(fmt::format("Nie można skopiować CLI do {}: {}", text_of(*target), error.message()));
        logger()->info("CLI skopiowane do {}", text_of(*target));
    } else {
        fs::create_symlink(source, *target, error);
        if (error)
            return std::unexpected(
                fmt::format("Nie można utworzyć dowiązania symbolicznego {}: {}", text_of(*target), error.message()));
        logger()->info("CLI: dowiązanie {} -> {}", text_of(*target), text_of(source));
    }
    // Follows the link, so for a linked alias both the bits read here and those set below are the
    // shipped file's. If they cannot be read, the install still counts as done, with a warning.
    const auto status = fs::status(*target, error);
    if (error) {
        logger()->warn("Nie można odczytać metadanych {}: {}", text_of(*target), error.message());
        return {};
    }
    using fs::perms;
    if ((status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) == perms::none) {
        fs::permissions(*target, status.permissions() | static_cast<perms>(0755), error);
        if (error)
            return std::unexpected(
                fmt::format("Zainstalowano CLI, ale nie można ustawić uprawnień wykonywalnych dla {}: {}",
                            text_of(*target), error.message()));
    }
    return {};
}

util::Result<void> uninstall_at(bool packaged, const fs::path& path) {
    if (packaged) return std::unexpected(std::string(kStoreText));
    std::error_code error;
    // The second test catches a dangling link, which the first, following it, reports as missing.
    // Finding nothing is success, so removal can be repeated.
    if (!fs::exists(fs::status(path, error)) && !fs::exists(fs::symlink_status(path, error))) {
        logger()->info("CLI nie znalezione w {} — nic do usunięcia", text_of(path));
        return {};
    }
    // Removes the link itself, never the program it points to.
    fs::remove(path, error);
    if (error) return std::unexpected(fmt::format("Nie można usunąć {}: {}", text_of(path), error.message()));
    logger()->info("CLI usunięte z {}", text_of(path));
    return {};
}

// Reports only to the log, so a failed refresh does not reach the caller as an error. File checks
// come first; the two programs are run only when both the shipped CLI and an alias exist, and each
// run may wait up to the version timeout.
void auto_update_cli(const CliHost& host) {
    if (is_packaged()) return;
    const auto shipped = bundled_cli_path(host);
    if (!shipped) return;
    auto installed = detect_installed();
    if (!installed) {
        logger()->warn("CLI auto-update: cannot determine install path: {}", installed.error());
        return;
    }
    const auto& alias = *installed;
    if (!alias) return;
    const auto shipped_version = get_cli_version(text_of(*shipped));
    if (!shipped_version) {
        logger()->warn("CLI auto-update: cannot determine bundled CLI version");
        return;
    }
    const auto alias_version = get_cli_version(*alias);
    if (!alias_version) {
        logger()->warn("CLI auto-update: cannot determine installed CLI version");
        return;
    }
    // Identical texts need no parsing. This is the usual result for an alias that links to the
    // shipped file, since both runs then start the same program.
    if (*shipped_version == *alias_version) return;
    if (is_newer(*shipped_version, *alias_version)) {
        logger()->info("Auto-updating CLI: {} → {}", *alias_version, *shipped_version);
        if (auto done = do_install(*shipped); !done) logger()->error("CLI auto-update failed: {}", done.error());
        return;
    }
    logger()->debug("CLI bundled {} is not newer than installed {}", *shipped_version, *alias_version);
}

// Only an unknown home directory makes this fail; a missing CLI or unreadable version just leaves
// its field empty. It may run two programs, so it can take as long as both timeouts together.
util::Result<CliStatus> cli_get_status(const CliHost& host) {
    const auto shipped = bundled_cli_path(host);
    auto installed = detect_installed();
    if (!installed) return std::unexpected(std::move(installed.error()));
    CliStatus status;
    if (shipped) status.bundled_path = text_of(*shipped);
    status.installed_path = *installed;
    if (const auto& alias = *installed) {
        status.version = get_cli_version(*alias);
    } else {
        // Another installation is looked for only when there is no alias, so `installed_path` and
        // `external_path` are never both set. The external program's version is not asked for,
        // which keeps `update_available` false in this case.
        status.external_path = detect_external(host, status.bundled_path);
    }
    if (shipped) status.bundled_version = get_cli_version(*status.bundled_path);
    status.packaged = is_packaged();
    status.update_available = !status.packaged && status.version && status.bundled_version &&
                              is_newer(*status.bundled_version, *status.version);
    return status;
}

// Installs even over an equal or newer alias; the version check belongs to auto_update_cli.
util::Result<CliStatus> cli_install(const CliHost& host) {
    if (is_packaged()) return std::unexpected(std::string(kStoreText));
    const auto shipped = bundled_cli_path(host);
    if (!shipped) return std::unexpected(std::string("CLI nie jest dołączone do aplikacji"));
    if (auto done = do_install(*shipped); !done) return std::unexpected(std::move(done.error()));
    return cli_get_status(host);
}

util::Result<CliStatus> cli_uninstall(const CliHost& host) {
    if (is_packaged()) return std::unexpected(std::string(kStoreText));
    auto path = install_path();
    if (!path) return std::unexpected(std::move(path.error()));
    // Packaging was ruled out above, hence the fixed false. The status that follows may name an
    // external CLI, since the alias no longer hides it.
    if (auto done = uninstall_at(false, *path); !done) return std::unexpected(std::move(done.error()));
    return cli_get_status(host);
}

const records::RecordSpec<CliStatus>& CliStatus::json_spec() {
    using records::field;
    // Built once, on the first call, and kept for the life of the program, so the returned
    // reference stays valid.
    static const auto spec = records::record_spec<CliStatus>(
        "CliStatus", field("bundled_path", &CliStatus::bundled_path),
        field("installed_path", &CliStatus::installed_path), field("external_path", &CliStatus::external_path),
        field("version", &CliStatus::version), field("bundled_version", &CliStatus::bundled_version),
        field("update_available", &CliStatus::update_available), field("packaged", &CliStatus::packaged));
    return spec;
}

}  // namespace fakton::commands::cli
