/*
 * Finds out whether a newer version exists and replaces the running AppImage with it. Settings
 * come from the environment and are passed to each step; a check asks the manifest addresses in
 * turn and goes to the release list only when the manifest has no package for this installation.
 * Installing repeats the manifest check, downloads into a temporary file beside the program,
 * verifies it and renames it into place, in that order. The kind stored in UpdaterError steers
 * both the fallback and the message the user gets.
 */
#include "updates/updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "commands/cli.hpp"
#include "crypto/minisign.hpp"
#include "usage/usage.hpp"
#include "util/log.hpp"

#ifndef FAKTON_DEFAULT_UPDATE_PUBKEY
// A value set by the build takes precedence over this one, and a non-empty environment variable
// read by setting() takes precedence over both. The same holds for the macros below.
#define FAKTON_DEFAULT_UPDATE_PUBKEY ""
#endif
#ifndef FAKTON_DEFAULT_UPDATE_MIRRORS
#define FAKTON_DEFAULT_UPDATE_MIRRORS ""
#endif
#ifndef FAKTON_DEFAULT_UPDATE_RELEASES_URL
#define FAKTON_DEFAULT_UPDATE_RELEASES_URL ""
#endif
#ifndef FAKTON_DEFAULT_DOWNLOAD_PAGE_URL
#define FAKTON_DEFAULT_DOWNLOAD_PAGE_URL ""
#endif

namespace fakton::updates {
namespace {

auto logger() { return util::log::get("app_lib::commands::updater"); }

// Reply limits in bytes handed to the HTTP client: 262144 for a manifest, 4194304 for the release
// list.
constexpr std::size_t kManifestBytes = std::size_t{256} * 1024;
constexpr std::size_t kReleaseListBytes = std::size_t{4} * 1024 * 1024;

// A variable that is set but empty counts as unset, so exporting an empty value does not switch
// the default off.
std::string setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

// Splits at runs of blanks, tabs and newlines without producing empty words: " a  b" gives "a" and
// "b". After the last word `at` becomes npos, the next search finds nothing and the loop ends.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = text.find_first_not_of(" \t\n", at)) != std::string_view::npos) {
        const auto end = text.find_first_of(" \t\n", at);
        out.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        at = end;
    }
    return out;
}

// Goes into the manifest query and into the platform key, as in "linux-x86_64", so the strings
// must match the keys the manifest uses.
constexpr std::string_view architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

bool is_https(std::string_view url) { return url.starts_with("https://"); }

// The caller sets the overall time and the size limit: 15 seconds for a manifest or the release
// list, 30 minutes and the announced size for a package. Connecting gets 15 seconds in each case.
util::HttpClientOptions client_options(const UpdateSettings& settings, std::chrono::milliseconds timeout,
                                       std::size_t max_bytes) {
    util::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(15);
    options.request_timeout = timeout;
    options.ca_bundle = settings.ca_bundle;
    options.max_reply_bytes = max_bytes;
    // A mirror's "latest" address answers with a redirect to the file itself.
    options.max_redirects = 5;
    return options;
}

// For failures without a system error code; install_error reports this kind as UNKNOWN with its
// message.
UpdaterError other(std::string message) {
    return UpdaterError{.kind = UpdaterError::Kind::other, .message = std::move(message), .io = {}};
}

// Takes errno as an argument so that the caller captures it right after the failed call. EXDEV
// gets a kind of its own, because a rename across file systems fails however often it is tried.
// The generic category lets install_error compare the code with std::errc values.
UpdaterError io_error(std::string_view what, int error) {
    const std::error_code code(error, std::generic_category());
    return UpdaterError{.kind = error == EXDEV ? UpdaterError::Kind::cross_device : UpdaterError::Kind::io,
                        .message = fmt::format("{}: {}", what, code.message()),
                        .io = code};
}

// The reply of one manifest endpoint, read for this installation's platform.
util::Result<UpdateManifest> fetch_manifest(util::HttpClient& client, const std::string& url,
                                            const UpdateSettings& settings, const util::HttpHeaders& headers,
                                            std::stop_token stop) {
    // Each failure in this function comes back as text, which lets check_manifest log it and try
    // the next address.
    if (!is_https(url)) return std::unexpected(fmt::format("adres manifestu nie używa https: {}", url));
    auto reply = client.get(url, headers, std::move(stop));
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->status < 200 || reply->status >= 300) return std::unexpected(util::http_status_text(reply->status));
    // A reply can carry a good status and still have broken off; its partial body must not reach
    // the parser.
    if (const auto& body_error = reply->body_error) return std::unexpected(*body_error);
    auto manifest = read_manifest(reply->body, settings.platform);
    if (!manifest) return std::unexpected(fmt::format("nieprawidłowy manifest: {}", manifest.error()));
    return manifest;
}

// Removes the temporary package unless it was moved over the program.
struct TempFile {
    // Stays empty until mkstemp has succeeded, so the destructor has nothing to unlink before a
    // file exists.
    std::filesystem::path path;
    int fd = -1;
    bool kept = false;
    // Covers each early return of download_and_install: the descriptor is closed if still open,
    // and the file is deleted unless `kept` was set after the rename.
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!kept && !path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

// The order of manifest_urls is the order in which check_manifest asks: the service's own address
// first, if there is one, then the mirrors as listed.
UpdateSettings settings_from_environment(std::string_view current_version) {
    UpdateSettings settings;
    if (auto base = usage::update_base_address())
        settings.manifest_urls.push_back(
            fmt::format("{}/latest.json?v={}&t=linux&a={}", *base, current_version, architecture()));
    for (auto& mirror : words(setting(update_mirrors_env, FAKTON_DEFAULT_UPDATE_MIRRORS)))
        settings.manifest_urls.push_back(std::move(mirror));
    settings.releases_url = setting(update_releases_env, FAKTON_DEFAULT_UPDATE_RELEASES_URL);
    settings.download_page = setting(download_page_env, FAKTON_DEFAULT_DOWNLOAD_PAGE_URL);
    settings.public_key = setting(update_key_env, FAKTON_DEFAULT_UPDATE_PUBKEY);
    settings.ca_bundle = setting(update_ca_bundle_env, "");
    // Only an AppImage is replaced in place; a package manager's install updates through it.
    if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && *appimage != '\0') {
        // Without APPIMAGE both fields stay empty. The manifest then yields no package, which
        // sends a check to the release list, and download_and_install refuses to run.
        settings.platform = fmt::format("linux-{}", architecture());
        settings.installed_program = appimage;
    }
    settings.current_version = std::string(current_version);
    return settings;
}

// Has three outcomes: an offer, an empty optional when the manifest's version is not newer, and an
// error. Only a manifest that can't be fetched or read moves on to the next address; the first
// readable one decides, even if a later mirror would announce something newer.
std::expected<std::optional<OfferedUpdate>, UpdaterError> check_manifest(const UpdateSettings& settings,
                                                                         const util::HttpHeaders& headers,
                                                                         const std::stop_token& stop) {
    if (settings.manifest_urls.empty()) return std::unexpected(other("Nie ustawiono adresu serwera aktualizacji"));
    // Read before any request, since without it no manifest could be judged.
    auto current = parse_semver(settings.current_version);
    if (!current) return std::unexpected(other(fmt::format("Nieczytelna wersja programu: {}", current.error())));
    auto client = util::HttpClient::create(client_options(settings, std::chrono::seconds(15), kManifestBytes));
    if (!client) return std::unexpected(other(client.error()));
    std::string last_error;
    for (const auto& url : settings.manifest_urls) {
        auto manifest = fetch_manifest(*client, url, settings, headers, stop);
        if (!manifest) {
            logger()->warn("Manifest aktualizacji z {} niedostępny: {}", url, manifest.error());
            // Only the last failure reaches the caller; the earlier ones are in the log.
            last_error = std::move(manifest.error());
            continue;
        }
        const std::optional<ManifestPackage>& package = manifest->package;
        // Tested before the versions are compared, so a manifest without this platform gives
        // no_platform even when its version is not newer, and the release list can still be asked.
        if (!package)
            return std::unexpected(
                UpdaterError{.kind = UpdaterError::Kind::no_platform,
                             .message = settings.platform.empty()
                                            ? std::string("manifest nie obsługuje instalacji z menedżera pakietów")
                                            : fmt::format("manifest nie zawiera platformy {}", settings.platform),
                             .io = {}});
        // An equal version is no update: with 1.5.0 installed, 1.5.0 gives none and 1.5.1 is
        // offered.
        if (compare(manifest->version, *current) <= 0) return std::optional<OfferedUpdate>();
        // The version is passed on as the manifest spelled it, because download_and_install
        // compares that text with the signed comment.
        return OfferedUpdate{
            .version = manifest->version_text, .notes = manifest->notes, .package = *package};
    }
    return std::unexpected(other(fmt::format("Nie udało się pobrać manifestu aktualizacji: {}", last_error)));
}

// Address, key and signature are read before anything is created or fetched, so bad settings leave
// no trace on disk. The installed program stays untouched until the final rename; a failure before
// it leaves the old version in place, and TempFile removes the download.
std::expected<void, UpdaterError> download_and_install(const UpdateSettings& settings, const OfferedUpdate& update,
                                                       const DownloadProgress& progress, std::stop_token stop) {
    if (settings.installed_program.empty()) return std::unexpected(other("Brak programu do zastąpienia"));
    const auto& package = update.package;
    if (!is_https(package.url))
        return std::unexpected(other(fmt::format("Adres paczki nie używa https: {}", package.url)));
    auto key = crypto::minisign::read_public_key_base64(settings.public_key);
    if (!key) return std::unexpected(other(key.error()));
    auto signature = crypto::minisign::read_signature(package.signature);
    if (!signature) return std::unexpected(other(signature.error()));

    // Beside the program, so the final rename replaces it in one step on the same file system.
    TempFile temp;
    std::string name = (settings.installed_program.parent_path() / ".fakton-update-XXXXXX").string();
    // mkstemp overwrites the six X's in `name` with the chosen suffix and creates the file
    // readable and writable by its owner only. The path is recorded afterwards, once it names a
    // real file.
    temp.fd = ::mkstemp(name.data());
    if (temp.fd < 0) return std::unexpected(io_error("Nie można utworzyć pliku tymczasowego aktualizacji", errno));
    temp.path = name;

    // The announced size is also the reply limit.
    auto client = util::HttpClient::create(client_options(settings, std::chrono::minutes(30), package.size));
    if (!client) return std::unexpected(other(client.error()));
    std::uint64_t received = 0;
    int write_error = 0;
    // The callback runs for each piece and writes it at once, so the package is never held in
    // memory as a whole. Returning false stops the transfer.
    auto reply = client->get_streamed(
        package.url, {},
        [&](std::string_view chunk, std::optional<std::uint64_t> announced) {
            // write may take less than it was given: of 16384 bytes it may accept 10000, and the
            // next round writes the other 6384.
            for (std::size_t done = 0; done < chunk.size();) {
                const ssize_t wrote = ::write(temp.fd, chunk.data() + done, chunk.size() - done);
                // A signal interrupted the call before it wrote anything; the same bytes are tried
                // again.
                if (wrote < 0 && errno == EINTR) continue;
                if (wrote <= 0) {
                    // A result of 0 sets no errno, so EIO stands in for it. Trying again could
                    // loop without progress.
                    write_error = wrote < 0 ? errno : EIO;
                    return false;
                }
                done += static_cast<std::size_t>(wrote);
            }
            received += chunk.size();
            if (progress) progress(received, announced);
            return true;
        },
        std::move(stop));
    // Looked at before `reply`, so that the disk's error is reported whatever the client returns
    // for a transfer the callback stopped. Its code also matters to install_error, which treats a
    // read-only file system differently from other failures.
    if (write_error != 0) return std::unexpected(io_error("Nie można zapisać pobranej aktualizacji", write_error));
    if (!reply)
        return std::unexpected(other(fmt::format("Nie udało się pobrać aktualizacji: {}", reply.error().message)));
    if (reply->status < 200 || reply->status >= 300)
        return std::unexpected(
            other(fmt::format("Nie udało się pobrać aktualizacji: {}", util::http_status_text(reply->status))));
    if (const auto& body_error = reply->body_error)
        return std::unexpected(other(fmt::format("Nie udało się pobrać aktualizacji: {}", *body_error)));
    // The limit above only bounds the size from above; this also turns away a package that ended
    // too early.
    if (received != package.size)
        return std::unexpected(
            other(fmt::format("Pobrana aktualizacja ma {} bajtów zamiast {}", received, package.size)));
    logger()->info("Pobieranie zakończone, instalowanie...");
    // The data must reach the disk before the rename; otherwise a power cut could leave the
    // program's name pointing at an incomplete file.
    if (::fsync(temp.fd) != 0) return std::unexpected(io_error("Nie można zapisać pobranej aktualizacji", errno));

    // Checks the file as written, after the last write and before the rename, so a package that
    // fails here does not replace the program.
    if (auto verified = crypto::minisign::verify_file(*key, *signature, temp.path); !verified)
        return std::unexpected(other(verified.error()));
    // The manifest's version is not signed; the signed comment must name the same one.
    if (signature->trusted_comment != "version:" + update.version)
        return std::unexpected(other(fmt::format("Podpis aktualizacji dotyczy innej wersji niż {}", update.version)));

    // The new program keeps the permissions of the one it replaces (a 0700 program stays
    // private); it must stay runnable by its owner.
    struct stat current {};
    // mkstemp's mode has no execute bit, so one must be set. 0755 stays 0755, 0644 becomes 0744,
    // and bits above 0777 such as setuid are dropped. If the old program can't be examined, 0755
    // is used.
    const mode_t mode = ::stat(settings.installed_program.c_str(), &current) == 0 ? (current.st_mode & 0777) | 0100 : 0755;
    if (::fchmod(temp.fd, mode) != 0) return std::unexpected(io_error("Nie można nadać uprawnień aktualizacji", errno));
    ::close(temp.fd);
    // Keeps the destructor from closing the same number again, which another thread may have been
    // given by then.
    temp.fd = -1;
    // Replaces the name in one step: whoever opens the program gets either the old file or the new
    // one. The running process keeps using the old file.
    if (::rename(temp.path.c_str(), settings.installed_program.c_str()) != 0)
        return std::unexpected(io_error("Nie można zastąpić programu aktualizacją", errno));
    // The temporary name no longer belongs to this download, so the destructor must not unlink it.
    temp.kept = true;
    return {};
}

std::string not_installable_text(std::string_view download_page) {
    std::string_view page = download_page;
    if (page.starts_with("https://")) page.remove_prefix(8);
    return fmt::format("Tej wersji nie da się zainstalować z poziomu aplikacji. Pobierz instalator ze strony {}.",
                       page);
}

// Separates obstacles a retry won't remove from the rest. When the program's directory can't be
// written, mkstemp fails with EACCES and the user is sent to the download page; a full disk
// (ENOSPC) gives UNKNOWN with the system's message.
util::AppError install_error(const UpdaterError& error, bool installing, std::string_view download_page) {
    const bool not_installable =
        error.kind == UpdaterError::Kind::cross_device ||
        (error.kind == UpdaterError::Kind::io &&
         (error.io == std::errc::permission_denied || error.io == std::errc::read_only_file_system));
    if (installing && not_installable)
        return util::AppError("UPDATE_NOT_INSTALLABLE", not_installable_text(download_page));
    return util::AppError("UNKNOWN", error.message);
}

namespace {

// Used when the manifest has no package for this installation. The request carries no usage
// headers, and an offer from here points to the download page instead of being installed in place.
util::Result<std::optional<UpdateInfo>> check_releases_list(const UpdateSettings& settings) {
    auto client = util::HttpClient::create(client_options(settings, std::chrono::seconds(15), kReleaseListBytes));
    if (!client) {
        logger()->warn("Nie udało się zbudować klienta HTTP: {}", client.error());
        return std::unexpected(std::move(client.error()));
    }
    // The branches below run in order and stop at the first obstacle, so `failure` holds exactly
    // one reason and is logged in one place. Only a complete reply reaches the decoding branch,
    // which returns by itself.
    std::string failure;
    if (settings.releases_url.empty()) {
        failure = "Nie ustawiono adresu listy wydań";
    } else if (!is_https(settings.releases_url)) {
        failure = fmt::format("Adres listy wydań nie używa https: {}", settings.releases_url);
    } else if (auto reply = client->get(settings.releases_url); !reply) {
        failure = std::move(reply.error());
    } else if (reply->status < 200 || reply->status >= 300) {
        failure = util::http_status_text(reply->status);
    } else if (const auto& body_error = reply->body_error) {
        failure = *body_error;
    } else {
        auto entries = read_release_list(reply->body);
        if (!entries) {
            logger()->warn("Lista wydań ma nieoczekiwany kształt: {}", entries.error());
            return std::unexpected(std::move(entries.error()));
        }
        auto current = parse_semver(settings.current_version);
        if (!current) return std::unexpected(current.error());
        return newest_release(*entries, *current, installer_suffixes(), settings.download_page);
    }
    logger()->warn("Nie udało się pobrać listy wydań: {}", failure);
    return std::unexpected(std::move(failure));
}

// The updater is usable only with an endpoint and a readable key.
util::Result<void> build_updater(const UpdateSettings& settings) {
    // Needs no network. The key isn't used for checking, yet an unreadable one also stops
    // check_for_updates, so no update is offered from the manifest that could not be verified
    // later.
    if (settings.manifest_urls.empty())
        return std::unexpected(std::string("Nie ustawiono adresu serwera aktualizacji"));
    if (auto key = crypto::minisign::read_public_key_base64(settings.public_key); !key)
        return std::unexpected(std::move(key.error()));
    return {};
}

}  // namespace

// `usage` may be null; the check then runs without the two headers.
util::Result<std::optional<UpdateInfo>> check_for_updates(const UpdateSettings& settings,
                                                          const usage::UsageInfo* usage) {
    util::HttpHeaders headers;
    if (usage != nullptr) {
        headers = {{"X-Fakton-Install", usage->install_tag()}, {"X-Fakton-Event", usage->event()}};
        for (const auto& [name, value] : headers) {
            // A line break inside a value would end the header and start another one. One bad
            // value drops both headers, and the check goes on without them.
            if (value.find_first_of("\r\n") != std::string::npos) {
                logger()->warn("Nie udało się ustawić nagłówków usage: {}",
                               fmt::format("nieprawidłowa wartość {}", name));
                // `name` refers into `headers`, so it is logged before this line, and the loop
                // must end right after it because clear() invalidates the iteration.
                headers.clear();
                break;
            }
        }
    }
    // Wrapped in a lambda so that each of its returns passes through store_update_policy below.
    const auto answer = [&]() -> util::Result<std::optional<UpdateInfo>> {
        if (auto built = build_updater(settings); !built) {
            logger()->warn("Nie udało się przygotować sprawdzania aktualizacji: {}", built.error());
            return std::unexpected(std::move(built.error()));
        }
        auto found = check_manifest(settings, headers);
        if (found) {
            if (!*found) return std::optional<UpdateInfo>();
            // No download address here: this offer is one install_update can put in place itself.
            return UpdateInfo{.version = (*found)->version,
                              .body = summarize_body((*found)->notes, (*found)->version),
                              .download_url = std::nullopt};
        }
        // Only a missing platform goes on to the release list; an unreachable service is reported
        // as an error.
        if (found.error().kind != UpdaterError::Kind::no_platform) {
            logger()->warn("Nie udało się sprawdzić aktualizacji: {}", found.error().message);
            return std::unexpected(std::move(found.error().message));
        }
        // A packaged installation would have the answer replaced by "none" anyway, so the second
        // request is spared.
        if (commands::cli::is_packaged()) return std::optional<UpdateInfo>();
        logger()->info("Manifest nie zawiera tej platformy ({}) — sprawdzam listę wydań", found.error().message);
        return check_releases_list(settings);
    }();
    return store_update_policy(commands::cli::is_packaged(), answer);
}

// Success means the new file is in place; the running process is still the old program, and this
// function does not restart it.
std::expected<void, util::AppError> install_update(const UpdateSettings& settings) {
    if (commands::cli::is_packaged())
        return std::unexpected(
            util::AppError("UPDATE_NOT_INSTALLABLE", "Ta wersja aplikacji aktualizuje się przez Microsoft Store"));
    // Missing or unreadable settings can't be mended by trying again, so the user is pointed to
    // the download page instead of getting UNKNOWN.
    if (auto built = build_updater(settings); !built) {
        logger()->error("Nie udało się przygotować instalacji aktualizacji: {}", built.error());
        return std::unexpected(util::AppError("UPDATE_NOT_INSTALLABLE", not_installable_text(settings.download_page)));
    }
    // Asks again instead of taking over an earlier answer, so the address, size and signature are
    // current. No usage headers are sent this time.
    auto found = check_manifest(settings, {});
    if (!found) {
        if (found.error().kind == UpdaterError::Kind::no_platform) {
            logger()->warn("Próba instalacji na platformie spoza manifestu: {}", found.error().message);
            return std::unexpected(
                util::AppError("UPDATE_NOT_INSTALLABLE", not_installable_text(settings.download_page)));
        }
        logger()->error("Błąd sprawdzania aktualizacji przy instalacji: {}", found.error().message);
        return std::unexpected(util::AppError("UNKNOWN", found.error().message));
    }
    const std::optional<OfferedUpdate>& offered = *found;
    // The manifest no longer names a newer version, for instance because a release was withdrawn
    // after the user saw the offer.
    if (!offered) {
        logger()->warn("Aktualizacja zniknęła między sprawdzeniem a próbą instalacji");
        return std::unexpected(
            util::AppError("UPDATE_NOT_AVAILABLE", "Aktualizacja nie jest już dostępna. Sprawdź ponownie za chwilę."));
    }
    auto installed =
        download_and_install(settings, *offered, [](std::uint64_t received, std::optional<std::uint64_t> total) {
            // `total` is the size the server announced, which may be absent; `received` grows with
            // each written piece.
            if (total) {
                logger()->info("Pobieranie aktualizacji: {} / {}", received, *total);
            } else {
                logger()->info("Pobieranie aktualizacji: {} (rozmiar nieznany)", received);
            }
        });
    if (!installed) {
        logger()->error("Błąd instalacji aktualizacji: {}", installed.error().message);
        // `true` marks a failed installation, which lets install_error choose the download-page
        // message.
        return std::unexpected(install_error(installed.error(), true, settings.download_page));
    }
    logger()->info("Aktualizacja zainstalowana, restart aplikacji...");
    return {};
}

}  // namespace fakton::updates
