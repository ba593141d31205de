// The archive reader on archives built by Python's tarfile: names byte for byte, attachments
// streamed, members that are no regular file, and the limits.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>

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
    std::string current;
    bool begin(std::string_view filename) override {
        current = std::string(filename);
        files[current].clear();
        return true;
    }
    void write(std::string_view bytes) override {
        ++writes;
        files[current] += bytes;
    }
    void end() override {}
};

TEST(RestoreArchive, ReadsMembersByTheirExactNames) {
    TempDir dir;
    const std::string long_name = "2025/03/" + std::string(70, 'x') + "_zażółć_gęślą_jaźń_źdźbło_" + std::string(40, 'y') +
                                  ".pdf";
    ASSERT_GT(long_name.size(), 150u);
    const std::string big(100'000, 'a');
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
    EXPECT_GT(stage.writes, 2u);  // streamed in pieces, never held whole
    EXPECT_EQ(stage.files[long_name], "long");
    EXPECT_EQ(read->not_regular, (std::vector<std::string>{"attachments/link.pdf", "attachments/hard.pdf"}));

    write_archive(dir / "b.tar.gz", {{.name = "x.bin", .data = "\xff\xfe"}});
    auto bad = read_archive(dir / "b.tar.gz", stage);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Błąd odczytu 'x.bin': stream did not contain valid UTF-8");

    EXPECT_EQ(read_archive(dir / "missing.tar.gz", stage).error(),
              "Nie udało się otworzyć pliku: No such file or directory");
    std::ofstream(dir / "plain.txt") << "to nie jest archiwum";
    EXPECT_EQ(read_archive(dir / "plain.txt", stage).error(), "Błąd odczytu archiwum: Unrecognized archive format");
}

TEST(RestoreArchive, RefusesWhatExceedsItsLimits) {
    TempDir dir;
    const ArchiveLimits small{.json_member = 100, .json_total = 150, .attachment = 50};
    struct Case {
        std::vector<Member> members;
        std::string error;
    };
    const std::vector<Case> cases{
        {{{.name = "invoices.json", .data = std::string(101, ' ')}},
         "Błąd odczytu 'invoices.json': wpis ma 101 bajtów, a kopia może mieć najwyżej 100"},
        {{{.name = "a.json", .data = std::string(100, ' ')}, {.name = "b.json", .data = std::string(60, ' ')}},
         "Błąd odczytu 'b.json': wpis ma 60 bajtów, a kopia może mieć najwyżej 50"},
        {{{.name = "attachments/a.pdf", .data = std::string(51, 'a')}},
         "Błąd odczytu załącznika 'a.pdf': wpis ma 51 bajtów, a kopia może mieć najwyżej 50"},
    };
    for (const auto& c : cases) {
        write_archive(dir / "a.tar.gz", c.members);
        Recording stage;
        auto read = read_archive(dir / "a.tar.gz", stage, small);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
    }

    // A 2 GB member in a few MB, with the default limits: refused from its header.
    write_archive(dir / "bomb.tar.gz", {{.name = "manifest.json", .data = "{}"}}, 2'000'000'000);
    EXPECT_LT(std::filesystem::file_size(dir / "bomb.tar.gz"), 16u << 20);
    Recording stage;
    const auto start = std::chrono::steady_clock::now();
    auto read = read_archive(dir / "bomb.tar.gz", stage);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Błąd odczytu 'invoices.json': wpis ma 2000000000 bajtów, a kopia może mieć najwyżej "
                            "1610612736");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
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
