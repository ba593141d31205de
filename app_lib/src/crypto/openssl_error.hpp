#pragma once

#include <string>
#include <string_view>

namespace fakton::crypto {

// OpenSSL's own text of the oldest queued error (or `fallback` when none is queued); the
// queue is emptied for the next call. The texts name functions and reasons, never data.
std::string openssl_error(std::string_view fallback);

}  // namespace fakton::crypto
