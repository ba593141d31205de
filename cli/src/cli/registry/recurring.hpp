#pragma once

// The recurring schedule tools: list, read, pause, resume, delete and generate a schedule of
// the company, and (agents only) make a schedule from an invoice.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/registry/registry.hpp"

namespace fakton::cli::registry::recurring {

struct RecurringIdParams {
    std::int64_t id = 0;
    static const auto& params();
    static const auto& json_spec();
};

struct CreateRecurringFromInvoiceMcpParams {
    std::int64_t invoice_id = 0;
    std::string name;
    std::optional<std::string> interval_type;
    std::optional<std::int32_t> interval_value;
    std::optional<std::int32_t> day_of_month;
    // 1 = Monday .. 7 = Sunday, as people count; stored 0 = Monday .. 6 = Sunday.
    std::optional<std::int32_t> day_of_week;
    std::optional<bool> prefer_business_day;
    std::optional<std::string> end_date;
    std::optional<std::int64_t> max_occurrences;
    std::optional<std::string> mode;
    std::optional<std::int32_t> payment_days;
    static const auto& params();
    static const auto& json_spec();
};

util::Result<nlohmann::json> list_recurring(Ctx& ctx, const NoParams& params);
util::Result<nlohmann::json> get_recurring(Ctx& ctx, const RecurringIdParams& params);
util::Result<nlohmann::json> pause_recurring(Ctx& ctx, const RecurringIdParams& params);
// Over MCP in production a schedule that queues its invoices for KSeF needs the user's switch.
util::Result<nlohmann::json> resume_recurring(Ctx& ctx, const RecurringIdParams& params);
util::Result<nlohmann::json> delete_recurring(Ctx& ctx, const RecurringIdParams& params);
// The occurrence at the schedule's stored date, now, whether due or not. Over MCP in production a
// schedule that queues its invoices for KSeF needs the user's switch.
util::Result<nlohmann::json> generate_recurring(Ctx& ctx, const RecurringIdParams& params);
// Over MCP in production the mode "ready_to_send" needs the user's switch: each later invoice
// would be queued for KSeF without anyone finalizing it.
util::Result<nlohmann::json> create_recurring_from_invoice(Ctx& ctx, const CreateRecurringFromInvoiceMcpParams& params);

// list, get, pause, resume, delete, generate, create from an invoice (agents only).
std::array<const Entry*, 7> entries();

}  // namespace fakton::cli::registry::recurring
