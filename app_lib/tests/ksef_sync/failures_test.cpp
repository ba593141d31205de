// Sync failure records: the class of an error text, the kinds and sentences the constructors
// give, dates in Polish form, and the stored list of the last sync.
#include <gtest/gtest.h>

#include "ksef/error.hpp"
#include "ksef_sync/failures.hpp"
#include "ksef_sync/markers.hpp"
#include "support/log_capture.hpp"
#include "sync_fixture.hpp"

namespace fakton::sync_test {
namespace {

namespace sync = ksef_sync;
using sync::RetryCause;

// Each text must land on the first rule that fits it, so the order of the checks matters. The
// opening case carries both a rate limit and "database is locked" and has to come out as
// RateLimit; testing the database first would give DatabaseBusy. The pairs mark edges: 503 is an
// outage while 404 is Unexpected, and "(code: 5)" is a busy database while "(code: 55)" is not, so
// a bare prefix match on the code would be too wide. Empty text falls through to Unexpected.
TEST(SyncFailures, ErrorTextsAreClassedInOrder) {
    const struct {
        std::string text;
        RetryCause cause;
    } cases[] = {
        {ksef::KsefError::rate_limited(30).to_string() + " database is locked", RetryCause::RateLimit},
        {ksef::KsefError::http(503, "x").to_string(), RetryCause::KsefOutage},
        {ksef::KsefError::http(404, "x").to_string(), RetryCause::Unexpected},
        {"Timeout oczekiwania na eksport KSeF (150s)", RetryCause::KsefOutage},
        {"zapis (code: 5) database is locked", RetryCause::DatabaseBusy},
        {"zapis (code: 55)", RetryCause::Unexpected},
        {"pool timed out while waiting for an open connection", RetryCause::DatabaseBusy},
        {"Nie udało się odszyfrować eksportu: AES", RetryCause::CorruptPackage},
        {"Paczka eksportu KSeF (ref=R) ma części o numerach 1, 3 zamiast kolejnych numerów od 1 do 2, więc nie "
         "wiadomo, jak złożyć z nich paczkę. Nic nie zapisano — ten zakres zostanie pobrany ponownie przy następnej "
         "synchronizacji.",
         RetryCause::CorruptPackage},
        {sync::package_not_stored("20260305-EH-1", "na dysku zabrakło miejsca"), RetryCause::PackageNotStored},
        {"", RetryCause::Unexpected},
    };
    for (const auto& c : cases) EXPECT_EQ(sync::retry_cause_of_error(c.text), c.cause) << c.text;
}

TEST(SyncFailures, ConstructorsGiveKindsNumbersAndSentences) {
    const std::string number = "5265877635-20250626-010080DD2B5E-26";
    // An empty invoice number and a party name of blanks both count as absent, so the record holds
    // no value rather than an empty string. The KSeF number is taken from the file name with
    // ".xml" cut off.
    const auto refused = sync::failure::store_error(number + ".xml", "", std::string_view("   "),
                                                    "NOT NULL constraint failed: invoices.issue_date");
    EXPECT_EQ(refused.kind, ksef::SyncFailureKind::needs_app_update);
    EXPECT_EQ(refused.message, "Baza danych aplikacji nie przyjęła tego dokumentu.");
    EXPECT_EQ(refused.ksef_number, number);
    EXPECT_FALSE(refused.invoice_number.has_value());
    EXPECT_FALSE(refused.counterparty_name.has_value());
    // The same constructor gives another kind here because the error text decides it: a pool
    // timeout passes by itself and is worth a retry, while a broken constraint would fail again on
    // the same data.
    const auto busy = sync::failure::store_error("A.XML", "FV/1", std::nullopt,
                                                 "pool timed out while waiting for an open connection");
    EXPECT_EQ(busy.kind, ksef::SyncFailureKind::retry);
    EXPECT_EQ(busy.message, "Baza danych aplikacji była w tym momencie zajęta innym zapisem.");
    EXPECT_FALSE(busy.ksef_number.has_value());
    // The number is also accepted with its middle part split by a hyphen, 010080-DD2B5E next to
    // 010080DD2B5E above, and it is kept as written, not normalised.
    EXPECT_EQ(sync::failure::archive_read("5265877635-20250626-010080-DD2B5E-26.xml", "e").ksef_number,
              "5265877635-20250626-010080-DD2B5E-26");
    // Only a name of the KSeF number's form names a document.
    const std::vector<std::string> names{".xml", "x", "A-1.xml", "../../" + number + ".xml", number, number + ".xml.xml"};
    // The whole name has to be the number plus exactly one ".xml". A path in front, a doubled
    // extension or the bare number without an extension each leave ksef_number empty.
    for (const auto& name : names)
        EXPECT_FALSE(sync::failure::archive_read(name, "e").ksef_number.has_value()) << name;

    // The end of the range carries a time, yet the sentence shows just the day, 28.02.2026. Its
    // second half comes from the class of the error text: a network failure reads as KSeF being
    // unavailable.
    const auto range = sync::failure::range_failed("2026-02-01", "2026-02-28T10:00:00Z",
                                                   ksef::KsefError::network("refused").to_string());
    EXPECT_EQ(range.kind, ksef::SyncFailureKind::retry);
    EXPECT_EQ(range.message, "Aplikacja nie pobrała faktur z okresu 01.02.2026–28.02.2026. KSeF był chwilowo "
                             "niedostępny albo nie odpowiedział na czas.");

    // Subject3: the company issued it when the seller's digits are its NIP's.
    const invoice_xml::InvoiceIdentityPeek identity{.invoice_number = "FV/7", .seller_name = "Sprzedawca",
                                                    .seller_nip = "PL 526-025-02-74", .buyer_name = "Nabywca"};
    // The seller's "PL 526-025-02-74" reduces to 5260250274, which equals this company_nip, so the
    // company is the seller and the counterparty is the buyer. For `other` the digits differ and
    // the seller is named. `issued` states the direction outright and needs no comparison.
    const sync::ChunkDirection unit{sync::ChunkDirection::Subject3{.company_nip = "5260250274"}};
    const sync::ChunkDirection other{sync::ChunkDirection::Subject3{.company_nip = "1234563218"}};
    const sync::ChunkDirection issued{sync::ChunkDirection::Fixed{.received = false}};
    EXPECT_EQ(sync::failure::parse_error("K.xml", "zły", identity, unit).counterparty_name, "Nabywca");
    EXPECT_EQ(sync::failure::parse_error("K.xml", "zły", identity, other).counterparty_name, "Sprzedawca");
    EXPECT_EQ(sync::failure::parse_error("K.xml", "zły", identity, issued).counterparty_name, "Nabywca");
    // The summary puts the invoice number in brackets after the file name and leaves the
    // counterparty out.
    EXPECT_EQ(sync::summary_line(sync::failure::parse_error("K.xml", "zły", identity, unit)), "K.xml (FV/7): zły");
    EXPECT_EQ(sync::failure::queued_invalid_direction("K", "inny", identity).message,
              "Dokument w kolejce ma nieznany kierunek \"inny\".");

    // A text is rearranged only when it starts with a full yyyy-mm-dd date, and whatever follows
    // the day is dropped. Other input comes back unchanged, so a message never loses a date it
    // could not convert. The first element spells out the pair type because the bare braces after
    // it cannot supply one.
    for (const auto& [text, expected] : {std::pair<std::string, std::string>{"2026-02-01T10:00:00Z", "01.02.2026"},
                                         {"2026/02/01", "2026/02/01"},
                                         {"2026-2-1", "2026-2-1"},
                                         {"", ""}})
        EXPECT_EQ(sync::polish_date(text), expected) << text;
}

TEST(SyncFailures, StoredListsReadStrictly) {
    const struct {
        const char* json;
        bool reads;
    } cases[] = {
        {R"([{"kind":"retry","message":"m"}])", true},
        {R"([{"kind":"retry"}])", false},
        {R"([{"kind":"later","message":"m"}])", false},
        {R"([{"kind":"retry","message":"m","message":"n"}])", false},
    };
    // Optional fields may be left out, but a missing message, an unknown kind or a repeated key
    // makes the whole list unreadable.
    for (const auto& c : cases)
        EXPECT_EQ(records::read_json_text<std::vector<ksef::SyncFailure>>(c.json).has_value(), c.reads) << c.json;
    // Writing is fuller than reading demands: absent fields are written as null, and the exact
    // comparison also fixes the order of the keys.
    EXPECT_EQ(records::write_json_compact(sync::failure::retry_note("m")),
              R"({"kind":"retry","ksef_number":null,"file_name":null,"invoice_number":null,"counterparty_name":null,)"
              R"("message":"m","details":null})");
}

class StoredFailuresTest : public SyncDb {};

TEST_F(StoredFailuresTest, ADamagedStoredListIsNamedSoAndLogged) {
    // The dereference unwraps the result and leaves an optional: no stored row is a successful
    // read that holds nothing, not an error.
    EXPECT_FALSE(*sync::read_last_sync_failures(*pool_, company_));
    run("INSERT INTO ksef_last_sync_failures (company_id, synced_at, failures_json) VALUES (?, '2026-12-01 10:00:00', "
        "'[]')",
        {company_});
    // A row with an empty list differs from no row at all: a sync took place at synced_at and had
    // no failures.
    auto empty = sync::read_last_sync_failures(*pool_, company_);
    ASSERT_TRUE(empty && *empty) << (empty ? "null" : empty.error());
    EXPECT_EQ((*empty)->synced_at, "2026-12-01 10:00:00");
    EXPECT_TRUE((*empty)->failures.empty());
    // The four texts are a cut-off array, an object where an array belongs, plain words and an
    // empty string. None may pass for an empty list, since that would report a clean sync. Each
    // round overwrites the row inserted above.
    for (const char* stored : {"[{\"kind\":\"retry\"", "{\"kind\":\"retry\",\"message\":\"m\"}", "nie JSON", ""}) {
        SCOPED_TRACE(stored);
        run("UPDATE ksef_last_sync_failures SET failures_json = ? WHERE company_id = ?", {std::string(stored), company_});
        // The capture starts anew in each round and before the read, so the count of one below
        // covers just that read.
        test::LogCapture logs;
        auto read = sync::read_last_sync_failures(*pool_, company_);
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().starts_with("Uszkodzona lista błędów synchronizacji: ")) << read.error();
        const auto lines = logs.lines("app_lib::util");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, spdlog::level::err);
        // The read logs the failure itself, with the same text it returns.
        EXPECT_EQ(lines[0].message, read.error());
    }
}

class MarkerTest : public SyncDb {};

TEST_F(MarkerTest, MarkersMoveAsTheirRulesSay) {
    const auto subject = ksef::SubjectType::Subject1;
    EXPECT_EQ(*sync::read_last_sync_at(*pool_, company_, subject), std::nullopt);
    const auto oldest = [&] { return *sync::read_oldest_synced_date(*pool_, company_, subject); };
    ASSERT_TRUE(sync::update_oldest_synced_date(*pool_, company_, subject, "2026-02-15T00:00:00Z"));
    // The oldest date only moves backwards: March is later than the stored 15 February and is
    // ignored, although the call still succeeds. 1 February then replaces it.
    ASSERT_TRUE(sync::update_oldest_synced_date(*pool_, company_, subject, "2026-03-01T00:00:00Z"));
    EXPECT_EQ(oldest(), "2026-02-15T00:00:00Z");
    ASSERT_TRUE(sync::update_oldest_synced_date(*pool_, company_, subject, "2026-02-01T00:00:00Z"));
    EXPECT_EQ(oldest(), "2026-02-01T00:00:00Z");

    ASSERT_TRUE(sync::update_hwm(*pool_, company_, subject, "A", "R1", 10, false));
    // A truncated update adds to the count, 10 + 5 = 15, and sets the flag, but leaves
    // permanent_storage_hwm_date at A. read_hwm still answers B, so that column alone does not
    // tell where the next sync resumes.
    ASSERT_TRUE(sync::update_hwm(*pool_, company_, subject, "B", "R2", 5, true));
    EXPECT_EQ(scalar("SELECT permanent_storage_hwm_date || '|' || is_truncated || '|' || total_synced_count FROM "
                     "ksef_sync_state"),
              "A|1|15");
    EXPECT_EQ(*sync::read_hwm(*pool_, company_, subject), "B");
    // A truncated update without a mark clears what read_hwm returns; it falls back neither to B
    // nor to the older A.
    ASSERT_TRUE(sync::update_hwm(*pool_, company_, subject, std::nullopt, "R3", 0, true));
    EXPECT_EQ(*sync::read_hwm(*pool_, company_, subject), std::nullopt);
}

}  // namespace
}  // namespace fakton::sync_test
