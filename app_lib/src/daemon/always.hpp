#pragma once

// The login-start entry as every caller reaches it: the systemd user unit behind the
// `daemon_link::Entry` interface.

#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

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
    [[nodiscard]] util::Result<daemon_link::LoginStartStatus> status() const override;
    [[nodiscard]] util::Result<void> install(const std::filesystem::path& cli) const override;
    [[nodiscard]] util::Result<void> refresh(const std::filesystem::path& cli) const override;
    [[nodiscard]] util::Result<void> remove() const override;
    [[nodiscard]] std::optional<daemon_link::Refusal> check_cli(const std::filesystem::path& cli) const override;
    // reset-failed, then `systemctl --user start fakton-daemon.service`.
    [[nodiscard]] util::Result<void> start() const override;
    [[nodiscard]] util::Result<bool> job_running() const override;
    [[nodiscard]] util::Result<daemon_link::JobState> job_state() const override;

    static std::shared_ptr<const Entry> shared();
};

inline constexpr std::string_view kAlwaysLogTarget = "app_lib::daemon::always";

// Runs the blocking work on a thread of its own and waits for it; when that thread fails (the
// work threw), the failure's text.
template <class Work>
std::expected<std::invoke_result_t<Work>, std::string> off_thread(Work work) {
    auto running = std::async(std::launch::async, std::move(work));
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Work>>) {
            running.get();
            return {};
        } else {
            return running.get();
        }
    } catch (const std::exception& failure) {
        return std::unexpected(std::string(failure.what()));
    } catch (...) {
        return std::unexpected(std::string("nieznany błąd"));
    }
}

// Entry work off the caller's thread; a failed thread is "Operacja na wpisie startowym
// przerwana: …".
template <class T>
util::Result<T> blocking(std::function<util::Result<T>()> work) {
    auto done = off_thread(std::move(work));
    if (!done) return std::unexpected("Operacja na wpisie startowym przerwana: " + done.error());
    return std::move(*done);
}

// The entry's preflight, then `step` with the CLI path it gives; a refusal is its message.
util::Result<void> after_preflight(const Entry& entry,
                                   const std::function<util::Result<void>(const std::filesystem::path&)>& step);

util::Result<void> remove_entry(std::shared_ptr<const Entry> entry);
// Preflight, status, install; success carries whether an entry was installed before.
util::Result<bool> enable(std::shared_ptr<const Entry> entry);
// The text reported when installing failed: what became of an entry that existed before.
std::string install_failure(const Entry& entry, bool had_entry, const std::string& error);

struct Repair {
    struct NoNotice {
        bool operator==(const NoNotice&) const = default;
    };
    struct Repaired {
        std::string notice;
        bool operator==(const Repaired&) const = default;
    };
    struct Warning {
        std::string text;
        bool operator==(const Warning&) const = default;
    };
    std::variant<NoNotice, Repaired, Warning> value;
    bool operator==(const Repair&) const = default;
};

// `enable`, then the background mode "always" stored in the pool's database. When the mode
// cannot be stored, an entry this call installed is removed again (one that existed before
// stays) and the failure says which.
util::Result<void> enable(const db::Pool& pool, const std::shared_ptr<const Entry>& entry);

// Sets "with_app" in every environment's database (test, demo, production; those whose file
// exists, but `skip`) whose mode is "always", one short-lived pool at a time. The environments
// that could not be opened, read or written are named in the warning.
std::optional<std::string> reset_always(const std::filesystem::path& data_dir,
                                        std::optional<records::KsefEnvironment> skip);

// Removes the entry, then `reset_always`. A failure to remove ends it there; a warning of the
// reset is the failure.
util::Result<void> disable(std::shared_ptr<const Entry> entry, const std::filesystem::path& data_dir,
                           std::optional<records::KsefEnvironment> skip = std::nullopt);

struct Disabled {
    bool removed = false;
    std::optional<std::string> warning;
    bool operator==(const Disabled&) const = default;
};
// Leaving "always" for a mode chosen in `env`: nothing unless the mode stored there is
// "always"; then the entry removed (its failure ends it, nothing reset) and the other
// environments reset, their failures the warning.
util::Result<Disabled> disable(std::shared_ptr<const Entry> entry, const db::Pool& pool, records::KsefEnvironment env,
                               const std::filesystem::path& data_dir);

// The desktop's check of the entry at start in the mode `always`: refresh an outdated entry,
// install a missing or misdirected one; never fails.
Repair check_and_repair(const Entry& entry);

}  // namespace fakton::daemon::always
