/*
 * Runs a shell command through a pipe and collects what it prints, and writes byte spans to files.
 */
#include "support/command.hpp"

#include <array>
#include <cstdio>
#include <fstream>

namespace fakton::test {

CommandOutput run_command(const std::string& command) {
    CommandOutput result;
    FILE* pipe = ::popen(command.c_str(), "r");
    // Without a pipe the caller gets the defaults, empty output and status -1.
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) result.out.append(buffer.data(), n);
    // pclose waits for the command to end, so it comes after the loop has read up to end of file.
    result.status = ::pclose(pipe);
    return result;
}

void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace fakton::test
