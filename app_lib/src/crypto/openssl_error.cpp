#include "crypto/openssl_error.hpp"

#include <openssl/err.h>

#include <array>

namespace fakton::crypto {

std::string openssl_error(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

}  // namespace fakton::crypto
