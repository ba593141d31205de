#pragma once

// The watch of the process that started this one (the desktop program for the daemon, the
// daemon for the tray): when the followed process ends, the system gives this process another
// parent, so a changed parent id means it is gone.

#include <cstdint>

#include "util/error.hpp"

namespace fakton::daemon_link {

class ParentWatch {
public:
    // Refuses an id that is not this process's parent now: "proces {} nie jest rodzicem
    // demona (rodzic: {})".
    static util::Result<ParentWatch> create(std::uint32_t pid);

    [[nodiscard]] std::uint32_t pid() const { return pid_; }
    // Whether the followed process is still the parent.
    [[nodiscard]] bool alive() const;

private:
    explicit ParentWatch(std::uint32_t pid) : pid_(pid) {}
    std::uint32_t pid_;
};

}  // namespace fakton::daemon_link
