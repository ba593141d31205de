// What the daemon reads from others, the bodies of its HTTP API, and what its clients read
// from it, `daemon.json` and the status report; what reads is written again.
#include "fuzz.hpp"

#include <string_view>

#include "daemon_link/bodies.hpp"
#include "daemon_link/daemon_info.hpp"
#include "daemon_link/status.hpp"

void fuzz_one(std::string_view input) {
    using namespace fakton::daemon_link;
    (void)read_body<DataChanged>(input);
    if (auto info = parse_info(input)) (void)format_info(*info);
    (void)read_work_body<SyncNowBody>(input);
    (void)read_work_body<SendNowBody>(input);
    if (auto status = parse_status(input)) (void)format_status(*status);
}
