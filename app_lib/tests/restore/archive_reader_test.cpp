// The archive reader on archives built by Python's tarfile: names byte for byte, attachments
// streamed, members that are no regular file, and the limits.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <spdlog/fmt/fmt.h>

#include "backup/backup_archive.hpp"
#include "backup/restore_archive.hpp"
#include "restore/restore_support.hpp"
#include "support/temp_dir.hpp"

namespace fakton::test {
namespace {

using backup::ArchiveLimits;
using backup::read_archive;

struct Recording final : backup::AttachmentStage {
    std::map<std::string, std::string> files;
    std::size_t writes = 0;
    std::size_t ends = 0;
    std::chrono::milliseconds slow{0};  // a stage slower than the reading
    std::string current;
    bool begin(std::string_view filename) override {
        current = std::string(filename);
        files[current].clear();
        return true;
    }
    void write(std::string_view bytes) override {
        std::this_thread::sleep_for(slow);
        ++writes;
        files[current] += bytes;
    }
    void end() override { ++ends; }
};

TEST(RestoreArchive, ReadsMembersByTheirExactNames) {
    TempDir dir;
    const std::string long_name = "2025/03/" + std::string(70, 'x') + "_zażółć_gęślą_jaźń_źdźbło_" + std::string(40, 'y') +
                                  ".pdf";
    ASSERT_GT(long_name.size(), 150u);
    const std::string big(1'000'000, 'a');
    write_archive(dir / "a.tar.gz", {{.name = "./manifest.json", .data = "{}"},
                                     {.name = "products.json", .data = "[1]"},
                                     {.name = "products.json", .data = "[2]"},
                                     {.name = "attachments/", .kind = "dir"},
                                     {.name = "attachments/2025/03/a.pdf", .data = big},
                                     {.name = "attachments/" + long_name, .data = "long"},
                                     {.name = "attachments/link.pdf", .kind = "symlink", .target = "/etc/passwd"},
                                     {.name = "attachments/hard.pdf", .kind = "hardlink", .target = "products.json"},
                                     {.name = "notes.txt", .data = "zwykły tekst"}});
    Recording stage;
    auto read = read_archive(dir / "a.tar.gz", stage);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->member("manifest.json"));
    EXPECT_EQ(read->member("products.json"), "[2]");
    EXPECT_EQ(read->attachment_members, 2u);
    EXPECT_EQ(stage.files.size(), 2u);
    EXPECT_EQ(stage.files["2025/03/a.pdf"], big);
    EXPECT_GT(stage.writes, 2u);  // streamed in pieces (of at most 256 KiB), never held whole
    EXPECT_EQ(stage.files[long_name], "long");
    EXPECT_EQ(read->not_regular, (std::vector<std::string>{"attachments/link.pdf", "attachments/hard.pdf"}));

    write_archive(dir / "b.tar.gz", {{.name = "x.bin", .data = "\xff\xfe"}});
    auto bad = read_archive(dir / "b.tar.gz", stage);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Błąd odczytu 'x.bin': zawartość nie jest poprawnym tekstem UTF-8");

    // A member of no known name is only checked, as it arrives: characters cut by the end of a
    // block are whole with the next one; a cut or stray byte anywhere is found.
    std::string text = "a";
    for (int n = 0; n < 40'000; ++n) text += "ł€😀";
    std::string stray = text;
    stray.insert(200'001, "\x80");
    const struct {
        std::string data;
        bool valid;
    } unknown[] = {{text, true}, {text + "\xe2\x82", false}, {stray, false}};
    for (const auto& [data, valid] : unknown) {
        write_archive(dir / "c.tar.gz", {{.name = "notes.txt", .data = data}});
        auto checked = read_archive(dir / "c.tar.gz", stage);
        EXPECT_EQ(checked.has_value(), valid) << data.size();
        if (!valid && !checked) {
            EXPECT_EQ(checked.error(), "Błąd odczytu 'notes.txt': zawartość nie jest poprawnym tekstem UTF-8");
        }
    }

    // In the user's words; the libraries' English goes to the log.
    EXPECT_EQ(read_archive(dir / "missing.tar.gz", stage).error(),
              "Nie udało się otworzyć pliku " + (dir / "missing.tar.gz").string() + ": plik lub folder nie istnieje");
    std::ofstream(dir / "plain.txt") << "to nie jest archiwum";
    EXPECT_EQ(read_archive(dir / "plain.txt", stage).error(),
              "Błąd odczytu archiwum: plik nie jest kopią zapasową Fakton (archiwum tar.gz) albo jest uszkodzony");
}

// Only work per byte is limited: what unpacks to more than the allowed bytes per byte of the
// file, and an attachment beyond its size. A member of any size that packs like real data
// passes, and with the default limit (deflate's own ceiling) so does anything deflate packs,
// a JSON member of one byte repeated as well as an attachment.
TEST(RestoreArchive, RefusesWhatExceedsItsLimits) {
    TempDir dir;
    const ArchiveLimits small{.expansion = 10, .allowance = 1000, .attachment = 50};
    // Bytes that deflate cannot shrink much: digits of a simple generator.
    std::string digits;
    std::uint32_t x = 7;
    for (int n = 0; n < 3'000'000; ++n) digits += static_cast<char>('0' + ((x = x * 1103515245 + 12345) >> 16) % 10);
    const std::string big_member = "[\"" + digits + "\"]";
    const std::string blanks = "[" + std::string(8'000'000, ' ') + "]";
    struct Case {
        std::vector<Member> members;
        std::string error;  // empty: read
        ArchiveLimits limits{.expansion = 10, .allowance = 1000};
    };
    const std::vector<Case> cases{
        {{{.name = "invoices.json", .data = big_member}}, ""},
        {{{.name = "attachments/a.pdf", .data = digits.substr(0, 50)}}, ""},
        {{{.name = "invoices.json", .data = std::string(100'000, ' ')}},
         "Błąd odczytu 'invoices.json': kopia rozpakowuje się do ponad "},
        {{{.name = "a.json", .data = "[]"}, {.name = "attachments/b.pdf", .data = std::string(40'000, 'b')}},
         "Błąd odczytu załącznika 'b.pdf': kopia rozpakowuje się do ponad "},
        // What deflate packs best, with no allowance at all.
        {{{.name = "products.json", .data = blanks}, {.name = "attachments/b.pdf", .data = blanks}},
         "",
         {.allowance = 0}},
        {{{.name = "attachments/a.pdf", .data = std::string(51, 'a')}},
         "Błąd odczytu załącznika 'a.pdf': wpis ma 51 bajtów, a kopia może mieć najwyżej 50", small},
    };
    for (const auto& c : cases) {
        write_archive(dir / "a.tar.gz", c.members);
        Recording stage;
        auto read = read_archive(dir / "a.tar.gz", stage, c.limits);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << read.error();
            continue;
        }
        ASSERT_FALSE(read) << c.error;
        EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
    }
    // A 2 GB member in a few MB, with the default limits: refused from its header, as larger
    // than one record may be.
    write_archive(dir / "bomb.tar.gz", {{.name = "manifest.json", .data = "{}"}}, 2'000'000'000);
    EXPECT_LT(std::filesystem::file_size(dir / "bomb.tar.gz"), 16u << 20);
    Recording stage;
    const auto start = std::chrono::steady_clock::now();
    auto read = read_archive(dir / "bomb.tar.gz", stage);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), fmt::format("Błąd odczytu 'invoices.json': wpis ma 2000000000 bajtów, a kopia może mieć "
                                        "najwyżej {}",
                                        backup::kMaxRecordBytes))
        << read.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Entries that are no regular file keep a few hundred bytes of their name, the first five only,
// and their headers count against what the archive may unpack to as they are read: a megabyte
// long name is no member, yet it is unpacked.
TEST(RestoreArchive, LinkEntriesOfLongNamesKeepLittleAndCountAsUnpacked) {
    TempDir dir;
    std::vector<Member> links;
    links.reserve(40);
    for (int n = 0; n < 40; ++n)
        links.push_back({.name = fmt::format("{}/{}.pdf", n, std::string(100'000, 'l')),
                         .kind = n % 3 == 0 ? "dir" : n % 3 == 1 ? "symlink" : "hardlink",
                         .target = std::string(50'000, 't')});
    write_archive(dir / "a.tar.gz", links);
    Recording stage;
    auto read = read_archive(dir / "a.tar.gz", stage);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->not_regular_count, 26U);  // the directories passed over
    ASSERT_EQ(read->not_regular.size(), backup::ArchiveMembers::kNamesKept);
    EXPECT_EQ(read->not_regular[0], "1/" + std::string(backup::ArchiveMembers::kNameKept - 2, 'l') + "…");

    const auto refused = read_archive(dir / "a.tar.gz", stage, {.expansion = 10, .allowance = 1000});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Błąd wpisu archiwum: kopia rozpakowuje się do ponad ")) << refused.error();
}

// An archive cut off inside an attachment: the reading names the attachment, and the stage,
// slower than the reading, still gets the bytes before the cut in order and is told the
// member ended (its file closed).
TEST(RestoreArchive, AnAttachmentCutShortIsNamedAndEnded) {
    TempDir dir;
    std::string digits;
    std::uint32_t x = 11;
    for (int n = 0; n < 2'000'000; ++n) digits += static_cast<char>('0' + ((x = x * 1103515245 + 12345) >> 16) % 10);
    write_archive(dir / "a.tar.gz", {{.name = "attachments/2025/03/a.pdf", .data = digits}});
    std::filesystem::resize_file(dir / "a.tar.gz", std::filesystem::file_size(dir / "a.tar.gz") / 2);
    Recording stage;
    stage.slow = std::chrono::milliseconds(100);
    auto read = read_archive(dir / "a.tar.gz", stage);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("Błąd odczytu załącznika '2025/03/a.pdf': ")) << read.error();
    EXPECT_EQ(stage.ends, 1u);
    const std::string& got = stage.files["2025/03/a.pdf"];
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), digits.size());
    EXPECT_EQ(got, digits.substr(0, got.size()));
}

TEST(RestoreArchive, PlainRelativeNames) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"a.pdf", true},        {"2025/03/a.pdf", true}, {"", false},          {"/etc/x", false},
        {"../../x", false},     {"a/../b", false},       {"a\\..\\b", false}, {"./a", false},
        {"a//b", false},        {"a/", false},           {"..", false},       {"a/.", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [name, plain] : cases) EXPECT_EQ(backup::is_plain_relative_name(name), plain) << name;
}

}  // namespace
}  // namespace fakton::test
