/*
 * Compares the parent id the system reports with the expected one: creation refuses a mismatch,
 * and each later check asks the system again, so the expected id is the only state held.
 */
#include "daemon_link/parent_watch.hpp"

#include <unistd.h>

#include <string>

namespace fakton::daemon_link {
namespace {

std::uint32_t parent_id() {
    const pid_t parent = ::getppid();
    return parent > 0 ? static_cast<std::uint32_t>(parent) : 0;
}

}  // namespace

util::Result<ParentWatch> ParentWatch::create(std::uint32_t pid) {
    const std::uint32_t parent = parent_id();
    if (parent != pid)
        return std::unexpected("proces " + std::to_string(pid) + " nie jest rodzicem demona (rodzic: " +
                               std::to_string(parent) + ")");
    return ParentWatch(pid);
}

bool ParentWatch::alive() const { return parent_id() == pid_; }

}  // namespace fakton::daemon_link
