#pragma once

// The error of every command of the command line; its kind alone decides the exit status.

#include <cstdint>
#include <expected>
#include <string>

namespace fakton::cli {

enum class CliErrorKind : std::uint8_t {
    failed,                  // 1, with a message
    failed_plain,            // 1, with a message as plain text on standard error (`mcp`: stdout is the protocol's)
    partly_failed,           // 3, output and failure lines already written
    daemon_unavailable,      // 4, with a message
    daemon_absent,           // 4, its answer already printed
    daemon_already_running,  // 5, with a message
};

struct CliError {
    CliErrorKind kind = CliErrorKind::failed;
    std::string message;

    // A failure described by a sentence.
    static CliError failed(std::string text) { return {CliErrorKind::failed, std::move(text)}; }

    [[nodiscard]] bool has_message() const {
        return kind != CliErrorKind::partly_failed && kind != CliErrorKind::daemon_absent;
    }
    [[nodiscard]] int exit_status() const {
        switch (kind) {
            case CliErrorKind::failed:
            case CliErrorKind::failed_plain: return 1;
            case CliErrorKind::partly_failed: return 3;
            case CliErrorKind::daemon_unavailable:
            case CliErrorKind::daemon_absent: return 4;
            case CliErrorKind::daemon_already_running: return 5;
        }
        return 1;
    }
};

using CliResult = std::expected<void, CliError>;

}  // namespace fakton::cli
