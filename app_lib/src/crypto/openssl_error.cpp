#include "crypto/openssl_error.hpp"

#include <openssl/crypto.h>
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

void init_openssl() {
    // Asking for no option sets nothing up: the call returns at once when every option asked for
    // is done, and none is. The error texts are wanted anyway.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

}  // namespace fakton::crypto
