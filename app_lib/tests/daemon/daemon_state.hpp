#pragma once

// The daemon's handler state over a real test database, without a process or a socket: the
// wall clock pinned, a DaemonSink, and the work requests the handlers record into.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app_state/app_state.hpp"
#include "background/work.hpp"
#include "daemon/http.hpp"
#include "daemon/sse.hpp"
#include "db/pool.hpp"
#include "support/pinned_clock.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace fakton::daemon_test {

// 2026-03-10T12:00:00.000Z
inline const std::chrono::system_clock::time_point kNow =
    std::chrono::sys_days(std::chrono::year_month_day(std::chrono::year(2026), std::chrono::March, std::chrono::day(10))) +
    std::chrono::hours(12);

struct DaemonState {
    DaemonState();

    // An active company with its own NIP; `served` gives it background work and a token.
    std::int64_t add_company(const std::string& name, bool served, const std::string& nip);
    // An invoice of the company, by its columns.
    std::int64_t add_invoice(std::int64_t company_id, const std::string& direction, const std::string& status,
                             const std::string& kind = "invoice", bool read = false);
    std::int64_t run(const std::string& sql, const std::vector<test::SqlValue>& values = {}) const {
        return test::sql_run(pool, sql, values);
    }

    test::TempDir dir;
    db::Pool pool;
    std::shared_ptr<test_support::PinnedClock> clock = std::make_shared<test_support::PinnedClock>(kNow);
    std::shared_ptr<daemon::HttpContext> ctx;
};

}  // namespace fakton::daemon_test
