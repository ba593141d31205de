// Build tool: compresses every file of the front-end's build output with brotli and writes a
// C++ source with the table `fakton::ui_assets::embedded_files()` and the policy hash of the
// document's inline start script, `start_script_hash()` ("'sha256-…'", empty without one).
//   embed_files <output.cpp> <dist folder>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// The text of the document's one inline script (a <script> without attributes), if any.
std::string inline_script(const std::string& html) {
    const std::string open = "<script>";
    const auto start = html.find(open);
    if (start == std::string::npos) return {};
    const auto end = html.find("</script>", start);
    if (end == std::string::npos) return {};
    return html.substr(start + open.size(), end - start - open.size());
}

std::string policy_hash(const std::string& script) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length)) + "'";
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: embed_files <output.cpp> <dist folder>\n";
        return 2;
    }
    const fs::path root = argv[2];
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::cerr << "embed_files: no files in " << root << "\n";
        return 1;
    }

    std::string out =
        "// Generated from the front-end's build output; do not edit.\n"
        "#include \"ui_assets.hpp\"\n\n#include <cstdint>\n\nnamespace fakton::ui_assets {\nnamespace {\n";
    std::string table;
    std::string script_hash;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::ifstream in(files[i], std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (fs::relative(files[i], root) == "index.html")
            if (const auto script = inline_script(bytes); !script.empty()) script_hash = policy_hash(script);
        std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(bytes.size()) + 64);
        std::size_t packed_size = packed.size();
        if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                   reinterpret_cast<const std::uint8_t*>(bytes.data()), &packed_size, packed.data())) {
            std::cerr << "embed_files: cannot compress " << files[i] << "\n";
            return 1;
        }
        out += "constexpr std::uint8_t file" + std::to_string(i) + "[] = {";
        for (std::size_t k = 0; k < packed_size; ++k) {
            if (k % 24 == 0) out += "\n";
            out += std::to_string(packed[k]) + ",";
        }
        out += "\n};\n";
        const std::string key = "/" + fs::relative(files[i], root).generic_string();
        table += "    {\"" + key + "\", file" + std::to_string(i) + ", " + std::to_string(bytes.size()) + "},\n";
    }
    out += "constexpr app_shell::EmbeddedFile table[] = {\n" + table + "};\n}  // namespace\n\n";
    out += "std::span<const app_shell::EmbeddedFile> embedded_files() { return table; }\n\n";
    out += "std::string_view start_script_hash() { return \"" + script_hash + "\"; }\n\n}  // namespace fakton::ui_assets\n";

    const fs::path target = argv[1];
    const fs::path temporary = target.string() + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary);
        file << out;
        if (!file) return 1;
    }
    fs::rename(temporary, target);
    return 0;
}
