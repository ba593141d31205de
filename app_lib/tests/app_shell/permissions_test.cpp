// What the page may ask of the shell: granted plug-in keys, the file scope (deny over allow,
// links, picks) and the opener's URLs.

#include <gtest/gtest.h>

#include <fstream>

#include "app_shell/permissions.hpp"
#include "support/temp_dir.hpp"

namespace fakton::app_shell {
namespace {

namespace fs = std::filesystem;

// A command passes when its key is granted, the window is "main" and the page is local.
TEST(PluginGrant, OnlyGrantedKeysForTheMainWindowAndLocalPage) {
    for (const char* key : {"plugin:app|version", "plugin:dialog|open", "plugin:dialog|save", "plugin:event|emit",
                            "plugin:event|listen", "plugin:event|unlisten", "plugin:fs|open", "plugin:fs|read_text_file",
                            "plugin:fs|write", "plugin:fs|write_file", "plugin:fs|write_text_file", "plugin:path|join",
                            "plugin:path|resolve_directory", "plugin:resources|close", "plugin:shell|open"})
        EXPECT_TRUE(plugin_command_allowed(key, "main", true)) << key;
    // Keys are compared whole: "plugin:fs|read" is refused although "plugin:fs|read_text_file" is
    // granted, and so is a bare plug-in name or a page command without the prefix.
    for (const char* key : {"plugin:fs|read", "plugin:fs|seek", "plugin:fs|fstat", "plugin:fs|ftruncate",
                            "plugin:window|set_size", "plugin:fs", "plugin:nope|open", "list_invoices",
                            "plugin:updater|check", "plugin:updater|download_and_install"})
        EXPECT_FALSE(plugin_command_allowed(key, "main", true)) << key;
    // The key is a granted one here, so the refusal can come only from the window name or from the
    // page not being local.
    EXPECT_FALSE(plugin_command_allowed("plugin:app|version", "other", true));
    EXPECT_FALSE(plugin_command_allowed("plugin:app|version", "main", false));
}

// A double star crosses slashes and a single one does not. The pattern must cover the whole path,
// so "cookies" does not match "cookies2".
TEST(GlobMatch, StarStaysInOneComponent) {
    EXPECT_TRUE(glob_match("/d/**", "/d/a/b"));
    EXPECT_TRUE(glob_match("/d/fakton-*.db", "/d/fakton-test.db"));
    EXPECT_FALSE(glob_match("/d/*.db", "/d/x/y.db"));
    EXPECT_FALSE(glob_match("/d/cookies", "/d/cookies2"));
}

// Gives each test a fresh tree with two sibling folders: "data", which the scope covers, and
// "home", which it reaches only through a pick.
class FileScopeTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& dir : {data(), outside()}) fs::create_directories(dir);
        scope = std::make_unique<FileScope>(AppDirs{root / "config", data(), data(), root / "cache", data() / "logs"});
    }
    fs::path data() const { return root / "data"; }
    fs::path outside() const { return root / "home"; }
    static void touch(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    }

    // Order matters here: root is computed from dir, so dir must be declared first. It is also
    // destroyed last, after the scope.
    test::TempDir dir;
    // The temporary folder may itself be reached through a link. Resolving it first keeps the
    // paths built here comparable with resolved ones.
    fs::path root = fs::canonical(dir.path());
    std::unique_ptr<FileScope> scope;
};

TEST_F(FileScopeTest, DenyWinsOverAllowAndOutsideNeedsAPick) {
    // Only these three files are created, so the other rows also show that the answer does not
    // need the file, or even its parent folder, to exist.
    touch(data() / "export.json");
    touch(data() / "localstorage" / "x.sqlite");
    touch(outside() / "invoice.xml");
    struct Case {
        fs::path path;
        bool allowed;
    };
    // The logos folder is refused both as itself and for what lies in it. The ".." row starts
    // inside data but ends at home/invoice.xml, so a comparison of the raw text would wrongly
    // admit it. A relative path is refused outright.
    for (const Case& c : {
             Case{data() / "export.json", true},
             Case{data() / "new-file.json", true},  // not there yet: its parent decides
             Case{data() / "attachments" / "nested" / "a.pdf", true},
             Case{data() / "cookies", false},
             Case{data() / "localstorage" / "x.sqlite", false},
             Case{data() / "daemon.json", false},
             Case{data() / "fakton-production.db", false},
             Case{data() / "fakton-production.db-wal", false},
             Case{data() / "preferences.json", false},
             Case{data() / "pending_action.json", false},
             Case{data() / "logos", false},
             Case{data() / "logos" / "logo-1-abc.svg", false},
             Case{outside() / "invoice.xml", false},
             Case{data() / ".." / "home" / "invoice.xml", false},
             Case{fs::path("relative.txt"), false},
         })
        EXPECT_EQ(scope->check(c.path).has_value(), c.allowed) << c.path;
}

TEST_F(FileScopeTest, LinksCountAsWhatTheyPointTo) {
    touch(outside() / "secret.txt");
    touch(data() / "cookies");
    fs::create_symlink(outside() / "secret.txt", data() / "to-outside");
    fs::create_symlink(data() / "cookies", outside() / "to-cookies");
    // The target is never created, so the link cannot be resolved to a file. It is refused even
    // though its own name lies in the allowed folder.
    fs::create_symlink(outside() / "gone", data() / "dangling");
    EXPECT_FALSE(scope->check(data() / "to-outside"));
    // The pick names the link, but the check follows it to data/cookies, where the denial holds.
    scope->allow_picked_file(outside() / "to-cookies");
    EXPECT_FALSE(scope->check(outside() / "to-cookies")) << "a pick never opens a denied file";
    EXPECT_FALSE(scope->check(data() / "dangling"));
}

TEST_F(FileScopeTest, PicksLastAndAFolderIsNotRecursive) {
    touch(outside() / "export" / "a.xml");
    touch(outside() / "export" / "deeper" / "b.xml");
    EXPECT_FALSE(scope->check(outside() / "chosen.json"));
    // The file does not exist when picked, as with a save dialog naming a new file. The pick
    // covers that one path and not its neighbours.
    scope->allow_picked_file(outside() / "chosen.json");
    EXPECT_TRUE(scope->check(outside() / "chosen.json"));
    EXPECT_FALSE(scope->check(outside() / "other.json"));
    // A picked folder admits its direct children, including ones not written yet, but not
    // export/deeper/b.xml one level further down.
    scope->allow_picked_folder(outside() / "export");
    EXPECT_TRUE(scope->check(outside() / "export" / "a.xml"));
    EXPECT_TRUE(scope->check(outside() / "export" / "new.pdf"));
    EXPECT_FALSE(scope->check(outside() / "export" / "deeper" / "b.xml"));
}

// The scheme decides first; an empty text or a plain path has none and is refused.
TEST(OpenerScope, WebAndMailOnly) {
    for (const char* url : {"https://fakton.example/terms", "http://127.0.0.1/", "mailto:a@b.pl", "tel:+48123"})
        EXPECT_TRUE(opener_url_allowed(url)) << url;
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "smb://host/share", ""})
        EXPECT_FALSE(opener_url_allowed(url)) << url;
    // A mail may be addressed and worded, never given a local file to attach.
    EXPECT_TRUE(opener_url_allowed("mailto:a@b.pl?subject=Faktura&body=attach%20me&cc=c@d.pl"));
    // Upper and lower case, encoding and other separators make no difference. For example %61 is
    // "a", so "%61ttach" reads as "attach", and "%2561" gets there after two rounds of decoding.
    // In the accepted mail above, "attach" is only a word inside the body value.
    for (const char* url : {"mailto:a@b.pl?attach=/home/u/.local/share/pl.quell.fakton/fakton-production.db",
                            "mailto:?subject=x&Attachment=file:///etc/passwd", "mailto:a@b.pl?%61ttach=/etc/passwd",
                            "mailto:a@b.pl?ATTACH",
                            // Decoded before the mail program splits it, or decoded twice.
                            "mailto:?attach%3D/etc/passwd", "mailto:a@b.pl?subject=x%26attach=/etc/passwd",
                            "mailto:a@b.pl%3Fattachment=/etc/passwd", "mailto:?%2561ttach=/etc/passwd",
                            "mailto:a@b.pl?subject=x;attach=/etc/passwd", "mailto:a@b.pl?subject=x& attach=/x",
                            "mailto:a@b.pl?attachments=/etc/passwd"})
        EXPECT_FALSE(opener_url_allowed(url)) << url;
}

}  // namespace
}  // namespace fakton::app_shell
