/*
 * Checks the sentences and JSON payloads that background synchronization gives for a run that
 * ended early or was put off. The first test feeds outcomes and deferrals straight to the text
 * functions. The second emits one finished and one aborted run into a recording sink, compares the
 * payloads key by key, then reads them back into records. The two halves meet in the aborted key,
 * which holds such a sentence, or null for a run that finished.
 */
#include "background/sync_events.hpp"

#include <gtest/gtest.h>

#include "records/json_record.hpp"
#include "support/recording_sink.hpp"

namespace fakton::background {
namespace {

TEST(BackgroundSyncEventsTest, AbortAndDeferralTexts) {
    struct Case {
        std::uint64_t seconds;
        std::uint64_t minutes;
    };
    // Seconds round up to whole minutes and never go below one: 0 and 60 both give 1, 61 gives 2,
    // and 125 gives 3.
    for (auto c : {Case{0, 1}, Case{60, 1}, Case{61, 2}, Case{125, 3}})
        EXPECT_EQ(rate_limit_minutes(c.seconds), c.minutes) << c.seconds;

    using O = BgSyncOutcome;
    EXPECT_EQ(abort_reason({O::EnvironmentSwitched{}}), "Synchronizacja przerwana — zmieniono środowisko");
    EXPECT_EQ(abort_reason({O::CompanyChanged{}}), "Synchronizacja przerwana — zmieniono firmę");
    EXPECT_EQ(abort_reason({O::LeaseLost{app_state::LeaseLoss::TakenOver}}),
              "Synchronizacja przerwana — firmę synchronizuje teraz inny proces");
    EXPECT_EQ(abort_reason({O::LeaseLost{app_state::LeaseLoss::Unconfirmed}}),
              "Synchronizacja przerwana — baza danych jest chwilowo zajęta. Spróbuj ponownie za chwilę.");
    EXPECT_EQ(abort_reason({O::LeaseLost{app_state::LeaseLoss::DiskFull}}),
              "Synchronizacja przerwana — na dysku zabrakło miejsca na zapis bazy danych. Zwolnij miejsce na dysku i "
              "spróbuj ponownie.");
    EXPECT_EQ(abort_reason({O::RateLimited{61}}),
              "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 2 min.");
    // A finished run and a failed one are not aborts, so they have no abort sentence.
    EXPECT_EQ(abort_reason({O::Synced{}}), std::nullopt);
    EXPECT_EQ(abort_reason({O::Failed{"x"}}), std::nullopt);

    // 90 seconds round up to the 2 minutes in the sentence.
    EXPECT_EQ(deferral_text(DeferredByRateLimit{90}),
              "Synchronizacja odłożona; KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 2 min. "
              "Praca w tle uruchomi ją sama po tym czasie.");
    // The two empty fields leave no mark in the sentence.
    EXPECT_EQ(deferral_text(DeferredByLeaseHolder{{"daemon", "", "", 4242}}),
              "Synchronizacja odłożona; firmę synchronizuje teraz daemon (PID 4242). Zlecona synchronizacja ruszy, "
              "gdy ten przebieg się skończy.");
    EXPECT_EQ(deferral_text(DeferredByLeaseCheck{"database is locked"}),
              "Synchronizacja odłożona; nie udało się sprawdzić blokady synchronizacji w bazie danych (database is "
              "locked). Praca w tle spróbuje ponownie w następnym przebiegu.");
}

TEST(BackgroundSyncEventsTest, DonePayloadsAlwaysCarryAbortedAndReadBack) {
    test_support::RecordingSink sink;
    ksef_sync::SyncResult result;
    result.new_invoices = 4;
    result.warnings = {"w"};
    emit_done(sink, 3, result, false);
    emit_aborted(sink, 5, "Synchronizacja odłożona; x", true);
    auto events = sink.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "ksef:background-sync-done");
    const auto& done = events[0].payload;
    EXPECT_EQ(done["company_id"], 3);
    EXPECT_EQ(done["new_invoices"], 4);
    // Presence is asserted first because operator[] on a const json object must not be given a
    // missing key. The key has to be there with null, not left out.
    ASSERT_TRUE(done.contains("aborted"));
    EXPECT_TRUE(done["aborted"].is_null());

    const auto& aborted = events[1].payload;
    EXPECT_EQ(aborted["requested"], true);
    EXPECT_EQ(aborted["aborted"], "Synchronizacja odłożona; x");
    // An aborted run still carries every count as a zero, so a reader needs no special case for
    // it.
    for (const char* count : {"new_invoices", "updated_invoices", "skipped_duplicates", "failed_invoices"})
        EXPECT_EQ(aborted[count], 0) << count;
    EXPECT_EQ(aborted["warnings"], nlohmann::json::array());
    EXPECT_EQ(aborted["failures"], nlohmann::json::array());
    EXPECT_EQ(aborted["ksef_floor_reached"], false);
    EXPECT_EQ(aborted["authenticated"], false);

    auto read = records::read_json_value<BackgroundSyncDone>(aborted);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->aborted, "Synchronizacja odłożona; x");

    // An object without the requested key still reads, with false in its place.
    auto error =
        records::read_json_value<BackgroundSyncError>(nlohmann::json::parse(R"({"company_id": 2, "message": "m"})"));
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->requested);
    // The array form fills the fields by position: 2, then "m", then true.
    auto array = records::read_json_value<BackgroundSyncError>(nlohmann::json::parse(R"([2, "m", true])"));
    ASSERT_TRUE(array);
    EXPECT_TRUE(array->requested);
    // The message has no default, so one element is too few and the read is refused.
    EXPECT_FALSE(records::read_json_value<BackgroundSyncError>(nlohmann::json::parse("[2]")));
}

}  // namespace
}  // namespace fakton::background
