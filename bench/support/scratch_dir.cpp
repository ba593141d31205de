/*
 * Keeps one temporary directory per process in a function-local static, made on the first call and
 * removed at exit. Only that first call's name counts; later ones get the same directory.
 */
#include "support/scratch_dir.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fakton::bench {

namespace {

std::filesystem::path& root() {
    static std::filesystem::path dir;
    return dir;
}

void remove_root() {
    std::error_code ec;
    if (!root().empty()) std::filesystem::remove_all(root(), ec);
}

}  // namespace

const std::filesystem::path& scratch_root(std::string_view name) {
    if (root().empty()) {
        std::error_code ec;
        auto base = std::filesystem::temp_directory_path(ec);  // TMPDIR first
        if (ec) base = "/tmp";
        std::string pattern = (base / ("fakton-bench-" + std::string(name) + "-XXXXXX")).string();
        // mkdtemp replaces the X's inside `pattern` itself, which then holds the real path.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        root() = pattern;
        // Registered after the static path was built, so it runs before that path is destroyed.
        std::atexit(remove_root);
    }
    return root();
}

std::filesystem::path scratch_dir(std::string_view name, std::string_view sub) {
    const auto dir = scratch_root(name) / sub;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace fakton::bench
