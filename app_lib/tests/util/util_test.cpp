/*
 * Checks the small shared helpers: error values and their JSON, logging an error while returning
 * its text, atomic file writes, random tokens, UTF-8 repair and ASCII-only JSON. The file tests
 * work in a temporary folder and also count its entries, so a leftover temporary file fails them.
 * The text tests run tables of inputs and hold the helpers against each other, the repair serving
 * as the measure for both the validity check and the JSON escape.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton {
namespace {

// A file that cannot be opened reads as an empty string, so a missing target shows up as a text
// mismatch.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AppErrorTest, PlainTextBecomesUnknownAndSerialisesCodeFirst) {
    util::AppError e = std::string("Nie udało się zapisać \"faktury\"");
    EXPECT_EQ(e.code, "UNKNOWN");
    EXPECT_EQ(e.message, "Nie udało się zapisać \"faktury\"");
    EXPECT_EQ(e.to_json_text(), R"({"code":"UNKNOWN","message":"Nie udało się zapisać \"faktury\""})");
    EXPECT_EQ(util::AppError::make("NO_BANK_ACCOUNT", "Faktura nie zawiera numeru rachunku bankowego.").to_json_text(),
              R"({"code":"NO_BANK_ACCOUNT","message":"Faktura nie zawiera numeru rachunku bankowego."})");
}

TEST(LogAndErrTest, JoinsContextAndCauseAndLogsOnceAtItsLevel) {
    struct Case {
        bool warn;
        std::string context;
        std::string expected;
    };
    // An empty context keeps its separator: the result is ": disk I/O error", not the bare cause.
    for (const auto& c : {Case{false, "Nie udało się załadować konfiguracji firmy", "Nie udało się załadować konfiguracji firmy: disk I/O error"},
                          Case{true, "", ": disk I/O error"}}) {
        // A new capture for each case, so the single expected line belongs to this call alone.
        test::LogCapture capture;
        auto text = c.warn ? util::log_warn_and_err(c.context, "disk I/O error")
                           : util::log_and_err(c.context, "disk I/O error");
        EXPECT_EQ(text, c.expected);
        auto lines = capture.lines("app_lib::util");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, c.expected);
        EXPECT_EQ(lines[0].level, c.warn ? spdlog::level::warn : spdlog::level::err);
    }
}

TEST(WriteAtomicTest, ReplacesContentWithRequestedPermissions) {
    test::TempDir dir;
    // The mask is set for the whole process, so it is fixed here to make 0644 predictable and put
    // back afterwards. A mask of 022 would not turn 0644 into 0600, so the second case shows the
    // effect of owner_only itself.
    const mode_t old_mask = ::umask(022);
    struct Case {
        const char* name;
        bool owner_only;
        mode_t mode;
    };
    for (const auto& c : {Case{"preferences.json", false, 0644}, Case{"daemon.json", true, 0600}}) {
        auto target = dir / c.name;
        ASSERT_TRUE(util::write_atomic(target, "first", c.owner_only));
        // The second write replaces an existing file, so the mode checked below is that of the
        // replacement.
        ASSERT_TRUE(util::write_atomic(target, "second", c.owner_only));
        EXPECT_EQ(read_file(target), "second");
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode) << c.name;
    }
    ::umask(old_mask);
    // Nothing but the two targets is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

// Opening a planted name without insisting on a new file would follow the link and overwrite the
// sentinel. The write must also still succeed although 200 names of this form are taken.
TEST(WriteAtomicTest, NeverWritesThroughAPlantedTemporaryName) {
    test::TempDir dir;
    auto sentinel = dir / "sentinel";
    { std::ofstream(sentinel) << "untouched"; }
    // Every temporary name this process could use next is taken by a link to the sentinel.
    for (int n = 0; n < 200; ++n) {
        auto planted = dir / ("state.json." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp");
        std::filesystem::create_symlink(sentinel, planted);
    }
    ASSERT_TRUE(util::write_atomic(dir / "state.json", "fresh", false));
    EXPECT_EQ(read_file(sentinel), "untouched");
    EXPECT_EQ(read_file(dir / "state.json"), "fresh");
}

TEST(WriteAtomicTest, NamesUpToTheFileSystemLimitAreWritten) {
    test::TempDir dir;
    // The temporary name once appended ".<pid>.<n>.tmp" to these and went past NAME_MAX.
    std::string polish = "x";
    // One byte for "x" and 127 times two for "ą" make 255. The leading "x" puts each letter at an
    // odd offset, so a cut at an even length, such as 2 or 240, would split one.
    for (int i = 0; i < 127; ++i) polish += "ą";  // 255 bytes: the cut must not split a letter
    // 242 bytes leave 13 for a suffix within the limit of 255, and the other two names leave none.
    for (const std::string& name : {std::string(242, 'a'), std::string(255, 'b'), polish}) {
        SCOPED_TRACE(name.size());
        ASSERT_TRUE(util::write_atomic(dir / name, "data", false));
        EXPECT_EQ(read_file(dir / name), "data");
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
}

TEST(WriteAtomicTest, FailuresLeaveNothingBehind) {
    test::TempDir dir;
    auto missing = util::write_atomic(dir / "no-such-dir" / "x.json", "data", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

    // A path ending in ".." names no file to write, and is refused with a message of its own
    // instead of a system error.
    auto no_name = util::write_atomic(dir / "..", "data", false);
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error().message(), "ścieżka pliku nie ma nazwy");

    // Renaming over a non-empty directory fails; the temporary file is removed.
    std::filesystem::create_directories(dir / "occupied" / "inner");
    auto over_dir = util::write_atomic(dir / "occupied", "data", false);
    ASSERT_FALSE(over_dir);
    // The one entry is the "occupied" folder itself.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(RandomTokenTest, SixtyFourLowercaseHexCharactersEachTimeNew) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto token = util::random_token();
        ASSERT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(token);
    }
    // The set drops duplicates, so 50 entries mean 50 different tokens. At four bits a character a
    // token has 256 bits, and a chance repeat is out of the question.
    EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace fakton

// The check answers what the repair would leave unchanged, for every kind of ill-formed byte run.
TEST(Utf8CheckTest, ValidExactlyWhenTheRepairChangesNothing) {
    // Several cases sit on either side of a limit: ED 9F BF is valid and ED A0 80 is not, F4 8F BF
    // BF is valid and F4 90 80 80 is not.
    const std::string cases[] = {
        "",
        "zwykły tekst ąęłńóśźż €",
        "\xF0\x9F\x98\x80 emoji",
        "\xF4\x8F\xBF\xBF",      // U+10FFFF
        "\xED\x9F\xBF",           // U+D7FF, below the surrogates
        "\xC0\x80",                // overlong NUL
        "\xC1\xBF",
        "\xE0\x80\xAF",           // overlong
        "\xED\xA0\x80",           // surrogate
        "\xF0\x80\x80\xAF",       // overlong
        "\xF4\x90\x80\x80",       // above U+10FFFF
        "\xF5\x80\x80\x80",
        "\xFF",
        "\x80 lone continuation",
        "cut at the end \xC5",
        "cut at the end \xE2\x82",
        "\xE2\x82 cut in the middle",
        "\xC5\xBC\xC5",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_EQ(fakton::util::text_util::is_valid_utf8(text), fakton::util::text_util::to_valid_utf8(text) == text);
    }
    // These two fix the answers themselves. The comparison above would also hold for a check that
    // accepts everything beside a repair that changes nothing.
    EXPECT_TRUE(fakton::util::text_util::is_valid_utf8("ąę"));
    EXPECT_FALSE(fakton::util::text_util::is_valid_utf8("\xC5"));
}

// The bridge's ASCII form of a reply: each character beyond ASCII becomes its escape (a
// surrogate pair above U+FFFF, U+FFFD for ill-formed bytes), and the text reads back as the
// same values.
TEST(AsciiJsonTest, EscapesEveryCharacterBeyondAsciiAndReadsBackTheSame) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {R"({"ok":true,"value":[1,2.5,null,"abc"]})", R"({"ok":true,"value":[1,2.5,null,"abc"]})"},
        {R"(["ó"])", R"(["\u00f3"])"},
        {R"({"nazwa":"Żółć Sp. z o.o."})", R"({"nazwa":"\u017b\u00f3\u0142\u0107 Sp. z o.o."})"},
        {R"(["€ 12,50"])", R"(["\u20ac 12,50"])"},
        {"[\"\xF0\x9F\x98\x80\"]", R"(["\ud83d\ude00"])"},
        {"[\"a\xC5\"]", R"(["a\ufffd"])"},
        {"[\"\xED\xA0\x80x\"]", R"(["\ufffd\ufffd\ufffdx"])"},
        {R"(["tab\tand \"quote\" \\ then ą"])", R"(["tab\tand \"quote\" \\ then \u0105"])"},
        // Long runs on both sides of the one letter, past the eight-byte steps.
        {R"(["0123456789abcdefą0123456789abcdefg"])", R"(["0123456789abcdef\u01050123456789abcdefg"])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        const std::string ascii = fakton::util::text_util::ascii_json(c.in);
        EXPECT_EQ(ascii, c.out);
        // Where char is signed, bytes from 0x80 up are negative and would pass the comparison
        // without the cast.
        EXPECT_TRUE(std::ranges::all_of(ascii, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }));
        // The parser rejects ill-formed UTF-8, so the input is repaired before the two values are
        // compared.
        EXPECT_EQ(nlohmann::json::parse(ascii), nlohmann::json::parse(fakton::util::text_util::to_valid_utf8(c.in)));
    }
}
