#pragma once

// The user's choice of how long background work outlives the window: the command that changes
// it, and the record that reports it (also the `background` member of the daemon status).

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/always.hpp"
#include "daemon/host.hpp"
#include "daemon/policy.hpp"
#include "daemon_link/login_entry.hpp"
#include "daemon_link/status.hpp"
#include "records/json_record.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}

namespace fakton::app_shell {

inline constexpr std::string_view kDaemonCommandsTarget = "app_lib::commands::daemon";

// What a mode change needs of the window's background-work host.
class ModeHost {
public:
    virtual ~ModeHost() = default;
    // The lock of a mode change, shared with the host's repair of the login-start entry.
    [[nodiscard]] virtual std::unique_lock<std::mutex> lock_mode() = 0;
    // Recomputes whether the one-time close notice is due, from this pool.
    virtual void refresh_close_notice(const db::Pool& pool) = 0;
    // Forgets the host's notices about the login-start entry.
    virtual void clear_mode_reverted() = 0;
    [[nodiscard]] virtual std::optional<std::string> login_start_notice() const = 0;
};

struct BackgroundInfo {
    db::BackgroundMode mode = db::BackgroundMode::with_app;
    std::optional<daemon_link::LoginStartStatus> login_start;
    std::optional<std::string> login_start_notice;
    bool operator==(const BackgroundInfo&) const = default;

    static const records::RecordSpec<BackgroundInfo>& json_spec();
};

// The daemon status command's answer: the host's state, the daemon's own GET /status (or why
// there is none), the background mode record, and the emergency switch.
struct DaemonHostStatus {
    daemon::HostState host;
    std::optional<daemon_link::DaemonStatus> daemon;
    std::optional<std::string> daemon_error;
    BackgroundInfo background;
    std::optional<std::string> disabled_reason;
    bool daemon_disabled = false;

    static const records::WrittenRecordSpec<DaemonHostStatus>& json_spec();
};

// The login-start entry as a mode change reaches it; `system()` is the user's own.
struct LoginStartAccess {
    std::shared_ptr<const daemon_link::Entry> entry;
    std::function<util::Result<daemon_link::LoginStartStatus>()> status;
    static LoginStartAccess system();
};

// The mode read back (an unreadable one warned and taken as with_app), the host's notice, and
// in "always" the entry's status (its failure replaces the notice).
BackgroundInfo background_info(const db::Pool& pool, const ModeHost& host, const LoginStartAccess& access);

// Under the host's mode lock: "always" enables the entry, the others leave "always"; then the
// requested mode is stored and the host's close notice and entry notices follow it. A failure
// text otherwise.
std::optional<std::string> apply_mode(ModeHost& host, const LoginStartAccess& access, const db::Pool& pool,
                                      records::KsefEnvironment env, const std::filesystem::path& data_dir,
                                      db::BackgroundMode mode);

std::expected<BackgroundInfo, util::AppError> set_background_mode(
    app_state::AppState& app, ModeHost& host, db::BackgroundMode mode,
    const LoginStartAccess& access = LoginStartAccess::system());

}  // namespace fakton::app_shell
