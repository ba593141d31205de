#pragma once

// The panel side of a tray icon: tray/tests/support/sni_watcher.py, a StatusNotifierWatcher
// on the session bus driven over pipes, one JSON answer per command (its header names them).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace fakton::test {

class SniPanel {
public:
    // Waits until the watcher owns its bus name.
    SniPanel(const std::filesystem::path& python, const std::filesystem::path& script);
    SniPanel(const SniPanel&) = delete;
    SniPanel& operator=(const SniPanel&) = delete;
    ~SniPanel();
    // The answer, or null when none came within 15 s.
    nlohmann::json ask(const std::string& command);

private:
    std::string line(std::chrono::milliseconds limit);
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

}  // namespace fakton::test
