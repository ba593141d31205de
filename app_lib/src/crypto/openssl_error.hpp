#pragma once

#include <string>
#include <string_view>

namespace fakton::crypto {

// OpenSSL's own text of the oldest queued error (or `fallback` when none is queued); the
// queue is emptied for the next call. The texts name functions and reasons, never data.
std::string openssl_error(std::string_view fallback);

// Sets OpenSSL up now. It frees its tables in an exit handler registered when it is first set
// up, and exit handlers run in reverse order: what a program makes after this call (a static
// destroyed at exit, worker threads joined there that may still be talking over TLS) is gone
// before OpenSSL is.
void init_openssl();

}  // namespace fakton::crypto
