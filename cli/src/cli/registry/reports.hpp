#pragma once

// The read-only report tools: templates, this month's counts, a month's money totals, the
// session status, and the NBP rate lookup for agents.

#include <array>
#include <cstdint>
#include <string>

#include "cli/registry/registry.hpp"

namespace fakton::cli::registry::reports {

struct MonthlySummaryParams {
    std::int64_t year = 0;
    std::int64_t month = 0;
    static const auto& params();
    static const auto& json_spec();
};

struct MonthlySummaryCliParams {
    std::string month;
    static const auto& params();
    static const auto& json_spec();
};

struct FetchNbpRateParams {
    std::string currency_code;
    std::string date;
    static const auto& params();
    static const auto& json_spec();
};

util::Result<nlohmann::json> list_templates(Ctx& ctx, const NoParams& params);
util::Result<nlohmann::json> dashboard_stats(Ctx& ctx, const NoParams& params);
util::Result<nlohmann::json> monthly_summary(Ctx& ctx, const MonthlySummaryParams& params);
util::Result<nlohmann::json> monthly_summary_cli(Ctx& ctx, const MonthlySummaryCliParams& params);
util::Result<nlohmann::json> status(Ctx& ctx, const NoParams& params);
util::Result<nlohmann::json> fetch_nbp_rate(Ctx& ctx, const FetchNbpRateParams& params);

std::array<const Entry*, 6> entries();

}  // namespace fakton::cli::registry::reports
