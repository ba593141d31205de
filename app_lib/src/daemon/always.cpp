/*
 * Manages the entry that starts the background process at login and keeps it in step with the
 * background mode stored in the databases. SystemEntry forwards its operations to login_start,
 * while the free functions work on any Entry. Turning the mode on installs the entry first and
 * stores the mode second, taking a new entry back if storing fails; turning it off removes the
 * entry first and resets the stored modes afterwards. check_and_repair compares the entry with the
 * installed CLI, refreshes or reinstalls it, and reports the outcome as a Repair instead of an
 * error.
 */
#include "daemon/always.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "commands/cli.hpp"
#include "daemon/login_start.hpp"
#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "util/log.hpp"

namespace fakton::daemon::always {

namespace fs = std::filesystem;

std::expected<fs::path, daemon_link::Refusal> SystemEntry::preflight() const {
    return login_start::preflight(commands::cli::CliHost::current());
}
util::Result<daemon_link::LoginStartStatus> SystemEntry::status() const { return login_start::status(); }
util::Result<void> SystemEntry::install(const fs::path& cli) const { return login_start::install(cli); }
util::Result<void> SystemEntry::refresh(const fs::path& cli) const { return login_start::refresh(cli); }
util::Result<void> SystemEntry::remove() const { return login_start::remove(); }
std::optional<daemon_link::Refusal> SystemEntry::check_cli(const fs::path& cli) const {
    return login_start::check_installed_cli_in(cli);
}
util::Result<void> SystemEntry::start() const {
    // systemd refuses to start a unit that has hit its start limit until the counter is cleared.
    // The result of the reset is not looked at; the caller gets the outcome of the start.
    login_start::systemd_reset_failed();
    return login_start::system_systemctl({"start", std::string(login_start::kUnitName)}, "systemctl --user start");
}
util::Result<bool> SystemEntry::job_running() const { return login_start::job_running(); }
util::Result<daemon_link::JobState> SystemEntry::job_state() const { return login_start::job_state(); }

std::shared_ptr<const Entry> SystemEntry::shared() { return std::make_shared<SystemEntry>(); }

util::Result<void> after_preflight(const Entry& entry, const std::function<util::Result<void>(const fs::path&)>& step) {
    auto cli = entry.preflight();
    if (!cli) return std::unexpected(cli.error().message());
    return step(*cli);
}

util::Result<void> remove_entry(std::shared_ptr<const Entry> entry) {
    // The closure holds its own shared_ptr, so the entry stays alive for as long as the other
    // thread works on it.
    return blocking<void>([entry = std::move(entry)] { return entry->remove(); });
}

util::Result<bool> enable(std::shared_ptr<const Entry> entry) {
    return blocking<bool>([entry = std::move(entry)]() -> util::Result<bool> {
        auto cli = entry->preflight();
        if (!cli) return std::unexpected(cli.error().message());
        // Read before the install, since afterwards an old entry and a new one look the same. The
        // answer decides whether a later failure may remove the entry.
        auto before = entry->status();
        if (!before) return std::unexpected(std::move(before.error()));
        const bool had_entry = before->installed;
        if (auto installed = entry->install(*cli); !installed)
            return std::unexpected(install_failure(*entry, had_entry, installed.error()));
        return had_entry;
    });
}

util::Result<void> enable(const db::Pool& pool, const std::shared_ptr<const Entry>& entry) {
    // The pointer is copied, not moved, because the rollback below may need the entry again.
    auto had_entry = enable(entry);
    if (!had_entry) return std::unexpected(std::move(had_entry.error()));
    auto stored = db::store_background_mode(pool, db::BackgroundMode::always);
    if (stored) return {};
    // The note tells what became of the entry: kept because it was there before, removed again, or
    // left behind with the reason why the removal failed.
    std::string note = "wpis startowy został";
    if (!*had_entry) {
        auto removed = remove_entry(entry);
        note = removed ? std::string("wpis startowy usunięty")
                       : "wpisu startowego nie udało się usunąć: " + removed.error();
    }
    return std::unexpected(fmt::format("Nie udało się zapisać trybu pracy w tle ({}): {}", note, stored.error()));
}

std::optional<std::string> reset_always(const std::filesystem::path& data_dir,
                                        std::optional<records::KsefEnvironment> skip) {
    std::vector<std::string> failures;
    for (const auto env :
         {records::KsefEnvironment::test, records::KsefEnvironment::demo, records::KsefEnvironment::production}) {
        // An empty `skip` equals no environment, so all three are then visited.
        if (env == skip) continue;
        std::error_code ec;
        // The error_code overload does not throw; a check that fails reads as "no file", and the
        // environment is passed over without a warning.
        if (!std::filesystem::exists(db::db_path_for_env(data_dir, env), ec)) continue;
        const std::string name(records::to_code(env));
        auto pool = db::create_pool(data_dir, env);
        if (!pool) {
            // A failure is noted and the loop goes on, so one unreadable database does not keep
            // the others in "always".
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
    if (failures.empty()) return std::nullopt;
    // With two failures the list reads "test: …; demo: …". The text also warns of the consequence:
    // a database still set to "always" makes the application add the entry again.
    return fmt::format(
        "Wpis startowy usunięty, ale nie udało się przywrócić trybu \"tylko gdy aplikacja jest otwarta\" ({}); te "
        "środowiska zostały w trybie \"zawsze\", więc aplikacja uruchomiona na nich doda wpis ponownie",
        fmt::join(failures, "; "));
}

util::Result<void> disable(std::shared_ptr<const Entry> entry, const std::filesystem::path& data_dir,
                           std::optional<records::KsefEnvironment> skip) {
    // Removal comes first so that its failure leaves the stored modes untouched, still agreeing
    // with the entry that is still there.
    if (auto removed = remove_entry(std::move(entry)); !removed) return removed;
    if (auto warning = reset_always(data_dir, skip)) return std::unexpected(std::move(*warning));
    return {};
}

util::Result<Disabled> disable(std::shared_ptr<const Entry> entry, const db::Pool& pool, records::KsefEnvironment env,
                               const std::filesystem::path& data_dir) {
    auto mode = db::read_background_mode(pool);
    if (!mode) return std::unexpected(std::move(mode.error()));
    if (*mode != db::BackgroundMode::always) return Disabled{};
    if (auto removed = remove_entry(std::move(entry)); !removed) return std::unexpected(std::move(removed.error()));
    // `env` is skipped and its mode is not written here: storing the newly chosen mode is left to
    // the caller. A failed reset is a warning beside `removed = true`, not an error as in the
    // other overload, so the caller still learns that the entry is gone.
    return Disabled{.removed = true, .warning = reset_always(data_dir, env)};
}

std::string install_failure(const Entry& entry, bool had_entry, const std::string& error) {
    if (!had_entry) return error;
    // Asked afresh, because the failed install may itself have removed the old entry; the three
    // endings stand for unknown, still there and gone.
    auto now = entry.status();
    if (!now) return error + ". Nie wiadomo, co z dotychczasowym wpisem startowym: " + now.error();
    if (now->installed) return error + ". Dotychczasowy wpis startowy został (" + now->location + ")";
    return error + ". Dotychczasowy wpis startowy też został usunięty; spróbuj ponownie";
}

Repair check_and_repair(const Entry& entry) {
    const auto logger = util::log::get(kAlwaysLogTarget);
    auto status = entry.status();
    if (!status) return {Repair::Warning{"Nie można sprawdzić wpisu startowego: " + status.error()}};
    // Checks the CLI at the expected path, not the path the entry names; a value means the CLI
    // there is unusable.
    const auto finding = entry.check_cli(status->expected_cli_path);
    // A refresh is enough only if the CLI works and the entry exists and points at it. Every other
    // combination falls through to the full install below.
    if (!finding && status->installed && status->path_matches) {
        if (status->up_to_date) return {Repair::NoNotice{}};
        const util::Result<void> refreshed =
            after_preflight(entry, [&](const fs::path& cli) { return entry.refresh(cli); });
        if (refreshed) {
            logger->info("Start po zalogowaniu: wpis startowy {} zaktualizowany do bieżącej wersji", status->location);
            return {Repair::NoNotice{}};
        }
        // Only an entry known to be gone is worth a warning to the user. If it is still there, or
        // its state cannot be read, the failed refresh goes to the log alone.
        auto after = entry.status();
        if (!after || after->installed) {
            logger->warn("Aktualizacja wpisu startowego {} nie powiodła się: {}", status->location, refreshed.error());
            return {Repair::NoNotice{}};
        }
        logger->warn("Aktualizacja wpisu startowego {} nie powiodła się: {}; wpis został usunięty", status->location,
                     refreshed.error());
        return {Repair::Warning{
            "Start po zalogowaniu może nie działać. Aktualizacja wpisu startowego nie powiodła się i wpis został "
            "usunięty; Fakton doda go ponownie przy następnym starcie. " +
            refreshed.error()}};
    }
    // The path comes from a new preflight, not from the status read above, and a refusal there is
    // reported like a failed install.
    const util::Result<void> installed =
        after_preflight(entry, [&](const fs::path& cli) { return entry.install(cli); });
    if (!installed) {
        logger->warn("Naprawa wpisu startowego nie powiodła się: {}", installed.error());
        return {Repair::Warning{"Start po zalogowaniu może nie działać. " + installed.error()}};
    }
    std::string notice;
    // Chosen by what was found before the install. With an entry present and no finding, the path
    // must have differed, since the matching case has already returned; hence the text about
    // another path.
    if (status->installed) {
        notice = finding ? "Zainstalowane CLI nie działało (brak pliku, zerwane dowiązanie albo przeniesiona "
                           "aplikacja), więc Fakton zainstalowała je ponownie i poprawiła wpis startowy."
                         : "Wpis startowy wskazywał inną ścieżkę CLI; Fakton go poprawiła.";
    } else {
        notice = finding ? "Wpisu startowego nie było w systemie, a zainstalowane CLI nie działało; Fakton "
                           "zainstalowała CLI ponownie i dodała wpis."
                         : "Wpisu startowego nie było w systemie; Fakton dodała go ponownie.";
    }
    logger->warn("Start po zalogowaniu naprawiony: {}", notice);
    return {Repair::Repaired{std::move(notice)}};
}

}  // namespace fakton::daemon::always
