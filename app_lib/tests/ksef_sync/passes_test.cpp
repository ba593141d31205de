// Forward and backward passes in virtual time: ranges, markers, windows over a long gap, the
// chunk limit, failures that hold the forward marker and those that do not, and the subject
// loop with its aborts and the folding of results.
#include <gtest/gtest.h>

#include "ksef_sync/sync_result.hpp"
#include "ksef_sync/failures.hpp"
#include "ksef_sync/held_failures.hpp"
#include "ksef_sync/markers.hpp"
#include "ksef_sync/passes.hpp"
#include "sync_fixture.hpp"

namespace fakton::sync_test {
namespace {

using namespace std::chrono;
using ksef::SubjectType;
using Range = std::pair<std::string, std::string>;
namespace sync = ksef_sync;

// The virtual clock starts at 2026-03-05T07:00:00Z. A test serves documents, sets markers or
// limits, runs a pass, then reads back the date ranges the pass asked KSeF for and the markers it
// left in ksef_sync_state. Waiting for an export moves the same clock by five seconds a poll,
// which is why later ranges end at odd seconds such as 07:55:05.
class PassTest : public SyncDb {
protected:
    // The ranges keep the order of the requests and pile up over a whole test, so back() is the
    // latest export and a full comparison checks the entire walk.
    std::vector<std::pair<std::string, std::string>> export_ranges() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& body : ksef_.export_requests()) {
            // Must stay a copy: operator[] returns a reference into the temporary that parse()
            // made, and a const auto& here would dangle after this line.
            const auto range = nlohmann::json::parse(body)["filters"]["dateRange"];
            out.emplace_back(range["from"], range["to"]);
        }
        return out;
    }
    // The column is pasted into the SQL because a column name cannot be a bound parameter, so pass
    // literals. A marker that was not written comes back as the text "NULL".
    std::string marker(const char* column, SubjectType subject = SubjectType::Subject2) {
        return scalar(std::string("SELECT ") + column + " FROM ksef_sync_state WHERE subject_type = ?",
                      {std::string(sync::display(subject))});
    }
    // stored_at decides which export range picks the document up. n makes the KSeF number, so it
    // must differ for each document of a test; a given number replaces the default "FV/n" so that
    // a trigger can single the document out.
    void serve_received(int n, const std::string& stored_at, const std::string& number = "") {
        Doc doc;
        doc.number = number.empty() ? "FV/" + std::to_string(n) : number;
        serve(ksef_number(n), doc.xml(), stored_at, {"Subject2"});
    }
};

TEST_F(PassTest, FirstForwardPassCoversThreeMonthsAndASecondStoresNothingNew) {
    serve_received(1, "2026-03-01T12:00:00Z");
    auto first = sync::sync_or_fallback(sync_run(), SubjectType::Subject2);
    ASSERT_FALSE(first.error) << *first.error;
    EXPECT_EQ(first.new_invoices, 1u);
    // Now is 07:00: the range ends five minutes earlier, at 06:55, and starts three months before
    // now, not three months before its own end. Its two ends become the two markers checked below.
    EXPECT_EQ(export_ranges().back(), (Range{"2025-12-05T07:00:00Z", "2026-03-05T06:55:00Z"}));
    EXPECT_EQ(marker("last_sync_at"), "2026-03-05T06:55:00Z");
    EXPECT_EQ(marker("oldest_synced_date"), "2025-12-05T07:00:00Z");

    clock_->advance(hours(1));
    serve_received(2, "2026-03-05T07:30:00Z");
    auto second = sync::sync_or_fallback(sync_run(), SubjectType::Subject2);
    ASSERT_FALSE(second.error) << *second.error;
    // The overlap steps back five minutes from the marker, 06:55 to 06:50, so a document that KSeF
    // stored late is not missed. The end is 08:00:05 less five minutes; the five seconds are the
    // first pass's poll.
    EXPECT_EQ(export_ranges().back(), (Range{"2026-03-05T06:50:00Z", "2026-03-05T07:55:05Z"}));
    EXPECT_EQ(second.new_invoices, 1u);
    auto third = sync::sync_or_fallback(sync_run(), SubjectType::Subject2);
    // No document was added since the second pass, whose range already took the one stored at
    // 07:30, so nothing counts as new and the table keeps its two rows.
    EXPECT_EQ(third.new_invoices, 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 2);
}

TEST_F(PassTest, TheForwardMarkerStopsAtKsefsCompletenessMark) {
    serve_received(1, "2026-03-01T12:00:00Z");
    // KSeF vouches for its data only up to 06:40, before the range's end at 06:55.
    ksef_.set_export_package({.hwm = "2026-03-05T06:40:00.731+00:00"});
    auto first = sync::sync_or_fallback(sync_run(), SubjectType::Subject2);
    ASSERT_FALSE(first.error) << *first.error;
    // The fraction .731 is dropped, not rounded up, so the marker cannot pass the moment KSeF
    // vouched for.
    EXPECT_EQ(marker("last_sync_at"), "2026-03-05T06:40:00Z");
    // The next pass asks again from there (less the overlap); with the mark at the range's
    // end the marker reaches the end.
    ksef_.set_export_package({});
    auto second = sync::sync_or_fallback(sync_run(), SubjectType::Subject2);
    ASSERT_FALSE(second.error) << *second.error;
    // 06:40 less the five-minute overlap gives 06:35. The end has moved on by the five seconds the
    // first pass spent polling. Had the marker gone to 06:55 before, documents that KSeF completed
    // between 06:40 and 06:50 would be skipped for good.
    EXPECT_EQ(export_ranges().back(), (Range{"2026-03-05T06:35:00Z", "2026-03-05T06:55:05Z"}));
    EXPECT_EQ(marker("last_sync_at"), "2026-03-05T06:55:05Z");
}

TEST_F(PassTest, AnOldMarkerIsCaughtUpWindowByWindowAndAFailureHoldsItsCheckpoint) {
    clock_->advance(hours(24 * 275));  // 2026-12-05
    // Setting the marker by hand stands for a company that last synced seven months ago, which is
    // more than one three-month window can cover.
    ASSERT_TRUE(sync::update_last_sync_at(*pool_, company_, SubjectType::Subject2, "2026-05-01T00:00:00Z"));
    serve_received(1, "2026-06-01T00:00:00Z");
    serve_received(2, "2026-08-15T00:00:00Z", "ODMOWA/2");
    serve_received(3, "2026-11-20T00:00:00Z");
    // The document downloads and parses, but its row is refused by the database. Such a failure
    // may pass on a later try, so it has to hold the marker, unlike a document that this version
    // cannot read.
    run("CREATE TRIGGER refuse BEFORE INSERT ON invoices WHEN NEW.invoice_number = 'ODMOWA/2' "
        "BEGIN SELECT RAISE(ABORT, 'database is locked'); END");

    auto pass = sync::sync_or_fallback(sync_run(), SubjectType::Subject2);
    // error stays empty because the pass itself ran to the end; a document that could not be
    // stored is reported through failed_invoices. The third window is still fetched after the
    // failed second one, hence two new invoices.
    ASSERT_FALSE(pass.error) << *pass.error;
    EXPECT_EQ(pass.new_invoices, 2u);
    EXPECT_EQ(pass.failed_invoices, 1u);
    // The walk starts at the marker less five minutes, 2026-04-30T23:55, and steps three months at
    // a time. The last window is cut at now less five minutes as it stood when the pass began: it
    // ends at 06:55:00 although two polls have gone by.
    const std::vector<std::pair<std::string, std::string>> windows{
        {"2026-04-30T23:55:00Z", "2026-07-30T23:55:00Z"},
        {"2026-07-30T23:55:00Z", "2026-10-30T23:55:00Z"},
        {"2026-10-30T23:55:00Z", "2026-12-05T06:55:00Z"}};
    EXPECT_EQ(export_ranges(), windows);
    // The first window was clean and checkpointed; the failed one holds the marker there.
    EXPECT_EQ(marker("last_sync_at"), "2026-07-30T23:55:00Z");

    run("DROP TRIGGER refuse");
    // The retry goes back to the held checkpoint and fetches the later documents again. Number 3
    // is already stored and does not count, so the one new invoice is number 2.
    auto retry = sync::sync_or_fallback(sync_run(), SubjectType::Subject2);
    EXPECT_EQ(retry.new_invoices, 1u);
    EXPECT_EQ(marker("last_sync_at"), "2026-12-05T06:55:15Z");  // three polls of five seconds later
}

TEST_F(PassTest, ADocumentOnlyANewerVersionCanReadDoesNotHoldTheMarkerButStaysListed) {
    // The content is not a readable invoice, so trying again with the same version would give the
    // same result. Holding the marker for it would make later passes ask for the same range over
    // and over.
    serve(ksef_number(1), "<Faktura>nie FA(3)</Faktura>", "2026-03-01T00:00:00Z", {"Subject2"});
    auto pass = sync::sync_or_fallback(sync_run(), SubjectType::Subject2);
    EXPECT_EQ(pass.failed_invoices, 1u);
    EXPECT_EQ(marker("last_sync_at"), "2026-03-05T06:55:00Z");

    // A later sync without failures replaces the stored list, yet the document stays listed.
    sync::record_last_sync_failures(*pool_, company_, pass.failures);
    // The empty list overwrites failures_json, yet the read below still finds the document. The
    // unread document is therefore remembered apart from the last sync's list and joined in when
    // the list is read.
    sync::record_last_sync_failures(*pool_, company_, {});
    EXPECT_EQ(scalar("SELECT failures_json FROM ksef_last_sync_failures"), "[]");
    auto listed = sync::read_last_sync_failures(*pool_, company_);
    // Two layers are checked: the outer one says that the read worked, the inner one that there is
    // a list to show.
    ASSERT_TRUE(listed.has_value() && listed->has_value());
    ASSERT_EQ((*listed)->failures.size(), 1u);
    EXPECT_EQ((*listed)->failures[0].file_name, ksef_number(1) + ".xml");
    EXPECT_EQ((*listed)->failures[0].kind, ksef::SyncFailureKind::needs_app_update);
    // A held document is identified by its file name, the KSeF number plus ".xml". Dismissing it
    // is what takes it off the list, as the next read shows.
    EXPECT_EQ(sync::dismiss_held_failure(*pool_, company_, ksef_number(1) + ".xml"), true);
    EXPECT_TRUE((*sync::read_last_sync_failures(*pool_, company_))->failures.empty());
}

TEST_F(PassTest, AForwardPassStopsAfterFiftyChunks) {
    ksef_.set_export_shape(0, 0);
    // At two documents a package, 27 packages would hold all 53 if none came twice. The limit of
    // 50 is reached only because a package moves the pass on by less than two documents; keep that
    // in mind when changing the count.
    ksef_.set_export_package({.max_invoices = 2});
    for (int i = 1; i <= 53; ++i) {
        char stamp[32];
        // The loop index is the minute of the timestamp, so the number of documents has to stay
        // below 60. Distinct times give the pass a point to go on from after a cut package.
        std::snprintf(stamp, sizeof stamp, "2026-02-10T10:%02d:00Z", i);
        serve_received(i, stamp);
    }
    // An export every four minutes stays within the twenty KSeF takes an hour.
    clock_->set_on_sleep([this](auto) { clock_->advance(std::chrono::minutes(4)); });
    auto pass = sync::sync_or_fallback(sync_run(), SubjectType::Subject2);
    // Hitting the limit is no error of the pass: it comes as the last entry of failures, so what
    // was stored before it still counts.
    ASSERT_FALSE(pass.error) << *pass.error;
    EXPECT_EQ(ksef_.export_requests().size(), 50u);
    ASSERT_FALSE(pass.failures.empty());
    EXPECT_EQ(pass.failures.back().message,
              "Osiągnięto limit pętli synchronizacji (50). Pozostałe faktury zostaną pobrane przy następnej "
              "synchronizacji.");
    // The range was not finished, so the forward marker is not written and the rest will be asked
    // for again. The oldest date is stored all the same, since the start of the range is already
    // settled.
    EXPECT_EQ(marker("last_sync_at"), "NULL");
    EXPECT_EQ(marker("oldest_synced_date"), "2025-12-05T07:00:00Z");
}

// Twenty exports an hour: a pass that would order more stops when the hour's orders are used
// up, with a sentence that says when the rest comes, and a pass an hour on goes on from where it
// stopped.
TEST_F(PassTest, AForwardPassOrdersNoMoreExportsThanTheHourAllows) {
    serve_received(1, "2026-03-01T12:00:00Z");
    // This first pass sets the forward marker, so the pass under test asks for a short range
    // starting at 06:50. Its one export is an hour old by then and does not count against the
    // twenty.
    ASSERT_FALSE(sync::sync_or_fallback(sync_run(), SubjectType::Subject2).error);
    clock_->advance(hours(1));
    ksef_.set_export_shape(0, 0);
    ksef_.set_export_package({.max_invoices = 2});
    for (int i = 2; i <= 30; ++i) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2026-03-05T07:%02d:00Z", i);
        serve_received(i, stamp);
    }
    // The fake counts exports over the whole test, so the first pass's order is subtracted from
    // the total.
    const std::size_t before = ksef_.export_requests().size();
    auto cut = sync::sync_or_fallback(sync_run(), SubjectType::Subject2);
    ASSERT_FALSE(cut.error) << *cut.error;
    EXPECT_EQ(ksef_.export_requests().size() - before, 20u);
    // Thirty documents are on offer, numbers 1 to 30. Fewer in the table shows that the pass was
    // really cut and did not just happen to finish on its twentieth export.
    EXPECT_LT(count("SELECT COUNT(*) FROM invoices"), 30);
    ASSERT_FALSE(cut.failures.empty());
    EXPECT_NE(cut.failures.back().message.find("najwyżej 20 eksportów faktur na godzinę"), std::string::npos)
        << cut.failures.back().message;

    clock_->advance(hours(1));
    auto rest = sync::sync_or_fallback(sync_run(), SubjectType::Subject2);
    ASSERT_FALSE(rest.error) << *rest.error;
    // One further hour's allowance is enough for the rest. Documents fetched twice must not add
    // rows, so the count is exactly 30.
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 30) << (rest.failures.empty() ? "" : rest.failures.back().message);
}

TEST_F(PassTest, BackwardPassWalksWindowsToTheKsefStart) {
    clock_->advance(hours(24 * 100));
    // Now is 2026-06-13. The 31st is chosen because three months earlier there is no 31 February,
    // which forces the month-end case below.
    ASSERT_TRUE(sync::update_oldest_synced_date(*pool_, company_, SubjectType::Subject2, "2026-05-31T10:00:00Z"));
    serve_received(1, "2026-03-10T00:00:00Z");
    auto pass = sync::backward_sync_or_fallback(sync_run(), SubjectType::Subject2);
    ASSERT_FALSE(pass.error) << *pass.error;
    EXPECT_TRUE(pass.floor_reached);
    EXPECT_EQ(pass.new_invoices, 1u);
    // Three months before 31 May is clamped to 28 February, and three months after that is 28 May,
    // so the days from 28 to 31 May need an export of their own. The last window starts at the
    // KSeF start, 1 February, and is a full three months long, overlapping the one before it. The
    // document of 10 March lies in both and is counted once.
    const std::vector<std::pair<std::string, std::string>> ranges{
        {"2026-05-28T10:00:00Z", "2026-05-31T10:00:00Z"},   // month-end gap first
        {"2026-02-28T10:00:00Z", "2026-05-28T10:00:00Z"},
        {"2026-02-01T00:00:00Z", "2026-05-01T00:00:00Z"}};
    EXPECT_EQ(export_ranges(), ranges);
    EXPECT_EQ(marker("oldest_synced_date"), "2026-02-01T00:00:00Z");
    int window_starts = 0;
    for (const auto& e : sink_->events("ksef:sync-progress")) window_starts += e.payload["kind"] == "window_start";
    // Three exports but two windows: the month-end gap belongs to the first window and announces
    // no start of its own.
    EXPECT_EQ(window_starts, 2);
}

TEST_F(PassTest, AFailedBackwardWindowIsRecordedAndTheRunGoesOn) {
    clock_->advance(hours(24 * 100));
    // Three months before 1 May is exactly the KSeF start, so there is a single window to fail.
    ASSERT_TRUE(sync::update_oldest_synced_date(*pool_, company_, SubjectType::Subject2, "2026-05-01T00:00:00Z"));
    serve_received(1, "2026-03-10T00:00:00Z");
    ksef_.script({test::KsefReply::json(500, "awaria").for_route("/invoices/exports")});
    auto pass = sync::backward_sync_or_fallback(sync_run(), SubjectType::Subject2);
    // A window KSeF could not serve is an entry in failures, not an error of the pass, and the
    // message names its dates for the user.
    ASSERT_FALSE(pass.error) << *pass.error;
    EXPECT_FALSE(pass.floor_reached);
    ASSERT_FALSE(pass.failures.empty());
    EXPECT_EQ(pass.failures[0].message, "Aplikacja nie pobrała faktur z okresu 01.02.2026–01.05.2026. KSeF był "
                                        "chwilowo niedostępny albo nie odpowiedział na czas.");
    // The marker stays at the window's upper end, so the next backward pass asks for the same
    // months again. Moving it would leave a gap that no later pass looks at.
    EXPECT_EQ(marker("oldest_synced_date"), "2026-05-01T00:00:00Z");

    ASSERT_TRUE(sync::update_oldest_synced_date(*pool_, company_, SubjectType::Subject1, "2026-02-01T00:00:00Z"));
    // The marker already sits at the KSeF start, so there is nothing left to fetch and the floor
    // is reported at once.
    EXPECT_TRUE(sync::backward_sync_or_fallback(sync_run(), SubjectType::Subject1).floor_reached);
    // Subject3 has no marker yet. A backward pass has no date to walk back from until a forward
    // pass has set one, so it returns an error instead of guessing.
    EXPECT_EQ(sync::backward_sync_or_fallback(sync_run(), SubjectType::Subject3).error,
              "Brak daty najstarszej synchronizacji. Wykonaj najpierw zwykłą synchronizację.");
}

TEST_F(PassTest, SubjectLoopStopsOnARateLimitAndOnAnEnvironmentSwitch) {
    const std::vector<SubjectType> subjects{SubjectType::Subject1, SubjectType::Subject2};
    ksef_.script({test::KsefReply::rate_limited("120").for_route("/invoices/exports")});
    auto limited = sync::run_subject_sync_loop(sync_run(), 0, "KSeF sync", subjects, sync::Direction::Forward);
    // A rate limit aborts the whole loop, not just the subject that met it, because the next
    // subject would order exports under the same limit.
    ASSERT_FALSE(limited.has_value());
    EXPECT_EQ(sync::subject_loop_abort_message(limited.error()),
              "KSeF ograniczył liczbę zapytań (zamawianie eksportu faktur do synchronizacji). Kolejna próba możliwa "
              "za ok. 2 min.");
    // A request answered with the scripted 429 is not listed here, so an empty list shows that the
    // second subject sent no order either.
    EXPECT_TRUE(ksef_.export_requests().empty());
    EXPECT_TRUE(state_->rate_limit_remaining(company_, ksef::sync_groups, clock_->now()).has_value());
    // The limit on synchronisation leaves sending free, so invoices can still go out while exports
    // wait.
    EXPECT_FALSE(state_->rate_limit_remaining(company_, ksef::send_groups, clock_->now()).has_value());
    clock_->advance(std::chrono::seconds(120));  // the Retry-After passes
    state_->clear_rate_limits();

    int sleeps = 0;
    clock_->set_on_sleep([&](auto) {
        // Each export takes one poll here, so the second sleep falls in the second subject's
        // export. The switch therefore happens after both orders have gone out and before the
        // second result is stored.
        if (++sleeps == 2) state_->environment_generation.fetch_add(1);
    });
    // The caller reads the generation before the loop starts and passes it in; the loop stops once
    // the current value differs from it.
    const std::uint64_t generation = state_->environment_generation.load();
    auto switched = sync::run_subject_sync_loop(sync_run(), generation, "KSeF sync", subjects, sync::Direction::Forward);
    ASSERT_FALSE(switched.has_value());
    EXPECT_EQ(sync::subject_loop_abort_message(switched.error()), "Synchronizacja przerwana — zmieniono środowisko");
    EXPECT_EQ(ksef_.export_requests().size(), 2u);
}

TEST(CombineSyncResults, FoldsSubjectsOrJoinsTheirErrors) {
    sync::SubjectSyncResult network{.error = "Nie udało się rozpocząć eksportu KSeF: KSeF network error: refused",
                                    .ksef_outage = true};
    sync::SubjectSyncResult db{.error = "Błąd: database is locked"};
    sync::SubjectSyncResult ok{.failures = {sync::failure::archive_read("A.xml", "zły")},
                               .new_invoices = 2, .failed_invoices = 1, .floor_reached = true};

    auto both = sync::combine_sync_results("KSeF sync", {{SubjectType::Subject1, network}, {SubjectType::Subject2, db}});
    // With no subject successful the result is an error that joins the raw texts in subject order,
    // each under the subject's Polish label.
    EXPECT_EQ(both.error(), "wystawione: Nie udało się rozpocząć eksportu KSeF: KSeF network error: refused; "
                            "otrzymane: Błąd: database is locked");

    // One success is enough for a result. The failed subject becomes an entry in failures, placed
    // before the other subject's own, and its technical text gives way to a sentence for the user
    // because ksef_outage is set.
    auto one = sync::combine_sync_results("KSeF sync", {{SubjectType::Subject1, network}, {SubjectType::Subject2, ok}});
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->new_invoices, 2u);
    // Subject2 reached the floor but Subject1 failed, so the floor is not reported; otherwise the
    // older invoices of Subject1 would look complete.
    EXPECT_FALSE(one->ksef_floor_reached);
    EXPECT_TRUE(one->authenticated);
    ASSERT_EQ(one->failures.size(), 2u);
    EXPECT_EQ(one->failures[0].message, "Synchronizacja faktur wystawionych nie powiodła się. KSeF był chwilowo "
                                        "niedostępny albo nie odpowiedział na czas.");
    // warnings follows the order of failures, with the file name in front. The detail "zły" is
    // left out of the text the user sees.
    EXPECT_EQ(one->warnings[1], "A.xml: Paczka pobrana z KSeF była uszkodzona.");

    auto none = sync::combine_sync_results("KSeF sync", {});
    ASSERT_TRUE(none.has_value());
    // No subjects is a success without a floor: an empty list must not pass for "all have reached
    // it".
    EXPECT_FALSE(none->ksef_floor_reached);
    auto floor = sync::combine_sync_results("KSeF sync", {{SubjectType::Subject2, ok}});
    EXPECT_TRUE(floor->ksef_floor_reached);
}

}  // namespace
}  // namespace fakton::sync_test

namespace fakton::sync_test {
namespace {

TEST_F(PassTest, RewindMovesOnlyTheForwardMarkerOfTheCompanysSubjects) {
    const auto now = clock_->now();
    const struct {
        const char* target;
        bool accepted;
    } targets[] = {{"2026-01-31T23:59:59Z", false},
                   {"2026-02-01T00:00:00+01:00", false},
                   {"2026-02-01T00:00:00Z", true},
                   {"2026-03-05T07:00:00Z", true},
                   {"2026-03-05T07:00:01Z", false},
                   {"2026-02-01 00:00:00", false}};
    for (const auto& t : targets)
        EXPECT_EQ(sync::validate_rewind_target_date(t.target, now).has_value(), t.accepted) << t.target;

    // The spaces around the value are deliberate: Subject3 must still count as configured.
    run("UPDATE company_config SET auth_context_idwew = ' 5260250274-00001 ' WHERE id = ?", {company_});
    ASSERT_TRUE(sync::update_oldest_synced_date(*pool_, company_, SubjectType::Subject3, "2026-02-20T00:00:00Z"));
    auto rewound = sync::rewind_ksef_sync_impl(*state_, "2026-02-10T12:00:00+01:00");
    ASSERT_TRUE(rewound.has_value()) << rewound.error();
    // The target is stored in UTC, 12:00+01:00 as 11:00Z, in the same form as the markers the
    // passes write.
    EXPECT_EQ(*rewound, "2026-02-10T11:00:00Z");
    // GROUP_CONCAT skips NULL, and a row with a missing date joins to NULL, so this shows only
    // rows holding both dates. Subject3's oldest date is unchanged although the forward marker now
    // lies before it.
    EXPECT_EQ(scalar("SELECT GROUP_CONCAT(subject_type || '=' || last_sync_at || '/' || oldest_synced_date) FROM "
                     "ksef_sync_state"),
              "Subject3=2026-02-10T11:00:00Z/2026-02-20T00:00:00Z");

    EXPECT_EQ(*sync::chunk_direction_for(*pool_, company_, SubjectType::Subject3),
              (sync::ChunkDirection{sync::ChunkDirection::Subject3{.company_nip = kCompanyNip}}));
    // A value of nothing but spaces counts as unset. Subject3 then has no direction to fetch with,
    // and the list of subjects drops it without an error, so the company still syncs the other
    // two.
    run("UPDATE company_config SET auth_context_idwew = '   ' WHERE id = ?", {company_});
    EXPECT_EQ(sync::chunk_direction_for(*pool_, company_, SubjectType::Subject3).error(),
              "Firma nie ma ustawionego identyfikatora wewnętrznego jednostki — bez niego nie można pobrać "
              "faktur jednostki jako dodatkowego podmiotu.");
    EXPECT_EQ(*sync::sync_subjects_for_company(*pool_, company_),
              (std::vector<SubjectType>{SubjectType::Subject1, SubjectType::Subject2}));
    // For an unknown company the two functions give different errors, and the missing profile is
    // reported before any missing identifier.
    EXPECT_EQ(sync::chunk_direction_for(*pool_, 999, SubjectType::Subject3).error(), "Brak profilu firmy o id=999");
    EXPECT_EQ(sync::sync_subjects_for_company(*pool_, 999).error(), "Aktywna firma nie istnieje");
}

}  // namespace
}  // namespace fakton::sync_test
