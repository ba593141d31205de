/*
 * Finds, starts, watches and stops the tray process from one supervisor thread. spawn() moves the
 * launch description into a Supervisor, whose loop waits for the earliest deadline or a flag and
 * then does one thing per pass: handle an ended child, restart, read the setting, or probe for a
 * session. Other threads reach the loop through the Shared block of flags under one mutex;
 * everything else in Supervisor belongs to its own thread. after_exit() alone decides whether and
 * when a failed tray comes back. The parsing helpers turn the probe's output into the environment
 * handed to start().
 */
#include "daemon/tray.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>

#include "app_state/app_state.hpp"
#include "daemon_link/spawn.hpp"
#include "db/prefs.hpp"
#include "util/child_process.hpp"
#include "util/log.hpp"
#include "tray/session.hpp"
#include "util/text_util.hpp"

namespace fakton::daemon::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

auto logger() { return util::log::get(kLogTarget); }

// The variables taken over from a probed environment; session_from_environment() returns them in
// this order and drops the rest.
constexpr const char* kSessionNames[] = {
    "DISPLAY",          "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP",
    "XDG_SESSION_TYPE", "XAUTHORITY"};
// How long terminate() waits after SIGKILL before it logs the failure and returns anyway.
constexpr auto kKillWait = 5s;
constexpr std::string_view kNoSessionText =
    "Brak sesji graficznej (DISPLAY, WAYLAND_DISPLAY); demon sprawdza co {} s, czy się pojawi";

// Rounds down: 5000 ms gives 5, and so would 5999 ms.
long long whole_seconds(std::chrono::milliseconds duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

std::string cause_of(std::optional<int> exit_code) {
    return exit_code ? fmt::format("kod {}", *exit_code) : std::string("sygnał");
}

// Explicit ASCII ranges keep the test independent of the locale. An empty name or a leading digit
// is refused.
bool valid_name(std::string_view name) {
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (name.empty() || !letter(name.front())) return false;
    for (const char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

// Returns -1 for a character that is not a hexadecimal digit, which the caller tests before
// combining two digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The inside of $'…' as systemd quotes a value; none when it breaks a rule.
std::optional<std::string> decode_c_quoted(std::string_view inner) {
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        // A bare quote would have closed the value earlier, so the whole value is refused.
        if (c == '\'') return std::nullopt;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // Steps onto the character after the backslash; a backslash with nothing after it is
        // refused.
        if (++i >= inner.size()) return std::nullopt;
        const char e = inner[i];
        switch (e) {
            case '"':
            case '\'':
            case '?':
            case '\\':
                out.push_back(e);
                // In this switch, continue moves on to the next input character. Reaching the code
                // below the switch means the escape is octal or unknown.
                continue;
            case 'a':
                out.push_back('\a');
                continue;
            case 'b':
                out.push_back('\b');
                continue;
            case 'e':
                out.push_back('\x1b');
                continue;
            case 'f':
                out.push_back('\f');
                continue;
            case 'n':
                out.push_back('\n');
                continue;
            case 'r':
                out.push_back('\r');
                continue;
            case 't':
                out.push_back('\t');
                continue;
            case 'v':
                out.push_back('\v');
                continue;
            case 'x': {
                // Both digits must be present: \x41 gives 4 * 16 + 1 = 65, the letter A, while \x4
                // at the end of the value is refused.
                if (i + 2 >= inner.size()) return std::nullopt;
                const int high = hex_digit(inner[i + 1]);
                const int low = hex_digit(inner[i + 2]);
                if (high < 0 || low < 0) return std::nullopt;
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
            default:
                break;
        }
        if (e >= '0' && e <= '7') {
            int value = 0;
            std::size_t digits = 0;
            // Takes one to three octal digits, starting with the one already in e: \101 gives 65,
            // and \7 followed by a letter gives 7.
            while (digits < 3 && i + digits < inner.size() && inner[i + digits] >= '0' && inner[i + digits] <= '7') {
                value = value * 8 + (inner[i + digits] - '0');
                ++digits;
            }
            // Three digits can exceed a byte: \400 is 256 and is refused rather than cut to 0.
            if (value > 0377) return std::nullopt;
            out.push_back(static_cast<char>(value));
            // One less than the digits read, because the loop's own ++i steps over the last one.
            i += digits - 1;
            continue;
        }
        return std::nullopt;
    }
    // Checked on the finished text, since one character may be spelled as several escapes:
    // \303\263 becomes the two bytes of ó, neither of which is valid alone.
    if (!util::text_util::is_valid_utf8(out)) return std::nullopt;
    return out;
}

std::string trim_end(std::string_view text) {
    while (!text.empty() && std::strchr(" \t\r\n\v\f", text.back()) != nullptr) text.remove_suffix(1);
    return std::string(text);
}

// Copies the tray's standard error into the log, a line at a time, until it closes.
void relay(int fd) {
    // Lives across reads, so a line that arrives in several reads is logged as one.
    std::string line;
    char buffer[kRelayBuffer];
    // Converts to valid UTF-8 only here, on the joined line; doing it per read would damage a
    // character split between two reads.
    const auto flush = [&] {
        logger()->info("ikona: {}", trim_end(util::text_util::to_valid_utf8(line)));
        line.clear();
    };
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any data came; the pipe is still good.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Read before the logger is looked up, which may set errno itself.
            const int error = errno;
            logger()->warn("Odczyt logu procesu ikony przerwany: {}", std::system_category().message(error));
            break;
        }
        // End of file means the write end is closed everywhere. A last line without a newline is
        // still logged.
        if (got == 0) {
            if (!line.empty()) flush();
            break;
        }
        for (std::string_view rest(buffer, static_cast<std::size_t>(got)); !rest.empty();) {
            const auto end = rest.find('\n');
            // line is shorter than the cap here, because reaching the cap flushes it, so the
            // subtraction cannot wrap. Without a newline, end is npos and the minimum picks the
            // room left; substr() then stops at the end of the data.
            const auto piece = rest.substr(0, std::min(end, kRelayLineCap - line.size()));
            line.append(piece);
            rest.remove_prefix(piece.size());
            if (!rest.empty() && rest.front() == '\n') {
                // The newline is dropped and not logged. Testing for it before the cap means a
                // line of exactly the cap's length, with its newline in the same read, gives one
                // log entry.
                rest.remove_prefix(1);
                flush();
            } else if (line.size() >= kRelayLineCap) {
                flush();
            }
        }
    }
    ::close(fd);
}

// What the session probe learned: the adopted pairs, or the failure text.
std::expected<std::optional<EnvPairs>, std::string> run_probe(const SessionProbe& probe) {
    // An error means the command could not give an answer; an empty optional means it answered but
    // showed no display. probe() logs the first and stays silent on the second.
    if (probe.command.empty()) return std::unexpected(std::string("puste polecenie"));
    const std::vector<std::string> args(probe.command.begin() + 1, probe.command.end());
    auto ran = util::run_captured(probe.command.front(), args, {.timeout = probe.timeout, .search_path = true});
    if (!ran) return std::unexpected(ran.error());
    // Tested before the exit code, so a timeout is reported as such and not as a failed command.
    if (ran->timed_out) return std::unexpected(fmt::format("brak odpowiedzi w {} ms", probe.timeout.count()));
    if (ran->exit_code != 0)
        return std::unexpected(fmt::format("{}: {}", cause_of(ran->exit_code),
                                           util::text_util::trim(util::text_util::to_valid_utf8(ran->err))));
    return session_from_environment(parse_environment(util::text_util::to_valid_utf8(ran->out)));
}

}  // namespace

TrayLaunch TrayLaunch::from_env() {
    TrayLaunch launch;
    std::error_code error;
    // Resolves links to the real executable, so the tray program is looked for beside that file
    // and not beside a link to it.
    const fs::path own = fs::canonical(fs::read_symlink("/proc/self/exe", error), error);
    if (error) {
        logger()->warn("Nie udało się ustalić ścieżki binarki demona: {}", error.message());
    } else if (own.has_parent_path()) {
        launch.program = locate_binary(own.parent_path());
    }
    launch.has_session = fakton::tray::graphical_session_here(true);
    // A probe is set exactly when no session was found, which is what makes the supervisor look
    // for one later.
    launch.probe = session_probe_for(launch.has_session);
    return launch;
}

std::optional<SteadyTime> after_exit(RestartHistory& history, std::optional<int> exit_code, bool environment_from_probe,
                                     SteadyTime now) {
    // Compares an optional with a number: an empty one never equals 0, so a signal or a failed
    // start falls through to the failures below.
    if (exit_code == 0) {
        history.stop_reason = StopReason::CleanExit;
        logger()->warn("Proces ikony zakończył się bez błędu; demon pracuje bez ikony");
        return std::nullopt;
    }
    // With the daemon's own environment a retry would meet the same missing screen, so this stops
    // for good. With a probed environment the same code counts as an ordinary failure and is
    // retried with back-off.
    if (exit_code == kNoDisplayExitCode && !environment_from_probe) {
        history.stop_reason = StopReason::NoDisplay;
        logger()->info(
            "Proces ikony nie znalazł ekranu ani obsługi ikon w pasku (kod {}, na Linuksie np. brak "
            "libayatana-appindicator3); demon pracuje bez ikony",
            kNoDisplayExitCode);
        return std::nullopt;
    }
    // Forgets failures that have left the window. The age is cut to whole seconds: 599.9 s counts
    // as 599 and stays, 600.0 s goes. Looking at the front alone is enough because the oldest
    // comes first.
    while (!history.exits.empty() &&
           std::chrono::duration_cast<std::chrono::seconds>(now - history.exits.front()) >= kFailureWindow)
        history.exits.pop_front();
    // Counts earlier failures, without the present one. Five restarts are therefore granted, and
    // the sixth failure within the window stops them.
    const std::size_t counted = history.exits.size();
    const std::string cause = cause_of(exit_code);
    if (counted >= kFailuresAllowed) {
        history.stop_reason = StopReason::Exhausted;
        const std::string suffix =
            exit_code == kNoDisplayExitCode
                ? ": brak ekranu albo obsługi ikon w pasku, na Linuksie np. brak libayatana-appindicator3"
                : "";
        logger()->error("Proces ikony wyczerpał {} wznowień w ciągu {} min (ostatnio {}{}); demon pracuje bez ikony",
                        kFailuresAllowed, std::chrono::duration_cast<std::chrono::minutes>(kFailureWindow).count(),
                        cause, suffix);
        return std::nullopt;
    }
    // Doubles with each counted failure: 0 to 4 earlier ones give 2, 4, 8, 16 and 32 s. The limit
    // above keeps the shift at 4 or less.
    const std::chrono::seconds delay(2LL << counted);
    history.exits.push_back(now);
    logger()->warn("Proces ikony zakończył się błędem ({}); wznowienie za {} s", cause, delay.count());
    return now + delay;
}

std::optional<fs::path> locate_binary(const fs::path& dir) {
    fs::path candidate = dir / kTrayProgram;
    std::error_code error;
    // status() follows links, so a link to a regular file is accepted. A missing or unreadable
    // path is not a regular file and gives none.
    if (fs::is_regular_file(fs::status(candidate, error))) return candidate;
    return std::nullopt;
}

std::optional<SessionProbe> session_probe_for(bool has_session) {
    if (has_session) return std::nullopt;
    // Interval and timeout keep the defaults of SessionProbe, 5 s and 2 s.
    return SessionProbe{.command = {"systemctl", "--user", "show-environment"}};
}

EnvPairs parse_environment(std::string_view text) {
    EnvPairs pairs;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a newline this was the last line and the rest is emptied, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Splits at the first equals sign, so a value may hold more of them: A=b=c gives A with
        // the value b=c.
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, equals);
        if (!valid_name(name)) continue;
        const std::string_view value = line.substr(equals + 1);
        if (value.starts_with("$'")) {
            // In a value of just $' the opening quote would also pass as the closing one, so at
            // least three characters are needed.
            if (value.size() <= 2 || !value.ends_with('\'')) continue;
            // Drops the two opening characters and the closing quote: $'ab' has 5 characters,
            // leaving 2 from position 2, and $'' leaves an empty value.
            auto decoded = decode_c_quoted(value.substr(2, value.size() - 3));
            if (!decoded) continue;
            pairs.emplace_back(std::string(name), std::move(*decoded));
        } else {
            pairs.emplace_back(std::string(name), std::string(value));
        }
    }
    return pairs;
}

std::optional<EnvPairs> session_from_environment(const EnvPairs& environment) {
    // The last of several equal names wins, even if it is empty and an earlier one is not. The
    // pointer refers into environment and is valid only as long as that is.
    const auto last = [&](std::string_view name) -> const std::string* {
        const std::string* found = nullptr;
        for (const auto& [key, value] : environment)
            if (key == name) found = &value;
        return found;
    };
    const auto non_empty = [](const std::string* value) { return value != nullptr && !value->empty(); };
    // One non-empty display variable is enough; the other names alone do not make a graphical
    // session.
    if (!non_empty(last("DISPLAY")) && !non_empty(last("WAYLAND_DISPLAY"))) return std::nullopt;
    EnvPairs adopted;
    for (const char* name : kSessionNames)
        if (const auto* value = last(name); non_empty(value)) adopted.emplace_back(name, *value);
    return adopted;
}

void log_skip(const SkipReason& reason) {
    switch (reason.kind) {
        case SkipReason::Kind::Stopped:
            // Silent because after_exit() logged the cause when it set the stop reason.
            return;
        case SkipReason::Kind::Disabled:
            logger()->info("Ikona w pasku menu wyłączona w ustawieniach");
            return;
        case SkipReason::Kind::NoBinary:
            logger()->warn(
                "Brak {} (na macOS w Helpers/Fakton Tray.app pakietu, poza tym obok binarki demona); demon "
                "pracuje bez ikony w pasku menu",
                kTrayProgram);
            return;
        case SkipReason::Kind::NoSession:
            // Names the default interval; a supervisor that holds a probe logs that probe's own
            // interval instead.
            logger()->info(kNoSessionText, whole_seconds(SessionProbe{}.interval));
            return;
    }
}

TrayChild::~TrayChild() {
    // A pid of 0 marks a child that was moved from or released, and kill() with 0 would hit the
    // daemon's own process group. An ended child is left alone too, as its number may already
    // belong to another process.
    if (pid_ != 0 && !ended()) ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

// A child without a valid future, such as a moved-from one, counts as ended.
bool TrayChild::ended() const { return !exit_.valid() || exit_.wait_for(0s) == std::future_status::ready; }

bool TrayChild::wait_for(std::chrono::milliseconds limit) const {
    return !exit_.valid() || exit_.wait_for(limit) == std::future_status::ready;
}

std::expected<TrayChild, std::error_code> start(const fs::path& program, const daemon_link::TrayArgs& args,
                                                const EnvPairs& environment, std::function<void()> on_exit) {
    auto spawned = daemon_link::spawn_child(
        program, args.to_args(),
        {.new_session = false, .pipe_stderr = true, .extra_env = environment, .on_exit = std::move(on_exit)});
    if (!spawned) return std::unexpected(spawned.error());
    logger()->info("Uruchomiono proces ikony w pasku menu (PID {})", spawned->pid);
    // Made before the relay thread, so that an exception leaving this function from here on kills
    // the process instead of leaving it without an owner.
    TrayChild child(spawned->pid, spawned->exit.share());
    try {
        // Detached, as the relay ends by itself when the pipe closes and closes the descriptor. If
        // no thread can be made, the catch closes it instead and the tray runs on without its log.
        std::thread(relay, spawned->stderr_fd).detach();
    } catch (const std::system_error& e) {
        ::close(spawned->stderr_fd);
        logger()->warn("Odczyt logu procesu ikony przerwany: {}", e.what());
    }
    return child;
}

// Takes the child by value, so the caller has given it up. Blocks for up to kTerminateGrace plus
// kKillWait, about 7 s, so it must not be called with the shared mutex held.
void terminate(TrayChild child) {
    const std::uint32_t pid = child.pid();
    if (!child.ended()) {
        // The process may end between the test above and the signal, so "no such process" is not
        // reported.
        if (auto signalled = daemon_link::terminate(pid);
            !signalled && signalled.error() != std::errc::no_such_process) {
            logger()->warn("Nie udało się zakończyć procesu ikony (PID {}): {}", pid,
                           signalled.error() == std::errc::invalid_argument ? std::string("PID poza zakresem")
                                                                            : signalled.error().message());
        }
    }
    if (child.wait_for(kTerminateGrace)) return;
    logger()->warn("Proces ikony nie zakończył się po SIGTERM; wymuszam");
    // ESRCH means the process is gone already; the code then still waits for the exit to be
    // noticed.
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0 && errno != ESRCH) {
        // Saved before the logger is called, which may change errno.
        const int error = errno;
        logger()->warn("Nie udało się zabić procesu ikony: {}", std::system_category().message(error));
    } else if (!child.wait_for(kKillWait)) {
        logger()->warn("Nie udało się zabić procesu ikony: {}", "proces nie zakończył się po SIGKILL");
    }
}

// ---------------------------------------------------------------- the supervisor

struct TraySupervisor::Shared {
    // Guards the flags and the failure text below. The supervisor loop and
    // TraySupervisor::wait_for() both sleep on the one condition variable.
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    // Set by the child's exit callback, cleared by the supervisor thread.
    bool child_ended = false;
    bool done = false;
    std::optional<std::string> failure;

    // The flag must be a member of this same block. Setting it under the mutex closes the gap
    // between a waiter's test and its sleep, where a wake-up would be lost.
    void poke(bool& flag) {
        {
            std::lock_guard lock(mutex);
            flag = true;
        }
        wake.notify_all();
    }
};

namespace {

// unknown lasts until the first successful read of the setting and holds back any start.
enum class Setting : std::uint8_t { unknown, off, on };

class Supervisor {
public:
    // args_ reads state_ and not the parameter, which has been moved from by then; this relies on
    // state_ being declared before args_.
    Supervisor(std::shared_ptr<app_state::AppState> state, TrayLaunch launch, std::chrono::milliseconds check_period,
               std::shared_ptr<TraySupervisor::Shared> shared)
        : state_(std::move(state)),
          launch_(std::move(launch)),
          check_period_(check_period),
          shared_(std::move(shared)),
          args_{.data_dir = state_->data_dir(), .follow_parent = static_cast<std::uint32_t>(::getpid())} {}

    void run() {
        // Both deadlines start as due, and the setting is handled before the probe, so the first
        // pass reads the setting.
        auto next_check = Clock::now();
        auto next_probe = Clock::now();
        for (;;) {
            bool child_ended = false;
            {
                std::unique_lock lock(shared_->mutex);
                // The earliest of the setting check, a pending restart and, while a session is
                // still sought, the next probe.
                const auto due = [&] {
                    auto at = next_check;
                    if (restart_at_) at = std::min(at, *restart_at_);
                    if (launch_.probe) at = std::min(at, next_probe);
                    return at;
                };
                shared_->wake.wait_until(lock, due(), [&] {
                    // The child's flag counts only while a child is held; otherwise a leftover
                    // flag would wake the loop again and again with nothing to do.
                    return shared_->stop || (child_ && shared_->child_ended) || Clock::now() >= due();
                });
                if (shared_->stop) break;
                if (child_ && shared_->child_ended) {
                    child_ended = true;
                    // Taken and cleared under the lock, while the work follows without it:
                    // stopping a tray can take seconds, and poke() needs the mutex meanwhile.
                    shared_->child_ended = false;
                }
            }
            const auto now = Clock::now();
            if (child_ended) {
                on_child_ended();
            } else if (restart_at_ && now >= *restart_at_) {
                // Cleared first, because a failed start sets a new time.
                restart_at_.reset();
                start_attempt();
            } else if (now >= next_check) {
                check_setting();
                // A pending restart keeps its back-off; the regular check must not start the tray
                // sooner.
                if (!restart_at_) start_attempt();
                // Counted from the end of the work, so a slow pass does not make the next check
                // due at once.
                next_check = Clock::now() + check_period_;
            } else if (launch_.probe && now >= next_probe) {
                if (probe() && !restart_at_) start_attempt();
                // A successful probe() has removed the probe, so it is tested again before its
                // interval is read.
                if (launch_.probe) next_probe = Clock::now() + launch_.probe->interval;
            }
        }
        if (child_) terminate(take_child());
    }

private:
    TrayChild take_child() {
        // The moved-from child has pid 0, so the reset below kills nothing.
        TrayChild child = std::move(*child_);  // NOLINT(bugprone-unchecked-optional-access): called with a child only
        child_.reset();
        return child;
    }

    void on_child_ended() {
        // A late flag from a child that was terminated before must not count against one still
        // running.
        if (!child_ || !child_->ended()) return;
        const std::optional<int> code = child_->exit_code();
        child_->release();
        child_.reset();
        // A non-empty launch environment stands for one learned by the probe, which makes a
        // missing display worth retrying.
        restart_at_ = after_exit(history_, code, !launch_.environment.empty(), Clock::now());
    }

    void check_setting() {
        auto enabled = db::read_tray_icon(state_->db());
        if (!enabled) {
            // The last known setting stays in force. If the first read fails, nothing starts until
            // a later check succeeds.
            logger()->warn("Nie udało się odczytać {}: {}; ikona bez zmian", db::pref_keys::tray_icon, enabled.error());
            return;
        }
        const Setting now = *enabled ? Setting::on : Setting::off;
        if (setting_ == Setting::on && now == Setting::off) {
            // Switching off wipes the failures and the stop reason, so switching on again gives a
            // fresh start even after a clean exit or used-up restarts. A missing display stays
            // recorded. Both changes must be seen by a check: off and on between two checks has no
            // effect.
            history_.exits.clear();
            if (history_.stop_reason != StopReason::NoDisplay) history_.stop_reason.reset();
            restart_at_.reset();
            if (child_) {
                logger()->info("Ikona w pasku menu wyłączona w ustawieniach");
                terminate(take_child());
                std::lock_guard lock(shared_->mutex);
                // This end was asked for; a flag left set could be taken for the failure of a
                // later child.
                shared_->child_ended = false;
            }
        }
        setting_ = now;
    }

    // True when a session was found now.
    bool probe() {
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): called only while a probe is set
        const SessionProbe& session = *launch_.probe;
        auto found = run_probe(session);
        if (!found) {
            // Logged once in the supervisor's life, as probing repeats every few seconds.
            if (!probe_failure_logged_) {
                std::string command;
                for (const auto& part : session.command) command += (command.empty() ? "" : " ") + part;
                logger()->warn("Nie udało się odczytać środowiska sesji ({}): {}; sprawdzam dalej co {} s", command,
                               found.error(), whole_seconds(session.interval));
                probe_failure_logged_ = true;
            }
            return false;
        }
        auto& environment = *found;
        // The command worked but there is no display yet, which is normal and not logged.
        if (!environment) return false;
        std::string names;
        // Only the names go into the log, not the values.
        for (const auto& [name, value] : *environment) names += (names.empty() ? "" : ", ") + name;
        logger()->info("Sesja graficzna pojawiła się ({})", names);
        launch_.has_session = true;
        launch_.environment = std::move(*environment);
        // Ends the probing for good. The reference session points into the removed probe and must
        // not be used after this.
        launch_.probe.reset();
        return true;
    }

    std::optional<SkipReason> skip_reason() const {
        // The first match wins, so a switched-off icon is reported as disabled even if restarts
        // had stopped or no session is known.
        if (setting_ == Setting::off) return SkipReason{SkipReason::Kind::Disabled, {}};
        if (history_.stop_reason) return SkipReason{SkipReason::Kind::Stopped, history_.stop_reason};
        if (!launch_.has_session) return SkipReason{SkipReason::Kind::NoSession, {}};
        if (!launch_.program) return SkipReason{SkipReason::Kind::NoBinary, {}};
        return std::nullopt;
    }

    void start_attempt() {
        if (setting_ == Setting::unknown || child_) return;
        if (auto reason = skip_reason()) {
            // A lasting reason is logged once, not at each check, until it changes or a start
            // succeeds.
            if (last_skip_ != reason) {
                if (reason->kind == SkipReason::Kind::NoSession && launch_.probe)
                    logger()->info(kNoSessionText, whole_seconds(launch_.probe->interval));
                else
                    log_skip(*reason);
                last_skip_ = reason;
            }
            return;
        }
        {
            std::lock_guard lock(shared_->mutex);
            // Cleared before the start and not after: a tray that dies at once may set the flag
            // before start() returns, and that must survive.
            shared_->child_ended = false;
        }
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): skip_reason() stops a start without a program
        auto started = start(*launch_.program, args_, launch_.environment,
                             [shared = shared_] { shared->poke(shared->child_ended); });
        if (started) {
            child_.emplace(std::move(*started));
            last_skip_.reset();
            return;
        }
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): skip_reason() stops a start without a program
        logger()->warn("Nie udało się uruchomić {}: {}", launch_.program->string(), started.error().message());
        // A failed start counts like a crash, with the same back-off and limit. The false has no
        // effect here, since it matters only for an exit code.
        restart_at_ = after_exit(history_, std::nullopt, false, Clock::now());
    }

    std::shared_ptr<app_state::AppState> state_;
    TrayLaunch launch_;
    std::chrono::milliseconds check_period_;
    std::shared_ptr<TraySupervisor::Shared> shared_;
    daemon_link::TrayArgs args_;
    RestartHistory history_;
    std::optional<TrayChild> child_;
    std::optional<SteadyTime> restart_at_;
    Setting setting_ = Setting::unknown;
    std::optional<SkipReason> last_skip_;
    bool probe_failure_logged_ = false;
};

}  // namespace

TraySupervisor::TraySupervisor(std::shared_ptr<Shared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

TraySupervisor::TraySupervisor(TraySupervisor&& other) noexcept = default;

TraySupervisor::~TraySupervisor() {
    // Null after a move; the object moved to now owns the thread.
    if (!shared_) return;
    request_stop();
    if (thread_.joinable()) thread_.join();
}

// Needs an object that has not been moved from, as shared_ is used without a test.
void TraySupervisor::request_stop() { shared_->poke(shared_->stop); }

bool TraySupervisor::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mutex);
    const bool done = shared_->wake.wait_for(lock, limit, [&] { return shared_->done; });
    lock.unlock();
    if (done) {
        // Quick, because the thread sets done as its last step but one and then only notifies.
        if (thread_.joinable()) thread_.join();
    } else if (thread_.joinable()) {
        // It owns its state; the process ends with it.
        thread_.detach();
    }
    return done;
}

std::optional<std::string> TraySupervisor::failure() const {
    // The text is stored together with done, so before the thread ends this gives none.
    std::lock_guard lock(shared_->mutex);
    return shared_->failure;
}

TraySupervisor spawn(std::shared_ptr<app_state::AppState> state, TrayLaunch launch,
                     std::chrono::milliseconds check_period) {
    auto shared = std::make_shared<TraySupervisor::Shared>();
    std::thread thread([shared, state = std::move(state), launch = std::move(launch), check_period]() mutable {
        std::optional<std::string> failure;
        try {
            // The temporary Supervisor is destroyed before done is set. If run() throws, the child
            // it still holds is killed by then.
            Supervisor(std::move(state), std::move(launch), check_period, shared).run();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        {
            // Both are set under one lock, so whoever sees done also sees the final failure text.
            std::lock_guard lock(shared->mutex);
            shared->failure = std::move(failure);
            shared->done = true;
        }
        shared->wake.notify_all();
    });
    return TraySupervisor(std::move(shared), std::move(thread));
}

}  // namespace fakton::daemon::tray
