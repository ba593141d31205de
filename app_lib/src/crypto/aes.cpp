/*
 * Encrypts and decrypts with AES-256-CBC through OpenSSL and computes SHA-256 digests. Both
 * directions go through run_cbc, which handles whole blocks only, so aes_encrypt pads before the
 * call and aes_decrypt checks and strips the padding after it. Bad ciphertext comes back as an
 * error value, while a failure of the random generator, of encryption or of hashing aborts the
 * process.
 */
#include "crypto/aes.hpp"

#include <memory>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "crypto/base64.hpp"
#include "util/util.hpp"

namespace fakton::crypto {

namespace {

// One text for every refusal, so the message does not tell a wrong length from bad padding.
constexpr const char* kUnpadError = "AES decrypt error: Unpad Error";

// Frees the context on every return path of run_cbc.
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
    std::array<std::uint8_t, N> buffer{};
    // Without entropy there is no safe way on: a predictable key or IV must never be used.
    if (RAND_bytes(buffer.data(), static_cast<int>(N)) != 1) std::abort();
    std::array<std::uint8_t, N> out = buffer;
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return out;
}

// Runs AES-256-CBC over whole blocks without OpenSSL's own padding, so that the padding rule
// (and its one error text) is ours. False only when OpenSSL itself fails.
bool run_cbc(bool encrypt, const AesKey& key, const AesIv& iv, std::span<const std::uint8_t> in,
             std::vector<std::uint8_t>& out) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return false;
    // With padding off, EVP_CipherFinal_ex fails if the input was not whole blocks.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // EVP_CipherUpdate may need room for up to a block more than it was given; the surplus is cut
    // off below.
    out.resize(in.size() + 16);
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) != 1) return false;
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1) return false;
    out.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(tail));
    return true;
}

}  // namespace

AesKey generate_aes_key() { return random_array<32>(); }
AesIv generate_iv() { return random_array<16>(); }

std::vector<std::uint8_t> aes_encrypt(const AesKey& key, const AesIv& iv, std::span<const std::uint8_t> plaintext) {
    // From 1 to 16, never 0: 5 bytes get 11 bytes of value 11, and 16 bytes get a further block of
    // sixteen 16s. The last byte therefore always tells how much to strip.
    const std::size_t pad = 16 - plaintext.size() % 16;
    std::vector<std::uint8_t> padded(plaintext.begin(), plaintext.end());
    padded.insert(padded.end(), pad, static_cast<std::uint8_t>(pad));
    std::vector<std::uint8_t> out;
    // Whole blocks under a valid key and IV: OpenSSL has no failure left to report here.
    if (!run_cbc(true, key, iv, padded, out)) std::abort();
    // The padded copy holds the plaintext, so it is wiped before its memory is released.
    OPENSSL_cleanse(padded.data(), padded.size());
    return out;
}

util::Result<std::vector<std::uint8_t>> aes_decrypt(const AesKey& key, const AesIv& iv,
                                                    std::span<const std::uint8_t> ciphertext) {
    if (ciphertext.empty() || ciphertext.size() % 16 != 0) return std::unexpected(std::string(kUnpadError));
    std::vector<std::uint8_t> out;
    if (!run_cbc(false, key, iv, ciphertext, out) || out.size() != ciphertext.size())
        return std::unexpected(std::string(kUnpadError));
    const std::uint8_t pad = out.back();
    bool valid = pad >= 1 && pad <= 16;
    // pad is at most 16 here and out holds at least one block, so the index stays inside it. A pad
    // out of range skips the loop.
    for (std::size_t i = 0; valid && i < pad; ++i) valid = out[out.size() - 1 - i] == pad;
    if (!valid) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::unexpected(std::string(kUnpadError));
    }
    out.resize(out.size() - pad);
    return out;
}

Sha256Digest sha256_hash(std::span<const std::uint8_t> bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size())
        std::abort();
    return digest;
}

std::string sha256_base64(std::span<const std::uint8_t> bytes) { return base64_encode(sha256_hash(bytes)); }

std::string sha256_hex(std::string_view text) {
    return util::lower_hex(sha256_hash({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

}  // namespace fakton::crypto
