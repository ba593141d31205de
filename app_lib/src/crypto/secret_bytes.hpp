#pragma once

// Bytes of a secret (a decrypted key) that are wiped when dropped. Move-only, so no copy of
// the secret is left behind.

#include <cstdint>
#include <span>
#include <vector>

namespace fakton::crypto {

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    SecretBytes(SecretBytes&& other) noexcept = default;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes();

    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }
    [[nodiscard]] std::size_t size() const { return bytes_.size(); }

private:
    void wipe();
    std::vector<std::uint8_t> bytes_;
};

}  // namespace fakton::crypto
