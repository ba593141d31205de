#pragma once

// Serving a fake peer's HTTP(S) server on 127.0.0.1 from a thread of its own.

#include <string_view>
#include <thread>

namespace httplib {
class Server;
}

namespace fakton::test {

// Binds `server` to a free loopback port, starts its accept loop on `thread` and returns the
// port once the loop runs (stop() takes effect only then; a server stopped earlier would never
// end). Throws when no port can be bound, naming `peer`.
int serve_on_loopback(httplib::Server& server, std::thread& thread, std::string_view peer);

}  // namespace fakton::test
