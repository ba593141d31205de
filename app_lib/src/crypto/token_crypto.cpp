/*
 * Turns text secrets into prefixed, colon-separated strings and back. The key is a SHA-256 digest
 * of a label and a machine identifier, with settings taken from the environment over built-in
 * defaults. encrypt_token and decrypt_token use the one cached key, while the _with variants take
 * the key as an argument and do the real work. Decryption passes unprefixed values through, then
 * checks the format, the IV, the ciphertext and finally the UTF-8 of the result, stopping at the
 * first failure.
 */
#include "crypto/token_crypto.hpp"

#include <cstdlib>
#include <optional>
#include <system_error>

#include <openssl/crypto.h>

#include "crypto/base64.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::crypto {

namespace {

constexpr const char* kLogTarget = "app_lib::crypto::token_crypto";

// A variable set to the empty string counts as unset, so it cannot blank out a default.
std::optional<std::string> env_value(const char* name) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return std::string(value);
    return std::nullopt;
}

// Where the first invalid UTF-8 sequence starts, in the decoder's usual wording; none for
// valid text.
std::optional<std::string> utf8_error(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = bytes[i];
        std::size_t length = 0;
        // Bounds for the second byte of a sequence; the lead bytes below narrow them, and later
        // bytes always use 80 to BF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (b < 0x80) {
            ++i;
            continue;
        }
        // C0 and C1 could only start overlong forms, so they keep length 0 and are reported as
        // invalid, as are stray continuation bytes.
        if (b >= 0xC2 && b <= 0xDF) length = 2;
        else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            // Rejects overlong three-byte forms; the ED bound rejects UTF-16 surrogates.
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            // Rejects overlong four-byte forms; the F4 bound stops at U+10FFFF.
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        }
        // Counts the well-formed bytes from the lead onwards. E2 82 at the end of the text gives 2
        // of 3 and is "incomplete"; E2 82 41 also gives 2, but bytes follow, so it is an "invalid
        // utf-8 sequence of 2 bytes".
        std::size_t valid = length == 0 ? 0 : 1;
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            const unsigned char c = bytes[i + k];
            const unsigned char lo = k == 1 ? low : 0x80;
            const unsigned char hi = k == 1 ? high : 0xBF;
            if (c < lo || c > hi) break;
            ++valid;
        }
        if (length == 0 || valid < length) {
            if (length != 0 && i + valid == text.size())
                return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            return "invalid utf-8 sequence of " + std::to_string(valid == 0 ? 1 : valid) + " bytes from index " +
                   std::to_string(i);
        }
        i += length;
    }
    return std::nullopt;
}

}  // namespace

TokenKeySettings TokenKeySettings::from_environment() {
    TokenKeySettings settings;
    if (auto file = env_value("FAKTON_MACHINE_ID_FILE")) settings.machine_id_files = {*file};
    if (auto label = env_value("FAKTON_TOKEN_KEY_LABEL")) settings.label = *label;
    if (auto fallback = env_value("FAKTON_TOKEN_KEY_FALLBACK")) settings.fallback = *fallback;
    return settings;
}

bool is_encrypted(std::string_view value) { return value.size() >= 5 && value.starts_with(kEncryptedPrefix); }

AesKey derive_key(const TokenKeySettings& settings) {
    std::optional<std::string> identifier;
    std::string last_error = "no machine-id file configured";
    for (const auto& path : settings.machine_id_files) {
        // A machine id is a line of hex digits; the limit only keeps a mistaken path from being read on.
        auto text = util::read_user_file(path, 4096);
        if (text) {
            // Trimming keeps a trailing newline in the file from changing the key.
            identifier = std::string(util::text_util::trim(*text));
            break;
        }
        // Overwritten on each failed path, so the warning shows only the reason for the last one.
        last_error = std::move(text.error());
    }
    if (!identifier) {
        util::log::get(kLogTarget)
            ->warn("Could not read machine-id: {}. Using fallback salt — tokens will not survive machine migration.",
                   last_error);
    }
    std::string material = settings.label + identifier.value_or(settings.fallback);
    const auto digest = sha256_hash(std::span(reinterpret_cast<const std::uint8_t*>(material.data()), material.size()));
    // The digest is already computed, so the joined label and identifier can be wiped here.
    OPENSSL_cleanse(material.data(), material.size());
    return digest;
}

// Later changes to the environment or the identifier file have no effect until the process
// restarts.
const AesKey& get_key() {
    // A function-local static: initialised exactly once, other first callers wait for it.
    static const AesKey key = derive_key(TokenKeySettings::from_environment());
    return key;
}

std::string encrypt_token_with(const AesKey& key, std::string_view plain) {
    const AesIv iv = generate_iv();
    const auto ciphertext =
        aes_encrypt(key, iv, std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
    // The IV travels with the ciphertext because decryption needs the same one.
    return std::string(kEncryptedPrefix) + base64_encode(iv) + ":" + base64_encode(ciphertext);
}

util::Result<std::string> decrypt_token_with(const AesKey& key, std::string_view stored) {
    if (!is_encrypted(stored)) return std::string(stored);
    const std::string_view rest = stored.substr(kEncryptedPrefix.size());
    const auto colon = rest.find(':');
    // Exactly one colon may follow the prefix; Base64 text contains none, so a second means a
    // malformed value.
    if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos)
        return std::unexpected(std::string("Invalid encrypted token format: expected enc1:iv:ciphertext"));

    auto iv_bytes = base64_decode(rest.substr(0, colon));
    if (!iv_bytes) return std::unexpected("Failed to decode IV: " + iv_bytes.error());
    // Must come before the copy, which writes as many bytes as were decoded into a fixed-size
    // array.
    if (iv_bytes->size() != 16)
        return std::unexpected("Invalid IV length: expected 16, got " + std::to_string(iv_bytes->size()));
    AesIv iv{};
    std::copy(iv_bytes->begin(), iv_bytes->end(), iv.begin());

    auto ciphertext = base64_decode(rest.substr(colon + 1));
    if (!ciphertext) return std::unexpected("Failed to decode ciphertext: " + ciphertext.error());

    auto plain = aes_decrypt(key, iv, *ciphertext);
    if (!plain) return std::unexpected(std::move(plain.error()));
    std::string text(plain->begin(), plain->end());
    // The text now holds its own copy, so the decrypted buffer is wiped on both the success and
    // the error path.
    OPENSSL_cleanse(plain->data(), plain->size());
    if (auto error = utf8_error(text)) {
        OPENSSL_cleanse(text.data(), text.size());
        // The message carries only a position and a length, no decrypted bytes.
        return std::unexpected("Decrypted token is not valid UTF-8: " + *error);
    }
    return text;
}

std::string encrypt_token(std::string_view plain) { return encrypt_token_with(get_key(), plain); }

util::Result<std::string> decrypt_token(std::string_view stored) { return decrypt_token_with(get_key(), stored); }

}  // namespace fakton::crypto
