// The update check and install against an HTTPS update service on loopback, with packages
// signed by minisign at test time; and the readers of what the service publishes.

#include "updates/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <random>

#include "minisign_fixture.hpp"
#include "support/fake_updates.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "usage/usage.hpp"

namespace fakton::updates {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::MinisignKey;

// The log target passed to the log lookups below; the updater's messages are expected under
// exactly this name.
constexpr const char* kTarget = "app_lib::commands::updater";
// Stands in the program file before an install. Finding it there afterwards proves that a refused
// update did not touch the file.
constexpr const char* kOldProgram = "#!/bin/sh\necho old\n";

// Fills a string from a fixed seed, so a failure can be repeated with identical bytes. Varied
// content also makes misplaced or repeated blocks show up in a comparison, which a run of one
// character would hide.
std::string random_bytes(std::size_t size) {
    std::mt19937 generator(7);  // NOLINT(cert-msc51-cpp): the same bytes every run, on purpose
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// Gives each test its own server, an installed program with old content and a package ready to be
// signed, while the two key pairs are shared by the suite. A test usually calls publish(), then
// passes settings() to the check or the install.
class UpdaterTest : public ::testing::Test {
protected:
    // key is the one settings() trusts; other exists to make signatures that are well formed but
    // foreign.
    static void SetUpTestSuite() {
        key = new MinisignKey();
        other = new MinisignKey();
    }
    static void TearDownTestSuite() {
        delete key;
        delete other;
    }
    static inline MinisignKey* key = nullptr;
    static inline MinisignKey* other = nullptr;

    void SetUp() override {
        // The mode is set after writing because a newly created file gets its permissions from the
        // umask and would not be executable.
        test::write_file(program, kOldProgram);
        ::chmod(program.c_str(), 0755);
        // The same bytes are kept in memory for serving and on disk for signing, since minisign
        // signs a file.
        test::write_file(package_file, package);
    }

    // Describes an installed 1.4.2 that trusts only key and accepts the loopback server through
    // its CA bundle. With that version, 1.5.0 counts as newer and 1.4.0 as older. Tests copy the
    // result and change single fields.
    UpdateSettings settings() const {
        return UpdateSettings{.manifest_urls = {server.base() + "/latest.json"},
                              .releases_url = server.base() + "/releases.json",
                              .download_page = "https://fakton.pl/download",
                              .public_key = key->public_base64(),
                              .ca_bundle = server.ca_bundle(),
                              .platform = "linux-x86_64",
                              .installed_program = program,
                              .current_version = "1.4.2"};
    }

    // The manifest offering `served` as `version`.
    void publish(const std::string& version, const std::string& served, const std::string& signature,
                 std::uint64_t size, const std::string& notes = "Poprawki") {
        // The served bytes, signature, size and version are independent arguments, so a test can
        // make any one of them disagree with the others. Calling publish() again replaces what
        // both addresses return.
        server.serve("/pkg", 200, served);
        const json manifest = {
            {"version", version},
            {"notes", notes},
            {"platforms",
             {{"linux-x86_64", {{"url", server.base() + "/pkg"}, {"size", size}, {"signature", signature}}}}}};
        server.serve("/latest.json", 200, manifest.dump());
    }

    // Looks for temporary update files beside the program, without descending into subdirectories.
    // True after an install means that something was not cleaned up.
    [[nodiscard]] bool leftovers() const {
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with(".fakton-update-")) return true;
        return false;
    }

    test::FakeUpdates server;
    test::TempDir dir;
    // The package has a directory of its own, so the one holding the program contains only what
    // the test and the install put there.
    test::TempDir packages;
    // Members are initialised in declaration order, so the paths must stay below the directories
    // they are built from.
    fs::path program = dir / "Fakton.AppImage";
    fs::path package_file = packages / "Fakton-1.5.0.AppImage";
    std::string package = random_bytes(300'000);
};

// Installs twice, first from a direct address and then through a redirect, and checks the content,
// the mode and the cleanup.
TEST_F(UpdaterTest, AVerifiedPackageReplacesTheProgram) {
    publish("1.5.0", package, key->sign(package_file, "version:1.5.0"), package.size());
    // Capturing starts before the first install, since the messages checked at the end are logged
    // while it runs.
    test::LogCapture logs;
    ASSERT_TRUE(install_update(settings()));
    EXPECT_EQ(test::read_text(program), package);
    struct stat info {};
    ASSERT_EQ(::stat(program.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions set in
    // SetUp().
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_FALSE(leftovers());
    // The package's address may redirect, like the "latest" download of a mirror.
    server.redirect("/latest/pkg", server.base() + "/pkg");
    // The manifest is built by hand because publish() puts the direct /pkg address in it. The
    // package itself is still served at /pkg from the earlier call.
    const json manifest = {{"version", "1.5.0"},
                           {"notes", ""},
                           {"platforms",
                            {{"linux-x86_64",
                              {{"url", server.base() + "/latest/pkg"},
                               {"size", package.size()},
                               {"signature", key->sign(package_file, "version:1.5.0")}}}}}};
    server.serve("/latest.json", 200, manifest.dump());
    // Puts the old content back; otherwise the comparison below would pass on the result of the
    // first install.
    test::write_file(program, kOldProgram);
    ASSERT_TRUE(install_update(settings()));
    EXPECT_EQ(test::read_text(program), package);
    EXPECT_TRUE(logs.contains(kTarget, "Pobieranie aktualizacji: "));
    EXPECT_TRUE(logs.contains(kTarget, "Pobieranie zakończone, instalowanie..."));
    EXPECT_TRUE(logs.contains(kTarget, "Aktualizacja zainstalowana, restart aplikacji..."));
}

// The new file has to take over the mode of the one it replaces, including modes that differ from
// the usual 0755.
TEST_F(UpdaterTest, AnUpdatedProgramKeepsItsPermissions) {
    publish("1.5.0", package, key->sign(package_file, "version:1.5.0"), package.size());
    // 0500 has no write permission even for the owner, so a read-only program must be replaceable
    // too. The installed version comes from settings(), not from the file, so 1.5.0 is newer in
    // every round.
    for (const mode_t mode : {0700, 0750, 0755, 0500}) {
        SCOPED_TRACE(mode);
        test::write_file(program, kOldProgram);
        // The mode is set after the rewrite, because the rewrite needs write permission and the
        // install has to see the mode under test.
        ASSERT_EQ(::chmod(program.c_str(), mode), 0);
        ASSERT_TRUE(install_update(settings()));
        struct stat info {};
        ASSERT_EQ(::stat(program.c_str(), &info), 0);
        // The chmod that follows gives the owner write permission again, so a read-only mode
        // cannot block the rewrite in a later round.
        EXPECT_EQ(info.st_mode & 0777, mode);
        ::chmod(program.c_str(), 0755);
    }
}

TEST_F(UpdaterTest, TheManifestFollowsRedirectsOverHttpsOnly) {
    publish("1.5.0", package, key->sign(package_file, "version:1.5.0"), package.size());
    // Searching from the end finds the colon before the port and not the one after the scheme. The
    // result keeps the colon: a base ending in :8443 gives ":8443", ready to follow another host
    // name.
    const std::string port = server.base().substr(server.base().rfind(':'));
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> hops;  // path -> Location
        const char* error;  // nullptr: the update is offered
    };
    // The limit is tested from both sides. The chain through /r4 to /latest.json has five
    // redirects and is followed; adding /r5 makes six and is refused. A loop ends at the same
    // limit, and a step down to http is refused for its scheme even though it names the same
    // server.
    const std::vector<Case> cases{
        {"same host", {{"/download/latest.json", server.base() + "/latest.json"}}, nullptr},
        {"other host", {{"/download/latest.json", "https://localhost" + port + "/latest.json"}}, nullptr},
        {"relative", {{"/download/latest.json", "/latest.json"}}, nullptr},
        {"five hops",
         {{"/download/latest.json", "/r1"}, {"/r1", "/r2"}, {"/r2", "/r3"}, {"/r3", "/r4"}, {"/r4", "/latest.json"}},
         nullptr},
        {"six hops",
         {{"/download/latest.json", "/r1"},
          {"/r1", "/r2"},
          {"/r2", "/r3"},
          {"/r3", "/r4"},
          {"/r4", "/r5"},
          {"/r5", "/latest.json"}},
         "ponad 5 przekierowań"},
        {"loop", {{"/download/latest.json", "/download/latest.json"}}, "ponad 5 przekierowań"},
        {"to http", {{"/download/latest.json", "http://127.0.0.1" + port + "/latest.json"}},
         "przekierowanie na adres bez https odrzucone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Redirects from earlier cases stay on the server, so a case has to register every hop it
        // uses. /r4, for example, leads to /latest.json in one case and to /r5 in the next.
        for (const auto& [path, location] : c.hops) server.redirect(path, location);
        auto mirror = settings();
        // Assigning the list leaves one endpoint, so no fallback can hide a redirect that failed.
        mirror.manifest_urls = {server.base() + "/download/latest.json"};
        auto found = check_for_updates(mirror, nullptr);
        if (c.error == nullptr) {
            ASSERT_TRUE(found) << found.error();
            // The result has two layers: the outer one tells whether the check worked, the inner
            // one whether there is an update to offer.
            ASSERT_TRUE(*found);
            EXPECT_EQ((*found)->version, "1.5.0");
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error(), std::string("Nie udało się pobrać manifestu aktualizacji: ") + c.error);
        }
    }
}

// Runs a full install for each kind of mismatch and expects an error, the old program content and
// no temporary files.
TEST_F(UpdaterTest, AnythingUnverifiedLeavesTheProgramIntact) {
    std::string flipped = package;
    // One changed bit keeps the size right, so the size check passes and the signature has to
    // catch it.
    flipped[123'456] ^= 0x20;
    const std::string good = key->sign(package_file, "version:1.5.0");
    struct Case {
        const char* name;
        std::string version;
        std::string served;
        std::string signature;
        std::uint64_t size;
        const char* code;
        const char* message;
    };
    // The signed trusted comment ties a package to its version, so a genuine signature for 1.6.0
    // is refused under 1.5.0, and one for 1.5.0 under 1.5.1. The size cases promise 299,990 or
    // 300,010 bytes while 300,000 are served. The older case carries a signature for 1.5.0 yet
    // reports that no update is available, so the version comparison comes before the signature.
    const std::vector<Case> cases{
        {"tampered", "1.5.0", flipped, good, package.size(), "UNKNOWN",
         "Podpis pobranej aktualizacji jest nieprawidłowy"},
        {"other key", "1.5.0", package, other->sign(package_file, "version:1.5.0"), package.size(), "UNKNOWN",
         "innego klucza"},
        {"unsigned", "1.5.0", package, "", package.size(), "UNKNOWN", "nieprawidłowy format"},
        {"signed for another version", "1.5.0", package, key->sign(package_file, "version:1.6.0"), package.size(),
         "UNKNOWN", "innej wersji"},
        {"manifest names another version", "1.5.1", package, good, package.size(), "UNKNOWN", "innej wersji"},
        {"older", "1.4.0", package, good, package.size(), "UPDATE_NOT_AVAILABLE", "Aktualizacja nie jest już dostępna"},
        {"over the size", "1.5.0", package, good, package.size() - 10, "UNKNOWN", "rozmiar"},
        {"short of the size", "1.5.0", package, good, package.size() + 10, "UNKNOWN", "bajtów zamiast"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The program file is not rewritten between cases: each one relies on the previous one
        // having left it intact.
        publish(c.version, c.served, c.signature, c.size);
        auto installed = install_update(settings());
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().code, c.code);
        // Only a fragment is looked up, because the full message may carry details such as byte
        // counts.
        EXPECT_NE(installed.error().message.find(c.message), std::string::npos) << installed.error().message;
        EXPECT_EQ(test::read_text(program), kOldProgram);
        EXPECT_FALSE(leftovers());
    }
}

TEST_F(UpdaterTest, TheCheckSendsTheUsageHeadersAndFallsBackToTheMirror) {
    publish("1.5.0", package, key->sign(package_file, "version:1.5.0"), package.size(),
            "## 1.5.0\n* Szybsza wysyłka `XML`\n");
    server.serve("/broken/latest.json", 500, "");
    auto with_mirror = settings();
    // The broken endpoint goes in front, so the working address is reached only if the check moves
    // on after a failure.
    with_mirror.manifest_urls.insert(with_mirror.manifest_urls.begin(), server.base() + "/broken/latest.json");
    const usage::UsageInfo info("upgrade", "tag-1");
    auto found = check_for_updates(with_mirror, &info);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    // The heading is skipped, and the list marker and backticks are removed from the notes.
    // download_url is null because this install can be updated from inside the program.
    EXPECT_EQ(records::write_json_compact(**found),
              R"({"version":"1.5.0","body":"Szybsza wysyłka XML","download_url":null})");
    const auto seen = server.seen();
    // Two requests, the failed one and the fallback, and both must carry the usage headers.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& request : seen) {
        EXPECT_EQ(request.headers.at("X-Fakton-Install"), "tag-1");
        EXPECT_EQ(request.headers.at("X-Fakton-Event"), "upgrade");
    }
    // Nothing newer: null; every endpoint failing: the last reason.
    publish("1.4.2", package, "", package.size());
    // The manifest offers the installed version itself, which is not newer. Its empty signature
    // does not turn the check into an error.
    auto none = check_for_updates(settings(), nullptr);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
    // With a single endpoint there is nothing to fall back to, so its status becomes the error of
    // the check.
    server.serve("/latest.json", 503, "");
    auto failed = check_for_updates(settings(), nullptr);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("503 Service Unavailable"), std::string::npos) << failed.error();
}

TEST_F(UpdaterTest, AnInstallTheManifestDoesNotServeUsesTheReleaseList) {
    // The manifest offers 1.5.0 as well, but with other notes, so the body checked below shows
    // which source was used.
    publish("1.5.0", package, key->sign(package_file, "version:1.5.0"), package.size());
    auto package_manager = settings();
    // An empty platform together with an empty program path stands for an install that cannot
    // replace itself, such as one owned by a package manager.
    package_manager.platform.clear();
    package_manager.installed_program.clear();
    server.serve("/releases.json", 200,
                 R"([{"tag_name":"v1.5.0","body":"Nowe raporty","assets":[{"name":"fakton_1.5.0_amd64.deb"}]}])");
    auto found = check_for_updates(package_manager, nullptr);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ(records::write_json_compact(**found),
              R"({"version":"1.5.0","body":"Nowe raporty","download_url":"https://fakton.pl/download"})");

    // The check may still announce the update, but installing is refused with a message pointing
    // to the download page.
    auto refused = install_update(package_manager);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "UPDATE_NOT_INSTALLABLE");
    EXPECT_EQ(
        refused.error().message,
        "Tej wersji nie da się zainstalować z poziomu aplikacji. Pobierz instalator ze strony fakton.pl/download.");

    server.serve("/releases.json", 404, "");
    auto missing = check_for_updates(package_manager, nullptr);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "404 Not Found");
    // Valid JSON of the wrong shape, an object where a list is expected, is an error and not an
    // empty list.
    server.serve("/releases.json", 200, R"({"tag_name":"v1.5.0"})");
    EXPECT_FALSE(check_for_updates(package_manager, nullptr));
}

TEST(UpdateSettings, TheEnvironmentNamesTheEndpointsAndTheProgram) {
    // The trailing slash must not be doubled when the manifest path is appended.
    test::ScopedEnv base(usage::update_base_address_env, "https://updates.example/");
    // The two spaces between the addresses must not produce an empty entry: one address from the
    // base plus two mirrors makes the three counted below.
    test::ScopedEnv mirrors(update_mirrors_env, "https://a.example/latest.json  https://b.example/latest.json");
    test::ScopedEnv appimage("APPIMAGE", "/opt/Fakton.AppImage");
    test::ScopedEnv insecure_key(update_key_env, "a2V5");
    const auto settings = settings_from_environment("1.4.2");
    ASSERT_EQ(settings.manifest_urls.size(), 3u);
    // The comparison stops at "a=" so that the test does not depend on the machine it runs on.
    EXPECT_TRUE(settings.manifest_urls[0].starts_with("https://updates.example/latest.json?v=1.4.2&t=linux&a="));
    EXPECT_EQ(settings.manifest_urls[2], "https://b.example/latest.json");
    EXPECT_EQ(settings.installed_program, "/opt/Fakton.AppImage");
    EXPECT_TRUE(settings.platform.starts_with("linux-"));
    EXPECT_EQ(settings.public_key, "a2V5");
    // A null value removes the variable. Without APPIMAGE the platform is empty, which is the
    // state that leads to the release list. The nested overrides end in reverse order, so the
    // earlier value comes back first.
    test::ScopedEnv no_appimage("APPIMAGE", nullptr);
    EXPECT_TRUE(settings_from_environment("1.4.2").platform.empty());
}

TEST(UpdateSettings, TheDownloadPageIsAnHttpsDownloadAddressUnlessSetOtherwise) {
    // Removes any value from the developer's environment, so the built-in address is what gets
    // tested.
    test::ScopedEnv unset(download_page_env, nullptr);
    const std::string page = settings_from_environment("1.4.2").download_page;
    ASSERT_TRUE(page.starts_with("https://")) << page;
    const std::string_view rest = std::string_view(page).substr(8);
    const auto slash = rest.find('/');
    ASSERT_NE(slash, std::string_view::npos) << page;
    // A slash at position 0 would mean an address without a host.
    EXPECT_NE(slash, 0u) << page;
    EXPECT_EQ(rest.substr(slash), "/download") << page;

    test::ScopedEnv set(download_page_env, "https://mirror.example/download");
    EXPECT_EQ(settings_from_environment("1.4.2").download_page, "https://mirror.example/download");
}

TEST(UpdateSettings, PlainHttpEndpointsAreRefused) {
    const UpdateSettings settings{.manifest_urls = {"http://127.0.0.1:9/latest.json"},
                                  .releases_url = {},
                                  .download_page = {},
                                  .public_key = {},
                                  .ca_bundle = {},
                                  .platform = "linux-x86_64",
                                  .installed_program = {},
                                  .current_version = "1.0.0"};
    // The message has to mention https, so an ordinary connection failure on this port would not
    // satisfy the test.
    auto found = check_manifest(settings, {});
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().message.find("https"), std::string::npos);
}

TEST(SemVerOrder, ComparesAsSemanticVersioningSays) {
    // Only neighbours are compared, so every entry must sort strictly before the next. Numeric
    // parts compare as numbers: beta.2 precedes beta.11 and 1.0.1 precedes 1.10.0, which a text
    // comparison would reverse for beta. 1.0.0 also sorts before 1.0.0+build.1, so compare() tells
    // build metadata apart.
    const std::vector<std::string> ascending{"1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                             "1.0.0-beta.2",  "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                             "1.0.0+build.1", "1.0.1",         "1.10.0",           "2.0.0"};
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        auto a = parse_semver(ascending[i]);
        auto b = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i];
        EXPECT_LT(compare(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
        // Parsing and printing must give back the same text, including the pre-release and build
        // parts.
        EXPECT_EQ(to_string(*a), ascending[i]);
    }
    // The last entry has a major number of 2 to the power of 64, one more than an unsigned 64-bit
    // integer holds; it must be refused and not wrap round to 0. Leading zeros are refused in the
    // core numbers and in numeric pre-release parts.
    for (const char* bad :
         {"1.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "V1.0.0", "1.0.0.0", "", "18446744073709551616.0.0"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(ReleaseList, TheNewestInstallableReleaseIsOffered) {
    // Both helpers dereference without a check, so the lists and current versions in the table
    // must be readable. Broken elements inside a list are fine.
    const auto entries = [](const char* text) { return *read_release_list(text); };
    const auto current = [](const char* text) { return *parse_semver(text); };
    const std::vector<std::string>& suffixes = installer_suffixes();
    const std::string page = "https://fakton.pl/download";
    struct Case {
        const char* name;
        const char* list;
        const char* current;
        std::optional<std::string> offered;
        // Null means that no message is looked up, not that nothing was logged.
        const char* logged = nullptr;
    };
    // Lower-case v prefixes are stripped, however many, but an upper-case V makes the version
    // unreadable. A pre-release is offered only to a program that is itself a pre-release. When
    // the newest release has no installer, nothing is offered, not even the complete 1.5.0 below
    // it. Elements with a missing, non-text or repeated tag_name are skipped without losing the
    // rest of the list.
    const std::vector<Case> cases{
        {"v prefix", R"([{"tag_name":"v1.5.0","assets":[{"name":"a.deb"}]}])", "1.4.2", "1.5.0"},
        {"several v", R"([{"tag_name":"vv1.5.0","assets":[{"name":"a.rpm"}]}])", "1.4.2", "1.5.0"},
        {"upper-case V", R"([{"tag_name":"V1.5.0","assets":[{"name":"a.deb"}]}])", "1.4.2", std::nullopt,
         "Żaden z 1 wpisów releases.json nie ma czytelnej wersji"},
        {"pre-release ignored", R"([{"tag_name":"1.5.0","assets":[{"name":"a.deb"}]},
                                   {"tag_name":"1.6.0-beta.1","assets":[{"name":"a.deb"}]}])",
         "1.5.0", std::nullopt},
        {"pre-release for a pre-release", R"([{"tag_name":"1.5.0","assets":[{"name":"a.deb"}]},
                                             {"tag_name":"1.6.0-beta.1","assets":[{"name":"a.AppImage"}]}])",
         "1.5.0-rc.1", "1.6.0-beta.1"},
        {"newest without installer", R"([{"tag_name":"1.6.0","assets":[{"name":"a.zip"}]},
                                        {"tag_name":"1.5.0","assets":[{"name":"a.deb"}]}])",
         "1.4.0", std::nullopt,
         "Najnowsze wydanie 1.6.0 nie ma instalatora dla tego systemu — baner ukryty. Ostatnie kompletne: 1.5.0."},
        {"upper-case suffix", R"([{"tag_name":"1.5.0","assets":[{"name":"a.DEB"}]}])", "1.4.0", std::nullopt},
        {"bad elements skipped", R"([{"name":"x"},{"tag_name":5},{"tag_name":"1.5.0","tag_name":"1.6.0"},
                                    {"tag_name":"1.5.0","assets":[{"name":"a.deb"}]}])",
         "1.4.0", "1.5.0", "Pomijam wpis releases.json o nieoczekiwanym kształcie: "},
        {"not newer", R"([{"tag_name":"1.4.0","assets":[{"name":"a.deb"}]}])", "1.4.0", std::nullopt},
    };
    for (const auto& c : cases) {
        // Created before the list is read, so messages from reading and from choosing are both
        // captured.
        test::LogCapture logs;
        const auto offer = newest_release(entries(c.list), current(c.current), suffixes, page);
        // Stopping here on a mismatch keeps the dereference of c.offered below valid.
        ASSERT_EQ(offer.has_value(), c.offered.has_value()) << c.name;
        if (offer) {
            EXPECT_EQ(offer->version, *c.offered) << c.name;
            EXPECT_EQ(offer->download_url, page);
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(logs.contains(kTarget, c.logged)) << c.name;
        }
    }
}

TEST(ReleaseNotes, TheBannerLineIsTheFirstHeadlineShortened) {
    // The text is 199 characters long. A cut at 140 falls inside the b run, after 130 a, a comma,
    // a space and 8 b. Going back to the space and dropping the comma leaves the 130 a before the
    // ellipsis.
    const std::string long_words = std::string(130, 'a') + ", " + std::string(20, 'b') + " " + std::string(46, 'c');
    struct Case {
        std::optional<std::string> notes;
        std::optional<std::string> summary;
    };
    // Headings and blank lines are skipped, and the first remaining line decides. If it only
    // announces the new version, there is no summary, even when more text follows. Exactly 140
    // characters stay whole, while 150 without a space are cut at 140. An early space is used too,
    // so the last case keeps just its first word.
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt},
        {"# Fakton 1.5.0\n- **Nowa** **wersja** 1.5.0\nWięcej zmian", std::nullopt},
        {"* Szybsza wysyłka `XML`\r\nreszta", "Szybsza wysyłka XML"},
        {"\n  \n## Nagłówek\n-  Poprawki ZUS", "Poprawki ZUS"},
        {"NOWA WERSJA v1.5.0!", std::nullopt},
        {long_words, std::string(130, 'a') + "…"},
        {std::string(150, 'x'), std::string(140, 'x') + "…"},
        {std::string(140, 'y'), std::string(140, 'y')},
        {"Źdźbło " + std::string(150, 'z'), "Źdźbło…"},
    };
    for (const auto& c : cases) EXPECT_EQ(summarize_body(c.notes, "1.5.0"), c.summary) << c.notes.value_or("(none)");
}

TEST(InstallErrors, OnlyAnInstallThatCannotReplaceTheFileIsNotInstallable) {
    using Kind = UpdaterError::Kind;
    // Builds an I/O error that differs only in its code, so the code and the installing flag alone
    // decide the outcome.
    const auto io = [](std::errc code) {
        return UpdaterError{.kind = Kind::io, .message = "zapis: błąd", .io = std::make_error_code(code)};
    };
    struct Case {
        UpdaterError error;
        bool installing;
        const char* code;
    };
    // Missing permission, a read-only file system and a move across devices mean that this install
    // cannot replace its file. A full disk can be cleared, so it stays UNKNOWN. Permission denied
    // outside an install is UNKNOWN as well.
    const std::vector<Case> cases{
        {io(std::errc::permission_denied), true, "UPDATE_NOT_INSTALLABLE"},
        {io(std::errc::read_only_file_system), true, "UPDATE_NOT_INSTALLABLE"},
        {UpdaterError{.kind = Kind::cross_device, .message = "x", .io = {}}, true, "UPDATE_NOT_INSTALLABLE"},
        {io(std::errc::permission_denied), false, "UNKNOWN"},
        {io(std::errc::no_space_on_device), true, "UNKNOWN"},
        {UpdaterError{.kind = Kind::other, .message = "x", .io = {}}, true, "UNKNOWN"},
    };
    for (const auto& c : cases) {
        const util::AppError error = install_error(c.error, c.installing, "https://fakton.pl/download");
        EXPECT_EQ(error.code, c.code) << c.error.message;
        // An unclassified error keeps its original text, so the cause is not lost.
        if (error.code == "UNKNOWN") {
            EXPECT_EQ(error.message, c.error.message);
        }
    }
    // With true as the first argument, both a found update and a failed check turn into a
    // successful result with no update. With false, the failure is passed on.
    EXPECT_FALSE(*store_update_policy(true, UpdateInfo{.version = "9.0.0", .body = {}, .download_url = {}}));
    EXPECT_FALSE(*store_update_policy(true, std::unexpected(std::string("x"))));
    EXPECT_FALSE(store_update_policy(false, std::unexpected(std::string("x"))));
}

// A program built without an update server says so at its first check, in Polish words only:
// the line stands in the log, on the terminal the window was started from and in feedback.
TEST(UpdateSettings, AProgramWithoutAnUpdateServerSaysSoInPolish) {
    // Both address fields are empty, while the platform is set, so the missing server is the only
    // reason to stop.
    const UpdateSettings none{.manifest_urls = {}, .releases_url = {}, .download_page = "https://fakton.pl/download",
                              .public_key = {}, .ca_bundle = {}, .platform = "linux-x86_64",
                              .installed_program = {}, .current_version = "1.4.2"};
    test::LogCapture logs;
    // The check runs before the install, and the expected log lines below follow that order.
    EXPECT_EQ(check_for_updates(none, nullptr), std::unexpected(std::string("Nie ustawiono adresu serwera aktualizacji")));
    EXPECT_EQ(install_update(none).error().code, "UPDATE_NOT_INSTALLABLE");
    std::vector<std::string> said;
    for (const auto& line : logs.lines(kTarget)) said.push_back(line.message);
    // The whole list is compared, so an extra line under this target fails the test as well as a
    // missing or reworded one.
    EXPECT_EQ(said, (std::vector<std::string>{
                        "Nie udało się przygotować sprawdzania aktualizacji: Nie ustawiono adresu serwera aktualizacji",
                        "Nie udało się przygotować instalacji aktualizacji: Nie ustawiono adresu serwera aktualizacji",
                    }));
}

TEST(Manifest, ReadsThisPlatformsEntry) {
    // Two platforms with different values show that the right entry is picked, and null notes must
    // be accepted.
    const std::string text =
        R"({"version":"1.5.0","notes":null,"platforms":{"linux-x86_64":{"url":"https://x/p","size":10,"signature":"s"},)"
        R"("linux-aarch64":{"url":"https://x/q","size":11,"signature":"t"}}})";
    auto manifest = read_manifest(text, "linux-aarch64");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version_text, "1.5.0");
    ASSERT_TRUE(manifest->package);
    EXPECT_EQ(manifest->package->url, "https://x/q");
    // A platform the manifest does not list is not an error: the manifest is read, but it has no
    // package.
    EXPECT_FALSE(read_manifest(text, "windows-x86_64")->package);
    // Refused in turn: a two-part version, missing platforms, platforms given as an array, a size
    // of zero, a repeated platform key and text after the closing brace. The platform asked for is
    // p, so the entries under that name are the ones examined.
    for (const char* bad :
         {R"({"version":"1.5","platforms":{}})", R"({"version":"1.5.0"})", R"({"version":"1.5.0","platforms":[]})",
          R"({"version":"1.5.0","platforms":{"p":{"url":"u","size":0,"signature":"s"}}})",
          R"({"version":"1.5.0","platforms":{"p":{"url":"u","size":1,"signature":"s"},"p":{}}})",
          R"({"version":"1.5.0","platforms":{}} x)"})
        EXPECT_FALSE(read_manifest(bad, "p")) << bad;
}

}  // namespace
}  // namespace fakton::updates
