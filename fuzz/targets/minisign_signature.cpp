// A minisign signature file and public key from outside: read, then (when both read) checked
// against a small file.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "crypto/minisign.hpp"
#include "fuzz.hpp"

void fuzz_one(std::string_view input) {
    namespace minisign = fakton::crypto::minisign;
    const auto fields = fakton::fuzz::split_fields(input, 2);
    auto signature = minisign::read_signature(fields[0]);
    auto key = minisign::read_public_key(fields[1]);
    if (!signature || !key) return;
    static const std::filesystem::path file = [] {
        auto path = std::filesystem::temp_directory_path() / "fuzz-minisign-signed-file";
        std::ofstream(path, std::ios::binary) << "fakton";
        return path;
    }();
    // Nothing made up passes; only a real signature of the file could.
    if (signature->key_id == key->key_id && minisign::verify_file(*key, *signature, file)) __builtin_trap();
}
