#pragma once

// `fakton-cli serve`: the daemon. One process per application data directory (the lock),
// published through `daemon.json`, hosting the background work of one KSeF environment and
// controlled over the loopback HTTP API until a signal, POST /shutdown, the end of the
// followed parent or a failed server ends it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "records/enum_codes.hpp"

namespace fakton::daemon::serve {

struct ServeError {
    enum class Kind : std::uint8_t { failed, already_running };
    Kind kind = Kind::failed;
    std::string message;
};

struct ServeOptions {
    std::filesystem::path data_dir;
    std::optional<records::KsefEnvironment> environment;  // --env; else the stored preference
    std::optional<std::uint32_t> follow_parent;      // --follow-parent
    std::string version;
};

// Runs the daemon until it stops. Blocks SIGINT, SIGTERM and (unless it is ignored, as under
// nohup) SIGHUP first, so call it before the process starts any thread.
std::expected<void, ServeError> run(const ServeOptions& options);

}  // namespace fakton::daemon::serve
