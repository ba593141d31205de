// One export chunk against the fake KSeF: the request, polling in virtual time, the package
// joined from parts, unpacked and stored entry by entry, the failures of single entries, and
// the lease and range edges.
#include <gtest/gtest.h>

#include <atomic>

#include "ksef/client.hpp"
#include "ksef_sync/export_chunk.hpp"
#include "ksef_sync/markers.hpp"
#include "sync_fixture.hpp"

namespace fakton::sync_test {
namespace {

using namespace std::chrono_literals;
using ksef::sync::ChunkDirection;
using ksef::sync::ChunkRequest;

ChunkRequest received_chunk(std::string from, std::optional<std::string> to = std::nullopt) {
    return ChunkRequest{.subject_type = ksef::SubjectType::Subject2,
                        .from = std::move(from),
                        .to = std::move(to),
                        .direction = ChunkDirection{ChunkDirection::Fixed{.received = true}},
                        .restrict_to_hwm = false,
                        .update_markers = true};
}

std::string status_body(int code) {
    return R"({"status":{"code":)" + std::to_string(code) + R"(,"description":"opis )" + std::to_string(code) + R"("}})";
}

class ChunkTest : public SyncDb {};

const std::string kRef = "20260305-EH-0000000001-0000000001-01";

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
                                                {"NIECZYTELNY.xml", "<Faktura>\xff\xfe</Faktura>"},
                                                {"ZEPSUTY.xml", "<Faktura>nie FA(3)</Faktura>"}},
                              .invoice_count = 13});
    auto chunk = ksef::sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z"));
    ASSERT_TRUE(chunk.has_value()) << chunk.error();

    EXPECT_EQ(chunk->new_invoices, 11u);
    EXPECT_EQ(chunk->failed_invoices, 2u);
    ASSERT_EQ(chunk->failures.size(), 2u);
    EXPECT_EQ(chunk->failures[0].file_name, "NIECZYTELNY.xml");
    EXPECT_EQ(chunk->failures[0].kind, ksef::SyncFailureKind::retry);
    EXPECT_EQ(chunk->failures[1].file_name, "ZEPSUTY.xml");
    EXPECT_EQ(chunk->failures[1].kind, ksef::SyncFailureKind::needs_app_update);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE direction = 'received'"), 11);
    // Within three months of now: the range ends now and the package is complete up to its end.
    EXPECT_FALSE(chunk->has_more);
    EXPECT_EQ(chunk->next_from, "2026-03-05T07:00:00Z");
    EXPECT_EQ(*ksef::sync::read_hwm(*pool_, company_, ksef::SubjectType::Subject2), "2026-03-05T07:00:00Z");

    // Three status polls, five virtual seconds apart.
    EXPECT_EQ(clock_->sleeps(), 3);
    EXPECT_EQ(clock_->slept(), 15s);
    std::vector<std::uint32_t> processed;
    for (const auto& e : sink_->events("ksef:sync-progress")) {
        EXPECT_EQ(e.payload["total"], 12);
        processed.push_back(e.payload["processed"]);
    }
    EXPECT_EQ(processed, (std::vector<std::uint32_t>{1, 6, 11, 12}));

    const auto body = nlohmann::json::parse(ksef_.export_requests().at(0));
    EXPECT_EQ(body["filters"]["dateRange"],
              (nlohmann::json{{"dateType", "PermanentStorage"}, {"from", "2026-02-01T00:00:00Z"}, {"to", "2026-03-05T07:00:00Z"}}));
    EXPECT_EQ(body["filters"]["subjectType"], "Subject2");
    EXPECT_TRUE(ksef_.violations().empty()) << ksef_.violations().front();
}

TEST_F(ChunkTest, RangesMarksAndCounts) {
    // An old start is cut to three months and asks for more; an empty package still moves the mark.
    auto cut = ksef::sync::run_export_chunk(sync_run(), received_chunk("2024-01-31T10:00:00Z"));
    ASSERT_TRUE(cut.has_value()) << cut.error();
    EXPECT_TRUE(cut->has_more);
    EXPECT_EQ(cut->next_from, "2024-04-30T10:00:00Z");
    EXPECT_EQ(scalar("SELECT total_synced_count || '|' || permanent_storage_hwm_date FROM ksef_sync_state"),
              "0|2024-04-30T10:00:00Z");

    // A count KSeF announced but did not deliver is reported without counting a failed invoice.
    serve(ksef_number(1), Doc{}.xml(), "2026-02-20T10:00:00Z");
    ksef_.set_export_package({.invoice_count = 3});
    auto short_package = ksef::sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z"));
    ASSERT_TRUE(short_package.has_value()) << short_package.error();
    EXPECT_EQ(short_package->failed_invoices, 0u);
    ASSERT_EQ(short_package->failures.size(), 1u);
    EXPECT_NE(short_package->failures[0].message.find("API zgłosiło 3, pobrano 1 plików"), std::string::npos);

    // A truncated package without its date goes on from the chunk's end.
    serve(ksef_number(2), Doc{.number = "FV/2"}.xml(), "2026-02-21T10:00:00Z");
    ksef_.set_export_package({.max_invoices = 1, .omit_last_storage_date = true});
    auto truncated = ksef::sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z", "2026-03-01T00:00:00Z"));
    ASSERT_TRUE(truncated.has_value()) << truncated.error();
    EXPECT_TRUE(truncated->has_more);
    EXPECT_EQ(truncated->next_from, "2026-03-01T00:00:00Z");
    EXPECT_EQ(truncated->skipped_duplicates, 1u);
}

TEST_F(ChunkTest, OnlyNewForeignInvoicesAskNbpForTheirRate) {
    Doc euro;
    euro.currency = "EUR";
    euro.issue_date = "2025-03-11";
    serve(ksef_number(1), euro.xml());
    serve(ksef_number(2), Doc{.number = "FV/2"}.xml());
    ASSERT_TRUE(ksef::sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z")).has_value());
    EXPECT_EQ(nbp_.request_paths(), (std::vector<std::string>{test::FakeNbp::path_for("EUR", "2025-03-10")}));
    EXPECT_EQ(scalar("SELECT nbp_rate || '|' || nbp_rate_date FROM invoices WHERE ksef_number = ?", {ksef_number(1)}),
              "4.1778|2025-03-10");
    ASSERT_TRUE(ksef::sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z")).has_value());
    EXPECT_EQ(nbp_.request_count(), 1u);
}

TEST_F(ChunkTest, ALeaseLostWhileWaitingStopsBeforeTheDownload) {
    auto lease = state_->try_acquire_lease(company_);
    ASSERT_TRUE(lease.has_value() && lease->acquired()) << (lease ? "held" : lease.error());
    serve(ksef_number(1), Doc{}.xml());
    // Another process takes the company over while the export is being built.
    clock_->set_on_sleep([&](auto) { run("UPDATE sync_lease SET token = 'other' WHERE company_id = ?", {company_}); });
    auto chunk = ksef::sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z"));
    ASSERT_FALSE(chunk.has_value());
    EXPECT_EQ(chunk.error(), "Synchronizacja przerwana — firmę synchronizuje teraz inny proces");
    EXPECT_TRUE(ksef_.requests_to("/storage").empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
}

TEST_F(ChunkTest, PollingEndsByStatusErrorsOrTime) {
    const auto poll = [&](std::vector<test::KsefReply> replies) {
        for (auto& r : replies) r.route = "/invoices/exports/" + kRef;
        ksef_.script(std::move(replies));
        std::string token = context_.access_token;
        return ksef::sync::poll_export_status(*context_.client, *state_, company_, kRef, token);
    };
    const auto repeat = [](test::KsefReply reply, int times) { return std::vector<test::KsefReply>(times, reply); };

    auto never = poll(repeat(test::KsefReply::json(200, status_body(100)), 30));
    EXPECT_EQ(never.error(), "Timeout oczekiwania na eksport KSeF (150s)");
    EXPECT_EQ(clock_->slept(), 150s);

    auto five = poll(repeat(test::KsefReply::json(500, "awaria"), 5));
    EXPECT_NE(five.error().find("Nie udało się sprawdzić statusu eksportu po 5 kolejnych błędach: KSeF HTTP error 500"),
              std::string::npos)
        << five.error();

    auto limited = poll({test::KsefReply::rate_limited("120")});
    EXPECT_EQ(limited.error(), "KSeF rate limited (429), retry after 120s");

    struct Code {
        int code;
        std::string expected;
    };
    for (const auto& c : {Code{300, "Nieoczekiwany kod statusu eksportu KSeF (ref=" + kRef + "): 300: opis 300"},
                          Code{400, "Eksport KSeF nie powiódł się (ref=" + kRef + "): 400: opis 400"},
                          Code{415, "Eksport KSeF nie powiódł się (ref=" + kRef + "): 415: opis 415"},
                          Code{420, "Eksport KSeF nie powiódł się (ref=" + kRef + "): 420: opis 420"}}) {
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
    ASSERT_TRUE(expired.has_value()) << expired.error();
    EXPECT_EQ(expired->status.code, 210u);

    // Four errors, a minute of sleep, four more: the sleep forgave the first four.
    auto errors = repeat(test::KsefReply::json(503, "x"), 8);
    errors.push_back(test::KsefReply::json(200, status_body(200)));
    int polls = 0;
    clock_->set_on_sleep([&](auto) {
        if (++polls == 5) clock_->advance(61s);
    });
    auto forgiven = poll(errors);
    ASSERT_TRUE(forgiven.has_value()) << forgiven.error();
    EXPECT_EQ(forgiven->status.code, 200u);
}

TEST_F(ChunkTest, AnExpiredSessionIsRenewedOnceWhilePolling) {
    state_->refresh_token.set("refresh-1");
    const auto status = [](int http, int code) {
        return test::KsefReply::json(http, http == 401 ? "{}" : status_body(code)).for_route("/invoices/exports/" + kRef);
    };
    ksef_.script({status(401, 0), status(401, 0), status(200, 200),
                  test::KsefReply::json(200, R"({"accessToken":{"token":"nowy","validUntil":"2026-03-05T08:00:00Z"}})")
                      .for_route("/auth/token/refresh")});
    std::string token = context_.access_token;
    auto polled = ksef::sync::poll_export_status(*context_.client, *state_, company_, kRef, token);
    ASSERT_TRUE(polled.has_value()) << polled.error();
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
        auto chunk = ksef::sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z"));
        if (!c.error.empty()) {
            ASSERT_FALSE(chunk.has_value()) << c.parts;
            EXPECT_EQ(chunk.error(), c.error);
            continue;
        }
        ASSERT_TRUE(chunk.has_value()) << c.parts << " parts: " << chunk.error();
        EXPECT_EQ(chunk->new_invoices + chunk->skipped_duplicates, 6u) << c.parts;
        // Listed last to first, fetched first to last.
        const auto downloads = ksef_.requests_to("/storage/");
        ASSERT_EQ(downloads.size() - before, c.parts);
        for (std::size_t i = 0; i < c.parts; ++i)
            EXPECT_TRUE(downloads[before + i].path.ends_with("/" + std::to_string(i + 1))) << downloads[before + i].path;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 6);
    EXPECT_TRUE(ksef_.violations().empty()) << ksef_.violations().front();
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
        auto chunk = ksef::sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z", to));
        ASSERT_TRUE(chunk.has_value()) << c.name << ": " << chunk.error();
        EXPECT_EQ(chunk->next_from, c.next_from) << c.name;
        EXPECT_EQ(chunk->complete_until, c.complete_until) << c.name;
        EXPECT_EQ(chunk->has_more, c.has_more) << c.name;
    }
}

TEST_F(ChunkTest, AnExportThatExpiredBeforeDownloadIsOrderedAgain) {
    serve(ksef_number(1), Doc{}.xml());
    ksef_.set_export_package({.expired_exports = 1});
    auto chunk = ksef::sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z"));
    ASSERT_TRUE(chunk.has_value()) << chunk.error();
    EXPECT_EQ(chunk->new_invoices, 1u);
    EXPECT_EQ(ksef_.export_requests().size(), 2u);

    // One that keeps expiring ends after three orders, to be synchronised later.
    ksef_.set_export_package({.expired_exports = 5});
    auto stuck = ksef::sync::run_export_chunk(sync_run(), received_chunk("2026-02-01T00:00:00Z"));
    ASSERT_FALSE(stuck.has_value());
    EXPECT_TRUE(stuck.error().starts_with("Eksport KSeF wygasł przed pobraniem (ref=")) << stuck.error();
    EXPECT_EQ(ksef_.export_requests().size(), 5u);
}

TEST_F(ChunkTest, PartLinksOutsideHttpsAreRefusedAsUnusableNotAsAnOutage) {
    const crypto::AesKey key{};
    const crypto::AesIv iv{};
    const std::vector<ksef::ExportPart> parts{{.url = "http://127.0.0.1:9/x?sig=1", .ordinal_number = 1}};
    auto refused = ksef::sync::download_and_extract(*context_.client, "tok", parts, key, iv);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Nie udało się pobrać części eksportu 1: KSeF response parse error: "
                                            "Download URL 'http://127.0.0.1:9/x?…'"))
        << refused.error();
    EXPECT_FALSE(ksef::KsefError::is_outage_message(refused.error()));
    auto garbage = ksef::sync::extract_zip(std::vector<std::uint8_t>{'n', 'o', 'z', 'i', 'p'});
    ASSERT_FALSE(garbage.has_value());
    EXPECT_TRUE(garbage.error().starts_with("Nie udało się rozpakować ZIP: ")) << garbage.error();
}

}  // namespace
}  // namespace fakton::sync_test
