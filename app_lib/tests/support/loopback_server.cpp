/*
 * Binds on the calling thread, so a failed bind throws before a thread exists, then polls each
 * millisecond until the accept loop runs.
 */
#include "support/loopback_server.hpp"

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace fakton::test {

int serve_on_loopback(httplib::Server& server, std::thread& thread, std::string_view peer) {
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error(std::string(peer) + ": no loopback port");
    // The thread keeps a reference: `server` must outlive it.
    thread = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port;
}

}  // namespace fakton::test
