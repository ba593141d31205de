/*
 * Builds the body a forked child runs to hold a company's lease. The child opens its own pool,
 * takes the lease, then follows a strict exchange of lines: every send but the exit code is
 * answered by one line from the parent before the child goes on.
 */
#include "support/lease_holder.hpp"

#include <unistd.h>

#include <utility>

#include "app_state/lease.hpp"
#include "db/pool.hpp"
#include "util/clock.hpp"

namespace fakton::test {

std::function<int(ChildLink&)> hold_lease(std::filesystem::path data_dir, std::int64_t company, std::string holder,
                                          bool say_released) {
    return [data_dir = std::move(data_dir), company, holder = std::move(holder), say_released](ChildLink& link) {
        auto pool = db::create_pool(data_dir, records::KsefEnvironment::test);
        if (!pool) return 2;
        // getpid() runs when the returned function is called, so the lease names the child, not
        // the process that built it.
        auto attempt = app_state::try_acquire(*pool, company, {holder, static_cast<std::uint32_t>(::getpid())},
                                              util::real_clock());
        if (!attempt || !attempt->acquired()) return 3;
        link.send("held");
        (void)link.receive();
        std::move(attempt->lease()).release();
        if (say_released) {
            link.send("released");
            (void)link.receive();
        }
        return 0;
    };
}

}  // namespace fakton::test
