#pragma once

// Signatures of the minisign format over downloaded files: Ed25519 over the file's BLAKE2b-512
// digest ("ED") or over the file itself ("Ed"), plus a global signature that binds the trusted
// comment to the file's signature. Only verifying is needed here.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace fakton::crypto::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    // "ED": the signature covers the file's BLAKE2b-512 digest; "Ed": the file's bytes.
    bool prehashed = true;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    // The text after "trusted comment: ", covered by `global_signature`.
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The two-line key file ("untrusted comment: …" and the Base64 of "Ed", key id and key).
util::Result<PublicKey> read_public_key(std::string_view file_text);
// The key file itself in Base64, as a setting carries it on one line.
util::Result<PublicKey> read_public_key_base64(std::string_view base64);
// The four-line signature file.
util::Result<Signature> read_signature(std::string_view file_text);

// Checks the signature of `file` and the global signature of its trusted comment under `key`.
// Fails with a Polish sentence on another key, a changed file or an edited comment.
util::Result<void> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file);

}  // namespace fakton::crypto::minisign
