/*
 * Supervises the background daemon from within the GUI process and answers the window's questions
 * about it. Starting the host opens three channels (environment, state and commands) and two
 * detached threads, one running the supervisor and one forwarding state changes to the event sink.
 * Commands and environment changes flow in until the host is destroyed, and the state flows out to
 * the page and to subscribers. The host and the supervisor thread share one `Shared` record, which
 * lives until the last of them lets go. Manual operations ask for a confirmed client and run
 * locally when there is none.
 */
#include "app_shell/daemon_host.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "app_shell/managed_state.hpp"
#include "app_state/app_state.hpp"
#include "background/work.hpp"
#include "commands/cli.hpp"
#include "core_events/payload.hpp"
#include "core_events/sinks.hpp"
#include "daemon/always.hpp"
#include "daemon/login_start.hpp"
#include "daemon/policy.hpp"
#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"

namespace fakton::app_shell {
namespace {

using daemon::HostState;
using daemon_link::DaemonClient;

auto daemon_host_logger() { return util::log::get(kDaemonHostTarget); }

constexpr std::string_view kNoPort = "demon nie opublikował portu (brak daemon.json albo portu w nim)";

std::string environment_label(records::KsefEnvironment env) {
    // There is no default case, so the compiler can warn about an environment added later. Until
    // it gets a case, it would be labelled Production.
    switch (env) {
        case records::KsefEnvironment::test:
            return "Test";
        case records::KsefEnvironment::demo:
            return "Demo";
        case records::KsefEnvironment::production:
            break;
    }
    return "Production";
}

std::string other_process(std::uint32_t found, std::uint32_t supervised) {
    return fmt::format("daemon.json wskazuje inny proces (PID {}) niż nadzorowany (PID {})", found, supervised);
}

}  // namespace

// ---------------------------------------------------------------- the pure rules

bool no_daemon_variable_set() {
    const char* value = std::getenv("FAKTON_NO_DAEMON");
    // The null check stands first because getenv returns null for an unset variable. Only 1
    // counts, with blanks around it ignored; an empty value or 0 does not disable the daemon.
    return value != nullptr && util::text_util::trim(value) == "1";
}

// A returned text both disables the daemon and explains why; nullopt lets it run. The variable is
// looked at first, so with it set a failed read of the setting is not even logged. An unreadable
// setting counts as disabled, since the emergency switch may be on.
std::optional<std::string> disabled_reason_with(bool variable_set, const util::Result<bool>& daemon_disabled) {
    if (variable_set) return "zmienna FAKTON_NO_DAEMON=1";
    if (!daemon_disabled) {
        daemon_host_logger()->warn("Nie udało się odczytać ustawienia pracy w tle ({}): {}",
                                   db::pref_keys::daemon_disabled, daemon_disabled.error());
        return "nie udało się odczytać ustawienia pracy w tle: " + daemon_disabled.error();
    }
    if (*daemon_disabled) return "ustawienie awaryjne w Ustawieniach";
    return std::nullopt;
}

HostingPreference hosting_preference(const db::Pool& pool) {
    // Read once, so both fields rest on the same value. After a failed read they differ: there is
    // a reason not to host, yet daemon_disabled is false because no stored setting says so.
    const auto stored = db::get_pref_bool(pool, db::bool_prefs::daemon_disabled);
    return {.disabled_reason = disabled_reason_with(no_daemon_variable_set(), stored),
            .daemon_disabled = stored.value_or(false)};
}

std::optional<std::string> disabled_reason(const db::Pool& pool) { return hosting_preference(pool).disabled_reason; }

// Decides whether the login entry or the application starts the daemon. An empty choice means the
// application with nothing to report; a notice means the application as a fallback, because the
// mode or the entry could not be read.
LauncherChoice choose_launcher(const util::Result<db::BackgroundMode>& mode,
                               const std::function<util::Result<daemon_link::LoginStartStatus>()>& status) {
    if (!mode)
        return {.notice = fmt::format(
                    "Nie można odczytać trybu pracy w tle ({}), więc proces pracy w tle uruchomiła aplikacja.",
                    mode.error())};
    // The entry is queried only in the always mode, so in the other modes a failing query cannot
    // produce a notice.
    if (*mode != db::BackgroundMode::always) return {};
    auto entry = status();
    if (!entry)
        return {.notice = fmt::format(
                    "Nie można sprawdzić wpisu startowego ({}), więc proces pracy w tle uruchomiła aplikacja.",
                    entry.error())};
    // In the always mode without an installed entry this is false and no notice is left.
    return {.via_entry = entry->installed};
}

// A text means that the daemon is to be left alone, and the same text goes into the log. An
// unreadable mode also yields one, so a failed read does not stop a daemon that was set to outlive
// the window.
std::optional<std::string> keeps_running_without_window(const util::Result<db::BackgroundMode>& mode) {
    if (!mode) return "nie udało się odczytać trybu; decyzja po stronie demona";
    switch (*mode) {
        case db::BackgroundMode::until_logout:
            return "tryb until_logout";
        case db::BackgroundMode::always:
            return "tryb always";
        case db::BackgroundMode::with_app:
            break;
    }
    return std::nullopt;
}

util::Result<bool> close_notice_due_with(const util::Result<db::BackgroundMode>& mode,
                                         const util::Result<bool>& shown) {
    if (!mode) return std::unexpected(mode.error());
    if (!shown) return std::unexpected(shown.error());
    // For until_logout and not yet shown this is true. For with_app it is false whatever the
    // second value, because there the daemon does not outlive the window.
    return *mode != db::BackgroundMode::with_app && !*shown;
}

std::optional<std::string> daemon_stop_refusal(const HostState& state) {
    return std::visit(
        [](const auto& now) -> std::optional<std::string> {
            using Now = std::decay_t<decltype(now)>;
            // Each branch is settled at compile time for the alternative at hand. A state without
            // a branch, such as Starting or Running, reaches nullopt, which means the stop is not
            // refused.
            if constexpr (std::is_same_v<Now, HostState::Stopping>) return "Demon już się zatrzymuje.";
            if constexpr (std::is_same_v<Now, HostState::Stopped>) return "Demon jest już zatrzymany.";
            if constexpr (std::is_same_v<Now, HostState::Unavailable>)
                return "Demon nie działa; pracę w tle wykonuje aplikacja.";
            if constexpr (std::is_same_v<Now, HostState::Disabled>)
                return "Praca w tle w demonie jest wyłączona (tryb awaryjny).";
            return std::nullopt;
        },
        state.state);
}

// ---------------------------------------------------------------- the host's shared part

struct DaemonHost::Shared {
    std::shared_ptr<app_state::AppState> app;
    std::shared_ptr<core_events::EventSink> sink;
    HostSeams seams;
    std::filesystem::path data_dir;

    daemon::StateWatch::Receiver host_state;
    // Guards the two senders below, which the destructor empties while another thread may be
    // sending.
    std::mutex channels_mutex;
    std::optional<daemon::EnvironmentWatch::Sender> environment;
    std::optional<daemon::CommandQueue::Sender> commands;

    std::shared_ptr<std::atomic<bool>> exiting = std::make_shared<std::atomic<bool>>(false);
    // Worked out from the database by decide_close_notice and used up by take_close_notice.
    std::atomic<bool> close_notice_due{false};
    mutable std::mutex notice_mutex;
    // Guarded by notice_mutex. replace_notice overwrites it, while launch_via_entry fills it only
    // when it is empty.
    std::optional<std::string> entry_notice;
    std::shared_ptr<daemon::EntryRecovery> recovery = std::make_shared<daemon::EntryRecovery>();

    std::mutex end_mutex;
    std::condition_variable end_changed;
    // Written under end_mutex for the destructor's wait, and atomic because `send` reads it
    // without that mutex.
    std::atomic<bool> ended{false};

    explicit Shared(daemon::StateWatch::Receiver states) : host_state(std::move(states)) {}

    void replace_notice(std::string text) {
        std::lock_guard lock(notice_mutex);
        entry_notice = std::move(text);
    }

    void decide_close_notice(const db::Pool& pool) {
        const auto mode = daemon::policy::try_read_background_mode(pool);
        const auto due = close_notice_due_with(mode, db::get_pref_bool(pool, db::bool_prefs::background_close_notice_shown));
        if (!due) daemon_host_logger()->warn("Informacja przy zamykaniu okna pominięta: {}", due.error());
        // A failed read of either preference switches the notice off and does not keep the former
        // answer.
        close_notice_due = due.value_or(false);
    }

    bool launch_via_entry() {
        // Declared outside the block so that the pool handle is gone before the entry's status is
        // queried; the read below overwrites the initial error before it is used.
        util::Result<db::BackgroundMode> mode = std::unexpected(std::string());
        {
            const db::Pool pool = app->db();
            mode = daemon::policy::try_read_background_mode(pool);
        }
        const auto choice = choose_launcher(mode, seams.entry_status);
        if (choice.notice) {
            daemon_host_logger()->warn("{}", *choice.notice);
            std::lock_guard lock(notice_mutex);
            // A message left by the start-up check or by an earlier launch stays; only an empty
            // notice is filled.
            if (!entry_notice) entry_notice = *choice.notice;
        }
        return choice.via_entry;
    }

    void mark_ended() {
        {
            // The flag changes under the mutex the destructor waits with. Set without it, the
            // change could fall between the waiter's check and its sleep, and the wake-up would be
            // lost.
            std::lock_guard lock(end_mutex);
            ended = true;
        }
        end_changed.notify_all();
    }
};

namespace {

// Publishes every change of the state to the page; the initial value is not sent.
void emit_state_changes(const std::shared_ptr<core_events::EventSink>& sink, daemon::StateWatch::Receiver states) {
    for (;;) {
        // The wait is limited to a second so that the loop comes round to notice a closed channel.
        // Closing is asked about only when no change came, so a last state published just before
        // it still reaches the page.
        if (states.wait_changed(std::chrono::seconds(1)))
            sink->emit(records::Event::DaemonHostState, core_events::to_payload(states.borrow_and_update()));
        else if (states.closed())
            return;
    }
}

// The start-up maintenance: the command-line update, then in "always" the entry's check; the
// notice it leaves for the user, if any.
std::optional<std::string> maintain(const HostSeams& seams, db::BackgroundMode mode) {
    if (seams.update_cli) seams.update_cli();
    // A host without an entry skips the check, as do the modes in which the entry plays no part.
    if (mode != db::BackgroundMode::always || !seams.entry) return std::nullopt;
    auto repair = daemon::always::check_and_repair(*seams.entry);
    // Two outcomes speak to the user, a repair that was made and a warning. Any other result
    // leaves no notice.
    if (auto* repaired = std::get_if<daemon::always::Repair::Repaired>(&repair.value)) return repaired->notice;
    if (auto* warning = std::get_if<daemon::always::Repair::Warning>(&repair.value)) return warning->text;
    return std::nullopt;
}

// Body of the supervisor thread. It reads the settings, does the start-up maintenance and then
// stays in supervise_lending until the supervision ends. A failure in there still leads to
// mark_ended, which the destructor waits for.
void run_supervisor(const std::shared_ptr<DaemonHost::Shared>& s, daemon::EnvironmentWatch::Receiver environment,
                    daemon::CommandQueue::Receiver commands, daemon::StateWatch::Sender states) {
    auto log = daemon_host_logger();
    // This value stays when the read below fails: maintenance then passes over the startup entry,
    // and the notice tells the user so.
    auto mode = db::BackgroundMode::with_app;
    std::optional<std::string> reason;
    {
        const db::Pool pool = s->app->db();
        s->decide_close_notice(pool);
        if (auto read = daemon::policy::try_read_background_mode(pool)) {
            mode = *read;
        } else {
            log->warn("Nie udało się odczytać trybu pracy w tle przy starcie: {}", read.error());
            s->replace_notice(fmt::format(
                "Nie udało się odczytać trybu pracy w tle ({}), więc aplikacja nie sprawdziła wpisu startowego.",
                read.error()));
        }
        reason = disabled_reason(pool);
    }
    auto maintained = daemon::always::off_thread([&] { return maintain(s->seams, mode); });
    // An error means the maintenance broke off, and the supervision starts all the same. The user
    // is told only in the always mode, because in the others no check of the entry was due.
    if (!maintained) {
        log->error("Aktualizacja CLI i sprawdzenie wpisu startowego przerwane: {}", maintained.error());
        if (mode == db::BackgroundMode::always)
            s->replace_notice(fmt::format(
                "Nie udało się sprawdzić wpisu startowego ({}); szczegóły w logu aplikacji.", maintained.error()));
    } else if (auto& notice = *maintained) {
        s->replace_notice(std::move(*notice));
    }

    // The launcher callback holds the record weakly. Once the record is gone it answers false,
    // which stands for a launch by the application itself.
    std::weak_ptr<DaemonHost::Shared> weak = s;
    daemon::HostConfig config{
        .data_dir = s->data_dir,
        .app_version = s->seams.version,
        .cli_path = s->seams.cli_path ? s->seams.cli_path() : std::nullopt,
        .disabled_reason = std::move(reason),
        .quitting = s->exiting,
        .spawn_work = [s] { return s->seams.spawn_work(s->app, s->sink); },
        .on_recovered =
            [app = s->app](app_state::SendingRecoveredPayload notice) {
                app->park_sending_recovery_notice(std::move(notice));
            },
        .launch_via_entry =
            [weak] {
                auto shared = weak.lock();
                return shared && shared->launch_via_entry();
            },
        .entry = s->seams.entry,
        .recovery = s->recovery,
        .app_pid = s->seams.pid,
        .times = s->seams.times,
    };
    std::optional<std::string> panic;
    // An exception that left a thread's function would terminate the whole application, so both
    // handlers turn it into text.
    try {
        // `states` is not moved like the other channel ends, because a failure has to be published
        // through it afterwards.
        daemon::supervise_lending(std::move(config), std::move(environment), std::move(commands), s->sink, states);
    } catch (const std::exception& failure) {
        panic = failure.what();
    } catch (...) {
        panic = "nieznany powód";
    }
    if (panic) {
        log->error("Nadzór nad demonem przerwany paniką: {}", *panic);
        // Without this the page would keep showing the last state the supervisor reported, for
        // example Running, with nobody watching the daemon any more.
        states.send_always({HostState::Unavailable{"nadzór nad demonem przerwany błędem: " + *panic}});
    }
    s->mark_ended();
    // `states` goes here: the channel closes, the emitter and the followers end.
}

// The exit steps after the state said a hosted daemon runs.
void stop_hosted(const DaemonHost::Shared& s, std::uint32_t pid) {
    auto log = daemon_host_logger();
    util::Result<db::BackgroundMode> mode = std::unexpected(std::string());
    {
        const db::Pool pool = s.app->db();
        // The mode is read at exit and not remembered from the start, because it may have been
        // changed while the application ran.
        mode = daemon::policy::try_read_background_mode(pool);
    }
    if (!mode) log->warn("Wyjście z GUI: nie udało się odczytać trybu pracy w tle: {}", mode.error());
    if (auto keeps = keeps_running_without_window(mode)) {
        log->info("Wyjście z GUI: demon (PID {}) pracuje dalej: {}", pid, *keeps);
        return;
    }
    auto probed = DaemonClient::probe(s.data_dir);
    if (!probed) {
        log->warn("Demon (PID {}) nie odpowiedział przy wyjściu z GUI: {}", pid, probed.error().display());
        return;
    }
    auto& found = *probed;
    if (!found) {
        log->info("Demon (PID {}) już nie publikuje portu; nic do zatrzymania", pid);
        return;
    }
    auto& [client, status] = *found;
    // The published port may by now belong to another daemon. With 4100 supervised and 4200
    // answering, 4200 gets no shutdown request.
    if (status.pid != pid) {
        log->info("Demon (PID {}) to nie demon nadzorowany przez GUI (PID {}); zostaje", status.pid, pid);
        return;
    }
    if (auto shut = client.shutdown(); !shut)
        log->warn("Demon (PID {}): /shutdown przy wyjściu z GUI nie powiódł się ({}); zamknie go --follow-parent", pid,
                  shut.error().display());
    else
        log->info("Demon (PID {}) dostał /shutdown przy wyjściu z GUI; kończy bieżący przebieg", pid);
}

}  // namespace

// ---------------------------------------------------------------- the host

HostSeams HostSeams::system() {
    // Seams not named here, such as `times` and `exit_limit`, keep the defaults of the struct.
    return {
        .spawn_work =
            [](const std::shared_ptr<app_state::AppState>& app, const std::shared_ptr<core_events::EventSink>& sink) {
                return background::spawn_background_work(app, sink);
            },
        .update_cli = [] { commands::cli::auto_update_cli(commands::cli::CliHost::current()); },
        .cli_path = [] { return commands::cli::bundled_cli_path(commands::cli::CliHost::current()); },
        .entry = daemon::always::SystemEntry::shared(),
        .entry_status = [] { return daemon::login_start::status(); },
        .version = FAKTON_VERSION,
        .pid = static_cast<std::uint32_t>(::getpid()),
    };
}

DaemonHost::DaemonHost(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

DaemonHost::~DaemonHost() {
    // Closing both channels ends the supervisor; its thread holds what it uses, so a
    // supervisor still busy after the wait finishes on its own.
    shared_->exiting->store(true);
    {
        // `send` and `set_environment` take the same mutex, so neither can use a sender while it
        // is being destroyed.
        std::lock_guard lock(shared_->channels_mutex);
        shared_->environment.reset();
        shared_->commands.reset();
    }
    std::unique_lock lock(shared_->end_mutex);
    // The predicate covers a supervisor that ended before the wait began. Its notification is long
    // past, and a bare wait would sit out the full five seconds.
    shared_->end_changed.wait_for(lock, std::chrono::seconds(5), [&] { return shared_->ended.load(); });
}

std::shared_ptr<DaemonHost> DaemonHost::start(std::shared_ptr<app_state::AppState> app,
                                              std::shared_ptr<core_events::EventSink> sink,
                                              records::KsefEnvironment environment, HostSeams seams) {
    auto [env_sender, env_receiver] = daemon::EnvironmentWatch::channel(environment);
    auto [state_sender, state_receiver] = daemon::StateWatch::channel({HostState::Starting{}});
    auto [command_sender, command_receiver] = daemon::CommandQueue::channel();
    auto shared = std::make_shared<Shared>(state_receiver);
    shared->app = std::move(app);
    shared->sink = std::move(sink);
    shared->seams = std::move(seams);
    // `app` was moved into the record above, so the directory has to be read through the record.
    shared->data_dir = shared->app->data_dir();
    shared->environment.emplace(std::move(env_sender));
    shared->commands.emplace(std::move(command_sender));

    // Neither thread is joined. This one returns after the state channel has closed, which happens
    // when the supervisor thread lets go of its sender.
    std::thread(emit_state_changes, shared->sink, state_receiver).detach();
    // The record is captured by value so that it survives the host object. The lambda is mutable
    // because the channel ends, which it owns, are moved on into run_supervisor.
    std::thread([shared, env = std::move(env_receiver), commands = std::move(command_receiver),
                 states = std::move(state_sender)]() mutable {
        run_supervisor(shared, std::move(env), std::move(commands), std::move(states));
    }).detach();
    return std::shared_ptr<DaemonHost>(new DaemonHost(std::move(shared)));
}

HostState DaemonHost::state() const { return shared_->host_state.current(); }

daemon::StateWatch::Receiver DaemonHost::subscribe() const { return shared_->host_state; }

util::Result<void> DaemonHost::send(daemon::HostCommand command) {
    std::lock_guard lock(shared_->channels_mutex);
    auto& commands = shared_->commands;
    // A command can come too late in two ways: the supervisor has finished, or the destructor has
    // emptied the sender. Queueing it then would report success for something nobody reads.
    if (shared_->ended || !commands) {
        daemon_host_logger()->warn("Polecenie {} bez nadzoru nad demonem (nadzór zakończony)",
                                   command == daemon::HostCommand::Start ? "Start" : "Stop");
        return std::unexpected(std::string("Nadzór nad demonem nie działa; uruchom aplikację ponownie."));
    }
    // Success means the command is queued, not carried out; its effect shows in the state.
    commands->send(command);
    return {};
}

void DaemonHost::set_environment(records::KsefEnvironment environment) {
    std::lock_guard lock(shared_->channels_mutex);
    // Does nothing once the destructor has emptied the sender.
    if (auto& channel = shared_->environment) channel->send_if_changed(environment);
}

// The caller owns the lock for as long as the returned object lives. The supervisor was given the
// same EntryRecovery, so both sides meet on one mutex.
std::unique_lock<std::mutex> DaemonHost::lock_mode() { return shared_->recovery->lock_mode(); }

void DaemonHost::refresh_close_notice(const db::Pool& pool) { shared_->decide_close_notice(pool); }

// Empties both places login_start_notice reads from; a notice left in either one would go on being
// shown.
void DaemonHost::clear_mode_reverted() {
    shared_->recovery->reset();
    std::lock_guard lock(shared_->notice_mutex);
    shared_->entry_notice.reset();
}

std::optional<std::string> DaemonHost::login_start_notice() const {
    // A notice pending in the recovery hides the stored one, which is returned only when the
    // recovery has none.
    if (auto pending = shared_->recovery->notice()) return pending;
    std::lock_guard lock(shared_->notice_mutex);
    return shared_->entry_notice;
}

bool DaemonHost::entry_launcher() { return shared_->launch_via_entry(); }

// Yields a client only for a daemon that answers, is the supervised process, works in the GUI's
// environment and is not closing. In each other case the result is empty, and the caller does the
// work locally.
std::optional<DaemonClient> DaemonHost::connected_client() {
    const auto now = state();
    const auto* running = std::get_if<HostState::Running>(&now.state);
    if (running == nullptr) return std::nullopt;
    const std::uint32_t pid = running->pid;
    app_state::AppState& app = *shared_->app;
    // Read before the environment and compared again after the probe. A change from test to demo
    // and back during the probe leaves the environments equal, and only this counter gives it
    // away.
    const std::uint64_t generation = app.environment_generation.load();
    const records::KsefEnvironment environment = app.environment.get();
    auto log = daemon_host_logger();
    auto probed = DaemonClient::probe_with(shared_->data_dir, daemon_link::shared_http());
    std::optional<std::string> failure;
    // NOLINTBEGIN(bugprone-unchecked-optional-access): each step follows the check before it
    if (!probed)
        failure = probed.error().display();
    else if (!*probed)
        failure = std::string(kNoPort);
    else if ((*probed)->second.pid != pid)
        failure = other_process((*probed)->second.pid, pid);
    if (failure) {
        log->warn("Demon (PID {}) nie potwierdził stanu ({}); operacja ręczna wykona się lokalnie", pid, *failure);
        return std::nullopt;
    }
    // Two levels are unwrapped here, the result and the optional inside it. An empty one at either
    // level has set `failure` and returned above.
    auto& [client, status] = **probed;
    // NOLINTEND(bugprone-unchecked-optional-access)
    if (status.environment != environment) {
        log->info("Demon (PID {}) pracuje na środowisku {}, GUI na {}; operacja ręczna wykona się lokalnie", pid,
                  environment_label(status.environment), environment_label(environment));
        return std::nullopt;
    }
    if (app.environment_generation.load() != generation) {
        log->info("Zmiana środowiska w trakcie sondy demona (PID {}); operacja ręczna wykona się lokalnie", pid);
        return std::nullopt;
    }
    // A daemon on its way out still answers the probe, but it may be gone before a manual
    // operation ends.
    if (status.shutting_down) {
        log->info("Demon (PID {}) się zamyka; operacja ręczna wykona się lokalnie", pid);
        return std::nullopt;
    }
    return std::move(client);
}

bool DaemonHost::take_close_notice() {
    // Checked before the flag is taken, so closing the window while no daemon runs keeps the
    // notice for a later closing.
    if (!std::holds_alternative<HostState::Running>(state().state)) return false;
    // Reads and clears in one step, so of two closing requests at the same moment only one shows
    // the notice.
    if (!shared_->close_notice_due.exchange(false)) return false;
    daemon_host_logger()->info("Zamykanie okna: jednorazowa informacja o pracy w tle");
    return true;
}

void DaemonHost::close_notice_dismissed() {
    const db::Pool pool = shared_->app->db();
    if (auto written = db::set_pref_bool(pool, db::pref_keys::background_close_notice_shown, true); !written)
        daemon_host_logger()->warn("Nie udało się zapisać, że informacja o pracy w tle była pokazana: {}",
                                   written.error());
    // Cleared even when the write failed, so the notice stays away until the flag is next worked
    // out from the database.
    shared_->close_notice_due = false;
}

// Stops only a running daemon that the state marks as hosted; for any other state it logs and
// returns. The flag is raised first, so the supervisor can already see that the application is
// quitting.
void DaemonHost::stop_on_exit() {
    shared_->exiting->store(true);
    // This copy must outlive `running`, which points into it.
    const auto now = state();
    const auto* running = std::get_if<HostState::Running>(&now.state);
    if (running == nullptr || !running->hosted) {
        daemon_host_logger()->info(
            "Wyjście z GUI: bez połączonego demona pod GUI ({}); w trakcie łączenia zamknie go --follow-parent, "
            "samodzielny zostaje",
            daemon::debug_text(now));
        return;
    }
    const std::uint32_t pid = running->pid;
    // The steps run on a thread of their own, so that a daemon that does not answer is left
    // behind once the limit has passed; the thread ends on its own request time-outs.
    auto finished = std::make_shared<std::promise<void>>();
    // The thread shares ownership of the promise, since it may fulfil it after this call has given
    // up waiting.
    auto done = finished->get_future();
    std::thread([shared = shared_, pid, finished] {
        stop_hosted(*shared, pid);
        finished->set_value();
    }).detach();
    // Limits how long an unresponsive daemon can hold up the exit. On a timeout the thread is left
    // to itself.
    if (done.wait_for(shared_->seams.exit_limit) == std::future_status::timeout)
        daemon_host_logger()->warn(
            "Zatrzymanie demona (PID {}) przy wyjściu nie zmieściło się w {} s; zamknie go --follow-parent", pid,
            std::chrono::duration_cast<std::chrono::seconds>(shared_->seams.exit_limit).count());
}

bool DaemonHost::close_notice_due() const { return shared_->close_notice_due.load(); }

const std::filesystem::path& DaemonHost::data_dir() const { return shared_->data_dir; }

// A host that is not registered and a daemon that could not be confirmed give the caller the same
// empty answer.
std::optional<DaemonClient> connected_client(const ManagedState& state) {
    auto host = state.get<DaemonHost>();
    if (!host) return std::nullopt;
    return host->connected_client();
}

DaemonHostStatus daemon_status(app_state::AppState& app, DaemonHost& host, const LoginStartAccess& access) {
    DaemonHostStatus answer;
    // The state is copied into the answer once, so the page gets the very state the probe below
    // was checked against.
    answer.host = host.state();
    // The daemon is asked only while the state is Running. The chain then fills either `daemon` or
    // `daemon_error`, so the page has the status or the reason for its absence.
    if (const auto* running = std::get_if<HostState::Running>(&answer.host.state)) {
        auto probed = DaemonClient::probe_with(host.data_dir(), daemon_link::shared_http());
        // NOLINTBEGIN(bugprone-unchecked-optional-access): each step follows the check before it
        if (!probed)
            answer.daemon_error = probed.error().display();
        else if (!*probed)
            answer.daemon_error = std::string(kNoPort);
        else if ((*probed)->second.pid != running->pid)
            answer.daemon_error = other_process((*probed)->second.pid, running->pid);
        else
            answer.daemon = std::move((*probed)->second);
        // NOLINTEND(bugprone-unchecked-optional-access)
    }
    {
        const db::Pool pool = app.db();
        // Refreshed before background_info receives the host, as the mode may have changed since
        // the flag was last worked out.
        host.refresh_close_notice(pool);
        answer.background = background_info(pool, host, access);
    }
    // Read anew for each answer, while the supervisor took its reason once at start. After the
    // setting is changed, these fields can therefore differ from what `host` reports.
    const auto preference = hosting_preference(app.db());
    answer.disabled_reason = preference.disabled_reason;
    answer.daemon_disabled = preference.daemon_disabled;
    return answer;
}

}  // namespace fakton::app_shell
