// The object members (an object of arrays of records) read as they arrive: whatever the chunks,
// the same rows and faults as the whole member's reader gives, the keys and their rules taken
// from the record's own reader.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backup/restore_tables.hpp"
#include "records/json_record.hpp"
#include "support/temp_dir.hpp"

namespace fakton::test {
namespace {

namespace b = backup;
using whitelist::store::JournalExport;

// The sizes run from a boundary after every byte to a whole short text in a single write.
constexpr std::size_t kObjectStreamChunks[] = {1, 7, 4096};

// Throws instead of asserting, because the fatal assertions of GoogleTest return nothing and so
// cannot be used in a function with a result. The exception fails the test that called it.
backup::Spool spool(const TempDir& dir) {
    auto opened = backup::Spool::open(dir.path());
    if (!opened) throw std::runtime_error(opened.error());
    return std::move(*opened);
}

// Gives a member its text in the order it needs: begin(), the chunks, end(). substr() shortens the
// last chunk, so 10 bytes at 7 a chunk arrive as 7 and 3. An empty text means no write at all, and
// a chunk of 0 would loop for ever. Feeding the same member again replaces what it held.
template <class Member>
void feed(Member& member, std::string_view text, std::size_t chunk) {
    member.begin();
    for (std::size_t at = 0; at < text.size(); at += chunk) member.write(text.substr(at, chunk));
    member.end();
}

// The order of the two member pointers decides where the rows are found: sync_state through
// first(), synced_numbers through second(). Each call opens two new spools, so readers made in
// turn share none.
std::unique_ptr<b::ArchiveSyncState> sync_state(const TempDir& dir) {
    return std::make_unique<b::ArchiveSyncState>(b::kSyncStateMember, "Nieprawidłowe dane synchronizacji", spool(dir),
                                                 spool(dir), &b::SyncStateExport::sync_state,
                                                 &b::SyncStateExport::synced_numbers);
}

// Here the subjects are read through first() and the accounts through second().
std::unique_ptr<b::ArchiveJournal> journal(const TempDir& dir) {
    return std::make_unique<b::ArchiveJournal>(b::kWhitelistMember, "Nieprawidłowy dziennik białej listy VAT",
                                               spool(dir), spool(dir), &JournalExport::subjects,
                                               &JournalExport::accounts);
}

// Three rows for each array, with strings chosen to mislead a search for the end of a row: quotes
// and brackets in the second subject type, "]}" at the end of every number.
b::SyncStateExport archived_state() {
    b::SyncStateExport s;
    for (int n = 1; n <= 3; ++n) {
        // updated_at is u and one backslash, written in JSON as "u\\". Taking the second backslash
        // for an escape of the closing quote would carry the string on into the next field.
        s.sync_state.push_back({.id = 100 + n, .company_id = 1, .subject_type = n == 2 ? "Sub\"],[{}ject2" : "Subject1",
                                .last_sync_at = "2025-03-0" + std::to_string(n), .total_synced_count = n,
                                .created_at = "c", .updated_at = "u\\"});
        s.synced_numbers.push_back({.company_id = 1, .ksef_number = "K-" + std::to_string(n) + "]}", .synced_at = "s"});
    }
    return s;
}

// Every row the stream kept, as the whole reader reads them.
void expect_rows(b::ArchiveSyncState& streamed, const b::SyncStateExport& whole) {
    // The sizes are asserted first, as the loops below use the whole reader's indexes on the
    // streamed rows. A failed assertion leaves this helper only, and the calling test goes on.
    ASSERT_EQ(streamed.first().size(), whole.sync_state.size());
    ASSERT_EQ(streamed.second().size(), whole.synced_numbers.size());
    std::vector<std::int64_t> ids;
    for (std::size_t n = 0; n < whole.sync_state.size(); ++n) {
        auto read = streamed.first().read(n);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, whole.sync_state[n]);
        ids.push_back(whole.sync_state[n].id);
    }
    // The ids are compared for the first array only; the second one's records are checked by
    // reading them.
    EXPECT_EQ(streamed.first().ids(), ids);
    for (std::size_t n = 0; n < whole.synced_numbers.size(); ++n) {
        auto read = streamed.second().read(n);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, whole.synced_numbers[n]);
    }
}

// Texts that differ in form but are accepted by the whole reader must give the same rows from the
// stream.
TEST(RestoreObjectStream, RowsAsTheWholeReaderReadsThem) {
    TempDir dir;
    const b::SyncStateExport state = archived_state();
    // Kept as finished JSON arrays, to be set into texts whose keys, order and spacing are written
    // by hand.
    const std::string cursors = records::write_json_compact(state.sync_state);
    const std::string numbers = records::write_json_compact(state.synced_numbers);
    const std::vector<std::string> texts{
        records::write_json_indented(state),
        records::write_json_compact(state),
        // Keys in another order, keys the record does not know (their values skipped, whatever
        // they hold), a key written with an escape.
        R"({"x": {"sync_state": [1, "]"]}, "synced_numbers": )" + numbers + R"(, "y": [[], "}", {"a": [null]}],
            "sync\u005fstate": )" + cursors + R"(, "z": null})",
        // The form of a record as an array of its fields.
        "\n [" + cursors + ",\n" + numbers + "]",
        "{ \"sync_state\" : [ ] ,\n\"synced_numbers\":[]}  \n",
    };
    for (const auto& text : texts) {
        // The rows expected come from this reading and not from the archived state, as the last
        // text has two empty arrays.
        const auto whole = records::read_json_text<b::SyncStateExport>(text);
        ASSERT_TRUE(whole) << whole.error();
        for (const std::size_t chunk : kObjectStreamChunks) {
            SCOPED_TRACE(testing::Message() << chunk << " bytes a chunk: " << text.substr(0, 60));
            auto streamed = sync_state(dir);
            feed(*streamed, text, chunk);
            ASSERT_FALSE(streamed->parse_error()) << *streamed->parse_error();
            // Bad bytes are reported apart from bad syntax, so both are ruled out before the rows
            // are compared.
            ASSERT_FALSE(streamed->read_error()) << *streamed->read_error();
            expect_rows(*streamed, *whole);
        }
    }
}

// Covers faults of the root value, of the keys, of the arrays and of single rows. The messages
// must match to the last character, position included.
TEST(RestoreObjectStream, FaultsAreNamedAsTheWholeReaderNamesThem) {
    TempDir dir;
    // A fault deep in the second array: told at its line in the member.
    b::SyncStateExport many = archived_state();
    // Forty plain rows push the fault many lines down, so a line counted from the start of the
    // array or row would be seen to be wrong.
    for (int n = 0; n < 40; ++n) many.synced_numbers.push_back({.company_id = 1, .ksef_number = "K", .synced_at = "s"});
    std::string deep = records::write_json_indented(many);
    // 18 is the length of the text replaced: 13 for the quoted key, 2 for the colon and space, 3
    // for "K". rfind takes the last of the forty rows; the three rows before them have longer
    // numbers and do not match.
    deep.replace(deep.rfind("\"ksef_number\": \"K\""), 18, "\"ksef_number\": 5");
    const std::string numbers = records::write_json_compact(archived_state().synced_numbers);
    // A key written with an escape counts as a repeat of the plain one. In the array form two
    // elements are required: one is too few and three too many. In the last text substr(1) drops
    // the opening bracket of the numbers, since the array has been opened by hand before the
    // faulty row.
    const std::vector<std::string> texts{
        deep,
        "{\n  \"sync_state\": []\n}",
        R"({"sync_state": [], "synced_numbers": [], "sync_state": []})",
        R"({"sync_state": [], "synced_numbers": [], "sync\u005fstate": {}})",
        R"({"sync_state": null, "synced_numbers": []})",
        "{\"synced_numbers\":\n  {\"a\": [1]}, \"sync_state\": []}",
        R"({"synced_numbers": "x", "sync_state": []})",
        R"({"synced_numbers": 15, "sync_state": []})",
        R"({"sync_state": [1], "synced_numbers": []})",
        R"({"sync_state": [], "synced_numbers": [{"company_id": 1, "ksef_number": "a", "synced_at": "b", "ksef_number": "c"}]})",
        R"({"sync_state": [], "synced_numbers": []} x)",
        "5",
        "\n\n   [[], 5]",
        R"(["x"])",
        "[[], " + numbers + ", 3]",
        // A quote inside a literal of a row: named where it is, not at the member's end.
        "{\"sync_state\": [],\n \"synced_numbers\": [{\"company_id\": tru\"e}, " + numbers.substr(1) + "}",
    };
    for (const auto& text : texts) {
        const auto whole = records::read_json_text<b::SyncStateExport>(text);
        // Guards the list itself: a text that the whole reader accepts has no message to compare
        // with.
        ASSERT_FALSE(whole) << text;
        for (const std::size_t chunk : kObjectStreamChunks) {
            SCOPED_TRACE(testing::Message() << chunk << " bytes a chunk: " << text.substr(0, 60));
            auto streamed = sync_state(dir);
            feed(*streamed, text, chunk);
            ASSERT_TRUE(streamed->parse_error());
            EXPECT_EQ(*streamed->parse_error(), "Nieprawidłowe dane synchronizacji: " + whole.error());
        }
    }
}

// The place of each misplaced quote is written out, and both the whole reader and the stream are
// held to it.
TEST(RestoreObjectStream, AQuoteOutOfPlaceIsNamedWhereItIs) {
    TempDir dir;
    const std::string numbers = records::write_json_compact(archived_state().synced_numbers);
    // Taken as a string's start, such a quote turns every string after it inside out: the
    // reading ran on to the member's end and named that.
    const struct {
        std::string text;
        std::string place;
    } cases[] = {
        {"{\"sync_state\": [], \"synced_numbers\": " + numbers + ",\n \"x\": fal\"se}", "line 2, column 10"},
        {"{\"sync_state\": [], \"synced_numbers\": " + numbers + ",\n \"x\": [\"a\"b\"]}", "line 2, column 11"},
        {"{\"x\": fal\"se,\n \"sync_state\": [], \"synced_numbers\": " + numbers + "}", "line 1, column 10"},
        {"{\"x\": [1, \"a\" \"b\"],\n \"sync_state\": [], \"synced_numbers\": " + numbers + "}", "line 1, column 17"},
        {"{\"sync_state\": [],\n \"x\": {\"a\": 12\"}, \"synced_numbers\": " + numbers + "}", "line 2, column 19"},
        {"{\"sync_state\": [],\n \"x\": {\"a\": 1.\"}, \"synced_numbers\": " + numbers + "}", "line 2, column 15"},
    };
    for (const auto& [text, place] : cases) {
        const auto whole = records::read_json_text<b::SyncStateExport>(text);
        ASSERT_FALSE(whole) << text;
        // Checks the written place against the whole reader first, so a miscounted column shows up
        // here and not as a fault of the stream.
        ASSERT_TRUE(whole.error().starts_with("parse error at " + place + ":")) << whole.error();
        for (const std::size_t chunk : kObjectStreamChunks) {
            SCOPED_TRACE(testing::Message() << chunk << " bytes a chunk: " << text.substr(0, 60));
            auto streamed = sync_state(dir);
            feed(*streamed, text, chunk);
            ASSERT_TRUE(streamed->parse_error());
            // The wording after the place is left open; only the prefix and the position are
            // fixed.
            EXPECT_TRUE(streamed->parse_error()->starts_with("Nieprawidłowe dane synchronizacji: parse error at " +
                                                             place + ":"))
                << *streamed->parse_error();
        }
    }
}

// The journal's keys may be left out; given, they hold arrays.
TEST(RestoreObjectStream, KeysTheRecordDefaultsMayBeLeftOut) {
    TempDir dir;
    JournalExport archived;
    // Only the accounts are filled, as the second valid text has no "subjects" key.
    archived.accounts = {{.nip = "5260250274", .nrb = "61109010140000071219812874", .check_date = "d",
                          .checked_at = "t", .source = "auto", .account_assigned = true, .request_id = "R"}};
    const std::string accounts = records::write_json_compact(archived.accounts);
    // Pairs a text with the number of accounts it must give. An empty object is a valid journal
    // with no rows in either array.
    const struct {
        std::string text;
        std::size_t accounts;
    } valid[] = {{"{}", 0}, {R"({"accounts": )" + accounts + "}", 1}};
    for (const auto& [text, expected] : valid)
        for (const std::size_t chunk : kObjectStreamChunks) {
            auto streamed = journal(dir);
            feed(*streamed, text, chunk);
            ASSERT_FALSE(streamed->parse_error()) << *streamed->parse_error();
            EXPECT_EQ(streamed->first().size(), 0U);
            ASSERT_EQ(streamed->second().size(), expected);
            // With {} there is no row 0 to read.
            if (expected > 0) {
                EXPECT_EQ(*streamed->second().read(0), archived.accounts[0]);
            }
        }
    // Leaving the key out is allowed, but null in its place is refused, and so is naming it twice,
    // even with empty arrays.
    for (const std::string text : {R"({"accounts": null})", R"({"accounts": [], "accounts": []})"}) {
        const auto whole = records::read_json_text<JournalExport>(text);
        ASSERT_FALSE(whole);
        auto streamed = journal(dir);
        feed(*streamed, text, 3);
        ASSERT_TRUE(streamed->parse_error());
        EXPECT_EQ(*streamed->parse_error(), "Nieprawidłowy dziennik białej listy VAT: " + whole.error());
    }
}

TEST(RestoreObjectStream, BrokenTextStopsTheReadingAtItsPlace) {
    TempDir dir;
    const struct {
        std::string text;
        // Columns count from 1. In the first case the brace takes column 1, the quoted key 2 to 13
        // and the space 14, so the bracket found instead of a colon is at 15. When the text just
        // ends, the place is its last byte: the cut key ends at column 26.
        std::string fault;
    } cases[] = {
        {"{\"sync_state\" []}", "syntax error: expected ':' at line 1 column 15"},
        {"{\"sync_state\": [],\n 7}", "syntax error: expected a key at line 2 column 2"},
        {"{\"sync_state\": [] \"synced_numbers\": []}", "syntax error: expected ',' or '}' at line 1 column 19"},
        {"{\"sync_state\": [],\n \"synced_numbers\": [", "syntax error: unexpected end of input at line 2 column 20"},
        {"{\"sync_state\": [], \"synced", "syntax error: unexpected end of input at line 1 column 26"},
        // Cut short after a fault: the fault is named, not the end.
        {"{\"sync_state\": [], \"x\": 1 2", "trailing characters at line 1 column 27"},
        {"{\"sync_state\": [],\n \"x\": tru", "parse error at line 2, column 9: syntax error while parsing value - "
                                              "invalid literal; last read: 'tru'"},
        {"{\"sync_state\": [{\"a\": 1 2", "parse error at line 1, column 25: syntax error while parsing object - "
                                         "unexpected number literal; expected '}'"},
        // A value the record does not know, larger than one record may be, is not held either.
        {"{\n \"x\": [" + std::string(2 * b::kMaxRecordValues, ',') + "]}",
         b::record_too_large(2, 7)},
    };
    for (const auto& [text, fault] : cases)
        for (const std::size_t chunk : kObjectStreamChunks) {
            SCOPED_TRACE(testing::Message() << chunk << " bytes a chunk: " << text.substr(0, 40));
            // A new reader for each text and chunk size, so no fault can come from an earlier
            // round.
            auto streamed = sync_state(dir);
            feed(*streamed, text, chunk);
            ASSERT_TRUE(streamed->parse_error());
            EXPECT_EQ(*streamed->parse_error(), "Nieprawidłowe dane synchronizacji: " + fault);
        }
    // Bytes that are not UTF-8, in a key, a skipped value or a row, are the archive's reading error.
    for (const std::string text : {"{\"\xff\": []}", "{\"x\": \"\xc3\", \"sync_state\": []}",
                                   "{\"sync_state\": [\"\xe2\x82\"]}"}) {
        // 0xff occurs nowhere in UTF-8, 0xc3 lacks the byte that must follow it, and 0xe2 0x82 are
        // two bytes of a three-byte character. In the last two cases the closing quote comes where
        // another byte of the character is due.
        auto streamed = sync_state(dir);
        feed(*streamed, text, 4096);
        ASSERT_TRUE(streamed->read_error()) << text;
        EXPECT_EQ(*streamed->read_error(), "Błąd odczytu 'sync_state.json': zawartość nie jest poprawnym tekstem UTF-8");
    }
}

// Feeds one reader four members in turn and checks after each that neither rows nor faults of the
// one before remain.
TEST(RestoreObjectStream, ALaterMemberReplacesAnEarlierOne) {
    TempDir dir;
    auto streamed = journal(dir);
    JournalExport first;
    // One subject and one account, so that a leftover row in either array would change a count
    // below.
    first.subjects = {{.nip = "1", .check_date = "d", .checked_at = "t", .source = "auto", .request_id = "R"}};
    first.accounts = {{.nip = "1", .nrb = "2", .check_date = "d", .checked_at = "t", .source = "auto",
                       .account_assigned = true, .request_id = "R"}};
    feed(*streamed, records::write_json_indented(first), 5);
    ASSERT_FALSE(streamed->parse_error()) << *streamed->parse_error();
    // Shows that the account was really there before the next member is expected to remove it.
    ASSERT_EQ(streamed->second().size(), 1U);
    // The later member lacks the accounts: none are left of the earlier one's.
    feed(*streamed, R"({"subjects": []})", 5);
    ASSERT_FALSE(streamed->parse_error()) << *streamed->parse_error();
    EXPECT_EQ(streamed->first().size(), 0U);
    EXPECT_EQ(streamed->second().size(), 0U);
    // Nor does a fault of an earlier member stay.
    feed(*streamed, R"({"subjects": 5})", 5);
    // The fault has to be seen first, or its absence after the next member would prove nothing.
    ASSERT_TRUE(streamed->parse_error());
    feed(*streamed, records::write_json_compact(first), 5);
    EXPECT_FALSE(streamed->parse_error());
    // One subject and not two: the rows of the last member are not added to those of the first,
    // though both have the same content.
    EXPECT_EQ(streamed->first().size(), 1U);
}

}  // namespace
}  // namespace fakton::test
