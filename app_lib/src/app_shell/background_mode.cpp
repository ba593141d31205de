/*
 * Changes and reports how background work runs once the window is closed. set_background_mode
 * takes the pool, environment and data directory from the application state and calls apply_mode,
 * which updates the login-start entry first and the stored mode second, under the host's lock. On
 * success background_info reads the state back for the answer. The two json_spec functions
 * describe the records that carry it.
 */
#include "app_shell/background_mode.hpp"

#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "daemon/login_start.hpp"
#include "db/pool.hpp"
#include "util/log.hpp"

namespace fakton::app_shell {

// The status is a callable, so the entry is queried only when background_info needs it, and a
// caller can supply another entry and status source together.
LoginStartAccess LoginStartAccess::system() {
    return {.entry = daemon::always::SystemEntry::shared(), .status = [] { return daemon::login_start::status(); }};
}

BackgroundInfo background_info(const db::Pool& pool, const ModeHost& host, const LoginStartAccess& access) {
    BackgroundInfo info;
    if (auto mode = daemon::policy::try_read_background_mode(pool)) {
        info.mode = *mode;
    } else {
        // info.mode keeps its default, with_app, so a failed read also skips the entry check
        // below.
        util::log::get("app_lib::daemon::policy")
            ->warn("Nie udało się odczytać trybu pracy w tle: {}; przyjmuję with_app", mode.error());
    }
    // Set before the status check because a failed check in "always" mode overwrites it; a
    // successful one leaves the host's notice in place.
    info.login_start_notice = host.login_start_notice();
    if (info.mode == db::BackgroundMode::always) {
        auto status = access.status();
        if (status)
            info.login_start = std::move(*status);
        else
            info.login_start_notice = "Nie można sprawdzić wpisu startowego: " + status.error();
    }
    return info;
}

std::optional<std::string> apply_mode(ModeHost& host, const LoginStartAccess& access, const db::Pool& pool,
                                      records::KsefEnvironment env, const std::filesystem::path& data_dir,
                                      db::BackgroundMode mode) {
    // Held until the function returns, so the host's repair of the entry cannot run between
    // changing the entry and storing the mode.
    const auto guard = host.lock_mode();
    daemon::always::Disabled left;
    if (mode == db::BackgroundMode::always) {
        // A failed enable returns before the mode is written, so the stored choice stays as it
        // was.
        if (auto enabled = daemon::always::enable(pool, access.entry); !enabled) return enabled.error();
    } else {
        auto disabled = daemon::always::disable(access.entry, pool, env, data_dir);
        if (!disabled) return disabled.error();
        left = std::move(*disabled);
    }
    auto written = daemon::policy::write_background_mode(pool, mode);
    if (!written) {
        // The warning from disable is checked first so it is not lost behind the write error. With
        // mode "always" left keeps its default state, since disable was not called.
        if (left.warning)
            return fmt::format("{}. Nie udało się też zapisać wybranego trybu: {}", *left.warning, written.error());
        if (left.removed)
            return fmt::format("Wpis startowy został usunięty, ale nie udało się zapisać wybranego trybu (zostaje "
                               "\"zawsze\", więc aplikacja doda wpis przy następnym uruchomieniu): {}",
                               written.error());
        return written.error();
    }
    // Runs only after the mode is stored; on the failure paths above the host's notices stay as
    // they were.
    host.refresh_close_notice(pool);
    host.clear_mode_reverted();
    // The new mode is already stored here. A warning from disable is still returned, and
    // set_background_mode passes it on as an error.
    return left.warning;
}

std::expected<BackgroundInfo, util::AppError> set_background_mode(app_state::AppState& app, ModeHost& host,
                                                                  db::BackgroundMode mode,
                                                                  const LoginStartAccess& access) {
    const db::Pool pool = app.db();
    const records::KsefEnvironment env = app.environment.get();
    if (auto failed = apply_mode(host, access, pool, env, app.data_dir(), mode))
        return std::unexpected(util::AppError(std::move(*failed)));
    util::log::get(kDaemonCommandsTarget)->info("Tryb pracy w tle ustawiony na {}", records::to_code(mode));
    // Reads the mode back from the database, so the answer shows what was stored and not merely
    // what was requested.
    return background_info(pool, host, access);
}

const records::RecordSpec<BackgroundInfo>& BackgroundInfo::json_spec() {
    using records::field;
    // Built once on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const auto spec = records::record_spec<BackgroundInfo>(
        "BackgroundInfo", field("mode", &BackgroundInfo::mode),
        field("login_start", &BackgroundInfo::login_start).or_default(),
        field("login_start_notice", &BackgroundInfo::login_start_notice).or_default());
    return spec;
}

const records::WrittenRecordSpec<DaemonHostStatus>& DaemonHostStatus::json_spec() {
    using records::field;
    using Self = DaemonHostStatus;
    static const auto spec = records::written_record_spec<Self>(
        "DaemonHostStatus", field("host", &Self::host), field("daemon", &Self::daemon).or_default(),
        field("daemon_error", &Self::daemon_error).or_default(), field("background", &Self::background),
        field("disabled_reason", &Self::disabled_reason).or_default(),
        field("daemon_disabled", &Self::daemon_disabled));
    return spec;
}

}  // namespace fakton::app_shell
