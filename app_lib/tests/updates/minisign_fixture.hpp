#pragma once

// Keys and signatures made by the minisign program itself, so the verifier is held to what
// the release tooling writes.

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace fakton::test {

class MinisignKey {
public:
    MinisignKey();
    // The public key file's text, and its Base64 as the update setting carries it.
    [[nodiscard]] std::string public_text() const;
    [[nodiscard]] std::string public_base64() const;
    // The signature file's text for `file`, with the trusted comment; `legacy` signs the file
    // itself rather than its digest.
    [[nodiscard]] std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                                   bool legacy = false) const;

private:
    TempDir dir_;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace fakton::test
