/*
 * Checks how preferences.json is read, written and protected when its content is damaged. Plain
 * reads fall back to production, while checked reads and writers return an error that explains
 * what is wrong. Corrupt content is copied beside the file under a name whose suffix follows the
 * content, and the path of the copy waits as a notice until take_corrupt_preferences_notices()
 * collects it. Notices outlast a single read, so the fixture clears them before each test and
 * tests collect them before checking for new ones.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app_state/preferences.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fakton::app_state::preferences {
namespace {

namespace fs = std::filesystem;
using records::KsefEnvironment;

// Logger for reading the file and keeping copies. Messages about the chosen environment and failed
// writes are looked up under "app_lib::preferences" instead.
constexpr const char* kStore = "app_lib::preferences::store";

// Binary mode keeps the comparison exact to the byte. A file that cannot be opened reads as an
// empty string.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Opening truncates, so the given bytes replace the whole content. They are on their way to disk
// by the time the function returns, because the stream closes there.
void write_bytes(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// Files beside preferences.json whose name starts with "preferences.json.corrupt-".
std::vector<std::string> copies(const fs::path& dir) {
    std::vector<std::string> out;
    // Directory order is unspecified, so the tests compare names only where at most one copy is
    // expected and otherwise check just the size.
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("preferences.json.corrupt-"))
            out.push_back(e.path().filename().string());
    return out;
}

// Every write of this process fails with EFBIG while it lives, reads still work: how a
// test makes the copy unwritable even for root.
class NoFileWrites {
public:
    NoFileWrites() {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // The default action of SIGXFSZ ends the process. It has to be ignored before the limit
        // drops, so that a write returns EFBIG instead.
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit none = saved_;
        // Only the soft limit goes to zero. The hard limit stays as it was, which lets the
        // destructor raise the soft one again without privileges.
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
    }
    ~NoFileWrites() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        // The handler comes back after the limit, so there is no moment in which a write could
        // still exceed the limit and end the process.
        std::signal(SIGXFSZ, previous_);
    }
    // Not copyable, since a second object would restore the saved limit and handler while the
    // first still relies on its own.
    NoFileWrites(const NoFileWrites&) = delete;
    NoFileWrites& operator=(const NoFileWrites&) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

class PreferencesFileTest : public ::testing::Test {
protected:
    // Notices live outside the fixture, so ones left by an earlier test are thrown away here and
    // cannot be counted in this one.
    void SetUp() override { (void)take_corrupt_preferences_notices(); }
    test::TempDir dir;
    // Built from dir, so it has to be declared after it.
    fs::path file = dir / "preferences.json";
};

TEST_F(PreferencesFileTest, StatesOfTheFile) {
    struct Case {
        std::string name;
        std::optional<std::string> content;  // no value: no file
        KsefEnvironment env;
        // A value here also means that the checked read must fail: content is either usable or
        // gets a copy, and the loop below relies on that.
        std::optional<std::string> copy;  // the corrupt copy's suffix
        std::string warning;              // of read_preferences, if any
    };
    // The blank case holds a form feed, which JSON does not allow as whitespace, yet it counts as
    // empty and not as corrupt. A number as environment and a repeated key are treated as
    // corruption. An unknown name such as 'Production' is not: it gives a warning and the default,
    // makes no copy, and the checked read succeeds.
    const Case cases[] = {
        {"missing", std::nullopt, KsefEnvironment::production, {}, ""},
        {"blank", " \n\t\r\f ", KsefEnvironment::production, {}, ""},
        {"lone brace", "{", KsefEnvironment::production, "021fb596", ""},
        {"number", "{\"environment\": 5}", KsefEnvironment::production, "8ccae913", ""},
        {"key twice", "{\"environment\": \"demo\", \"environment\": \"test\"}", KsefEnvironment::production,
         "487066a2", ""},
        {"trailing text", "{\"environment\": \"demo\"} x", KsefEnvironment::production, "2de7f8f8", ""},
        {"null", "{\"environment\": null}", KsefEnvironment::production, {}, ""},
        {"no key", "{}", KsefEnvironment::production, {}, ""},
        {"other keys", "{\"theme\": \"dark\", \"environment\": \"demo\"}", KsefEnvironment::demo, {}, ""},
        {"capital letter", "{\"environment\": \"Production\"}", KsefEnvironment::production, {},
         "Invalid environment 'Production' in preferences: Nieprawidłowe środowisko KSeF: 'Production'. Dozwolone: "
         "test, demo, production. Falling back to 'production'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so copies from an earlier one cannot show up in the
        // listing.
        test::TempDir here;
        const auto path = here / "preferences.json";
        if (c.content) write_bytes(path, *c.content);

        test::LogCapture capture;
        // Both reads meet the same content. For corrupt cases the loop then expects one copy and
        // one notice in total, not one for each read.
        EXPECT_EQ(read_preferences(here.path()), c.env);
        auto checked = read_preferences_checked(here.path());
        EXPECT_EQ(checked.has_value(), !c.copy.has_value());
        if (c.copy) {
            const auto name = "preferences.json.corrupt-" + *c.copy;
            EXPECT_EQ(copies(here.path()), std::vector<std::string>{name});
            EXPECT_EQ(read_bytes(here / name), *c.content);
            EXPECT_EQ(take_corrupt_preferences_notices(), std::vector<std::string>{(here / name).string()})
                << "one notice for the two reads";
            ASSERT_FALSE(checked);
            EXPECT_TRUE(checked.error().corrupt);
            // Just the beginning is compared, because what follows the colon is the detail of the
            // particular error.
            EXPECT_TRUE(checked.error().reason.starts_with("plik nie jest poprawnym JSON: ")) << checked.error().reason;
            EXPECT_EQ(checked.error().backup_path, here / name);
        } else {
            EXPECT_TRUE(copies(here.path()).empty());
            EXPECT_TRUE(take_corrupt_preferences_notices().empty());
        }
        std::vector<std::string> warnings;
        for (const auto& line : capture.lines("app_lib::preferences"))
            if (line.level == spdlog::level::warn) warnings.push_back(line.message);
        // Compares the complete list of warnings, so an extra or repeated warning fails the case
        // just as a missing one does.
        EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
        if (c.content) {
            EXPECT_EQ(read_bytes(path), *c.content) << "a read never changes the file";
        }
    }
}

TEST_F(PreferencesFileTest, WriteCreatesTheFileInItsWrittenForm) {
    ASSERT_TRUE(write_preferences(dir.path(), KsefEnvironment::production));
    // The written form is indented by two spaces and has no newline at the end.
    EXPECT_EQ(read_bytes(file), "{\n  \"environment\": \"production\"\n}");
    for (auto env : {KsefEnvironment::demo, KsefEnvironment::test}) {
        ASSERT_TRUE(write_preferences(dir.path(), env));
        EXPECT_EQ(read_preferences(dir.path()), env);
    }
    // Empty preferences are written with an explicit null, which reads back as production, as the
    // "null" case above shows.
    ASSERT_TRUE(write_full_preferences(dir.path(), Preferences{}));
    EXPECT_EQ(read_bytes(file), "{\n  \"environment\": null\n}");
}

TEST_F(PreferencesFileTest, OtherKeysAreGoneAfterTheNextWrite) {
    // The extra key is no obstacle to reading, but a write builds the file from the known settings
    // alone, so "okno" does not survive it.
    write_bytes(file, "{\"environment\": \"test\", \"okno\": {\"x\": 1}}");
    EXPECT_EQ(read_preferences(dir.path()), KsefEnvironment::test);
    ASSERT_TRUE(write_preferences(dir.path(), KsefEnvironment::demo));
    EXPECT_EQ(read_bytes(file), "{\n  \"environment\": \"demo\"\n}");
}

TEST_F(PreferencesFileTest, CorruptFileIsNeverOverwrittenAndItsCopyKeptOnce) {
    write_bytes(file, "{");
    // Same content and therefore same suffix as the "lone brace" case above. The stable name is
    // what lets a later read find the copy that already exists.
    const auto copy = dir / "preferences.json.corrupt-021fb596";
    test::LogCapture capture;

    // A write looks at the present file first and gives up if it is corrupt. Otherwise switching
    // the environment would destroy the only original the user has.
    auto refused = write_preferences(dir.path(), KsefEnvironment::demo);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Nie udało się odczytać pliku ustawień preferences.json. Aplikacja nie zmieniła środowiska. Plik jest "
              "uszkodzony, a jego oryginał leży obok jako " +
                  copy.string() + ". Żeby zacząć od nowa, zamknij aplikację i usuń preferences.json.");
    EXPECT_EQ(read_bytes(file), "{");
    EXPECT_TRUE(capture.contains("app_lib::preferences", "Not switching the environment, preferences unusable: plik "
                                                         "nie jest poprawnym JSON: "));
    EXPECT_TRUE(capture.contains(kStore, ". Unusable: read-only callers use defaults, writers stop. Original file kept "
                                         "as '" + copy.string() + "'."));
    // Collecting also empties the list, so the check after the next read can tell that no second
    // notice was added.
    EXPECT_EQ(take_corrupt_preferences_notices(), std::vector<std::string>{copy.string()});

    // The same content again: the copy is found, only a debug line, no second notice.
    test::LogCapture again;
    EXPECT_EQ(read_preferences(dir.path()), KsefEnvironment::production);
    EXPECT_TRUE(take_corrupt_preferences_notices().empty());
    auto lines = again.lines(kStore);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::debug);
    EXPECT_TRUE(lines[0].message.ends_with("Original file already kept as '" + copy.string() + "'."));

    // Another corrupt content gets a copy of its own.
    write_bytes(file, "nie json");
    // The first copy stays where it is and a second appears beside it, but only the new one is
    // announced, since the earlier notice has been collected.
    EXPECT_EQ(read_preferences(dir.path()), KsefEnvironment::production);
    EXPECT_EQ(copies(dir.path()).size(), 2u);
    EXPECT_EQ(take_corrupt_preferences_notices(),
              std::vector<std::string>{(dir / "preferences.json.corrupt-23674f6c").string()});
}

TEST_F(PreferencesFileTest, CopyThatCannotBeWrittenLeavesTheUserToSaveTheFile) {
    write_bytes(file, "{");
    test::LogCapture capture;
    // Starts with a value only so that it can be assigned inside the block and examined after it.
    // The limit holds for the whole process, so it is lifted before the assertions, whose output
    // may itself go to a file.
    CheckedPreferences checked = Preferences{};
    {
        NoFileWrites no_writes;
        checked = read_preferences_checked(dir.path());
    }
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().corrupt);
    // Corrupt without a backup path is the state in which the user has to save the file by hand,
    // and both hints below tell them to copy it before deleting it.
    EXPECT_FALSE(checked.error().backup_path);
    EXPECT_TRUE(copies(dir.path()).empty());
    // The one entry left is preferences.json itself, so the failed copy did not leave a partial
    // file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary left";
    // A notice carries the path of a copy. With no copy made there is nothing to announce, and the
    // failure shows in the log and in the returned error.
    EXPECT_TRUE(take_corrupt_preferences_notices().empty());
    EXPECT_TRUE(capture.contains(kStore, "Failed to back up corrupt preferences '" + file.string() + "' to '" +
                                             (dir / "preferences.json.corrupt-021fb596").string() + "': "));
    EXPECT_TRUE(capture.contains(kStore, ". Unusable: read-only callers use defaults, writers stop. Backup failed."));
    EXPECT_EQ(checked.error().cli_hint(),
              "Plik jest uszkodzony, a kopii nie udało się zapisać. Skopiuj preferences.json w bezpieczne miejsce, "
              "potem usuń oryginał");
    EXPECT_EQ(checked.error().gui_hint(),
              "Plik jest uszkodzony, a aplikacja nie mogła zapisać jego kopii. Skopiuj preferences.json w bezpieczne "
              "miejsce, potem zamknij aplikację i usuń oryginał.");
}

TEST_F(PreferencesFileTest, UnreadableFileFallsBackForReadersAndStopsWriters) {
    fs::create_directory(file);  // a directory where the file should be: opening works, reading fails
    test::LogCapture capture;
    EXPECT_EQ(read_preferences(dir.path()), KsefEnvironment::production);
    EXPECT_TRUE(capture.contains(kStore, "Failed to read preferences from '" + file.string() +
                                             "': Is a directory. Unusable: read-only callers use defaults, writers "
                                             "stop."));
    auto checked = read_preferences_for_update(dir.path());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().reason, "nie udało się odczytać pliku: Is a directory");
    // The content was never seen, so it cannot be called corrupt: no copy is made, and the hint
    // speaks of locks and permissions instead of deleting the file.
    EXPECT_FALSE(checked.error().corrupt);
    EXPECT_EQ(checked.error().cli_hint(),
              "Sprawdź, czy plik nie jest zablokowany przez inny program i czy masz do niego uprawnienia");

    // The writer stops at the failed read, before it would replace anything, so the directory is
    // still in place afterwards.
    auto refused = write_preferences(dir.path(), KsefEnvironment::test);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Nie udało się odczytać pliku ustawień preferences.json. Aplikacja nie zmieniła środowiska. Sprawdź, czy "
              "plik nie jest zablokowany przez inny program i czy masz do niego uprawnienia.");
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_TRUE(copies(dir.path()).empty());
}

TEST_F(PreferencesFileTest, HintsForAKeptCopy) {
    // Filled in by hand to check the wording alone. The path does not have to exist, as the hint
    // only prints it.
    PreferencesUnusable kept{.reason = "x", .backup_path = fs::path("/d/preferences.json.corrupt-0a1b2c3d"),
                             .corrupt = true};
    EXPECT_EQ(kept.cli_hint(),
              "Plik jest uszkodzony, oryginał został zachowany jako /d/preferences.json.corrupt-0a1b2c3d. Żeby zacząć "
              "od nowa, usuń preferences.json");
}

TEST_F(PreferencesFileTest, FailedWriteNamesThePathAndKeepsNothing) {
    // This directory is never created, and the write does not create it either. A missing
    // preferences file is no error for a reader, so the failure comes from the writing step.
    const auto missing = dir / "brak";
    test::LogCapture capture;
    auto written = write_preferences(missing, KsefEnvironment::demo);
    ASSERT_FALSE(written);
    const auto text = "Nie udało się zapisać preferencji do '" + (missing / "preferences.json").string() +
                      "': No such file or directory";
    EXPECT_EQ(written.error(), text);
    // The returned error and the log line carry the same text, including the full path.
    EXPECT_TRUE(capture.contains("app_lib::preferences", text));
}

}  // namespace
}  // namespace fakton::app_state::preferences
