/*
 * Checks the life of PDF previews on a real temporary directory. Writing a preview checks the file
 * name, makes a new folder with a random name under the root and puts the PDF in it; a failure
 * must leave no folder behind. Cleaning later empties the root but treats symbolic links as
 * entries to remove, not as paths to enter. The root itself comes from the user's cache directory.
 */
#include "invoice_pdf/preview_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fakton::invoice_pdf::preview_files {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_lib::preview_files";

// Just the start of a PDF header, which is enough because the tests compare bytes and do not open
// the document.
const std::vector<std::uint8_t> kPdf{'%', 'P', 'D', 'F', '-', '1', '.', '7'};

// A file that cannot be opened reads as an empty string, so a missing preview shows up as a
// content mismatch.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(PreviewFiles, FileNamesRefusedOrAccepted) {
    struct Case {
        std::string name;
        const char* error;  // nullptr: accepted
    };
    // Only the exact names "." and ".." are refused, so "..pdf" passes. The name with a NUL needs
    // its length of 7 spelled out, since a plain literal would stop after "a". The messages show
    // the name escaped: a backslash comes out doubled and the NUL as \0.
    const std::vector<Case> cases{
        {"FV 1-2024.pdf", nullptr},
        {"Faktura żółta ąę.pdf", nullptr},
        {"..pdf", nullptr},
        {"", "Nieprawidłowa nazwa pliku podglądu: \"\""},
        {".", "Nieprawidłowa nazwa pliku podglądu: \".\""},
        {"..", "Nieprawidłowa nazwa pliku podglądu: \"..\""},
        {"FV 1/2024.pdf", "Nieprawidłowa nazwa pliku podglądu: \"FV 1/2024.pdf\""},
        {"FV 1\\2024.pdf", "Nieprawidłowa nazwa pliku podglądu: \"FV 1\\\\2024.pdf\""},
        {std::string("a\0b.pdf", 7), "Nieprawidłowa nazwa pliku podglądu: \"a\\0b.pdf\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = validate_file_name(c.name);
        if (c.error == nullptr) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST(PreviewFiles, EachPreviewGetsItsOwnFolder) {
    test::TempDir dir;
    const fs::path root = dir / "cache" / "preview";  // not there yet
    // The same name is written twice, so without a folder for each the second preview would
    // replace the first.
    const auto first = write_preview(root, "FV 1-2024.pdf", kPdf);
    const auto second = write_preview(root, "FV 1-2024.pdf", kPdf);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(first->parent_path(), second->parent_path());
    for (const auto& file : {*first, *second}) {
        EXPECT_EQ(file.filename(), "FV 1-2024.pdf");
        EXPECT_EQ(file.parent_path().parent_path(), root);
        const std::string folder = file.parent_path().filename().string();
        // 32 hexadecimal digits hold 128 bits, which makes a clash between two folders practically
        // impossible.
        EXPECT_EQ(folder.size(), 32u);
        EXPECT_EQ(folder.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(read_file(file), std::string(kPdf.begin(), kPdf.end()));
        struct stat st {};
        ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
        // The mask drops the file type bits. What remains must be 0700, so other users cannot list
        // or open the preview.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }

    const auto refused = write_preview(root, "a/b.pdf", kPdf);
    ASSERT_FALSE(refused);
    // Still the two folders from above: the bad name was refused before a third one was made.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 2);
}

// A regular file stands where the root should be, so no folder can be created under it. The random
// folder name cannot be known in advance, so the message is compared up to the slash before it.
TEST(PreviewFiles, WriteFailureNamesTheFolder) {
    test::TempDir dir;
    touch(dir / "file");
    const auto result = write_preview(dir / "file", "a.pdf", kPdf);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Nie udało się utworzyć katalogu podglądu " + (dir / "file").string() + "/"))
        << result.error();
}

TEST(PreviewFiles, FileThatCannotBeCreatedLeavesNoFolderBehind) {
    test::TempDir dir;
    const fs::path root = dir / "preview";
    // The name has 304 bytes but no forbidden character, so it passes the name check and fails
    // only when the file is opened. By then the folder exists and has to be removed again, while
    // the root stays.
    const auto result = write_preview(root, std::string(300, 'a') + ".pdf", kPdf);  // past NAME_MAX
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Nie udało się zapisać podglądu PDF ")) << result.error();
    EXPECT_TRUE(fs::is_empty(root));
}

TEST(PreviewFiles, CleaningRemovesEntriesButNeverFollowsLinks) {
    test::TempDir dir;
    const fs::path root = dir / "preview";
    const fs::path outside = dir / "outside";
    fs::create_directories(root / "a1" / "deeper");
    touch(root / "a1" / "deeper" / "old.pdf");
    touch(root / "loose.pdf");
    fs::create_directories(outside);
    touch(outside / "keep.pdf");
    fs::create_directory_symlink(outside, root / "link-to-outside");

    test::LogCapture log;
    // Counts the direct entries of the root: a1 with everything in it is one, loose.pdf the second
    // and the link the third.
    EXPECT_EQ(clean_dir(root), 3u);
    EXPECT_TRUE(fs::exists(root));
    EXPECT_TRUE(fs::is_empty(root));
    // The link is gone but its target is untouched; following it would have deleted files outside
    // the preview folder.
    EXPECT_TRUE(fs::exists(outside / "keep.pdf"));
    EXPECT_TRUE(log.lines(kTarget).empty());
}

TEST(PreviewFiles, CleaningAMissingOrLinkedRoot) {
    test::TempDir dir;
    test::LogCapture log;
    // A root that was never created is a normal state: nothing is removed and nothing is logged.
    EXPECT_EQ(clean_dir(dir / "missing"), 0u);
    EXPECT_TRUE(log.lines(kTarget).empty());

    fs::create_directories(dir / "real");
    touch(dir / "real" / "keep.pdf");
    fs::create_directory_symlink(dir / "real", dir / "preview");
    // Here the root itself is the link, so the whole cleaning is skipped, and unlike the missing
    // root this is logged.
    EXPECT_EQ(clean_dir(dir / "preview"), 0u);
    EXPECT_TRUE(fs::exists(dir / "real" / "keep.pdf"));
    EXPECT_TRUE(log.contains(
        kTarget, "Podgląd PDF: " + (dir / "preview").string() + " jest dowiązaniem symbolicznym, pomijam sprzątanie"));
}

TEST(PreviewFiles, RootFollowsTheCacheDirectory) {
    test::TempDir dir;
    const char* saved = std::getenv("XDG_CACHE_HOME");
    // Copied because setenv may invalidate the pointer from getenv. The pointer is then used only
    // to tell an unset variable from an empty one.
    const std::string restore = saved ? saved : "";
    // NOLINTBEGIN(concurrency-mt-unsafe): this test runs no other thread
    ::setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
    const auto root = root_dir();
    // The environment is restored before the first assertion, because a failing ASSERT leaves the
    // test at once and would pass the changed variable on to later tests.
    if (saved)
        ::setenv("XDG_CACHE_HOME", restore.c_str(), 1);
    else
        ::unsetenv("XDG_CACHE_HOME");
    // NOLINTEND(concurrency-mt-unsafe)
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(*root, dir / "pl.quell.fakton" / "preview");
}

}  // namespace
}  // namespace fakton::invoice_pdf::preview_files
