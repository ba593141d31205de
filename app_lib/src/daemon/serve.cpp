/*
 * Runs the daemon from taking its lock to giving it back. run prepares signals, lock, log and
 * environment; serve_until then starts the state, HTTP server, background work and tray and sleeps
 * on a Board until there is a reason to stop. Each such source changes its own flag or count first
 * and pokes the Board afterwards, and the waiter rechecks them all. Order matters throughout:
 * signals are blocked before other threads start, the endpoint is published once the port is
 * bound, and stopping goes from work to server to tray to checkpoint before the lock is dropped. A
 * further signal cuts short the waits for work and server.
 */
#include "daemon/serve.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app_state/app_state.hpp"
#include "app_state/preferences.hpp"
#include "background/services.hpp"
#include "background/work.hpp"
#include "daemon/http.hpp"
#include "daemon/lock.hpp"
#include "daemon/logging.hpp"
#include "daemon/sse.hpp"
#include "daemon/tray.hpp"
#include "daemon_link/parent_watch.hpp"
#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "startup_fixups/prepare.hpp"
#include "usage/usage.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::daemon::serve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kTarget = "app_lib::daemon::serve";
// One allowance for two things: the tasks ending their passes and, in what is left of it, the
// leases being given back.
constexpr auto kWorkStopAllowance = 30s;
constexpr auto kServerStopAllowance = 5s;
constexpr auto kLeasePoll = 250ms;
constexpr auto kParentPoll = 5s;
// The mode may be changed after the window has closed, so it is read again at this interval; a
// switch to with_app can take this long to be noticed.
constexpr auto kModeRecheck = 300s;
constexpr auto kModeRetryDelay = 10s;
constexpr int kModeRetries = 3;
constexpr const char* kStartEvent = "daemon_start";
constexpr int kPingAttempts = 6;
// One entry fewer than kPingAttempts, as nothing follows the last attempt: six attempts with five
// pauses, 465 s of waiting in all.
constexpr std::chrono::seconds kPingDelays[] = {15s, 30s, 60s, 120s, 240s};

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get(kTarget); }

// The place every reason to stop reports to; the main phase and the stop sequence wait on it.
class Board {
public:
    void poke() {
        // The flags are changed outside this mutex. Without taking it here, a poke could fall
        // between the waiter's check of its predicate and its going to sleep, and be lost.
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
    // Waits until `done` holds or `deadline` passes; the last value of `done`.
    template <class Predicate>
    bool wait_until(SteadyClock::time_point deadline, Predicate done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, done);
    }
    template <class Predicate>
    void wait(Predicate done) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, done);
    }

private:
    // Protects no data, only the order of check and poke. Predicates run while it is held, so a
    // predicate must not call poke itself.
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Sleeps `duration`; true when the stop came first.
bool sleep_for(const std::stop_token& stop, std::chrono::milliseconds duration) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Nobody notifies this local condition variable; the stop token wakes it. The predicate is
    // constantly false, so a spurious wake-up does not end the sleep early.
    return wake.wait_for(lock, stop, duration, [] { return false; }) || stop.stop_requested();
}

bool sighup_ignored() {
    struct sigaction current {};
    // With no new action given, sigaction only reports the current one. A failed query counts as
    // "not ignored".
    return ::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

const char* signal_name(int number) {
    switch (number) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "sygnał";
    }
}

// The stop signals, blocked in every thread and taken by one thread with sigwait; each one
// counts, so the stop sequence can wait for "another one" after the first.
class Signals {
public:
    // Has to run before any other thread is created: a thread inherits the mask of its creator,
    // and a stop signal delivered to one that does not block it would kill the process without the
    // stop sequence.
    Signals() : hup_ignored_(sighup_ignored()) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        // Under nohup SIGHUP stays ignored: the terminal's hang-up is not a reason to stop.
        if (!hup_ignored_) sigaddset(&set_, SIGHUP);
        block_error_ = ::pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    }
    // The signal thread works through a pointer to this object, so it must stay where it is.
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;
    ~Signals() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            // Set before the wake-up signal goes out, so the thread sees it and leaves instead of
            // counting that SIGTERM as a request to stop.
            closing_ = true;
        }
        // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread): wakes the thread's sigwait, which then ends
        ::pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }

    void start(std::shared_ptr<Board> board) {
        board_ = std::move(board);
        // sigwait requires its signals to be blocked. If blocking failed, no thread is started and
        // the signals keep the effect they had.
        if (block_error_ != 0) return;
        thread_ = std::thread([this] {
            for (;;) {
                int number = 0;
                if (::sigwait(&set_, &number) != 0) continue;
                {
                    std::lock_guard lock(mutex_);
                    if (closing_) return;
                    ++count_;
                    last_ = signal_name(number);
                }
                // Called after mutex_ is released. A waiter holds the Board's mutex while its
                // predicate takes mutex_ in count(); poking inside the block would take the two in
                // the opposite order and could deadlock.
                board_->poke();
            }
        });
    }

    // Separate from the constructor, which runs before the log is open; run calls this once it is.
    void log_setup() const {
        if (hup_ignored_) logger()->info("SIGHUP ignorowany (nohup); demon go nie obsługuje");
        if (block_error_ != 0)
            logger()->error("Nie udało się nasłuchiwać {}: {}; demon zamknie się bez checkpointu WAL",
                            "SIGINT, SIGTERM", std::system_category().message(block_error_));
    }
    [[nodiscard]] std::uint64_t count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    [[nodiscard]] std::string last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    sigset_t set_{};
    bool hup_ignored_ = false;
    int block_error_ = 0;
    std::shared_ptr<Board> board_;
    std::thread thread_;
    mutable std::mutex mutex_;
    // A count rather than a flag: the waiter remembers the value it has dealt with, and a higher
    // one means a new signal.
    std::uint64_t count_ = 0;
    std::string last_;
    bool closing_ = false;
};

// The background mode, read up to four times 10 s apart; with_app when it cannot be read.
std::optional<db::BackgroundMode> read_mode_with_retry(const app_state::AppState& state, const std::stop_token& stop) {
    // Gives none only when the stop comes during a pause. If all reads fail, with_app is returned
    // after three pauses, about 30 s, and watch_parent then lets the daemon end.
    for (int retry = 0;; ++retry) {
        auto mode = db::read_background_mode(state.db());
        if (mode) return *mode;
        if (retry >= kModeRetries) {
            logger()->warn("Nie udało się odczytać trybu pracy w tle: {}; przyjmuję with_app", mode.error());
            return db::BackgroundMode::with_app;
        }
        logger()->warn("Nie udało się odczytać trybu pracy w tle ({}/{}): {}; ponawiam", retry + 1, kModeRetries,
                       mode.error());
        if (sleep_for(stop, kModeRetryDelay)) return std::nullopt;
    }
}

// Sets `ended` once the followed parent is gone and the background mode lets the daemon go.
void watch_parent(const std::stop_token& stop, daemon_link::ParentWatch watch,
                  const std::shared_ptr<app_state::AppState>& state, std::atomic<bool>& ended, Board& board) {
    while (watch.alive())
        if (sleep_for(stop, kParentPoll)) return;
    logger()->info("Rodzic (PID {}) zakończył pracę", watch.pid());
    // Keeps the message about work going on to one line in the log, however many rechecks follow.
    bool told = false;
    while (!stop.stop_requested()) {
        auto mode = read_mode_with_retry(*state, stop);
        if (!mode) return;
        if (*mode == db::BackgroundMode::with_app) {
            ended = true;
            board.poke();
            return;
        }
        if (!told) {
            logger()->info("Okno zamknięte, praca w tle trwa dalej w trybie {}", records::to_code(*mode));
            told = true;
        }
        if (sleep_for(stop, kModeRecheck)) return;
    }
}

bool leases_released(const app_state::AppState& state) {
    auto probes = state.lease_probes.read();
    // One live probe is enough to say no; an empty map counts as released.
    for (const auto& [key, probe] : *probes)
        if (probe.is_alive()) return false;
    return true;
}

// The one start report to the update service, only for a daemon nobody started as its child.
void send_daemon_start(const std::stop_token& stop, const fs::path& data_dir, const std::string& version) {
    // Without an install tag or a server address nothing is sent and no client is built.
    auto tag = usage::read_install_tag(data_dir);
    if (!tag) {
        logger()->info("Usage: brak identyfikatora instalacji w usage.json, pomijam {}", kStartEvent);
        return;
    }
    auto base = usage::update_base_address();
    if (!base) {
        logger()->info("Usage: brak adresu serwera aktualizacji ({}), pomijam {}", usage::update_base_address_env,
                       kStartEvent);
        return;
    }
    auto client = util::HttpClient::create({.request_timeout = 10s});
    if (!client) {
        logger()->warn("Usage: nie udało się zbudować klienta HTTP: {}", client.error());
        return;
    }
    const std::string url = *base + "/latest.json?v=" + version + "&t=linux&a=x86_64";
    const util::HttpHeaders headers{{"X-Fakton-Install", *tag}, {"X-Fakton-Event", kStartEvent}};
    for (int attempt = 1; attempt <= kPingAttempts; ++attempt) {
        auto reply = client->get_detailed(url, headers, stop);
        // Tested before the reply, so a request broken off by the stop is not logged as a failed
        // one.
        if (stop.stop_requested()) return;
        // Any HTTP reply ends the attempts, a refusal included; only a request that got no reply
        // is repeated.
        if (reply) {
            if (reply->status >= 200 && reply->status < 400)
                logger()->info("Usage: {} wysłane ({})", kStartEvent, reply->status);
            else
                logger()->warn("Usage: serwer odrzucił {} ({})", kStartEvent, reply->status);
            return;
        }
        if (attempt == kPingAttempts) {
            logger()->warn("Usage: nie udało się wysłać {} po {} próbach: {}; rezygnuję", kStartEvent, kPingAttempts,
                           reply.error().message);
            return;
        }
        // Attempt 1 takes entry 0 (15 s) and attempt 5 entry 4 (240 s). Attempt 6 has returned
        // above, so the index stays within the table.
        const auto delay = kPingDelays[attempt - 1];
        logger()->info("Usage: nie udało się wysłać {} (próba {}/{}): {}; ponawiam za {} s", kStartEvent, attempt,
                       kPingAttempts, reply.error().message, delay.count());
        if (sleep_for(stop, delay)) return;
    }
}

// The references point at objects owned by run, which waits for serve_until to return before it
// releases them.
struct MainPhase {
    const ServeOptions& options;
    records::KsefEnvironment environment;
    DaemonLock& lock;
    std::optional<daemon_link::ParentWatch> parent;
    Signals& signals;
    std::shared_ptr<Board> board;
    tray::TrayLaunch tray_launch;
};

// The main phase: start-up, the wait for a reason to stop, the stop sequence.
util::Result<void> serve_until(MainPhase phase) {
    auto& board = *phase.board;
    auto prepared = startup_fixups::prepare(phase.options.data_dir, "daemon", phase.environment);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    std::shared_ptr<app_state::AppState> state = std::move(*prepared);
    // Every event goes to the open event streams, then to the log.
    auto sink = std::make_shared<DaemonSink>();

    auto server = HttpServer::bind_loopback();
    if (!server) return std::unexpected("Nie udało się otworzyć portu HTTP na 127.0.0.1: " + server.error());
    const std::uint16_t port = (*server)->port();
    const auto token = daemon_link::AuthToken::generate();
    // Descriptors inherited from whoever started us (a terminal's, a test runner's log) are
    // marked before anyone can find the daemon and ask it to start a child.
    mark_descriptors_close_on_exec();
    // Comes after the bind and the token, because daemon.json has to carry the real port and the
    // token the server will expect.
    if (auto published = phase.lock.publish_endpoint(port, token); !published)
        return std::unexpected("Nie udało się zapisać portu HTTP w daemon.json: " + published.error().message());

    auto services = std::make_shared<const background::BackgroundServices>(background::default_services(state, sink));
    // Held in an optional so that the stop sequence can move it into its own thread and then empty
    // it.
    std::optional<background::BackgroundWork> work(background::spawn_background_work(state, sink, services));

    auto poke = [board = phase.board] { board->poke(); };
    auto ctx = std::make_shared<HttpContext>(HttpContext{
        .token = token,
        .info = phase.lock.info(),
        .parent_pid = phase.parent ? std::optional(phase.parent->pid()) : std::nullopt,
        .state = state,
        .sink = sink,
        .requests = work->requests(),
        .services = services,
        .shutting_down = std::make_shared<StopFlag>(poke),
        .server_stop = std::make_shared<StopFlag>(),
    });
    std::atomic<bool> server_ended{false};
    (*server)->spawn(ctx, [&server_ended, poke] {
        server_ended = true;
        poke();
    });
    logger()->info("Demon słucha na 127.0.0.1:{}", port);
    // What the libraries opened so far without close-on-exec (sockets, files).
    mark_descriptors_close_on_exec();

    auto tray_supervisor = tray::spawn(state, std::move(phase.tray_launch), tray::kCheckPeriod);

    std::atomic<bool> parent_ended{false};
    // Declared after parent_ended, which its thread writes to: on leaving the scope the jthread is
    // stopped and joined before that flag is destroyed.
    std::jthread parent_thread;
    if (phase.parent)
        parent_thread = std::jthread([&, watch = *phase.parent](const std::stop_token& stop) {
            watch_parent(stop, watch, state, parent_ended, board);
        });

    // Starts at zero, so a signal that came during start-up already satisfies the wait below and
    // the daemon stops at once.
    std::uint64_t armed = 0;
    board.wait([&] {
        return phase.signals.count() > armed || parent_ended || ctx->shutting_down->is_set() || server_ended;
    });
    util::Result<void> result;
    std::string reason;
    // Taken before the stop sequence asks the server to end, since server_ended will then become
    // true for an ordinary stop as well.
    const bool server_had_ended = server_ended;
    // Several reasons may hold at once; the first in this order is the one logged. Only a server
    // that ended by itself makes the result an error.
    if (phase.signals.count() > armed) {
        reason = phase.signals.last();
    } else if (parent_ended) {
        reason = "rodzic (GUI) zakończył pracę";
    } else if (ctx->shutting_down->is_set()) {
        reason = "POST /shutdown";
    } else {
        reason = "awaria serwera HTTP";
        const auto failure = (*server)->failure();
        const std::string text = failure ? "Serwer HTTP demona przerwany: " + *failure
                                         : std::string("Serwer HTTP demona zakończył się nieoczekiwanie");
        logger()->error("{}", text);
        result = std::unexpected(text);
    }
    logger()->info("Demon kończy pracę: {}", reason);

    // 1-4: no new work; the background tasks end their passes at their next wait, leaving what
    // is unfinished for the next start, and give back their leases.
    ctx->shutting_down->set();
    state->end_work();
    // Signals up to this point belong to the stop already under way; one that arrives from here on
    // means "do not wait".
    armed = phase.signals.count();
    const auto deadline = SteadyClock::now() + kWorkStopAllowance;
    struct Stopping {
        std::atomic<bool> done{false};
        std::atomic<bool> in_time{false};
    };
    // Shared, because the thread below may be detached and still write to it after this function
    // has returned. For the same reason that thread captures copies, not references.
    auto stopping = std::make_shared<Stopping>();
    std::thread stopper([stopping, state, board = phase.board, deadline,
                         running = std::move(*work)]() mutable {
        const bool tasks = std::move(running).stop(kWorkStopAllowance);
        bool leases = leases_released(*state);
        // If the tasks used up the whole allowance, the leases are checked just once, above, and
        // this loop does not run.
        while (!leases && SteadyClock::now() < deadline) {
            std::this_thread::sleep_for(kLeasePoll);
            leases = leases_released(*state);
        }
        // Written before done, because the waiter reads in_time as soon as it sees done.
        stopping->in_time = tasks && leases;
        stopping->done = true;
        board->poke();
    });
    work.reset();
    board.wait([&] { return stopping->done || phase.signals.count() > armed; });
    // When the work finished and a signal came together, finishing wins and the thread is joined.
    if (stopping->done) {
        stopper.join();
        if (!stopping->in_time)
            logger()->warn(
                "Praca w tle nie skończyła przebiegu w {} s; kończę bez czekania (lease wygaśnie, dokument w 'sending' "
                "odzyska następny proces)",
                kWorkStopAllowance.count());
    } else {
        logger()->warn("Sygnał ({}) w trakcie zamykania: koniec bez czekania na przebieg", phase.signals.last());
        stopper.detach();
        // Armed afresh, so the signal that cut this wait short does not also cut the server's
        // wait; that takes another one.
        armed = phase.signals.count();
    }

    // 5-6: the server finishes the requests in progress.
    ctx->server_stop->set();
    (*server)->stop();
    if (!server_had_ended) {
        // False means the time ran out with neither condition met. When true, server_ended is
        // tested first, so a server that finished is not abandoned over a signal that came
        // alongside.
        const bool ended = board.wait_until(SteadyClock::now() + kServerStopAllowance,
                                            [&] { return server_ended || phase.signals.count() > armed; });
        if (server_ended) {
            (*server)->wait_ended(kServerStopAllowance);
            if (auto failure = (*server)->failure()) logger()->error("Serwer HTTP demona przerwany: {}", *failure);
        } else if (!ended) {
            logger()->warn("Serwer HTTP nie zakończył żądań w ciągu {} s; przerywam, wysyłka w toku skończy się z "
                           "procesem",
                           kServerStopAllowance.count());
            (*server)->abandon();
        } else {
            logger()->warn("Sygnał ({}) w trakcie zamykania serwera: przerywam żądania w toku", phase.signals.last());
            (*server)->abandon();
        }
    }

    // 7: the tray goes with the server.
    tray_supervisor.request_stop();
    if (!tray_supervisor.wait_for(kServerStopAllowance)) {
        logger()->warn("Nadzór ikony nie zakończył się w {} s", kServerStopAllowance.count());
    } else if (auto failure = tray_supervisor.failure()) {
        logger()->error("Nadzór ikony w pasku menu przerwany: {}", *failure);
    }

    // 8-9
    state->checkpoint_active_pool("demon, wyjście", kServerStopAllowance);
    if (parent_thread.joinable()) {
        // Wakes the thread from its sleep at once; without the request, the join could wait up to
        // 300 s for the next look at the mode.
        parent_thread.request_stop();
        parent_thread.join();
    }
    return result;
}

std::terminate_handler g_previous_terminate = nullptr;

// An internal fault that ends the daemon is in its log before the process goes.
void log_fatal_error() {
    std::string what = "nieznany błąd";
    // terminate is also called with no exception in flight, for example when a joinable thread is
    // destroyed; the general text then stays.
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {  // NOLINT(bugprone-empty-catch): anything else keeps the general text
        }
    }
    logger()->error("Panika w demonie: {}", what);
    // The process ends without running destructors, so buffered lines have to be written out now.
    logger()->flush();
    if (g_previous_terminate != nullptr) g_previous_terminate();
    // A terminate handler must not return, so this ends the process if there was no previous
    // handler or it came back.
    std::abort();
}

}  // namespace

std::expected<void, ServeError> run(const ServeOptions& options) {
    auto failed = [](std::string text) { return std::unexpected(ServeError{ServeError::Kind::failed, std::move(text)}); };
    // The first object here, so the signals are blocked before later code can start a thread, and
    // the last destroyed.
    Signals signals;
    auto board = std::make_shared<Board>();
    signals.start(board);

    // Taken before the log is opened, so a second daemon is turned away without touching the log
    // of the running one. Until the log is open, errors go only to the caller.
    auto lock = DaemonLock::acquire(options.data_dir, options.version);
    if (!lock) {
        const auto kind = lock.error().kind == LockError::Kind::already_running ? ServeError::Kind::already_running
                                                                                 : ServeError::Kind::failed;
        return std::unexpected(ServeError{kind, std::move(lock.error().message)});
    }
    const auto folder = log_dir();
    if (!folder) return failed("Nie udało się ustalić katalogu logów");
    if (const auto ec = util::create_private_directories(*folder))
        return failed("Nie udało się utworzyć katalogu logów " + folder->string() + ": " + ec.message());
    auto log_handle = init(*folder);
    if (!log_handle) return failed("Nie udało się włączyć logu demona: " + log_handle.error());
    g_previous_terminate = std::set_terminate(&log_fatal_error);
    signals.log_setup();

    std::optional<std::jthread> ping;
    // Leaving: the start report stops, `daemon.json` goes, then the lock, then the log closes.
    auto leave = [&](std::expected<void, ServeError> outcome) {
        if (ping) {
            ping->request_stop();
            // Destroying a joinable jthread would wait for a request still in progress. Detaching
            // avoids that delay, and the thread has its own copies of the folder and version.
            ping->detach();
        }
        // Assigning an error destroys the held DaemonLock right here, while the log is still open,
        // instead of at the end of the scope.
        lock = std::unexpected(LockError{});
        (*log_handle)->flush();
        log_handle->reset();
        return outcome;
    };
    auto fail_logged = [&](std::string text) {
        logger()->error("{}", text);
        return leave(failed(std::move(text)));
    };

    std::optional<daemon_link::ParentWatch> parent;
    if (options.follow_parent) {
        auto watch = daemon_link::ParentWatch::create(*options.follow_parent);
        if (!watch) return fail_logged("--follow-parent: " + watch.error());
        parent = *watch;
    }
    records::KsefEnvironment environment = records::KsefEnvironment::production;
    if (options.environment) {
        environment = *options.environment;
    } else {
        // An unreadable preferences file would start the daemon on production.
        auto checked = app_state::preferences::read_preferences_checked(options.data_dir);
        if (!checked) return fail_logged(checked.error().display() + ". " + checked.error().cli_hint());
        environment = app_state::preferences::read_preferences(options.data_dir);
    }
    const fs::path database = db::db_path_for_env(options.data_dir, environment);
    std::error_code ec;
    // With an error code passed, a failed check returns false instead of throwing, so a database
    // that cannot be looked up is reported as missing.
    if (!fs::exists(database, ec))
        return fail_logged("Baza danych nie istnieje: " + database.string() + ". Uruchom najpierw aplikację Fakton.");

    logger()->info("Demon Fakton {} startuje: PID {}, środowisko {}, dane {}, log {}, rodzic {}", options.version,
                   lock->info().pid, records::to_code(environment), options.data_dir.string(),
                   (*folder / "daemon.log").string(),
                   options.follow_parent ? "PID " + std::to_string(*options.follow_parent) : std::string("brak"));
    if (!options.follow_parent)
        ping.emplace([data_dir = options.data_dir, version = options.version](const std::stop_token& stop) {
            send_daemon_start(stop, data_dir, version);
        });

    auto served =
        serve_until(MainPhase{options, environment, *lock, parent, signals, board, tray::TrayLaunch::from_env()});
    if (!served) {
        logger()->error("Demon zakończył pracę z błędem: {}", served.error());
        return leave(failed(std::move(served.error())));
    }
    logger()->info("Demon zakończył pracę");
    return leave({});
}

}  // namespace fakton::daemon::serve
