// The UPO data member read as it arrives: whatever the chunks and however many records stay
// in memory, the same receipts and faults as the whole member's reader gives.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backup/restore_upo.hpp"
#include "records/json_record.hpp"
#include "restore/restore_support.hpp"
#include "support/temp_dir.hpp"

namespace fakton::test {
namespace {

using backup::ArchiveUpoData;
using backup::UpoDataExport;

UpoDataExport receipt(int n, std::string xml) {
    return {.upo = {.ksef_number = "5265877635-20250301-0100" + std::to_string(10 + n) + "-0" + std::to_string(n),
                    .ksef_reference_number = std::nullopt,
                    .verification_code = "kod-" + std::to_string(n),
                    .upo_timestamp = "2025-03-01T10:00:0" + std::to_string(n) + "+01:00",
                    .qr_code_url = std::nullopt},
            .upo_xml = std::move(xml)};
}

constexpr std::size_t kChunks[] = {1, 7, 4096};

TEST(RestoreUpoStream, ReceiptsAsTheWholeReaderReadsThemKeptOrSpooled) {
    TempDir dir;
    // A document with quotes, escapes and brackets must not cut an element.
    const std::vector<UpoDataExport> archived{
        receipt(1, "<UPO a=\"],[{\">\\</UPO>\n"), receipt(2, std::string(20'000, 'u')), receipt(3, "")};
    const std::string text = records::write_json_indented(archived);
    const struct {
        std::size_t keep_bytes;
        std::size_t kept;
    } keeps[] = {{ArchiveUpoData::kKeepBytes, 3}, {0, 0}, {1'000, 1}};
    for (const std::size_t chunk : kChunks)
        for (const auto& keep : keeps) {
            SCOPED_TRACE(testing::Message() << chunk << " bytes a chunk, " << keep.keep_bytes << " to keep");
            auto held_upo = read_in_chunks<ArchiveUpoData>(dir.path(), text, chunk, keep.keep_bytes);
            auto& upo = *held_upo;
            ASSERT_FALSE(upo.parse_error()) << *upo.parse_error();
            ASSERT_EQ(upo.size(), 3U);
            EXPECT_EQ(upo.kept(), keep.kept);
            for (std::size_t n = 0; n < archived.size(); ++n) {
                auto read = upo.read(n);
                ASSERT_TRUE(read) << read.error();
                EXPECT_EQ(*read, archived[n]);
            }
        }
}

TEST(RestoreUpoStream, FaultsAreNamedAsTheWholeReaderNamesThem) {
    TempDir dir;
    const std::string good = records::write_json_indented(receipt(1, "<UPO/>"));
    std::string wrong_type = good;
    wrong_type.replace(wrong_type.find("\"verification_code\": \"kod-1\""), 28, "\"verification_code\": 5");
    // A member that is no array is told where it is, blanks before it counted too.
    const std::vector<std::string> texts{"{}", "\n\n   {\"a\": 1}", "[\n  " + good + ",\n  " + wrong_type + "\n]", "[\n  " + good + ",\n  []\n]"};
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        auto all = records::read_json_text<std::vector<UpoDataExport>>(text, text.size() + 1);
        ASSERT_FALSE(all);
        for (const std::size_t chunk : kChunks) {
            auto held_upo = read_in_chunks<ArchiveUpoData>(dir.path(), text, chunk);
            auto& upo = *held_upo;
            ASSERT_TRUE(upo.parse_error()) << chunk;
            EXPECT_EQ(*upo.parse_error(), "Nieprawidłowe dane UPO: " + all.error()) << chunk;
        }
    }
    // Text that is not UTF-8 is the archive's reading error, named by the member.
    auto held_bad = read_in_chunks<ArchiveUpoData>(dir.path(), "[\n  \"\xff\"\n]", 4096);
    auto& bad = *held_bad;
    ASSERT_TRUE(bad.read_error());
    EXPECT_EQ(*bad.read_error(), "Błąd odczytu 'upo_data.json': zawartość nie jest poprawnym tekstem UTF-8");
}

}  // namespace
}  // namespace fakton::test
