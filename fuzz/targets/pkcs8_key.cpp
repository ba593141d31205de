// A password-protected private key file (EncryptedPrivateKeyInfo, DER).
#include "fuzz.hpp"

#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/pkcs8_decrypt.hpp"

void fuzz_one(std::string_view input) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    (void)fakton::crypto::decrypt_pbes2_key(bytes, "haslo");
}
