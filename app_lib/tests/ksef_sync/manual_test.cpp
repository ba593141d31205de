// A user's sync in the requesting process: refusals before any lease, the lease held by
// another process, and a whole sync over both subject types with its stored failure list.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app_state/lease.hpp"
#include "ksef/error.hpp"
#include "ksef_send/rate_limit.hpp"
#include "ksef_sync/manual.hpp"
#include "sync_fixture.hpp"

namespace fakton::sync_test {
namespace {

class ManualSyncTest : public SyncDb {};

TEST_F(ManualSyncTest, RefusalsComeBeforeTheLeaseOrNameItsHolder) {
    // A running KSeF block refuses the sync.
    state_->record_rate_limit(company_, 600);
    // The count of zero below shows that a refused sync leaves no lease row behind. The block is
    // cleared afterwards, or it would hide the lease refusal tested next.
    auto blocked = ksef_sync::sync_invoices_locally(sink_, state_);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().starts_with("KSeF ograniczył liczbę zapytań.")) << blocked.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_lease"), 0);
    state_->clear_rate_limits();

    // The far expiry keeps the lease current, and the test's own pid belongs to a process that is
    // certainly running. Owner and pid both return in the refusal, and no export is ordered.
    run("INSERT INTO sync_lease (company_id, owner, pid, token, heartbeat_at, expires_at) VALUES (?, 'daemon', ?, "
        "'t', '2099-01-01T00:00:00.000Z', '2099-01-01T00:02:00.000Z')",
        {company_, static_cast<std::int64_t>(::getpid())});
    auto held = ksef_sync::sync_invoices_locally(sink_, state_);
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error(), "Trwa synchronizacja w tle (daemon (PID " + std::to_string(::getpid()) + "))");
    EXPECT_TRUE(ksef_.export_requests().empty());

    // The lease row is still in place, but without an active company the missing company is what
    // gets reported.
    state_->active_company_id.set(std::nullopt);
    EXPECT_EQ(ksef_sync::sync_invoices_locally(sink_, state_).error(),
              "Brak aktywnej firmy. Utwórz firmę w ustawieniach.");
}

// KSeF's limits are per operation group: a send's 429 leaves the synchronisation alone, an
// export order's 429 holds it back and says which work waits.
TEST_F(ManualSyncTest, OnlyABlockOnTheSynchronisationsGroupsHoldsItBack) {
    const auto generation = state_->environment_generation.load();
    // The block is recorded from the error's text alone, so both the operation group and the 600
    // seconds have to survive to_string.
    const auto send_429 = ksef::KsefError::rate_limited(600, ksef::RateGroup::OnlineSession).to_string();
    ASSERT_TRUE(ksef_send::record_context_rate_limit(*state_, send_429, company_, generation));
    auto synced = ksef_sync::sync_invoices_locally(sink_, state_);
    ASSERT_TRUE(synced.has_value()) << synced.error();
    // One export is ordered for each of the two subject types.
    EXPECT_EQ(ksef_.export_requests().size(), 2u);

    // The refused order fails this sync and also records the block that stops the next one. 900
    // seconds / 60 gives the 15 minutes in the message below.
    ksef_.script({test::KsefReply::rate_limited("900").for_route("/invoices/exports")});
    EXPECT_FALSE(ksef_sync::sync_invoices_locally(sink_, state_).has_value());
    // The inner query sorts first so that group_concat joins the groups in a fixed order. The
    // send's block is still stored beside the new one.
    EXPECT_EQ(scalar("SELECT group_concat(rate_group, ',') FROM (SELECT rate_group FROM ksef_rate_limits ORDER BY "
                     "rate_group)"),
              "invoiceExport,onlineSession");
    // Taken before the second attempt: an unchanged total proves that the stored block refused it
    // without asking KSeF again.
    const auto requests = ksef_.requests().size();
    auto held = ksef_sync::sync_invoices_locally(sink_, state_);
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error(), "KSeF ograniczył liczbę zapytań (zamawianie eksportu faktur do synchronizacji). Kolejna "
                            "próba możliwa za ok. 15 min.");
    EXPECT_EQ(ksef_.requests().size(), requests);
}

TEST_F(ManualSyncTest, ASyncStoresBothSubjectsRecordsItsFailuresAndGivesTheLeaseBack) {
    Doc received;
    serve(ksef_number(1), received.xml(), "2026-03-01T00:00:00Z", {"Subject2"});
    Doc issued;
    issued.issued = true;
    issued.number = "FV/7/2026";
    serve(ksef_number(2, kCompanyNip), issued.xml(), "2026-03-01T00:00:00Z", {"Subject1"});
    // This document arrives like the others but cannot be read as an invoice. It must count as one
    // failure and one warning while the sync as a whole succeeds and the other two are stored.
    serve(ksef_number(3), "<Faktura>nie FA(3)</Faktura>", "2026-03-01T00:00:00Z", {"Subject2"});

    // The counter is compared with its value before the sync. It rises by one for the whole sync,
    // not once per subject or per invoice.
    const auto whitelist_requests = state_->whitelist_pass_generation.load();
    auto result = ksef_sync::sync_invoices_locally(sink_, state_);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(state_->whitelist_pass_generation.load(), whitelist_requests + 1);
    EXPECT_EQ(result->new_invoices, 2u);
    EXPECT_EQ(result->failed_invoices, 1u);
    ASSERT_EQ(result->warnings.size(), 1u);
    // No invoice number could be read, so the warning goes straight from the file name to the
    // colon, without the bracketed part.
    EXPECT_TRUE(result->warnings[0].starts_with(ksef_number(3) + ".xml: ")) << result->warnings[0];
    EXPECT_EQ(scalar("SELECT GROUP_CONCAT(direction, ',') FROM (SELECT direction FROM invoices ORDER BY direction)"),
              "issued,received");
    EXPECT_NE(scalar("SELECT failures_json FROM ksef_last_sync_failures WHERE company_id = ?", {company_}), "[]");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_lease"), 0);
    EXPECT_EQ(ksef_.export_requests().size(), 2u);

    // Older invoices: both subjects already reach the KSeF start date.
    run("UPDATE ksef_sync_state SET oldest_synced_date = '2026-02-01T00:00:00Z'");
    // The update above has no WHERE, so it moves the rows of both subjects, which the first sync
    // had to create. With nothing older left to fetch, the call succeeds, reports the floor,
    // orders no export and leaves the whitelist counter alone.
    auto older = ksef_sync::sync_older_invoices_locally(sink_, state_);
    ASSERT_TRUE(older.has_value()) << older.error();
    EXPECT_TRUE(older->ksef_floor_reached);
    EXPECT_EQ(state_->whitelist_pass_generation.load(), whitelist_requests + 1);
    EXPECT_EQ(ksef_.export_requests().size(), 2u);
}

}  // namespace
}  // namespace fakton::sync_test
