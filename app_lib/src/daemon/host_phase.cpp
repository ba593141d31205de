// The two phases of the background-work supervisor: the daemon phase (find, adopt, start,
// repair the login-start entry, follow, stop) and the in-process phase around it.

#include <fmt/format.h>

#include <future>
#include <thread>

#include "background/work.hpp"
#include "daemon/always.hpp"
#include "daemon/host.hpp"
#include "daemon_link/events.hpp"
#include "util/log.hpp"

namespace fakton::daemon {
namespace {

using daemon_link::ClientError;
using daemon_link::DaemonClient;
using daemon_link::DaemonStatus;
using Found = std::pair<DaemonClient, DaemonStatus>;
using std::chrono::milliseconds;

auto phase_log() { return util::log::get(kHostLogTarget); }

// Compared with the streak that watch_entry() raises through add_job_exit(). With 2, an entry job
// that ended twice without a listening daemon is no longer just awaited: the next StillRunning in
// start() goes to recover_entry().
constexpr std::uint8_t kJobExitsBeforeRepair = 2;
// Failures one and two lead to a wait and a new cycle; the third ends the daemon phase with
// Unavailable. Connections that end too soon count on the same counter as failed starts.
constexpr std::uint32_t kAttemptsBeforeGivingUp = 3;

std::string attempts_text(std::uint32_t attempts, const std::string& last) {
    return fmt::format("{} nieudane próby uruchomienia demona z rzędu ({})", attempts, last);
}

// Exit is only a placeholder to construct the outcome with; emplace() then replaces it with the
// Show that carries the state.
PhaseOutcome show(HostState state) {
    PhaseOutcome out{PhaseOutcome::Exit{}};
    out.value.emplace<PhaseOutcome::Show>(std::move(state));
    return out;
}
PhaseOutcome unavailable(std::string reason) { return show({HostState::Unavailable{std::move(reason)}}); }
PhaseOutcome exit_outcome() { return {PhaseOutcome::Exit{}}; }

// Rounds up, so a remainder of 0.3 ms gives 1 ms, not 0. Callers take zero as "deadline reached",
// and rounding down would end their wait early. A time already past gives zero, not a negative
// duration.
milliseconds until(const util::Clock& clock, std::chrono::steady_clock::time_point at) {
    const auto now = clock.steady_now();
    return now >= at ? milliseconds(0) : std::chrono::ceil<milliseconds>(at - now);
}

// What starting a daemon came to: a connection, a failure of the cycle, or the phase's end.
struct Connect {
    Found found;
};
struct Failure {
    std::string text;
};
using StartStep = std::variant<Connect, Failure, PhaseOutcome>;

// One run of the daemon phase, built anew by each daemon_phase() call. Helpers that return an
// optional PhaseOutcome share one convention: a value ends the phase and is handed to Supervisor,
// an empty one sends run() into its next cycle. StartStep carries the same choice out of the start
// methods, with Failure as the case that counts against the attempt limit.
class Phase {
public:
    explicit Phase(HostLinks& links) : l_(links), c_(links.config), clock_(*links.config.clock) {}

    PhaseOutcome run() {
        while (true) {
            if (quitting()) return exit_outcome();
            publish(l_.states, {HostState::Starting{}});
            // Takes the current environment and marks it as seen, so that has_changed() in
            // connect() reports only a change made after this cycle began.
            const records::KsefEnvironment env = l_.environment.borrow_and_update();
            std::optional<std::string> last_failure;
            std::optional<Found> found;
            // The probe has three results to tell apart: a daemon, no daemon (an empty value or
            // the not_running error), and a daemon.json whose daemon gives no proper answer. The
            // last one is a failure of the cycle, and no start is tried on top of it.
            if (auto probed = DaemonClient::probe(c_.data_dir); !probed) {
                if (probed.error().kind != ClientError::Kind::not_running)
                    last_failure = "demon z daemon.json nie odpowiada poprawnie: " + probed.error().display();
            } else if (auto& running = *probed) {
                found = std::move(*running);
            }

            // Stays empty when a daemon still has to be started: after Absent, and after a Restart
            // whose stop succeeded. Adopt fills it at once, and a failure fills it below.
            std::optional<StartStep> step;
            if (!last_failure) {
                const Plan decided = plan(found ? &found->second : nullptr, env, c_.app_version);
                // NOLINTBEGIN(bugprone-unchecked-optional-access): plan() adopts or restarts only a found daemon
                switch (decided.kind) {
                    case Plan::Kind::Adopt:
                        step = Connect{std::move(*found)};
                        break;
                    case Plan::Kind::Restart: {
                        phase_log()->info("Restart demona: {}", decided.reason);
                        const std::uint32_t pid = found->second.pid;
                        // A new daemon is started only after the old one is confirmed stopped. If
                        // the stop fails, the cycle becomes a Failure and start() is skipped, so
                        // no second daemon is launched beside the first.
                        if (!daemon_link::stop(found->first, c_.data_dir, pid, c_.times.stop_wait, c_.times.lifecycle))
                            last_failure = fmt::format("nie udało się zatrzymać demona (PID {})", pid);
                        break;
                    }
                    case Plan::Kind::Busy:
                        phase_log()->info("Praca w tle: {}; czekam", decided.reason);
                        // Busy is not a failure: the cycle repeats after the wait without touching
                        // attempts_, so it can go on for as long as plan() reports it. The
                        // continue belongs to the outer while loop, not to the switch.
                        if (auto outcome = wait_or_command(c_.times.retry)) return std::move(*outcome);
                        continue;
                    case Plan::Kind::Absent:
                        break;
                }
                // NOLINTEND(bugprone-unchecked-optional-access)
            }
            // Must come before the check for an empty step; otherwise a failed probe or stop would
            // fall through to start().
            if (last_failure) step = Failure{std::move(*last_failure)};
            if (!step) step = start(env);

            if (auto* outcome = std::get_if<PhaseOutcome>(&*step)) return std::move(*outcome);
            if (auto* failure = std::get_if<Failure>(&*step)) {
                if (auto outcome = fail(failure->text)) return std::move(*outcome);
                continue;
            }
            // An empty result means that the connection is over but the phase is not: the loop
            // probes and plans again, with the environment read afresh.
            if (auto outcome = connect(env, std::move(std::get<Connect>(*step).found))) return std::move(*outcome);
        }
    }

private:
    [[nodiscard]] bool quitting() const { return c_.quitting && c_.quitting->load(); }
    // Asks the callback on every call, because the mode can change while the phase runs.
    // recover_entry() depends on this when it asks again under the mode lock.
    [[nodiscard]] bool via_entry() const { return c_.entry && c_.launch_via_entry && c_.launch_via_entry(); }

    // A failed cycle: retried twice 5 s apart, then given up.
    std::optional<PhaseOutcome> fail(const std::string& text) {
        const std::string shown = text.empty() ? std::string("szczegóły w logu") : text;
        phase_log()->warn("Praca w tle: {}", shown);
        // Checked before counting, so a failure during shutdown ends the phase as Exit and not as
        // an Unavailable state that would lead into the in-process phase.
        if (quitting()) return exit_outcome();
        ++attempts_;
        // The third failure returns at once, with no further wait. Failures one and two go on to
        // wait_or_command(), where a Stop or a closed queue can still end the phase.
        if (attempts_ >= kAttemptsBeforeGivingUp) return unavailable(attempts_text(attempts_, shown));
        return wait_or_command(c_.times.retry);
    }

    StartStep start(records::KsefEnvironment env) {
        // Once recovery is Broken the entry is passed over and the application launches the daemon
        // itself; the same path serves a mode that does not use the entry.
        if (c_.recovery->stage() == RecoveryStage::Broken || !via_entry()) return start_directly(env);
        auto started = daemon_link::start_entry(*c_.entry, c_.data_dir, env, c_.times.entry_wait, c_.times.lifecycle);
        if (started) return Connect{std::move(*started)};
        using Kind = daemon_link::EntryStartError::Kind;
        auto& error = started.error();
        switch (error.kind) {
            case Kind::StillRunning:
                // Below the threshold the job gets more time: EntryPending moves the work
                // in-process while watch_entry() looks for the daemon. Example: the job ends
                // without a daemon, the count is 1, and the next StillRunning gives EntryPending
                // again; after a second such end the count is 2 and the entry is re-installed.
                if (!c_.recovery->take_job_exits_at(kJobExitsBeforeRepair))
                    return PhaseOutcome{PhaseOutcome::EntryPending{error.message}};
                return recover_entry(env, fmt::format("{}; zadanie wpisu zakończyło się już {} razy z rzędu w czekaniu "
                                                      "na demona",
                                                      error.message, kJobExitsBeforeRepair));
            case Kind::JobFailed:
                return recover_entry(env, error.message);
            // Neither case says that the entry itself is faulty, so there is no re-install, just
            // an ordinary Failure that is retried and counted.
            case Kind::StateUnreadable:
            case Kind::LockHeld:
                break;
        }
        return Failure{error.message};
    }

    StartStep start_directly(records::KsefEnvironment env) {
        // Asked again because the wait for the entry, or its re-installation, may have taken long
        // since run() last looked at the flag.
        if (quitting()) return exit_outcome();
        // Retrying cannot help when there is no program to launch, so this ends the phase at once
        // and does not use up attempts.
        if (!c_.cli_path) return unavailable("brak fakton-cli obok aplikacji");
        auto started = daemon_link::start(*c_.cli_path, c_.data_dir, env, c_.app_pid, c_.times.lifecycle);
        if (!started) return Failure{std::move(started.error())};
        return Connect{std::move(*started)};
    }

    // The entry's job does not bring the daemon up: re-install once, then give the entry up.
    StartStep recover_entry(records::KsefEnvironment env, const std::string& reason) {
        // Holds the reason for giving up on the entry. Still empty after the block below, it means
        // that the re-install succeeded and the entry deserves one more start. Each path that
        // reaches the notice further down has filled it.
        std::optional<std::string> give_up;
        {
            // The mode lock covers the new check of the mode and the re-install together, so the
            // entry is not installed for a mode that was left in between. The block ends before
            // start_entry(), so the lock is not held during that wait.
            auto mode = c_.recovery->lock_mode();
            if (!via_entry())
                return Failure{
                    fmt::format("{}; aplikacja nie uruchamia już demona ze wpisu startowego (zmienił się "
                                "tryb albo stan wpisu)",
                                reason)};
            // A refusal means that no re-install may begin now. The original reason then becomes
            // the reason for giving up, and the code goes straight to mark_broken().
            if (!c_.recovery->begin_reinstall()) {
                give_up = reason;
            } else {
                phase_log()->warn("Praca w tle: {}; instaluję wpis startowy ponownie", reason);
                auto entry = c_.entry;
                // The result has two layers. The outer error says that the run itself was cut
                // short, the inner one that the preflight or the install failed; both are unpacked
                // below into a single text. The lambda holds its own copy of the entry handle, not
                // a reference to this object.
                auto installed = always::off_thread([entry] {
                    return always::after_preflight(*entry, [&](const std::filesystem::path& cli) -> util::Result<void> {
                        if (auto done = entry->install(cli); !done)
                            return std::unexpected(always::install_failure(*entry, true, done.error()));
                        return {};
                    });
                });
                std::optional<std::string> error;
                if (!installed) {
                    error = "instalacja przerwana: " + installed.error();
                } else if (!*installed) {
                    error = installed->error();
                }
                if (error) give_up = "ponowna instalacja wpisu startowego nie powiodła się: " + *error;
            }
        }
        if (!give_up) {
            auto started =
                daemon_link::start_entry(*c_.entry, c_.data_dir, env, c_.times.entry_wait, c_.times.lifecycle);
            if (started) {
                // A listening daemon proves the repair only if it is the entry job's own process.
                // Any other daemon is still used, but the recovery is left unconfirmed.
                if (daemon_link::from_entry_job(*c_.entry, started->second)) {
                    phase_log()->info("Demon ze wpisu startowego wstał po ponownej instalacji wpisu");
                    c_.recovery->confirm_repaired();
                } else {
                    phase_log()->info(
                        "Po ponownej instalacji wpisu słucha demon (PID {}), który nie jest procesem "
                        "zadania wpisu; naprawa bez potwierdzenia",
                        started->second.pid);
                }
                return Connect{std::move(*started)};
            }
            using Kind = daemon_link::EntryStartError::Kind;
            auto& error = started.error();
            switch (error.kind) {
                case Kind::StillRunning:
                    // The repair can be neither confirmed nor written off yet. The flag postpones
                    // the decision to connect(), which confirms it if the daemon that turns up
                    // belongs to the entry's job.
                    c_.recovery->set_check_on_connect(true);
                    return PhaseOutcome{PhaseOutcome::EntryPending{error.message}};
                case Kind::JobFailed:
                    give_up = error.message;
                    break;
                case Kind::StateUnreadable:
                case Kind::LockHeld:
                    c_.recovery->set_check_on_connect(true);
                    return Failure{"po ponownej instalacji wpisu: " + error.message};
            }
        }
        std::string notice = fmt::format(
            "Wpis startowy nie uruchomił procesu pracy w tle, więc Fakton uruchamia go sama. Start po zalogowaniu może "
            "nie działać; wyłącz i włącz tryb \"zawsze\", żeby zainstalować wpis od nowa. Powód: {}.",
            *give_up);
        // If marking succeeds, the daemon is launched directly in this same cycle, and start()
        // skips the entry for as long as the stage stays Broken. If it is refused, the cycle ends
        // as a counted Failure and the next one decides anew.
        if (c_.recovery->mark_broken(std::move(notice))) {
            phase_log()->warn("Praca w tle: wpis startowy nie działa ({}); demona uruchamia aplikacja", *give_up);
            return start_directly(env);
        }
        return Failure{fmt::format("{}; naprawa wpisu przerwana nową próbą", *give_up)};
    }

    // A command taken from the queue: Start is dropped here, the queue's end reported.
    enum class Taken : std::uint8_t { Nothing, Stop, Closed };
    // Start needs no action here, since this phase is already bringing a daemon up or following
    // one. The loop drains such commands until it meets a Stop or an empty queue; closed counts
    // only when no command came back.
    Taken take_command() {
        while (true) {
            bool closed = false;
            auto command = l_.commands.try_take(closed);
            if (!command) return closed ? Taken::Closed : Taken::Nothing;
            if (*command == HostCommand::Stop) return Taken::Stop;
        }
    }

    // Waits `duration` taking commands; none when the time ran out.
    std::optional<PhaseOutcome> wait_or_command(milliseconds duration) {
        // The deadline is fixed once because the bell also rings for other things, such as an
        // environment change. In a wait of 5 s, a ring after 2 s leaves 3 s to go, not another 5.
        const auto deadline = clock_.steady_now() + duration;
        while (true) {
            // Commands are taken before the time is checked, so a Stop that arrives just as the
            // wait runs out is still obeyed, and even a zero duration looks at the queue once.
            switch (take_command()) {
                case Taken::Stop:
                    return stop_found();
                case Taken::Closed:
                    return exit_outcome();
                case Taken::Nothing:
                    break;
            }
            const milliseconds left = until(clock_, deadline);
            if (left == milliseconds(0)) return std::nullopt;
            l_.bell->wait(clock_, left);
        }
    }

    // Stop while no stream is followed: whatever daemon answers now.
    PhaseOutcome stop_found() {
        auto probed = DaemonClient::probe(c_.data_dir);
        if (!probed) {
            // not_running proves that nothing is left to stop. With any other error it is unknown
            // whether a daemon still works, so the state becomes Unavailable and not Stopped.
            if (probed.error().kind == ClientError::Kind::not_running) return show({HostState::Stopped{}});
            std::string text = fmt::format(
                "demon z daemon.json nie odpowiada poprawnie ({}); nie wiadomo, czy się zatrzymał, pętle GUI przejęły "
                "pracę",
                probed.error().display());
            phase_log()->error("Praca w tle: {}", text);
            return unavailable(std::move(text));
        }
        auto& found = *probed;
        if (!found) return show({HostState::Stopped{}});
        auto& [client, status] = *found;
        publish(l_.states, {HostState::Stopping{}});
        phase_log()->info("Zatrzymanie demona (PID {}) na polecenie z GUI (bez strumienia)", status.pid);
        // Called on this thread, unlike in stop_with_stream(): no event stream has to be kept
        // moving meanwhile.
        const bool stopped = daemon_link::stop(client, c_.data_dir, status.pid, c_.times.stop_wait, c_.times.lifecycle);
        return show(stopped_state(stopped, status.pid));
    }

    // Follows the daemon until its stream ends, the environment changes or the window stops
    // it; none: the next cycle.
    std::optional<PhaseOutcome> connect(records::KsefEnvironment env, Found found) {
        auto& [client, status] = found;
        // Settles a repair that recover_entry() left open. A daemon with a parent process, in
        // another environment or shutting down proves nothing about the entry. The test for
        // c_.entry must precede from_entry_job(), which is given the dereferenced entry.
        if (c_.recovery->check_on_connect() && !status.parent_pid && status.environment == env &&
            !status.shutting_down && c_.entry && daemon_link::from_entry_job(*c_.entry, status))
            c_.recovery->confirm_on_connect();
        // The count is of job ends in a row without a daemon, so any connection breaks the streak.
        c_.recovery->set_job_exits(0);
        publish(l_.states, {HostState::Running{.pid = status.pid,
                                               .version = status.version,
                                               .started_at = status.started_at,
                                               .hosted = status.parent_pid.has_value()}});
        const auto connected_at = clock_.steady_now();
        // Separates a daemon that worked from one that dies right after connecting. Only a
        // connection of at least quick_connection clears attempts_; merely getting connected does
        // not, or a daemon crashing in a loop would be restarted without limit.
        const auto lasted_long = [&] { return clock_.steady_now() - connected_at >= c_.times.quick_connection; };

        // The follower gets a client of its own, because the original one is needed for the stop
        // call while the stream is still being followed.
        auto relay_client = client.clone();
        std::optional<EventFollower> follower;
        if (relay_client) follower.emplace(std::move(*relay_client), l_.sink, c_.on_recovered, l_.bell, c_.clock);
        // Each pass checks the stream, the environment and the commands, starting one place
        // further on: 0,1,2, then 1,2,0, then 2,0,1. No source is thus permanently served first
        // when several are ready together.
        for (unsigned pass = 0;; ++pass) {
            for (unsigned turn = 0; turn < 3; ++turn) {
                switch ((pass + turn) % 3) {
                    case 0: {
                        std::optional<daemon_link::ClientResult<void>> ended;
                        if (!follower) {
                            // A client that could not be cloned is handled like a broken stream,
                            // so it takes the same path of counting, Disconnected and retry.
                            ended = daemon_link::ClientResult<void>(std::unexpected(relay_client.error()));
                        } else {
                            ended = follower->step();
                        }
                        // An empty result means that the stream goes on. A filled one means it is
                        // over, and then its own value tells a clean close from an error.
                        if (!ended) break;
                        if (*ended) {
                            phase_log()->info("Demon (PID {}) zamknął strumień zdarzeń", status.pid);
                        } else {
                            phase_log()->warn("Strumień zdarzeń demona (PID {}) zerwany: {}", status.pid,
                                              ended->error().display());
                        }
                        if (quitting()) return exit_outcome();
                        // Both a clean close and a break count when they come too soon. Three
                        // short connections in a row end in Unavailable on the third; one long
                        // connection in between sets the count back to 0.
                        if (!lasted_long()) {
                            ++attempts_;
                            if (attempts_ >= kAttemptsBeforeGivingUp)
                                return unavailable(attempts_text(attempts_, "demon kończy się zaraz po połączeniu"));
                        } else {
                            attempts_ = 0;
                        }
                        follower.reset();
                        publish(l_.states, {HostState::Disconnected{}});
                        return wait_or_command(c_.times.retry);
                    }
                    case 1:
                        // The change is only noticed here and left unread, so the next cycle's
                        // borrow_and_update() picks up the new value and plan() decides whether
                        // the running daemon still fits. A short connection ended this way leaves
                        // attempts_ as it was.
                        if (l_.environment.has_changed()) {
                            phase_log()->info("Zmiana środowiska: ponowne połączenie z demonem");
                            if (lasted_long()) attempts_ = 0;
                            return std::nullopt;
                        }
                        if (l_.environment.closed()) return exit_outcome();
                        break;
                    default:
                        switch (take_command()) {
                            case Taken::Stop:
                                return stop_with_stream(client, status.pid, follower);
                            case Taken::Closed:
                                return exit_outcome();
                            case Taken::Nothing:
                                break;
                        }
                        break;
                }
            }
            // Sleeps until the bell rings or the follower has something due, whichever comes
            // first.
            l_.bell->wait(clock_, follower ? follower->due_in() : std::optional<milliseconds>(milliseconds(0)));
        }
    }

    // The window's stop of a followed daemon: the stop runs on a thread of its own while the
    // relay goes on here, then the stream gets 2 s more to end.
    PhaseOutcome stop_with_stream(DaemonClient& client, std::uint32_t pid, std::optional<EventFollower>& follower) {
        publish(l_.states, {HostState::Stopping{}});
        phase_log()->info("Zatrzymanie demona (PID {}) na polecenie z GUI", pid);
        // Declared before the thread on purpose: locals are destroyed in reverse order, so the
        // jthread joins before the promise it refers to goes away. The client is also held by
        // reference and lives in connect(), which waits for this method to return.
        std::promise<bool> answer;
        std::future<bool> stopped_future = answer.get_future();
        std::jthread stopping([&client, &answer, pid, data_dir = c_.data_dir, wait = c_.times.stop_wait,
                               times = c_.times.lifecycle, bell = l_.bell] {
            answer.set_value(daemon_link::stop(client, data_dir, pid, wait, times));
            // Rings after the answer is set. The other way round, the loop could wake, find no
            // answer and go back to sleep, with no time limit if the stream is already over.
            bell->ring();
        });
        std::optional<bool> stopped;
        bool stream_over = !follower;
        std::optional<std::chrono::steady_clock::time_point> stream_deadline;
        // Alternates which of the two, the stop's answer or the stream, is looked at first.
        // Commands and environment changes are not read in this loop; a Start sent meanwhile stays
        // queued for wait_in_process().
        for (unsigned pass = 0;; ++pass) {
            for (unsigned turn = 0; turn < 2; ++turn) {
                if ((pass + turn) % 2 == 0) {
                    // A zero wait only polls. The test of stopped must come first, because get()
                    // uses the future up and it may not be queried again.
                    if (!stopped && stopped_future.wait_for(milliseconds(0)) == std::future_status::ready) {
                        stopped = stopped_future.get();
                        // Set together with stopped, so the code below may dereference the
                        // deadline whenever stopped has a value.
                        stream_deadline = clock_.steady_now() + c_.times.stream_after_stop;
                    }
                } else if (!stream_over) {
                    if (auto ended = follower->step()) {
                        stream_over = true;
                        if (*ended) {
                            phase_log()->info("Demon zamknął strumień zdarzeń w trakcie zatrzymywania");
                        } else {
                            phase_log()->warn("Strumień zdarzeń demona zerwany w trakcie zatrzymywania: {}",
                                              ended->error().display());
                        }
                    }
                }
            }
            if (stopped && stream_over) break;
            // A stream that outlives its extra time is dropped, but the state shown still depends
            // on the stop's own answer.
            if (stopped && clock_.steady_now() >= *stream_deadline) {
                phase_log()->warn("Demon nie zamknął strumienia zdarzeń {} s po zatrzymaniu; porzucam go",
                                  std::chrono::duration_cast<std::chrono::seconds>(c_.times.stream_after_stop).count());
                break;
            }
            // The nearest of the limits that apply. With the follower due in 3000 ms and 1500 ms
            // left to the deadline, the wait is 1500 ms. With the stream over and the stop
            // unanswered there is no limit, and the stopping thread's ring ends the wait.
            std::optional<milliseconds> timeout;
            if (!stream_over) timeout = follower->due_in();
            if (stopped) {
                const milliseconds left = until(clock_, *stream_deadline);
                timeout = timeout ? std::min(*timeout, left) : left;
            }
            l_.bell->wait(clock_, timeout);
        }
        follower.reset();
        return show(stopped_state(*stopped, pid));
    }

    HostLinks& l_;
    HostConfig& c_;
    const util::Clock& clock_;
    // Failures in a row within one daemon phase: raised by fail() and by short connections,
    // cleared by a long one. A later phase starts from 0 because it gets a new Phase.
    std::uint32_t attempts_ = 0;
};

}  // namespace

PhaseOutcome daemon_phase(HostLinks& links) { return Phase(links).run(); }

namespace {

constexpr std::string_view kEntryStarting =
    "demon ze wpisu startowego jeszcze startuje; aplikacja odda mu pracę, gdy zacznie działać";

// Receives the configured threshold, not the time actually waited, which is why the text says
// "over". Whole minutes are cut off, not rounded: 150 s reads as 2.
std::string entry_late_text(std::chrono::milliseconds late) {
    return fmt::format(
        "demon ze wpisu startowego nie zaczął działać od ponad {} min, choć zadanie wpisu działa; szczegóły w "
        "daemon.log",
        std::chrono::duration_cast<std::chrono::minutes>(late).count());
}

// The in-process phase and the hand-over around the daemon phase.
class Supervisor {
public:
    explicit Supervisor(HostLinks& links) : l_(links), c_(links.config), clock_(*links.config.clock) {}

    // Alternates the two phases on the calling thread. An empty enter means that the daemon phase
    // runs next; a filled one is the state to show while the work runs in-process. It returns when
    // supervision is over, with the in-process work already released.
    void run() {
        std::optional<HostState> enter;
        // Skips the first daemon phase and goes straight to in-process work. The reason is used up
        // here, so a later Start does reach the daemon phase.
        if (c_.disabled_reason) {
            enter = HostState{HostState::Disabled{std::move(*c_.disabled_reason)}};
            c_.disabled_reason.reset();
        }
        while (true) {
            if (!enter) {
                // Cleared before each daemon phase, so that only an EntryPending from this very
                // run turns on the timer in wait_in_process().
                waiting_since_.reset();
                PhaseOutcome outcome = daemon_phase(l_);
                if (auto* shown = std::get_if<PhaseOutcome::Show>(&outcome.value)) {
                    enter = std::move(shown->state);
                } else if (auto* pending = std::get_if<PhaseOutcome::EntryPending>(&outcome.value)) {
                    phase_log()->info("Praca w tle: {}", pending->message);
                    waiting_since_ = clock_.steady_now();
                    enter = HostState{HostState::Unavailable{std::string(kEntryStarting)}};
                } else {
                    return;
                }
            }
            if (quitting()) return;
            // Logged before publishing, because the next line moves the state out of enter.
            phase_log()->warn("Praca w tle w procesie GUI: {}", debug_text(*enter));
            publish(l_.states, std::move(*enter));
            enter.reset();
            if (c_.spawn_work) work_.emplace(c_.spawn_work());
            if (!wait_in_process()) {
                work_.reset();
                return;
            }
            if (quitting()) {
                work_.reset();
                return;
            }
            publish(l_.states, {HostState::Starting{}});
            if (work_) {
                // The in-process loops are asked to stop before the daemon phase runs again, so
                // that both do not normally work at once. Starting is already published by then,
                // since this call can take up to the grace time.
                const bool ended = std::move(*work_).stop(c_.times.work_grace);
                work_.reset();
                if (!ended)
                    phase_log()->warn(
                        "Pętle GUI nie skończyły przebiegu w {} s; kończą się same po przebiegu, demon "
                        "przejmuje pracę (lease chroni firmę)",
                        std::chrono::duration_cast<std::chrono::seconds>(c_.times.work_grace).count());
            }
        }
    }

private:
    [[nodiscard]] bool quitting() const { return c_.quitting && c_.quitting->load(); }

    // True when the daemon phase is to run again, false when supervision is over. A pass arms
    // a new 5 s timer (it counts only while the entry's daemon is awaited) and ends when one of
    // the three waits is taken.
    bool wait_in_process() {
        for (unsigned pass = 0;; ++pass) {
            // Armed once per pass, outside the inner loop, so a ring that brings nothing to take
            // does not push the next look at the entry's daemon further away.
            const auto timer_at = clock_.steady_now() + c_.times.retry;
            bool taken = false;
            while (!taken) {
                for (unsigned turn = 0; turn < 3 && !taken; ++turn) {
                    switch ((pass + turn) % 3) {
                        case 0: {
                            bool closed = false;
                            if (auto command = l_.commands.try_take(closed)) {
                                taken = true;
                                // Recovery is reset before the daemon phase runs again, since
                                // start() reads its stage and job count. A Stop has nothing to act
                                // on here and is simply consumed.
                                if (*command == HostCommand::Start) {
                                    c_.recovery->reset();
                                    return true;
                                }
                            } else if (closed) {
                                return false;
                            }
                            break;
                        }
                        case 1:
                            if (l_.environment.has_changed()) {
                                taken = true;
                                (void)l_.environment.borrow_and_update();
                                // Matters only while the entry's daemon is awaited, because it was
                                // started for the old environment. In states such as Stopped or
                                // Disabled the change alone does not restart supervision; the next
                                // daemon phase reads the current value.
                                if (waiting_since_) {
                                    phase_log()->info(
                                        "Zmiana środowiska w czekaniu na demona ze wpisu: ponowny start nadzoru");
                                    c_.recovery->set_job_exits(0);
                                    return true;
                                }
                            } else if (l_.environment.closed()) {
                                return false;
                            }
                            break;
                        default:
                            if (waiting_since_ && clock_.steady_now() >= timer_at) {
                                taken = true;
                                if (watch_entry(*waiting_since_)) return true;
                            }
                            break;
                    }
                }
                if (taken) break;
                // Without an awaited daemon there is no time limit, and the loop sleeps until a
                // command or an environment change rings the bell.
                l_.bell->wait(clock_, waiting_since_ ? std::optional(until(clock_, timer_at)) : std::nullopt);
            }
        }
    }

    // One look at the entry's daemon, awaited since `waiting_since`; true when the work is to be handed over.
    bool watch_entry(std::chrono::steady_clock::time_point waiting_since) {
        // The probe comes before the job's state, so a daemon that already listens gets the work
        // whatever its job reports. One with a parent process is not the entry's, and one shutting
        // down could not keep the work. A probe error is not reported; the job's state decides
        // instead.
        if (auto probed = DaemonClient::probe(c_.data_dir)) {
            if (const auto& found = *probed; found && !found->second.parent_pid && !found->second.shutting_down) {
                phase_log()->info("Demon ze wpisu startowego (PID {}) słucha; pętle GUI oddają mu pracę",
                                  found->second.pid);
                return true;
            }
        }
        // With no entry left the job counts as ended, which sends supervision back to the daemon
        // phase.
        auto running = c_.entry ? c_.entry->job_running() : util::Result<bool>(false);
        if (!running) {
            publish(l_.states, {HostState::Unavailable{
                                   "demon ze wpisu startowego jeszcze nie działa, a stanu zadania wpisu nie da się "
                                   "odczytać: " +
                                   running.error()}});
            return false;
        }
        if (*running) {
            // Lateness changes only the text shown. The wait itself goes on for as long as the job
            // runs.
            const bool late = clock_.steady_now() - waiting_since >= c_.times.entry_late;
            publish(l_.states, {HostState::Unavailable{late ? entry_late_text(c_.times.entry_late)
                                                            : std::string(kEntryStarting)}});
            return false;
        }
        phase_log()->warn("Praca w tle: zadanie wpisu startowego się zakończyło, a demon nie słucha; ponowny start");
        // Lengthens the streak that start() compares with kJobExitsBeforeRepair, so repeated ends
        // lead to a re-install and not to endless waiting.
        c_.recovery->add_job_exit();
        return true;
    }

    HostLinks& l_;
    HostConfig& c_;
    const util::Clock& clock_;
    // Filled only during the in-process phase, and only if spawn_work is set.
    std::optional<background::BackgroundWork> work_;
    // Start of the wait for the entry's daemon. Having a value also enables the timer and makes an
    // environment change restart supervision.
    std::optional<std::chrono::steady_clock::time_point> waiting_since_;
};

}  // namespace

void supervise(HostConfig config, EnvironmentWatch::Receiver environment, CommandQueue::Receiver commands,
               std::shared_ptr<core_events::EventSink> sink, StateWatch::Sender states) {
    // For callers that do not need the sender back: it is returned to the local parameter and ends
    // with this call.
    supervise_lending(std::move(config), std::move(environment), std::move(commands), std::move(sink), states);
}

void supervise_lending(HostConfig config, EnvironmentWatch::Receiver environment, CommandQueue::Receiver commands,
                       std::shared_ptr<core_events::EventSink> sink, StateWatch::Sender& states) {
    HostLinks links{.config = std::move(config),
                    .environment = std::move(environment),
                    .commands = std::move(commands),
                    .sink = std::move(sink),
                    .states = std::move(states)};
    // Hands the sender back on every way out, exceptions included. It is declared after links and
    // so destroyed before it, while links.states still exists. Until then the caller's sender is
    // in a moved-from state.
    struct GiveBack {
        StateWatch::Sender& to;
        HostLinks& from;
        ~GiveBack() { to = std::move(from.states); }
    } give_back{states, links};
    // Both receivers share one bell, so a single wait covers commands and environment changes.
    // They are attached before the run, because waits without a time limit rely on being rung.
    links.environment.attach(links.bell);
    links.commands.attach(links.bell);
    Supervisor(links).run();
}

}  // namespace fakton::daemon
