/*
 * Drives set_dock_badge through fake shells, plain lambdas that record each request or refuse it,
 * so no window is needed. It pins down the request sent for a count, and that a refusal is both
 * returned and logged.
 */
#include "commands/invoices/dock_badge.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace fakton::commands::invoices {
namespace {

TEST(DockBadge, ZeroRemovesTheBadgeOtherCountsAreShownUnchanged) {
    std::vector<BadgeCountRequest> sent;
    const BadgeCountShell window = [&](const BadgeCountRequest& request) -> util::Result<void> {
        sent.push_back(request);
        return {};
    };
    for (std::uint32_t count : {0U, 1U, 4294967295U}) ASSERT_TRUE(set_dock_badge(window, "pl.quell.fakton", count));
    // Zero becomes an empty count, not a 0. The largest count, 4294967295, must arrive in a wider
    // signed type, as 32 signed bits would turn it into -1. The application id gains ".desktop".
    const std::vector<BadgeCountRequest> expected{
        {std::nullopt, "pl.quell.fakton.desktop"},
        {1, "pl.quell.fakton.desktop"},
        {4294967295LL, "pl.quell.fakton.desktop"},
    };
    EXPECT_EQ(sent, expected);
}

TEST(DockBadge, RefusalOfTheShellIsLoggedAndReturned) {
    test::LogCapture logs;
    const BadgeCountShell closed = [](const BadgeCountRequest&) -> util::Result<void> {
        return std::unexpected(std::string("event loop closed"));
    };
    auto result = set_dock_badge(closed, "pl.quell.fakton", 3);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Nie udało się ustawić odznaki dock: event loop closed");
    EXPECT_TRUE(logs.contains("app_lib::util", "Nie udało się ustawić odznaki dock: event loop closed"));

    EXPECT_FALSE(set_dock_badge(BadgeCountShell{}, "pl.quell.fakton", 3));  // no window at all
}

}  // namespace
}  // namespace fakton::commands::invoices
