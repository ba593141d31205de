#pragma once

// Running the command-line tools tests look at their output with (pdftotext, zbarimg, …).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace fakton::test {

struct CommandOutput {
    std::string out;  // standard output
    int status = -1;  // as pclose reports it; 0 on success
};

// Runs `command` through the shell; its arguments must be plain paths and options.
CommandOutput run_command(const std::string& command);

// Writes the bytes to `path`, replacing the file.
void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace fakton::test
