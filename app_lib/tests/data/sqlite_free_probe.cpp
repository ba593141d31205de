// Links only the records layer, which the tray program links: the daemon client, the event
// stream and the process seam must come without the database library.
#include <cstdio>

#include "daemon_link/client.hpp"
#include "daemon_link/events.hpp"
#include "daemon_link/lifecycle.hpp"
#include "daemon_link/spawn.hpp"

int main() {
    auto client = fakton::daemon_link::DaemonClient::from_data_dir("/nonexistent");
    std::printf("%d %d\n", client.has_value() ? 1 : 0, fakton::daemon_link::alive(0) ? 1 : 0);
    return 0;
}
