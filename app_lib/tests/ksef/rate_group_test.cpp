/*
 * Checks how KSeF requests are sorted into rate limit groups and what a limit then holds up. Two
 * tests walk the API description in the shared directory and compare its group names and limits
 * with those of the code. The others follow a group onward: written into an error text and read
 * back, deciding which kinds of work pause, and setting how long the pacer tells a caller to wait.
 * The pacer is handed made-up instants, so no real time passes.
 */
#include "ksef/rate_group.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "ksef/error.hpp"
#include "ksef/rate_pace.hpp"

namespace fakton::ksef {
namespace {

// The group each operation's 429 description names, from the published API description.
TEST(RateGroupOf, EveryOperationFallsInTheGroupItsDescriptionNames) {
    std::ifstream in(std::string(FAKTON_SHARED_DIR) + "/ksef-reference/open-api.json");
    ASSERT_TRUE(in) << "open-api.json";
    const auto spec = nlohmann::json::parse(in);
    // Takes the last table cell at the end of the text: one ending in "| invoiceExport" gives
    // invoiceExport. The cell may hold only word characters and hyphens.
    static const std::regex group_cell(R"(\|\s*([\w-]+)\s*$)");
    int checked = 0;
    for (const auto& [tmpl, item] : spec.at("paths").items()) {
        // The client opens no batch sessions and calls no test-data operations.
        if (tmpl.starts_with("/testdata") || tmpl.starts_with("/sessions/batch")) continue;
        // Each placeholder gets the same sample value, so the group has to follow from the fixed
        // segments of the path.
        const std::string path = std::regex_replace(tmpl, std::regex(R"(\{[^}]+\})"), "20250626-SO-0000000001-01");
        for (const auto& [method, operation] : item.items()) {
            // A path item can also hold entries that are not operations, such as a list of shared
            // parameters; these are passed over.
            if (!operation.is_object() || !operation.contains("responses") || !operation["responses"].contains("429"))
                continue;
            std::string text = operation["responses"]["429"].value("description", "");
            while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
            std::smatch m;
            ASSERT_TRUE(std::regex_search(text, m, group_cell)) << method << " " << tmpl;
            // A lone hyphen in the cell means no named group, for which rate_group_name gives "*".
            const std::string named = m[1] == "-" ? "*" : std::string(m[1]);
            // The same operation with a query, on another host with a port, and as a bare path:
            // neither host, version prefix nor query may change the group.
            for (const std::string& address :
                 {"https://api-test.ksef.mf.gov.pl/v2" + path + "?pageSize=10", "https://127.0.0.1:8443/v2" + path,
                  path}) {
                EXPECT_EQ(rate_group_name(rate_group_of(address)), named) << method << " " << address;
            }
            ++checked;
        }
    }
    // Without this the test would pass on a description in which no operation was compared.
    EXPECT_GT(checked, 0);
}

TEST(RateGroupText, TheGroupTravelsWithTheErrorText) {
    const std::string text = KsefError::rate_limited(120, RateGroup::InvoiceExport).to_string();
    EXPECT_EQ(text, "KSeF rate limited (429), retry after 120s (group invoiceExport)");
    // Wait and group must still be found when the error text sits inside a longer message.
    const std::string carried = "Nie udało się: " + text + " — koniec";
    EXPECT_EQ(KsefError::rate_limit_retry_after(carried), 120u);
    EXPECT_EQ(KsefError::rate_limit_group(carried), RateGroup::InvoiceExport);
    // A text without a group (an operation outside every group, or written by an earlier
    // version) stops everything; an unknown group name does too.
    for (const std::string& whole : {std::string("KSeF rate limited (429), retry after 60s"),
                                     KsefError::rate_limited(60).to_string(),
                                     std::string("KSeF rate limited (429), retry after 60s (group batchSession)"),
                                     std::string("KSeF rate limited (429), retry after 60s (group invoiceSend")}) {
        // When in doubt the block is the widest one. The last text names a group but lacks the
        // closing bracket, so it counts as unnamed; its 60 seconds are read all the same.
        EXPECT_EQ(KsefError::rate_limit_group(whole), RateGroup::All) << whole;
        EXPECT_EQ(KsefError::rate_limit_retry_after(whole), 60u) << whole;
    }
    // A text that is no rate limit at all gives All too, so this result alone does not show that a
    // limit was hit.
    EXPECT_EQ(KsefError::rate_limit_group("KSeF HTTP error 503: x"), RateGroup::All);
}

// Which work a block stops: its own group's, or all of it for a block on every group.
TEST(RateGroups, ABlockStopsOnlyTheWorkThatCallsItsGroup) {
    // One blocked group, and for each of the four kinds of work whether that block must stop it.
    struct Case {
        RateGroup blocked;
        bool send, upo, sync, download;
    };
    const std::vector<Case> cases = {
        {RateGroup::OnlineSession, true, false, false, false},
        {RateGroup::InvoiceSend, true, false, false, false},
        {RateGroup::InvoiceStatus, true, false, false, false},
        {RateGroup::SessionMisc, false, true, false, false},
        {RateGroup::SessionList, false, true, false, false},
        {RateGroup::SessionInvoiceList, false, true, false, false},
        {RateGroup::InvoiceExport, false, false, true, false},
        {RateGroup::InvoiceExportStatus, false, false, true, false},
        {RateGroup::InvoiceMetadata, false, false, false, false},
        {RateGroup::InvoiceDownload, false, false, false, true},
        {RateGroup::Other, false, false, false, false},
        {RateGroup::All, true, true, true, true},
    };
    for (const auto& c : cases) {
        const auto name = rate_group_name(c.blocked);
        EXPECT_EQ(send_groups.stopped_by(c.blocked), c.send) << name;
        EXPECT_EQ(upo_groups.stopped_by(c.blocked), c.upo) << name;
        EXPECT_EQ(sync_groups.stopped_by(c.blocked), c.sync) << name;
        EXPECT_EQ(download_groups.stopped_by(c.blocked), c.download) << name;
        EXPECT_TRUE(RateGroups::every().stopped_by(c.blocked)) << name;
        // A default-made set holds no group, so nothing stops it, not even a block on All.
        EXPECT_FALSE(RateGroups().stopped_by(c.blocked)) << name;
    }
}

// The pace kept for each group is the one its operations publish (x-rate-limits).
TEST(RatePace, EachGroupKeepsThePublishedLimitsOfItsOperations) {
    std::ifstream in(std::string(FAKTON_SHARED_DIR) + "/ksef-reference/open-api.json");
    ASSERT_TRUE(in) << "open-api.json";
    const auto spec = nlohmann::json::parse(in);
    int checked = 0;
    for (const auto& [tmpl, item] : spec.at("paths").items()) {
        if (tmpl.starts_with("/testdata") || tmpl.starts_with("/sessions/batch")) continue;
        const std::string path = std::regex_replace(tmpl, std::regex(R"(\{[^}]+\})"), "20250626-SO-0000000001-01");
        for (const auto& [method, operation] : item.items()) {
            if (!operation.is_object() || !operation.contains("x-rate-limits")) continue;
            const auto limits = published_limits(rate_group_of(path));
            // Groups without limits are skipped silently, which is why a minimum count and a list
            // of required groups follow the loop.
            if (!limits) continue;
            const auto& published = operation["x-rate-limits"];
            // A limit missing from the description reads as 0, and the code must then hold 0 as
            // well.
            EXPECT_EQ(limits->per_second, published.value("perSecond", 0u)) << method << " " << tmpl;
            EXPECT_EQ(limits->per_minute, published.value("perMinute", 0u)) << method << " " << tmpl;
            EXPECT_EQ(limits->per_hour, published.value("perHour", 0u)) << method << " " << tmpl;
            ++checked;
        }
    }
    EXPECT_GE(checked, 10);
    // The loop above would pass over one of these groups if its limits vanished, so their presence
    // is checked separately.
    for (const RateGroup settling : {RateGroup::OnlineSession, RateGroup::InvoiceStatus, RateGroup::SessionMisc,
                                     RateGroup::SessionInvoiceList, RateGroup::InvoiceMetadata})
        EXPECT_TRUE(published_limits(settling)) << rate_group_name(settling);
}

// The stored-invoices group (8 a second, 16 a minute, 20 an hour): a request past a full
// window waits until that window's oldest request leaves it, and nothing is counted meanwhile.
TEST(RatePace, ARequestPastAFullWindowWaitsForItsOldestRequest) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    RatePacer pacer;
    // Only the distance between instants matters, so the clock's zero point serves as the start.
    const RatePacer::Instant start{};
    const std::string nip = "5260250274";
    struct Step {
        const char* name;
        seconds at;  // after the start
        int requests;  // asked at that moment, each counted
        milliseconds then;  // the wait the next one is told
    };
    // When several windows are full, the longest wait counts. At 1 s the second is full again, but
    // the minute holds 16, the oldest from 0 s, so the wait is 59 s. At 60 s the first eight have
    // left the minute, and four more make 20 in the hour: 3600 - 60 = 3540 s. At 3600 s those
    // eight leave the hour too and eight new ones fit; the oldest is now from 1 s, so the next
    // wait is 1 s.
    const Step steps[] = {
        {"eight in a second fill it", seconds(0), 8, milliseconds(1000)},
        {"a second later eight more fill the minute", seconds(1), 8, milliseconds(59'000)},
        {"a minute later four more fill the hour", seconds(60), 4, milliseconds(3'540'000)},
        {"an hour later the first slots are free", seconds(3600), 8, milliseconds(1000)},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const auto now = start + step.at;
        for (int i = 0; i < step.requests; ++i)
            ASSERT_EQ(pacer.reserve(nip, RateGroup::InvoiceMetadata, now), milliseconds(0)) << "request " << i;
        // Zero means granted and counted; a wait means refused and not counted. If these two
        // refusals took slots, the second step would find ten requests in the minute and could not
        // place its eight.
        EXPECT_EQ(pacer.reserve(nip, RateGroup::InvoiceMetadata, now), step.then);
        EXPECT_EQ(pacer.reserve(nip, RateGroup::InvoiceMetadata, now), step.then);
    }
    // Another NIP and another group count on their own; a group without limits never waits.
    const auto now = start + seconds(3600);
    // At this moment the first NIP's window is full, so a wait of zero shows that the counts are
    // kept apart.
    EXPECT_EQ(pacer.reserve("1234563218", RateGroup::InvoiceMetadata, now), milliseconds(0));
    EXPECT_EQ(pacer.reserve(nip, RateGroup::SessionMisc, now), milliseconds(0));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(pacer.reserve(nip, RateGroup::Other, now), milliseconds(0));
    pacer.clear();
    // The same request had to wait a second before clear, which drops the counts so far.
    EXPECT_EQ(pacer.reserve(nip, RateGroup::InvoiceMetadata, now), milliseconds(0));
}

}  // namespace
}  // namespace fakton::ksef
