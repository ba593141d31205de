// One export chunk against the fake KSeF: the request, polling in virtual time, the package
// joined from parts, unpacked and stored entry by entry, the failures of single entries, and
// the lease and range edges.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <functional>

#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "ksef/client.hpp"
#include "ksef_sync/export_chunk.hpp"
#include "ksef_sync/markers.hpp"
#include "ksef_sync/passes.hpp"
#include "support/full_disk.hpp"
#include "sync_fixture.hpp"

namespace fakton::sync_test {
namespace {

using namespace std::chrono_literals;
using ksef_sync::ChunkDirection;
using ksef_sync::ChunkRequest;

// The direction is fixed to received, so it does not depend on the document. With `to` left empty
// the chunk picks the end of its range itself, now or three months after `from`. The marks are
// written as well, so tests can read ksef_sync_state after the run.
ChunkRequest received_chunk(std::string from, std::optional<std::string> to = std::nullopt) {
    return ChunkRequest{.subject_type = ksef::SubjectType::Subject2,
                        .from = std::move(from),
                        .to = std::move(to),
                        .direction = ChunkDirection{ChunkDirection::Fixed{.received = true}},
                        .restrict_to_hwm = false,
                        .update_markers = true};
}

// The code is repeated in the description, so an expected message such as "400: opis 400" can be
// built from the code alone.
std::string status_body(int code) {
    return R"({"status":{"code":)" + std::to_string(code) + R"(,"description":"opis )" + std::to_string(code) + R"("}})";
}


// A stored (uncompressed) ZIP entry as written by hand, so a test can give it any name, claim
// any size and leave it out of the central directory.
struct ZipEntry {
    std::string name;
    std::string content;
    // Goes only into the uncompressed-size field. The compressed-size field keeps the real length
    // of the content, so the bytes that follow the entry can still be located.
    std::optional<std::uint32_t> declared = std::nullopt;  // size claimed in both headers
    // When false, the entry's local header and content are still in the file, but the directory
    // neither holds a record of it nor counts it.
    bool listed = true;                                    // in the central directory
};

// Bitwise reflected CRC-32 as ZIP uses it: the register starts as all ones and is inverted at the
// end. For each bit, `0u - (crc & 1u)` is a mask of all ones if the low bit is set and zero if
// not, so the polynomial is mixed in without a branch.
std::uint32_t crc32_of(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char c : bytes) {
        // The cast stops sign extension. Where char is signed, a byte such as 0xFF would otherwise
        // widen to 0xFFFFFFFF and flip all 32 bits of the register instead of the low eight.
        crc ^= static_cast<unsigned char>(c);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Writes each entry as local header, name and content, while the directory grows in a separate
// string. That string is appended after the last entry and followed by the end record. Keeping the
// two apart is what lets a test put an entry in the file and leave it out of the directory.
std::vector<std::uint8_t> zip_by_hand(const std::vector<ZipEntry>& entries) {
    std::string out, directory;
    // Appends the low `bytes` bytes of the value, lowest first, as ZIP requires. For example
    // 0x04034b50 in four bytes becomes 50 4B 03 04, the characters "PK" followed by 3 and 4.
    const auto put = [](std::string& to, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) to += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    std::uint16_t listed = 0;
    for (const auto& e : entries) {
        // Must be read before anything of this entry is appended, because the directory record has
        // to point at the first byte of the local header.
        const auto offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t size = e.declared.value_or(static_cast<std::uint32_t>(e.content.size()));
        const std::uint32_t crc = crc32_of(e.content);
        put(out, 0x04034b50, 4);
        // Version needed, flags, method, time and date, in the order the format fixes. Method 0
        // means stored, so the content is copied as it is. The date 0x21 is month 1, day 1; a
        // plain zero would give month and day zero.
        put(out, 20, 2), put(out, 0, 2), put(out, 0, 2), put(out, 0, 2), put(out, 0x21, 2);
        // Compressed size first, then uncompressed size. Stored content normally has both equal.
        // With `declared` set they differ: four bytes of content claiming 63 MiB give 4 and
        // 66060288.
        put(out, crc, 4), put(out, static_cast<std::uint32_t>(e.content.size()), 4), put(out, size, 4);
        put(out, static_cast<std::uint32_t>(e.name.size()), 2), put(out, 0, 2);
        out += e.name + e.content;
        // Skipped only after the local part is written, so the offsets of later entries still take
        // these bytes into account, while the count and the directory do not see the entry.
        if (!e.listed) continue;
        ++listed;
        put(directory, 0x02014b50, 4);
        // The directory record starts with two version fields where the local header has one, so
        // each field they share sits two bytes further on here. The sizes must repeat what the
        // local header said, or the two headers would disagree for a reason no test asked for.
        put(directory, 20, 2), put(directory, 20, 2), put(directory, 0, 2), put(directory, 0, 2);
        put(directory, 0, 2), put(directory, 0x21, 2);
        put(directory, crc, 4), put(directory, static_cast<std::uint32_t>(e.content.size()), 4), put(directory, size, 4);
        put(directory, static_cast<std::uint32_t>(e.name.size()), 2), put(directory, 0, 2), put(directory, 0, 2);
        // Disk number, internal attributes, external attributes and then the offset of the local
        // header. The external attributes take four bytes; the two fields before them take two.
        put(directory, 0, 2), put(directory, 0, 2), put(directory, 0, 4), put(directory, offset, 4);
        directory += e.name;
    }
    // Taken before the directory is appended, since the end record needs the position where the
    // directory starts and not where it stops.
    const auto directory_at = static_cast<std::uint32_t>(out.size());
    out += directory;
    put(out, 0x06054b50, 4);
    // The number of entries appears twice, for this disk and for the whole archive, and the two
    // are equal in a single-file archive. Only listed entries are counted, so the count matches
    // the records actually in the directory.
    put(out, 0, 2), put(out, 0, 2), put(out, listed, 2), put(out, listed, 2);
    put(out, static_cast<std::uint32_t>(directory.size()), 4), put(out, directory_at, 4), put(out, 0, 2);
    return {out.begin(), out.end()};
}

// One entry deflated by libarchive, both its headers claiming `declared` bytes unpacked.
std::vector<std::uint8_t> deflated_zip(const std::string& name, const std::string& content, std::uint32_t declared) {
    // libarchive writes into this fixed block and does not enlarge it. The extra 4096 bytes leave
    // room for the headers and the directory on top of the compressed content.
    std::vector<std::uint8_t> buffer(content.size() + 4096);
    std::size_t used = 0;
    archive* zip = archive_write_new();
    archive_write_set_format_zip(zip);
    archive_write_open_memory(zip, buffer.data(), buffer.size(), &used);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_write_header(zip, entry);
    archive_write_data(zip, content.data(), content.size());
    archive_entry_free(entry);
    archive_write_close(zip);
    archive_write_free(zip);
    // Has to come after the close, because closing writes the central directory and brings `used`
    // up to its final value. Cutting the buffer earlier would lose the end of the archive.
    buffer.resize(used);
    // Finds the first header with this signature and overwrites four bytes at the given distance
    // from it, lowest byte first. A claim of 10 is written as 0A 00 00 00. The archive holds one
    // entry, so the first match is the header wanted.
    const auto claim = [&](std::array<std::uint8_t, 4> signature, std::size_t field) {
        const auto at = std::search(buffer.begin(), buffer.end(), signature.begin(), signature.end());
        for (std::size_t i = 0; i < 4; ++i) at[field + i] = static_cast<std::uint8_t>((declared >> (8 * i)) & 0xFF);
    };
    // The uncompressed size lies 22 bytes into a local header: 4 for the signature, 10 for five
    // short fields, 4 for the CRC and 4 for the compressed size. A directory record has one more
    // short field in front, hence 24 on the next line.
    claim({'P', 'K', 3, 4}, 22);
    claim({'P', 'K', 1, 2}, 24);
    return buffer;
}

// Each entry the reader hands out: "ok <KSeF number> <bytes>" or "failed <name>: <error>".
std::vector<std::string> read_all(ksef_sync::PackageReader& reader) {
    std::vector<std::string> seen;
    // Two layers are checked here. An empty outer value means the package has no more entries and
    // ends the loop. The inner value is the outcome of one entry, and a failure there is noted and
    // reading goes on.
    while (auto next = reader.next()) {
        if (*next) seen.push_back("ok " + (*next)->ksef_number + " " + std::to_string((*next)->xml.size()));
        else seen.push_back("failed " + next->error().file_name + ": " + next->error().error);
    }
    return seen;
}

class ChunkTest : public SyncDb {};

// Used by the tests that call polling or downloading directly. No export is ordered under this
// reference; the status replies for it are scripted on its own route.
const std::string kRef = "20260305-EH-0000000001-0000000001-01";

// Eleven served invoices plus two unusable .xml files make the announced 13, so no shortfall is
// reported. The other three extras, metadata, an upper-case .XML name and a folder, are neither
// stored nor failed nor counted in the progress total.
TEST_F(ChunkTest, PackageIsJoinedUnpackedAndStoredEntryByEntry) {
    ksef_.set_export_shape(700, 2);
    for (int i = 1; i <= 11; ++i) {
        Doc doc;
        doc.number = "FV/" + std::to_string(i);
        serve(ksef_number(i), doc.xml(), "2026-02-20T10:00:00Z");
    }
    ksef_.set_export_package({.extra_entries = {{"_metadata.json", "{}"},
                                                {"faktura.XML", "<x/>"},
                                                {"katalog/", ""},
                                                {ksef_number(91) + ".xml", "<Faktura>\xff\xfe</Faktura>"},
                                                {ksef_number(92) + ".xml", "<Faktura>nie FA(3)</Faktura>"}},
                              .invoice_count = 13});
    auto chunk = ksef_sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z"));
    // ASSERT and not EXPECT, because the lines below dereference the chunk. The text streamed
    // after an assertion is evaluated only when it fails, so error() is not called on a successful
    // result.
    ASSERT_TRUE(chunk.has_value()) << chunk.error();

    EXPECT_EQ(chunk->new_invoices, 11u);
    EXPECT_EQ(chunk->failed_invoices, 2u);
    ASSERT_EQ(chunk->failures.size(), 2u);
    EXPECT_EQ(chunk->failures[0].file_name, ksef_number(91) + ".xml");
    // The kind tells what could help. Bytes that are not valid UTF-8 are marked for another try,
    // while readable XML that is not FA(3) is marked as needing a newer application.
    EXPECT_EQ(chunk->failures[0].kind, ksef::SyncFailureKind::retry);
    EXPECT_EQ(chunk->failures[1].file_name, ksef_number(92) + ".xml");
    EXPECT_EQ(chunk->failures[1].kind, ksef::SyncFailureKind::needs_app_update);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE direction = 'received'"), 11);
    // Within three months of now: the range ends now and the package is complete up to its end.
    EXPECT_FALSE(chunk->has_more);
    // The end of the range is fixed when the export is ordered. The 15 virtual seconds spent
    // polling afterwards do not move it, so the order's `to`, next_from and the stored mark are
    // all the same instant.
    EXPECT_EQ(chunk->next_from, "2026-03-05T07:00:00Z");
    EXPECT_EQ(*ksef_sync::read_hwm(*pool_, company_, ksef::SubjectType::Subject2), "2026-03-05T07:00:00Z");

    // Three status polls, five virtual seconds apart.
    EXPECT_EQ(clock_->sleeps(), 3);
    EXPECT_EQ(clock_->slept(), 15s);
    std::vector<std::uint32_t> processed;
    for (const auto& e : sink_->events("ksef:sync-progress")) {
        EXPECT_EQ(e.payload["total"], 13);
        processed.push_back(e.payload["processed"]);
    }
    // Progress is sent for the first file, then for each fifth one after it, and for the last: 1,
    // 6, 11, 13. A package of another size follows the same steps, which the disk tests below
    // depend on.
    EXPECT_EQ(processed, (std::vector<std::uint32_t>{1, 6, 11, 13}));

    const auto body = nlohmann::json::parse(ksef_.export_requests().at(0));
    EXPECT_EQ(body["filters"]["dateRange"],
              (nlohmann::json{{"dateType", "PermanentStorage"}, {"from", "2026-02-01T00:00:00Z"}, {"to", "2026-03-05T07:00:00Z"}}));
    EXPECT_EQ(body["filters"]["subjectType"], "Subject2");
    EXPECT_TRUE(ksef_.violations().empty()) << ksef_.violations().front();
}

TEST_F(ChunkTest, RangesMarksAndCounts) {
    // An old start is cut to three months and asks for more; an empty package still moves the mark.
    auto cut = ksef_sync::run_export_chunk(sync_run(), received_chunk("2024-01-31T10:00:00Z"));
    ASSERT_TRUE(cut.has_value()) << cut.error();
    EXPECT_TRUE(cut->has_more);
    // Three months after 31 January would be 31 April, which does not exist, so the day is pulled
    // back to the 30th. The time of day is kept.
    EXPECT_EQ(cut->next_from, "2024-04-30T10:00:00Z");
    EXPECT_EQ(scalar("SELECT total_synced_count || '|' || permanent_storage_hwm_date FROM ksef_sync_state"),
              "0|2024-04-30T10:00:00Z");

    // A count KSeF announced but did not deliver is reported without counting a failed invoice.
    serve(ksef_number(1), Doc{}.xml(), "2026-02-20T10:00:00Z");
    ksef_.set_export_package({.invoice_count = 3});
    auto short_package = ksef_sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z"));
    ASSERT_TRUE(short_package.has_value()) << short_package.error();
    // failures can hold an entry that failed_invoices does not count: the shortfall of 3 announced
    // against 1 delivered belongs to the whole package. Do not expect the two numbers to be equal.
    EXPECT_EQ(short_package->failed_invoices, 0u);
    ASSERT_EQ(short_package->failures.size(), 1u);
    EXPECT_NE(short_package->failures[0].message.find("API zgłosiło 3, pobrano 1 plików"), std::string::npos);

    // A truncated package without its date, or one that does not say whether it was cut, cannot
    // tell what it left out: refused, nothing stored, the marker where it was, so the next pass
    // orders the range again and gets the second invoice.
    serve(ksef_number(2), Doc{.number = "FV/2"}.xml(), "2026-02-21T10:00:00Z");
    // Read back instead of written as a constant, since each refusal below is judged by leaving
    // this value unchanged, whatever the earlier chunks made it.
    const std::string marker = scalar("SELECT permanent_storage_hwm_date FROM ksef_sync_state");
    const struct {
        const char* name;
        test::FakeExportShape shape;
        const char* error;
    } refused[] = {
        {"truncated without its date", {.max_invoices = 1, .omit_last_storage_date = true},
         "jest niepełna i nie podaje daty ostatniej faktury"},
        {"no isTruncated", {.max_invoices = 1, .omit_truncated = true}, "nie mówi, czy jest pełna"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        ksef_.set_export_package(c.shape);
        auto truncated =
            ksef_sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z", "2026-03-01T00:00:00Z"));
        ASSERT_FALSE(truncated.has_value());
        EXPECT_NE(truncated.error().find(c.error), std::string::npos) << truncated.error();
        EXPECT_EQ(scalar("SELECT permanent_storage_hwm_date FROM ksef_sync_state"), marker);
        EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE ksef_number = ?", {ksef_number(2)}), 0);
    }
    // Takes the limit of one invoice off the fake again. The same range then comes back whole, and
    // the second invoice is stored although two passes over this range were refused before.
    ksef_.set_export_package({});
    auto again = ksef_sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z", "2026-03-01T00:00:00Z"));
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE ksef_number = ?", {ksef_number(2)}), 1);
}

// KSeF takes 20 export orders an hour in one context. The orders of the hour are kept across
// passes; with none left a chunk orders nothing and leaves its range for a later pass.
TEST_F(ChunkTest, NoMoreExportsAreOrderedThanTheHourAllows) {
    serve(ksef_number(1), Doc{}.xml(), "2026-02-20T10:00:00Z");
    // The preference keeps the orders as whole seconds since the epoch, separated by commas, so
    // the virtual clock is brought to the same unit before ages are subtracted from it.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
    // Gives n ages, `apart` seconds from each other, starting after `after`. ordered(20, 60) runs
    // from 60 to 1200: the oldest order leaves the hour in 3600 - 1200 = 2400 seconds, the 40
    // minutes the refusal names. ordered(20, 60, 3540) runs from 3600 to 4740, all at least an
    // hour old, so there is room to order.
    const auto ordered = [](int n, int apart, int after = 0) {
        std::vector<int> ages;
        for (int i = 1; i <= n; ++i) ages.push_back(after + i * apart);
        return ages;
    };
    const struct {
        const char* name;
        std::vector<int> ages;  // seconds before now of the orders already made
        bool orders;
        std::string wait;       // the wait the refusal names
    } cases[] = {
        {"none yet", {}, true, ""},
        {"nineteen in the hour", ordered(19, 60), true, ""},
        {"twenty in the hour", ordered(20, 60), false, "za ok. 40 min"},
        {"twenty, the oldest an hour ago", ordered(20, 60, 3540), true, ""},
    };
    const auto posts = [&] {
        int n = 0;
        for (const auto& r : ksef_.requests()) n += r.method == "POST" && r.path == "/invoices/exports";
        return n;
    };
    const std::string key = "ksef_export_orders:" + std::to_string(company_);
    for (const auto& c : cases) {
        std::string text;
        for (const int age : c.ages) text += (text.empty() ? "" : ",") + std::to_string(now - age);
        // Overwrites the list before each case, so the order made by the case before it does not
        // count towards the next one.
        ASSERT_TRUE(db::set_pref_string(*pool_, key, text)) << c.name;
        const int before = posts();
        auto chunk = ksef_sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z"));
        // Having no orders left is not an error. The chunk succeeds with exports_used_up set,
        // next_from equal to the start it was given, and one failure entry carrying the
        // explanation. A caller that looks only at has_value() would take it for a finished range.
        ASSERT_TRUE(chunk.has_value()) << c.name << ": " << chunk.error();
        EXPECT_EQ(posts() - before, c.orders ? 1 : 0) << c.name;
        EXPECT_EQ(chunk->exports_used_up, !c.orders) << c.name;
        if (c.orders) continue;
        EXPECT_EQ(chunk->next_from, "2026-02-01T00:00:00Z") << c.name;
        ASSERT_EQ(chunk->failures.size(), 1u) << c.name;
        EXPECT_NE(chunk->failures[0].message.find("najwyżej 20 eksportów faktur na godzinę"), std::string::npos)
            << chunk->failures[0].message;
        EXPECT_NE(chunk->failures[0].message.find(c.wait), std::string::npos) << chunk->failures[0].message;
    }
}

// The rate asked for is that of the day before the issue date: 11 March gives 10 March. The second
// document, left in its default currency, causes no request. The second pass meets both invoices
// as already stored, so the request count stays at one.
TEST_F(ChunkTest, OnlyNewForeignInvoicesAskNbpForTheirRate) {
    Doc euro;
    euro.currency = "EUR";
    euro.issue_date = "2025-03-11";
    serve(ksef_number(1), euro.xml());
    serve(ksef_number(2), Doc{.number = "FV/2"}.xml());
    ASSERT_TRUE(ksef_sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z")).has_value());
    EXPECT_EQ(nbp_.request_paths(), (std::vector<std::string>{test::FakeNbp::path_for("EUR", "2025-03-10")}));
    EXPECT_EQ(scalar("SELECT nbp_rate || '|' || nbp_rate_date FROM invoices WHERE ksef_number = ?", {ksef_number(1)}),
              "4.1778|2025-03-10");
    ASSERT_TRUE(ksef_sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z")).has_value());
    EXPECT_EQ(nbp_.request_count(), 1u);
}

TEST_F(ChunkTest, ALeaseLostWhileWaitingStopsBeforeTheDownload) {
    auto lease = state_->try_acquire_lease(company_);
    ASSERT_TRUE(lease.has_value() && lease->acquired()) << (lease ? "held" : lease.error());
    serve(ksef_number(1), Doc{}.xml());
    // Another process takes the company over while the export is being built.
    clock_->set_on_sleep([&](auto) { run("UPDATE sync_lease SET token = 'other' WHERE company_id = ?", {company_}); });
    // The lease object in this test is not touched; only the row's token changes. The chunk
    // therefore has to check the database after waiting and cannot rely on having acquired the
    // lease earlier.
    auto chunk = ksef_sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z"));
    ASSERT_FALSE(chunk.has_value());
    EXPECT_EQ(chunk.error(), "Synchronizacja przerwana — firmę synchronizuje teraz inny proces");
    EXPECT_TRUE(ksef_.requests_to("/storage").empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
}

// The database's connections are opened on a disk that can be filled.
class ChunkOnAFullDiskTest : public ChunkTest {
protected:
    // A member of the fixture, so it is constructed before SetUp runs and destroyed after
    // TearDown.
    test::FullDisk disk_;
};

TEST_F(ChunkOnAFullDiskTest, ALeaseThatCannotBeWrittenForAFullDiskSaysSoAndNotBusy) {
    auto lease = state_->try_acquire_lease(company_);
    ASSERT_TRUE(lease.has_value() && lease->acquired()) << (lease ? "held" : lease.error());
    serve(ksef_number(1), Doc{}.xml());
    // The disk fills up while the export is being built.
    clock_->set_on_sleep([&](auto) { disk_.fill(true); });
    auto chunk = ksef_sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z"));
    // Freed before the assertions, because a failing ASSERT leaves the test at once and the disk
    // would stay full for whatever runs afterwards.
    disk_.fill(false);
    ASSERT_FALSE(chunk.has_value());
    EXPECT_EQ(chunk.error(),
              "Synchronizacja przerwana — na dysku zabrakło miejsca na zapis bazy danych. Zwolnij "
              "miejsce na dysku i spróbuj ponownie.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
}

// A sink that runs `at` before the document of each progress event is stored.
class ProgressHook final : public core_events::EventSink {
public:
    explicit ProgressHook(std::function<void(std::uint32_t)> at) : at_(std::move(at)) {}
    // Runs the hook synchronously, so a change it makes to the disk is in force before the caller
    // goes on to store the document. Since emit is noexcept, an exception escaping from the hook
    // would end the process; the catch turns it into a failed test. Other events, and progress
    // without a whole number, are ignored.
    void emit(records::Event event, nlohmann::json payload) noexcept override {
        if (event != records::Event::KsefSyncProgress) return;
        try {
            const auto processed = payload.find("processed");
            if (processed != payload.end() && processed->is_number_integer()) at_(processed->get<std::uint32_t>());
        } catch (...) {
            ADD_FAILURE() << "the progress hook failed";
        }
    }

private:
    std::function<void(std::uint32_t)> at_;
};

// The disk fills while a package is stored, and the room comes back (what the package's
// rollback freed) before its mark is written: the mark stays where it was, the sync says the
// package is fetched again, and the next sync stores every invoice.
TEST_F(ChunkOnAFullDiskTest, APackageLostToAFullDiskLeavesItsMarkAndIsFetchedAgain) {
    // Every connection spills its changes to the disk almost at once, so a document's own
    // statements meet the full disk, not only the commit.
    {
        // All connections are held at the same time so that the pool has to hand out a different
        // one on each turn. The cache size is a setting of a single connection, and any left out
        // would keep its changes in memory longer. The end of the block gives them all back.
        std::vector<db::PooledConnection> all;
        for (std::size_t i = 0; i < pool_->options().max_connections; ++i) {
            auto conn = pool_->acquire();
            ASSERT_TRUE(conn.has_value()) << conn.error();
            (*conn)->prepare("PRAGMA cache_size = 10")->executeStep();
            all.push_back(std::move(*conn));
        }
    }
    for (int i = 1; i <= 15; ++i) {
        Doc doc;
        doc.number = "FV/" + std::to_string(i);
        // Eight lines make each document large enough to outgrow the tiny cache set above. The
        // totals are raised to match: 800.00 net and 184.00 VAT make 984.00 gross.
        doc.lines = std::vector<Line>(8, Line{});
        doc.net_total = "800.00", doc.vat_total = "184.00", doc.gross_total = "984.00";
        char at[32];
        // Each invoice gets its own day, from 2 February for the first to 16 February for the
        // fifteenth. A package cut after eleven invoices would thus carry 12 February as its mark,
        // which is distinct from every other invoice's time.
        std::snprintf(at, sizeof at, "2026-02-%02dT10:00:00Z", i + 1);
        serve(ksef_number(i), doc.xml(), at, {"Subject2"});
    }
    const struct {
        const char* name;
        std::uint32_t from;  // the document at which the disk fills
        bool io_error;
    } cases[] = {
        {"full at the first document", 1, false},
        {"full at a middle document", 6, false},
        {"an I/O error at a middle document", 6, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty store. Line items and VAT summaries go before the
        // invoices they belong to. Without clearing the synced numbers and the sync state, the
        // next case could skip documents or start from an old mark.
        run("DELETE FROM invoice_line_items");
        run("DELETE FROM invoice_vat_summary");
        run("DELETE FROM invoices");
        run("DELETE FROM ksef_synced_numbers");
        run("DELETE FROM ksef_sync_state");
        // The export orders are remembered across passes and limited to 20 an hour. Forgetting
        // them keeps the repeated syncs of this loop from using up that limit.
        run("DELETE FROM app_preferences WHERE key LIKE 'ksef_export_orders:%'");
        // Packages of eleven: the first is cut, its mark the storage time of its last invoice.
        ksef_.set_export_package({.max_invoices = 11});
        auto sync = sync_run();
        bool filled = false;
        sync.sink = std::make_shared<ProgressHook>([&](std::uint32_t processed) {
            // The window of five covers exactly one progress event. With events at 1, 6 and 11, a
            // start of 1 fills the disk at 1 and frees it at 6; a start of 6 frees it at 11. There
            // is room again before the mark is written, so a missing mark cannot be explained by a
            // disk that is still full.
            const bool full = processed >= c.from && processed < c.from + 5;
            if (full) filled = true;
            if (c.io_error) disk_.fail_writes_as_io_error(full);
            else disk_.fill(full);
        });
        auto lost = ksef_sync::sync_or_fallback(sync, ksef::SubjectType::Subject2);
        disk_.fill(false);
        disk_.fail_writes_as_io_error(false);
        // Guards against an empty test: if the progress steps changed and no event fell into the
        // window, nothing would have gone wrong on the disk and the checks below would prove
        // nothing.
        ASSERT_TRUE(filled);
        ASSERT_TRUE(lost.error.has_value());
        EXPECT_NE(lost.error->find("następna synchronizacja pobierze ją ponownie"), std::string::npos) << *lost.error;
        // No mark, no invoice and no synced number may remain. A number left behind without its
        // invoice could make the next sync treat the document as already fetched.
        EXPECT_EQ(count("SELECT COUNT(*) FROM ksef_sync_state"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ksef_synced_numbers"), 0);

        // A fresh run with the fixture's own sink, so the hook no longer fills the disk. It starts
        // without a mark and has to collect both the lost package and the invoices that did not
        // fit into it.
        auto again = ksef_sync::sync_or_fallback(sync_run(), ksef::SubjectType::Subject2);
        ASSERT_FALSE(again.error.has_value()) << *again.error;
        EXPECT_EQ(again.new_invoices, 15u);
        EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE direction = 'received'"), 15);
    }
}

TEST_F(ChunkTest, PollingEndsByStatusErrorsOrTime) {
    // Sends each reply to the route of kRef and starts each poll with its own copy of the token,
    // because poll_export_status takes it by reference and may replace it.
    const auto poll = [&](std::vector<test::KsefReply> replies) {
        for (auto& r : replies) r.route = "/invoices/exports/" + kRef;
        ksef_.script(std::move(replies));
        std::string token = context_.access_token;
        return ksef_sync::poll_export_status(*context_.client, *state_, company_, kRef, token);
    };
    const auto repeat = [](const test::KsefReply& reply, int times) {
        return std::vector<test::KsefReply>(times, reply);
    };

    // Code 100 means still in progress. Thirty polls five seconds apart use up the 150 seconds.
    // This case has to stay first, since slept() adds up over the whole test and would otherwise
    // include the other polls.
    auto never = poll(repeat(test::KsefReply::json(200, status_body(100)), 30));
    EXPECT_EQ(never.error(), "Timeout oczekiwania na eksport KSeF (150s)");
    EXPECT_EQ(clock_->slept(), 150s);

    auto five = poll(repeat(test::KsefReply::json(500, "awaria"), 5));
    EXPECT_NE(five.error().find("Nie udało się sprawdzić statusu eksportu po 5 kolejnych błędach: KSeF HTTP error 500"),
              std::string::npos)
        << five.error();

    auto limited = poll({test::KsefReply::rate_limited("120")});
    EXPECT_EQ(limited.error(), "KSeF rate limited (429), retry after 120s (group invoiceExportStatus)");
    clock_->advance(std::chrono::seconds(120));  // its caller waits the Retry-After before polling again

    struct Code {
        int code;
        std::string expected;
    };
    for (const auto& c : {Code{300, "Nieoczekiwany kod statusu eksportu KSeF (ref=" + kRef + "): 300: opis 300"},
                          Code{400, "Eksport KSeF nie powiódł się (ref=" + kRef + "): 400: opis 400"},
                          Code{415, "Eksport KSeF nie powiódł się (ref=" + kRef + "): 415: opis 415"},
                          Code{420, "Eksport KSeF nie powiódł się (ref=" + kRef + "): 420: opis 420"}}) {
        // Polling goes on past the 250 that comes first, as the error names the second code. Codes
        // 400, 415 and 420 are reported as a failed export and 300 as an unexpected status; none
        // of them reads as an outage.
        auto ended = poll({test::KsefReply::json(200, status_body(250)), test::KsefReply::json(200, status_body(c.code))});
        EXPECT_EQ(ended.error(), c.expected);
        EXPECT_FALSE(ksef::KsefError::is_outage_message(ended.error())) << c.code;
    }
    // Broken off inside KSeF: to be tried again later, like an outage.
    for (int code : {500, 550}) {
        auto broken = poll({test::KsefReply::json(200, status_body(code))});
        ASSERT_FALSE(broken.has_value()) << code;
        EXPECT_TRUE(broken.error().starts_with("Eksport KSeF nie powiódł się (ref=" + kRef + "): " + std::to_string(code)))
            << broken.error();
        EXPECT_TRUE(ksef::KsefError::is_outage_message(broken.error())) << broken.error();
    }
    // Expired: handed back to be ordered again, not polled on.
    auto expired = poll({test::KsefReply::json(200, status_body(100)), test::KsefReply::json(200, status_body(210))});
    // An expired export comes back as a success with code 210. Callers have to look at the code,
    // because a value here does not by itself mean that the package is ready.
    ASSERT_TRUE(expired.has_value()) << expired.error();
    EXPECT_EQ(expired->status.code, 210u);

    // Four errors, a minute of sleep, four more: the sleep forgave the first four.
    auto errors = repeat(test::KsefReply::json(503, "x"), 8);
    errors.push_back(test::KsefReply::json(200, status_body(200)));
    int polls = 0;
    // A sleep comes before each poll, so the fifth sleep lies between the fourth and the fifth
    // error. The 61 extra seconds there restart the count: eight errors in all, but never five in
    // one run, which is where polling gives up.
    clock_->set_on_sleep([&](auto) {
        if (++polls == 5) clock_->advance(61s);
    });
    auto forgiven = poll(errors);
    ASSERT_TRUE(forgiven.has_value()) << forgiven.error();
    EXPECT_EQ(forgiven->status.code, 200u);
}

// A key KSeF names unknown (21470) on the export order: its list is read again once and the
// order made again with the key wrapped anew. Met again after that, the subject loop stops
// once with the sentence, before the next subject type orders anything.
TEST_F(ChunkTest, AKeyRefusedOnTheOrderIsFetchedAgainOnceAndALastingRefusalStopsTheLoop) {
    serve(ksef_number(1), Doc{}.xml());
    const auto refusal = test::KsefReply::exception(
        400, 21470, "Przesłany identyfikator klucza jest nieznany lub wskazuje na wycofany klucz.");
    // Counted from the full request log, so the orders answered by a scripted refusal are
    // included. A refused order and its repetition therefore make 2.
    const auto orders = [&] {
        std::size_t n = 0;
        for (const auto& r : ksef_.requests()) n += r.method == "POST" && r.path == "/invoices/exports";
        return n;
    };
    const auto key_lists = [&] { return ksef_.requests_to("/security/public-key-certificates").size(); };

    std::size_t keys = key_lists(), ordered = orders();
    ksef_.script({test::KsefReply(refusal).for_route("/invoices/exports")});
    auto once = ksef_sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z"));
    ASSERT_TRUE(once.has_value()) << once.error();
    EXPECT_EQ(once->new_invoices, 1u);
    EXPECT_EQ(key_lists() - keys, 1u);
    EXPECT_EQ(orders() - ordered, 2u);

    keys = key_lists(), ordered = orders();
    ksef_.script({test::KsefReply(refusal).for_route("/invoices/exports"),
                  test::KsefReply(refusal).for_route("/invoices/exports")});
    // Two subject types are asked for, yet the order count below rises by just 2: the refused
    // order of the first and its single repetition. Had the loop gone on to Subject2, there would
    // be more.
    auto lasting = ksef_sync::run_subject_sync_loop(sync_run(), state_->environment_generation.load(), "Synchronizacja",
                                                    {ksef::SubjectType::Subject1, ksef::SubjectType::Subject2},
                                                    ksef_sync::Direction::Forward);
    ASSERT_FALSE(lasting.has_value());
    const auto* failed = std::get_if<ksef_sync::SubjectLoopAbort::Failed>(&lasting.error().reason);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message, ksef::KsefError::key_still_refused().message);
    EXPECT_EQ(key_lists() - keys, 1u);
    EXPECT_EQ(orders() - ordered, 2u);
}

TEST_F(ChunkTest, AnExpiredSessionIsRenewedOnceWhilePolling) {
    // The renewal goes through /auth/token/refresh, which needs a refresh token in the state.
    state_->refresh_token.set("refresh-1");
    const auto status = [](int http, int code) {
        if (http == 401) return test::KsefReply::problem(401, "Token wygasł.").for_route("/invoices/exports/" + kRef);
        return test::KsefReply::json(http, status_body(code)).for_route("/invoices/exports/" + kRef);
    };
    // Replies are matched by route, so the refresh reply may stand last although it is needed
    // right after the first 401. The order counts only among the three status replies.
    ksef_.script({status(401, 0), status(401, 0), status(200, 200),
                  test::KsefReply::json(200, R"({"accessToken":{"token":"nowy","validUntil":"2026-03-05T08:00:00Z"}})")
                      .for_route("/auth/token/refresh")});
    std::string token = context_.access_token;
    auto polled = ksef_sync::poll_export_status(*context_.client, *state_, company_, kRef, token);
    ASSERT_TRUE(polled.has_value()) << polled.error();
    // The token is an in-out argument: after a renewal the caller holds the new one and can use it
    // for the download that follows.
    EXPECT_EQ(token, "nowy");
    // The second 401 counted as an ordinary error: one renewal, three polls.
    EXPECT_EQ(ksef_.requests_to("/auth/token/refresh").size(), 1u);
    EXPECT_EQ(clock_->sleeps(), 3);
}

TEST_F(ChunkTest, EachPartIsCheckedAndDecryptedOnItsOwnInOrdinalOrder) {
    for (int i = 1; i <= 6; ++i)
        serve(ksef_number(i), Doc{.number = "FV/" + std::to_string(i)}.xml(), "2026-02-20T10:00:00Z");
    struct Case {
        std::size_t parts;
        // The number of the part whose announced hash is made wrong. It is the same number the
        // error names, so 2 fails as part 2.
        std::optional<std::size_t> wrong_hash;
        std::string error;
    };
    const std::vector<Case> cases{
        {1, std::nullopt, ""},
        {2, std::nullopt, ""},
        {3, std::nullopt, ""},
        {3, 2, "Nie udało się pobrać części eksportu 2: odszyfrowana część ma inny skrót SHA-256 niż zapowiedziany"},
    };
    for (const auto& c : cases) {
        const std::size_t before = ksef_.requests_to("/storage/").size();
        ksef_.set_export_package({.parts = c.parts, .wrong_part_hash = c.wrong_hash});
        auto chunk = ksef_sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z"));
        if (!c.error.empty()) {
            ASSERT_FALSE(chunk.has_value()) << c.parts;
            EXPECT_EQ(chunk.error(), c.error);
            continue;
        }
        ASSERT_TRUE(chunk.has_value()) << c.parts << " parts: " << chunk.error();
        // The first case stores all six invoices and later ones meet them as duplicates, so the
        // sum is compared and not new_invoices alone.
        EXPECT_EQ(chunk->new_invoices + chunk->skipped_duplicates, 6u) << c.parts;
        // Listed last to first, fetched first to last.
        const auto downloads = ksef_.requests_to("/storage/");
        // The request log grows over all the cases. The size noted before the run gives the number
        // of this case's downloads and the index of its first one.
        ASSERT_EQ(downloads.size() - before, c.parts);
        for (std::size_t i = 0; i < c.parts; ++i)
            EXPECT_TRUE(downloads[before + i].path.ends_with("/" + std::to_string(i + 1))) << downloads[before + i].path;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 6);
    EXPECT_TRUE(ksef_.violations().empty()) << ksef_.violations().front();
}

// KSeF lists every part with its sizes and hashes, numbered 1…n. Parts without them, or whose
// numbers repeat, leave a gap or start elsewhere, are refused before anything is fetched:
// nothing stored, the mark where it was, and the range ordered again by the next sync.
TEST_F(ChunkTest, PartsWithoutTheirHashesOrNotNumberedOneToNAreRefused) {
    for (int i = 1; i <= 6; ++i)
        serve(ksef_number(i), Doc{.number = "FV/" + std::to_string(i)}.xml(), "2026-02-20T10:00:00Z");
    // Each error is the middle part of a longer message. Its start, with the export's reference,
    // and its end, promising another fetch, are checked once for all cases in the loop.
    const struct {
        const char* name;
        test::FakeExportShape shape;
        std::string error;
    } cases[] = {
        {"a part without its hashes", {.parts = 2, .omit_part_members = {"partHash", "encryptedPartHash"}},
         "podaje część 2 bez skrótu ani skrótu po zaszyfrowaniu, więc nie da się sprawdzić"},
        {"a part without its sizes", {.parts = 1, .omit_part_members = {"partSize", "encryptedPartSize"}},
         "podaje część 1 bez rozmiaru ani rozmiaru po zaszyfrowaniu"},
        {"parts {1, 1}", {.parts = 2, .listed_ordinals = {1, 1}},
         "ma części o numerach 1, 1 zamiast kolejnych numerów od 1 do 2"},
        {"parts {1, 3}", {.parts = 2, .listed_ordinals = {1, 3}},
         "ma części o numerach 1, 3 zamiast kolejnych numerów od 1 do 2"},
        {"part {0}", {.parts = 1, .listed_ordinals = {0}}, "ma części o numerach 0 zamiast kolejnych numerów od 1 do 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t downloads = ksef_.requests_to("/storage/").size();
        ksef_.set_export_package(c.shape);
        auto chunk = ksef_sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z"));
        ASSERT_FALSE(chunk.has_value());
        EXPECT_NE(chunk.error().find(c.error), std::string::npos) << chunk.error();
        EXPECT_TRUE(chunk.error().starts_with("Paczka eksportu KSeF (ref=")) << chunk.error();
        EXPECT_TRUE(chunk.error().ends_with("zostanie pobrany ponownie przy następnej synchronizacji.")) << chunk.error();
        // An unchanged download count shows that the list of parts alone was enough to refuse the
        // package. The check of the numbers comes before the first fetch, not between two parts.
        EXPECT_EQ(ksef_.requests_to("/storage/").size(), downloads);
        EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ksef_sync_state"), 0);
    }
    ksef_.set_export_package({.parts = 2});
    auto whole = ksef_sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z"));
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_EQ(whole->new_invoices, 6u);
    // Each part came with the hash of what the storage host served.
    for (const auto& download : ksef_.requests_to("/storage/")) {
        const bool hashed = std::any_of(download.reply_headers.begin(), download.reply_headers.end(),
                                        [](const auto& h) { return h.first == "x-ms-meta-hash" && !h.second.empty(); });
        EXPECT_TRUE(hashed) << download.target;
    }
}

TEST_F(ChunkTest, MarksFollowTruncationButNeverPassKsefsCompletenessMark) {
    serve(ksef_number(1), Doc{}.xml(), "2026-02-20T10:00:00Z");
    serve(ksef_number(2), Doc{.number = "FV/2"}.xml(), "2026-02-21T10:00:00Z");
    const std::string to = "2026-03-01T00:00:00Z";
    struct Case {
        const char* name;
        test::FakeExportShape shape;
        std::string next_from;
        std::string complete_until;
        bool has_more;
    };
    // next_from is the earlier of the HWM and the end of what was delivered, which is the range
    // end, or the last invoice's time in a cut package. With that invoice on 20 February and the
    // HWM on 15 February it is the 15th. complete_until is the earlier of the range end and the
    // HWM. Fractions of a second are dropped, and has_more follows the truncation, not the HWM.
    const std::vector<Case> cases{
        {"complete", {}, to, to, false},
        {"truncated", {.max_invoices = 1}, "2026-02-20T10:00:00Z", to, true},
        {"complete only up to the HWM", {.hwm = "2026-02-25T12:00:00.250+00:00"}, "2026-02-25T12:00:00Z",
         "2026-02-25T12:00:00Z", false},
        {"truncated past the HWM", {.max_invoices = 1, .hwm = "2026-02-15T00:00:00Z"}, "2026-02-15T00:00:00Z",
         "2026-02-15T00:00:00Z", true},
    };
    for (const auto& c : cases) {
        ksef_.set_export_package(c.shape);
        // The start is passed in each time, so the mark written by the previous case does not
        // shift the range of this one.
        auto chunk = ksef_sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z", to));
        ASSERT_TRUE(chunk.has_value()) << c.name << ": " << chunk.error();
        EXPECT_EQ(chunk->next_from, c.next_from) << c.name;
        EXPECT_EQ(chunk->complete_until, c.complete_until) << c.name;
        EXPECT_EQ(chunk->has_more, c.has_more) << c.name;
    }
}

TEST_F(ChunkTest, AnExportThatExpiredBeforeDownloadIsOrderedAgain) {
    serve(ksef_number(1), Doc{}.xml());
    ksef_.set_export_package({.expired_exports = 1});
    auto chunk = ksef_sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z"));
    ASSERT_TRUE(chunk.has_value()) << chunk.error();
    EXPECT_EQ(chunk->new_invoices, 1u);
    EXPECT_EQ(ksef_.export_requests().size(), 2u);

    // One that keeps expiring ends after three orders, to be synchronised later.
    ksef_.set_export_package({.expired_exports = 5});
    auto stuck = ksef_sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z"));
    ASSERT_FALSE(stuck.has_value());
    EXPECT_TRUE(stuck.error().starts_with("Eksport KSeF wygasł przed pobraniem (ref=")) << stuck.error();
    // The log holds both runs: two orders from the first chunk, the expired one and its
    // replacement, and three from the second.
    EXPECT_EQ(ksef_.export_requests().size(), 5u);
}

TEST_F(ChunkTest, PartLinksOutsideHttpsAreRefusedAsUnusableNotAsAnOutage) {
    const crypto::AesKey key{};
    const crypto::AesIv iv{};
    // Every member is filled in, so the address is the only thing left to refuse. The call goes
    // straight to the download, without an order or a status poll.
    const std::vector<ksef::ExportPart> parts{{.url = "http://127.0.0.1:9/x?sig=1",
                                               .ordinal_number = 1,
                                               .part_size = 16,
                                               .part_hash = "AAAA",
                                               .encrypted_part_size = 32,
                                               .encrypted_part_hash = "AAAA"}};
    auto refused = ksef_sync::download_package(*context_.client, "tok", kRef, parts, key, iv);
    ASSERT_FALSE(refused.has_value());
    // The message shows the address only up to the question mark. The query, which in a real link
    // carries the signature, is cut off and does not reach the text shown to the user.
    EXPECT_TRUE(refused.error().starts_with("Nie udało się pobrać części eksportu 1: Nie udało się odczytać "
                                            "odpowiedzi KSeF: adres części do pobrania „http://127.0.0.1:9/x?…”"))
        << refused.error();
    EXPECT_FALSE(ksef::KsefError::is_outage_message(refused.error()));
    auto garbage = ksef_sync::PackageReader::open(std::vector<std::uint8_t>{'n', 'o', 'z', 'i', 'p'}, std::nullopt);
    ASSERT_FALSE(garbage.has_value());
    EXPECT_TRUE(garbage.error().starts_with("Nie udało się rozpakować ZIP: ")) << garbage.error();
}

TEST_F(ChunkTest, PackageEntriesAreTakenFromTheCentralDirectoryByKsefNumberOnly) {
    const std::string good = ksef_number(1) + ".xml";
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::vector<std::string> seen;
    };
    // The ending shared by all refusals of a name; the cases differ only in how the name itself is
    // shown.
    const std::string not_number = ": nazwa pliku nie jest numerem KSeF";
    // Names come from outside and are cleaned for display: a newline and an escape character each
    // become a space, each invalid byte becomes a replacement character, and 4,000 characters are
    // cut to 120 with an ellipsis. The lower-case case changes only the last two characters of a
    // valid number, so it shows that the comparison is strict. "ok … 4" is the length of "<a/>".
    const std::vector<Case> cases{
        {"a KSeF number, metadata and a folder",
         {{good, "<a/>"}, {"_metadata.json", "{}"}, {"katalog/", ""}},
         {"ok " + ksef_number(1) + " 4"}},
        {"a climb out of the folder", {{"../../x.xml", "<a/>"}}, {"failed ../../x.xml" + not_number}},
        {"an absolute path", {{"/etc/x.xml", "<a/>"}}, {"failed /etc/x.xml" + not_number}},
        {"a KSeF number under a folder", {{"a/" + good, "<a/>"}}, {"failed a/" + good + not_number}},
        {"control characters", {{"a\nb\x1b[2J.xml", "<a/>"}}, {"failed a b [2J.xml" + not_number}},
        {"lower-case hex", {{ksef_number(1).substr(0, 33) + "ab.xml", "<a/>"}},
         {"failed " + ksef_number(1).substr(0, 33) + "ab.xml" + not_number}},
        {"4,000 bytes", {{std::string(3996, 'A') + ".xml", "<a/>"}},
         {"failed " + std::string(120, 'A') + "…" + not_number}},
        {"not UTF-8", {{"\xff\xfe.xml", "<a/>"}}, {"failed \xEF\xBF\xBD\xEF\xBF\xBD.xml" + not_number}},
        {"a local header the central directory leaves out",
         {{good, "<a/>"}, {ksef_number(2) + ".xml", "<b/>", std::nullopt, false}},
         {"ok " + ksef_number(1) + " 4"}},
    };
    for (const auto& c : cases) {
        const auto zip = zip_by_hand(c.entries);
        auto reader = ksef_sync::PackageReader::open(zip, std::nullopt);
        ASSERT_TRUE(reader.has_value()) << c.what << ": " << reader.error();
        // The count covers entries with a refused name as well as good ones, but not metadata,
        // folders or entries missing from the directory.
        EXPECT_EQ(reader->invoice_entries(), c.seen.size()) << c.what;
        EXPECT_EQ(read_all(*reader), c.seen) << c.what;
    }
    // Unpacking stops at the size the central directory declared, not when the entry ends.
    const auto longer = deflated_zip(good, std::string(1 << 20, ' '), 10);
    auto reader = ksef_sync::PackageReader::open(longer, std::nullopt);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    EXPECT_EQ(read_all(*reader), std::vector<std::string>{"failed " + good + ": wpis jest dłuższy niż zapowiedziane 10 B"});
}

TEST_F(ChunkTest, APackageBeyondItsLimitsIsRefusedBeforeAnythingIsUnpacked) {
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::optional<std::uint32_t> invoice_count;
        std::string error;  // empty: accepted
    };
    std::vector<ZipEntry> eighteen(18, ZipEntry{"_x", ""});
    // Only the claim is large; the content is four bytes. A refusal can therefore come only from
    // adding up the declared sizes, before any entry is unpacked.
    const auto huge = [](int n) { return ZipEntry{ksef_number(n) + ".xml", "<a/>", 63u << 20}; };
    // The number of entries is limited by the invoice count KSeF announced, and entries that are
    // not invoices count too: 17 of "_x" pass for one invoice, 18 do not. The size limit depends
    // on the number of invoice files: 2 × 63 = 126 MiB is over the 72 MiB allowed for two, while a
    // single 63 MiB file passes.
    const std::vector<Case> cases{
        {"17 entries for one invoice", {eighteen.begin() + 1, eighteen.end()}, 1, ""},
        {"18 entries for one invoice", eighteen, 1,
         "Nie udało się rozpakować ZIP: paczka ma więcej wpisów niż dopuszczalne 17 (liczba faktur według KSeF: 1)"},
        {"one entry of 63 MiB", {huge(1)}, 1, ""},
        {"two entries of 63 MiB", {huge(1), huge(2)}, 2,
         "Nie udało się rozpakować ZIP: pliki faktur w paczce zajmują po rozpakowaniu 126 MiB, a dopuszczalne "
         "jest 72 MiB dla 2 plików"},
    };
    for (const auto& c : cases) {
        const auto zip = zip_by_hand(c.entries);
        auto reader = ksef_sync::PackageReader::open(zip, c.invoice_count);
        if (c.error.empty()) {
            EXPECT_TRUE(reader.has_value()) << c.what << ": " << reader.error();
        } else {
            ASSERT_FALSE(reader.has_value()) << c.what;
            EXPECT_EQ(reader.error(), c.error) << c.what;
        }
    }

    // A real bomb through the whole chunk: blanks deflate to almost nothing, the sizes do not.
    serve(ksef_number(1), Doc{}.xml(), "2026-02-20T10:00:00Z");
    const std::string blanks(40u << 20, ' ');
    ksef_.set_export_package({.extra_entries = {{ksef_number(2) + ".xml", blanks}, {ksef_number(3) + ".xml", blanks}}});
    auto chunk = ksef_sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z"));
    ASSERT_FALSE(chunk.has_value());
    // Two files of 40 MiB and one small invoice come to just over 80 MiB, which is rounded up to
    // 81. Three files are allowed 76 MiB, 4 more than two. The whole package is refused, so the
    // valid invoice in it is not stored either.
    EXPECT_EQ(chunk.error(), "Nie udało się rozpakować ZIP: pliki faktur w paczce zajmują po rozpakowaniu 81 MiB, "
                             "a dopuszczalne jest 76 MiB dla 3 plików");
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
}

}  // namespace
}  // namespace fakton::sync_test
