// The status report as the desktop, command-line and tray programs read it.

#include <string>

#include <gtest/gtest.h>

#include "daemon_link/status.hpp"

namespace fakton::daemon_link {
namespace {

// Carries every company key in the order the writer uses, because the round-trip test below
// compares the output character for character.
const std::string kCompany =
    R"({"id":1,"name":"Firma","nip":"5260250274","background":true,"last_background_sync_at":null,"last_sync_at":[],)"
    R"("rate_limited_for_secs":null,"rate_limited_work":null,"unread_received":3,"ready_to_send":4,)"
    R"("send_blocked":"Brak kodu kraju sprzedawcy."})";

// `extra` lands just before the closing brace, so it must begin with a comma. The start time has
// an offset and half a second to give the conversion to UTC something to do.
std::string report(const std::string& company = kCompany, const std::string& extra = "") {
    return R"({"version":"0.19.1","pid":7,"started_at":"2026-03-10T12:00:00.5+01:00","parent_pid":null,)"
           R"("shutting_down":true,"environment":"demo","migrations":["001"],"companies":[)" +
           company + R"(],"leases":[])" + extra + "}";
}

TEST(DaemonStatusReader, OlderAndNewerRepliesReadWhileBrokenOnesDoNot) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // start of the reader's text; empty when it reads
    };
    // Leaves out the company keys that have defaults, such as unread_received and ready_to_send.
    const std::string lean_company = R"({"id":1,"name":"Firma","nip":"1","background":false,"last_sync_at":[]})";
    // `kCompany.substr(1)` drops the opening brace so that an unknown key can be put in front. A
    // key with a default may be absent, but an explicit null for unread_received is refused: only
    // absence brings in the default.
    const Case cases[] = {
        {"as written", report(), ""},
        {"extra keys", report(R"({"future":{"a":[1]},)" + kCompany.substr(1), R"(,"later":1)"), ""},
        {"without the defaulted keys",
         R"({"version":"v","pid":1,"started_at":"2026-03-10T12:00:00Z","environment":"test","migrations":[],)"
         R"("companies":[)" + lean_company + R"(],"leases":[]})",
         ""},
        {"no companies key",
         R"({"version":"v","pid":1,"started_at":"2026-03-10T12:00:00Z","environment":"test","migrations":[],"leases":[]})",
         "missing field `companies`"},
        {"key twice", report(kCompany, R"(,"pid":8)"), "duplicate field `pid`"},
        {"null for a required key",
         report(R"({"id":1,"name":null,"nip":"1","background":false,"last_sync_at":[]})"), "invalid type: null"},
        {"null where a default stands",
         report(R"({"id":1,"name":"F","nip":"1","background":false,"last_sync_at":[],"unread_received":null})"),
         "invalid type: null"},
        {"unknown environment",
         R"({"version":"v","pid":1,"started_at":"2026-03-10T12:00:00Z","environment":"Test","migrations":[],"companies":[],"leases":[]})",
         "unknown variant `Test`"},
        {"negative pid",
         R"({"version":"v","pid":-1,"started_at":"2026-03-10T12:00:00Z","environment":"test","migrations":[],"companies":[],"leases":[]})",
         "invalid value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = parse_status(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(read.has_value()) << read.error();
        } else {
            ASSERT_FALSE(read.has_value());
            // Only the start of the error is compared, so whatever detail follows it is left open.
            EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
        }
    }
    // Read again for the values: absent counters become 0, the absent flag false, and the absent
    // rate limit fields stay empty.
    auto lean = parse_status(R"({"version":"v","pid":1,"started_at":"2026-03-10T12:00:00Z","environment":"test",)"
                             R"("migrations":[],"companies":[)" + lean_company + R"(],"leases":[]})");
    ASSERT_TRUE(lean.has_value());
    EXPECT_FALSE(lean->shutting_down);
    EXPECT_EQ(lean->companies[0].unread_received, 0);
    EXPECT_EQ(lean->companies[0].ready_to_send, 0);
    EXPECT_FALSE(lean->companies[0].rate_limited_for_secs.has_value());
    EXPECT_FALSE(lean->companies[0].rate_limited_work.has_value());
}

TEST(DaemonStatusReader, WhatIsReadIsWrittenBackInUtcWithEveryKey) {
    auto read = parse_status(report());
    ASSERT_TRUE(read.has_value()) << read.error();
    // 12:00:00.5 at +01:00 comes back as 11:00:00.500Z, with three decimals. The rest returns
    // unchanged, and empty fields are written as null rather than left out.
    EXPECT_EQ(format_status(*read),
              R"({"version":"0.19.1","pid":7,"started_at":"2026-03-10T11:00:00.500Z","parent_pid":null,)"
              R"("shutting_down":true,"environment":"demo","migrations":["001"],"companies":[)" +
                  kCompany + R"(],"leases":[]})");
}

}  // namespace
}  // namespace fakton::daemon_link
