/*
 * Decrypts a PBES2-protected PKCS#8 key. The DER is walked from the outside in, and each algorithm
 * identifier must be the one accepted value before its parameters are read. Only when the whole
 * structure, the IV length and the iteration count have passed is the password stretched into an
 * AES key and the data decrypted. The derived key is wiped on each path that leaves after
 * derivation, and the plain key is handed over as SecretBytes.
 */
#include "crypto/pkcs8_decrypt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <string>

#include "crypto/aes.hpp"
#include "crypto/der.hpp"

namespace fakton::crypto {

namespace {

// OID contents (without tag and length).
constexpr std::array<std::uint8_t, 9> kPbes2{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D};
constexpr std::array<std::uint8_t, 9> kPbkdf2{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C};
constexpr std::array<std::uint8_t, 8> kHmacSha256{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x09};
constexpr std::array<std::uint8_t, 9> kAes256Cbc{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A};

template <std::size_t N>
bool is(DerBytes oid, const std::array<std::uint8_t, N>& expected) {
    // The form with both end iterators also compares lengths, so an identifier that is merely a
    // prefix of the expected one does not match.
    return std::equal(oid.begin(), oid.end(), expected.begin(), expected.end());
}

util::Result<SecretBytes> refuse(std::string message) { return std::unexpected(std::move(message)); }

}  // namespace

util::Result<SecretBytes> decrypt_pbes2_key(std::span<const std::uint8_t> der, std::string_view password) {
    auto outer = expect_sequence(der);
    if (!outer) return refuse(outer.error());
    // The outer content holds two siblings: the algorithm, entered through its content, and the
    // encrypted data, found in its rest.
    auto algorithm = expect_sequence(outer->content);
    if (!algorithm) return refuse(algorithm.error());
    auto encrypted = expect_tag(algorithm->rest, 0x04, "OCTET STRING (0x04) z zaszyfrowanymi danymi");
    if (!encrypted) return refuse(encrypted.error());

    auto scheme = expect_oid(algorithm->content);
    if (!scheme) return refuse(scheme.error());
    if (!is(scheme->content, kPbes2)) return refuse("Nieobsługiwany algorytm szyfrowania — wymagany PBES2");

    // The parameters follow the PBES2 identifier as a sequence of two: the key derivation, and the
    // cipher reached further down through kdf->rest.
    auto params = expect_sequence(scheme->rest);
    if (!params) return refuse(params.error());
    auto kdf = expect_sequence(params->content);
    if (!kdf) return refuse(kdf.error());
    auto kdf_oid = expect_oid(kdf->content);
    if (!kdf_oid) return refuse(kdf_oid.error());
    if (!is(kdf_oid->content, kPbkdf2)) return refuse("Nieobsługiwana funkcja KDF — wymagana PBKDF2");

    auto kdf_params = expect_sequence(kdf_oid->rest);
    if (!kdf_params) return refuse(kdf_params.error());
    auto salt = expect_tag(kdf_params->content, 0x04, "OCTET STRING (salt)");
    if (!salt) return refuse(salt.error());
    auto count = expect_tag(salt->rest, 0x02, "INTEGER (iterationCount)");
    if (!count) return refuse(count.error());
    std::uint32_t iterations = 0;
    // The integer is big-endian: content 08 00 gives 8 and then 8 * 256 + 0 = 2048.
    for (std::uint8_t b : count->content) iterations = (iterations << 8) | b;

    // The PRF may be left out of the structure, and its absence means HMAC with SHA-1, so a
    // missing element is a different algorithm and not a default to fill in.
    if (count->rest.empty())
        return refuse("Klucz używa PBKDF2 z domyślną funkcją hmacWithSHA1, wymagana hmacWithSHA256");
    // The PRF is expected directly after the count; a key that states the optional key length in
    // between is refused by this tag check.
    auto prf = expect_sequence(count->rest);
    if (!prf) return refuse(prf.error());
    auto prf_oid = expect_oid(prf->content);
    if (!prf_oid) return refuse(prf_oid.error());
    if (!is(prf_oid->content, kHmacSha256)) return refuse("Nieobsługiwana funkcja PRF — wymagana hmacWithSHA256");

    auto cipher = expect_sequence(kdf->rest);
    if (!cipher) return refuse(cipher.error());
    auto cipher_oid = expect_oid(cipher->content);
    if (!cipher_oid) return refuse(cipher_oid.error());
    if (!is(cipher_oid->content, kAes256Cbc)) return refuse("Nieobsługiwany algorytm szyfrowania — wymagany aes-256-cbc");
    auto iv_element = expect_tag(cipher_oid->rest, 0x04, "OCTET STRING (IV)");
    if (!iv_element) return refuse(iv_element.error());

    // Both checked before the costly derivation; neither depends on it.
    if (iv_element->content.size() != 16)
        return refuse("Nieprawidłowa długość IV: " + std::to_string(iv_element->content.size()));
    if (iterations > kMaxPbkdf2Iterations)
        return refuse("Zbyt duża liczba iteracji PBKDF2 w kluczu prywatnym: " + std::to_string(iterations) +
                      " (dopuszczalne najwyżej " + std::to_string(kMaxPbkdf2Iterations) + ")");

    AesKey key{};
    const bool derived =
        PKCS5_PBKDF2_HMAC(password.empty() ? "" : password.data(), static_cast<int>(password.size()), salt->content.data(),
                          static_cast<int>(salt->content.size()), static_cast<int>(std::max<std::uint32_t>(iterations, 1)),
                          EVP_sha256(), static_cast<int>(key.size()), key.data()) == 1;
    if (!derived) {
        OPENSSL_cleanse(key.data(), key.size());
        return refuse("Nie udało się wyprowadzić klucza PBKDF2");
    }
    AesIv iv{};
    // The earlier length check guarantees exactly 16 bytes here.
    std::copy(iv_element->content.begin(), iv_element->content.end(), iv.begin());
    auto plain = aes_decrypt(key, iv, encrypted->content);
    // The wipe comes before the result is looked at, so it happens whether or not decryption
    // worked.
    OPENSSL_cleanse(key.data(), key.size());
    // Whatever made aes_decrypt fail is reported as a wrong password.
    if (!plain) return refuse("Nieprawidłowe hasło do klucza prywatnego");
    return SecretBytes(std::move(*plain));
}

}  // namespace fakton::crypto
