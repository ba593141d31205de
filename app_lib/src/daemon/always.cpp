#include "daemon/always.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/cli.hpp"
#include "daemon/login_start.hpp"
#include "db/pool.hpp"
#include "db/prefs.hpp"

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

std::string install_failure(const Entry& entry, bool had_entry, const std::string& error) {
    if (!had_entry) return error;
    auto now = entry.status();
    if (!now) return fmt::format("{}. Nie wiadomo, co z dotychczasowym wpisem startowym: {}", error, now.error());
    if (now->installed) return fmt::format("{}. Dotychczasowy wpis startowy został ({})", error, now->location);
    return error + ". Dotychczasowy wpis startowy też został usunięty; spróbuj ponownie";
}

Result<void> remove_entry(const Entry& entry) { return entry.remove(); }

Result<void> enable(const db::Pool& pool, const Entry& entry) {
    auto cli = entry.preflight();
    if (!cli) return std::unexpected(cli.error().message());
    auto before = entry.status();
    if (!before) return std::unexpected(std::move(before.error()));
    const bool had_entry = before->installed;
    if (auto installed = entry.install(*cli); !installed)
        return std::unexpected(install_failure(entry, had_entry, installed.error()));
    auto stored = db::store_background_mode(pool, db::BackgroundMode::always);
    if (stored) return {};
    std::string note = "wpis startowy został";
    if (!had_entry) {
        auto removed = entry.remove();
        note = removed ? std::string("wpis startowy usunięty")
                       : "wpisu startowego nie udało się usunąć: " + removed.error();
    }
    return std::unexpected(fmt::format("Nie udało się zapisać trybu pracy w tle ({}): {}", note, stored.error()));
}

Result<void> disable(const Entry& entry, const std::filesystem::path& data_dir,
                     std::optional<db::KsefEnvironment> skip) {
    if (auto removed = remove_entry(entry); !removed) return removed;
    std::vector<std::string> failures;
    for (const auto env : {db::KsefEnvironment::test, db::KsefEnvironment::demo, db::KsefEnvironment::production}) {
        if (env == skip) continue;
        std::error_code ec;
        if (!std::filesystem::exists(db::db_path_for_env(data_dir, env), ec)) continue;
        const std::string name(db::to_code(env));
        auto pool = db::create_pool(data_dir, env);
        if (!pool) {
            failures.push_back(name + ": " + pool.error());
            continue;
        }
        auto mode = db::read_background_mode(*pool);
        if (!mode) {
            failures.push_back(name + ": " + mode.error());
        } else if (*mode == db::BackgroundMode::always) {
            if (auto stored = db::store_background_mode(*pool, db::BackgroundMode::with_app); !stored)
                failures.push_back(name + ": " + stored.error());
        }
        pool->close();
    }
    if (failures.empty()) return {};
    return std::unexpected(fmt::format(
        "Wpis startowy usunięty, ale nie udało się przywrócić trybu \"tylko gdy aplikacja jest otwarta\" ({}); te "
        "środowiska zostały w trybie \"zawsze\", więc aplikacja uruchomiona na nich doda wpis ponownie",
        fmt::join(failures, "; ")));
}

}  // namespace fakton::daemon::always
