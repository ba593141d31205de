#pragma once

// The login-start entry as every caller reaches it: the systemd user unit behind the
// `daemon_link::Entry` interface.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "daemon_link/login_entry.hpp"
#include "db/enums.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Pool;
}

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

// The text of a failed install: the error, and what became of an entry installed before.
std::string install_failure(const Entry& entry, bool had_entry, const std::string& error);

// Removes the entry; its failure text otherwise.
Result<void> remove_entry(const Entry& entry);

// Installs the entry and stores the background mode "always" in the pool's database. When the
// mode cannot be stored, an entry this call installed is removed again (one that existed before
// stays) and the failure says which.
Result<void> enable(const db::Pool& pool, const Entry& entry);

// Removes the entry, then sets "with_app" in every environment's database (test, demo,
// production; those that exist, but `skip`) whose mode was "always". A failure to remove ends
// it there; the environments that could not be reset are named in the failure.
Result<void> disable(const Entry& entry, const std::filesystem::path& data_dir,
                     std::optional<db::KsefEnvironment> skip = std::nullopt);

}  // namespace fakton::daemon::always
