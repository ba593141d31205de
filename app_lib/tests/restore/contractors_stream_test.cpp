// The contractors member read as it arrives: whatever the chunks and however many records stay
// in memory, the same contractors, warnings in the array's order, and faults where they are.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/restore_contractors.hpp"
#include "commands/restore_rows.hpp"
#include "records/json_record.hpp"
#include "restore/restore_support.hpp"
#include "support/temp_dir.hpp"

namespace fakton::test {
namespace {

using backup::ArchiveContractors;

// With chunks of 1 byte a boundary falls between any two bytes, also inside an escape or a number;
// 7 cuts at shifting places, and 4096 can hold several short elements at once.
constexpr std::size_t kChunks[] = {1, 7, 4096};

// A contractor as the export writes it, `change`d.
std::string element(std::int64_t id, const std::string& name, const nlohmann::json& change = nlohmann::json::object()) {
    // Built from the typed model, so an element has the fields of a real record, then patched as
    // JSON, which lets a test put in values the model could not hold, such as a text for a flag.
    db::models::Contractor c;
    c.id = id;
    c.name = name;
    c.created_at = c.updated_at = "2025-01-01 00:00:00";
    nlohmann::json value = records::to_json_value(c);
    // A merge patch replaces the keys it names and removes those given as null, so {"company_id",
    // nullptr} leaves an element without that key.
    value.merge_patch(change);
    return value.dump();
}

TEST(RestoreContractorsStream, DefectiveValuesReplacedAndWarnedInOrderKeptOrSpooled) {
    TempDir dir;
    // Quotes and brackets in a text must not cut an element; the defects come back replaced.
    const std::string first = element(1, "K1 \"],[{\"", {{"is_jst", "tak"}, {"company_id", 1}});
    // The second element is the one without a company_id, and it stands between two defective
    // ones, so warnings must keep their order across it.
    const std::string text =
        "[\n  " + first + ",\n  " +
        element(2, "K2", {{"email_language", "EN"}, {"nip", "1234563218"}, {"company_id", nullptr}}) + ",\n  " +
        element(3, "K3", {{"is_jst", "tak"}, {"is_gv", true}, {"email_language", "de"}, {"company_id", 1}}) + "\n]";
    // The reader that takes the whole text at once sets the expected contractors and warnings; the
    // streamed one must agree with it.
    commands::RestoreWarnings whole;
    const auto expected = commands::restored_contractors(text, whole);
    ASSERT_TRUE(expected) << expected.error();
    const std::vector<std::string> expected_warnings = std::move(whole).into_messages();
    // With fewer than two warnings the comparison below would say nothing about their order.
    ASSERT_GE(expected_warnings.size(), 2U) << testing::PrintToString(expected_warnings);
    const struct {
        std::size_t keep_bytes;
        std::size_t kept;
    } keeps[] = {{ArchiveContractors::kKeepBytes, 3}, {0, 0}, {first.size() + 10, 1}};
    // Each chunk size is paired with each memory limit. A limit of 0 keeps no record, and
    // first.size() + 10 has room for the first element but not for the second, which is far longer
    // than 10 bytes, so one is kept.
    for (const std::size_t chunk : kChunks)
        for (const auto& keep : keeps) {
            SCOPED_TRACE(testing::Message() << chunk << " bytes a chunk, " << keep.keep_bytes << " to keep");
            auto held = read_in_chunks<ArchiveContractors>(dir.path(), text, chunk, keep.keep_bytes);
            auto& contractors = *held;
            ASSERT_FALSE(contractors.parse_error()) << *contractors.parse_error();
            ASSERT_EQ(contractors.size(), 3U);
            EXPECT_EQ(contractors.kept(), keep.kept);
            EXPECT_EQ(contractors.ids(), (std::vector<std::int64_t>{1, 2, 3}));
            // These are positions in the array, not ids: position 1 is the contractor with id 2.
            ASSERT_EQ(contractors.shared(), (std::vector<std::size_t>{1}));
            // Looked at, the shared one stays for the writing to take.
            auto shared = contractors.look(1);
            ASSERT_TRUE(shared) << shared.error();
            EXPECT_EQ(shared->id, 2);
            EXPECT_EQ(shared->name, "K2");
            EXPECT_EQ(shared->nip, "1234563218");
            // Looking must not change what is held in memory, whether the record was kept or
            // spooled; the loop below still reads position 1 in full.
            EXPECT_EQ(contractors.kept(), keep.kept);
            // Taken before any read(n), so the warnings must be complete once the text has
            // arrived, even for spooled records.
            EXPECT_EQ(contractors.take_warnings().into_messages(), expected_warnings);
            for (std::size_t n = 0; n < expected->size(); ++n) {
                auto read = contractors.read(n);
                ASSERT_TRUE(read) << read.error();
                EXPECT_EQ(*read, (*expected)[n]);
            }
        }
}

TEST(RestoreContractorsStream, FaultsAreNamedAsTheWholeReaderNamesThem) {
    TempDir dir;
    // Thirty good elements with blank lines between them put the fault far from the start, so any
    // position in the message must be counted over the whole text, not from the current chunk or
    // element.
    std::string deep = "[\n";
    for (int n = 1; n <= 30; ++n) deep += "  " + element(n, "K") + ",\n\n";
    const std::string last = element(31, "a");
    // In turn: a key given twice, a key without a value, an element that is no object, an id of
    // the wrong type, and a text that is no array. For the first two, substr cuts off the closing
    // brace so that more can be added inside the element.
    const std::vector<std::string> texts{
        deep + "  " + last.substr(0, last.size() - 1) + ", \"name\": \"b\"}\n]",
        deep + "  " + last.substr(0, last.size() - 1) + ",\n    \"nip\": }\n]",
        "[" + element(1, "A") + ", 7]",
        "[" + element(1, "A") + ", " + element(2, "B", {{"id", "x"}}) + "]",
        R"({"id": 1})",
    };
    for (const auto& text : texts)
        for (const std::size_t chunk : kChunks) {
            // Shows the last 40 bytes, where the fault is; min keeps the start at 0 for a shorter
            // text, such as the 9 bytes of the last one.
            SCOPED_TRACE(testing::Message() << chunk << " bytes a chunk: " << text.substr(text.size() - std::min<std::size_t>(text.size(), 40)));
            commands::RestoreWarnings warnings;
            const auto whole = commands::restored_contractors(text, warnings);
            ASSERT_FALSE(whole);
            auto held = read_in_chunks<ArchiveContractors>(dir.path(), text, chunk);
            ASSERT_TRUE(held->parse_error());
            EXPECT_EQ(*held->parse_error(), whole.error());
        }
}

}  // namespace
}  // namespace fakton::test
