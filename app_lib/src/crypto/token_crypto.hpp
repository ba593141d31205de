#pragma once

// Secrets at rest (KSeF tokens, the SMTP password, certificates and their keys) as
// "enc1:<Base64 IV>:<Base64 AES-256-CBC ciphertext>", under a key derived from the host's
// machine identifier. Nothing of the key is stored: a database copied to another machine
// opens there, but its secrets no longer decrypt.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/aes.hpp"
#include "util/error.hpp"

namespace fakton::crypto {

inline constexpr std::string_view kEncryptedPrefix = "enc1:";

// Where the key comes from. The defaults are the product's fixed values; changing any of
// them makes every stored secret undecryptable, so they are settings only for tests and for
// hosts whose identifier lives elsewhere.
struct TokenKeySettings {
    // Read in order; the first readable file gives the identifier.
    std::vector<std::filesystem::path> machine_id_files{"/var/lib/dbus/machine-id", "/etc/machine-id"};
    // Hashed in front of the identifier.
    std::string label = "fakton-token-encryption-v1";
    // Stands in for the identifier when no file can be read.
    std::string fallback = "fakton-no-machine-id-fallback";

    // The defaults, overridden by FAKTON_MACHINE_ID_FILE (one file in place of the list),
    // FAKTON_TOKEN_KEY_LABEL and FAKTON_TOKEN_KEY_FALLBACK when they are set.
    static TokenKeySettings from_environment();
};

// At least five bytes, starting "enc1:".
bool is_encrypted(std::string_view value);

// SHA-256 of the label followed by the trimmed identifier (or the fallback, after a warning).
AesKey derive_key(const TokenKeySettings& settings);

// The process's key: derived from TokenKeySettings::from_environment() on first use, once,
// and kept for the life of the process.
const AesKey& get_key();

// A fresh IV each call, so one value never encrypts to the same text twice.
std::string encrypt_token(std::string_view plain);
// A value without the prefix is a plain value from before encryption and comes back as it
// is; a malformed encrypted value fails with a message naming the broken part.
util::Result<std::string> decrypt_token(std::string_view stored);

// The same under a given key.
std::string encrypt_token_with(const AesKey& key, std::string_view plain);
util::Result<std::string> decrypt_token_with(const AesKey& key, std::string_view stored);

}  // namespace fakton::crypto
