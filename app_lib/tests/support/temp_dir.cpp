/*
 * Creates a uniquely named directory that is deleted with its owner, and reads whole files.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace fakton::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fakton-test-XXXXXX").string();
    // mkdtemp writes the real name over the X characters, so the pattern must be a writable
    // string.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code, a failed removal does not throw from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace fakton::test
