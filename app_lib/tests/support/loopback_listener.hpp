#pragma once

// A listening TCP socket on 127.0.0.1 at a port the system picks, for tests that play a peer
// byte for byte (or one that never accepts).

#include <cstdint>

namespace fakton::test {

struct LoopbackListener {
    int fd = -1;  // -1 when the socket could not be made; the caller closes it
    std::uint16_t port = 0;
};

// `backlog` as listen(2) takes it; close-on-exec.
LoopbackListener listen_on_loopback(int backlog);

}  // namespace fakton::test
