#pragma once

// The login-start entry as every caller reaches it: the systemd user unit behind the
// `daemon_link::Entry` interface.

#include <memory>

#include "daemon_link/login_entry.hpp"

namespace fakton::daemon::always {

using daemon_link::Entry;

// The systemd user unit fakton-daemon.service; holds no state.
class SystemEntry final : public Entry {
public:
    [[nodiscard]] std::expected<std::filesystem::path, daemon_link::Refusal> preflight() const override;
    [[nodiscard]] Result<daemon_link::LoginStartStatus> status() const override;
    [[nodiscard]] Result<void> install(const std::filesystem::path& cli) const override;
    [[nodiscard]] Result<void> refresh(const std::filesystem::path& cli) const override;
    [[nodiscard]] Result<void> remove() const override;
    [[nodiscard]] std::optional<daemon_link::Refusal> check_cli(const std::filesystem::path& cli) const override;
    // reset-failed, then `systemctl --user start fakton-daemon.service`.
    [[nodiscard]] Result<void> start() const override;
    [[nodiscard]] Result<bool> job_running() const override;
    [[nodiscard]] Result<daemon_link::JobState> job_state() const override;

    static std::shared_ptr<const Entry> shared();
};

}  // namespace fakton::daemon::always
