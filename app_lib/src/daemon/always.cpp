#include "daemon/always.hpp"

#include "commands/cli.hpp"
#include "daemon/login_start.hpp"

namespace fakton::daemon::always {

namespace fs = std::filesystem;

std::expected<fs::path, daemon_link::Refusal> SystemEntry::preflight() const {
    return login_start::preflight(commands::cli::CliHost::current());
}
Result<daemon_link::LoginStartStatus> SystemEntry::status() const { return login_start::status(); }
Result<void> SystemEntry::install(const fs::path& cli) const { return login_start::install(cli); }
Result<void> SystemEntry::refresh(const fs::path& cli) const { return login_start::refresh(cli); }
Result<void> SystemEntry::remove() const { return login_start::remove(); }
std::optional<daemon_link::Refusal> SystemEntry::check_cli(const fs::path& cli) const {
    return login_start::check_installed_cli_in(cli);
}
Result<void> SystemEntry::start() const {
    login_start::systemd_reset_failed();
    return login_start::system_systemctl({"start", std::string(login_start::kUnitName)}, "systemctl --user start");
}
Result<bool> SystemEntry::job_running() const { return login_start::job_running(); }
Result<daemon_link::JobState> SystemEntry::job_state() const { return login_start::job_state(); }

std::shared_ptr<const Entry> SystemEntry::shared() { return std::make_shared<SystemEntry>(); }

}  // namespace fakton::daemon::always
