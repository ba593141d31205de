#pragma once

#include <filesystem>
#include <string>

namespace fakton::test {

// A fresh directory under the system temp folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// The whole file as text; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

}  // namespace fakton::test
