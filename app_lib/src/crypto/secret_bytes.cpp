/*
 * Overwrites secret bytes with OPENSSL_cleanse before a move assignment replaces them and again on
 * destruction, so the old buffer is cleared before its memory is released.
 */
#include "crypto/secret_bytes.hpp"

#include <openssl/crypto.h>

namespace fakton::crypto {

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

}  // namespace fakton::crypto
