#pragma once

// GET /status: the daemon's report, computed afresh on every request from its state and
// database; and the companies background work serves, as the work routes need them.

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/http.hpp"
#include "daemon_link/status.hpp"
#include "util/error.hpp"

namespace fakton::daemon {

// The report; the first failing step ends it with its user-facing text.
util::Result<daemon_link::DaemonStatus> collect_status(const HttpContext& ctx);

// The served company ids, ascending, or the finished reply: 500 (logged under `label`) when
// they cannot be listed, 409 when there are none.
std::variant<std::vector<std::int64_t>, Reply> background_company_ids(const HttpContext& ctx, std::string_view label);

// The handler of GET /status.
Reply status(HttpContext& ctx, std::string_view body);

}  // namespace fakton::daemon
