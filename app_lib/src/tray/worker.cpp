/*
 * Keeps the tray up to date from three threads around one Shared state: one fetches the daemon's
 * status, one follows its event stream, one runs menu actions. Events and action results change
 * the signals, and events for which apply returns true wake the status thread; the view is then
 * computed anew and handed to the post callback. worker starts the threads, watches the parent
 * process and the first loop to end, and reports through the end callback. On return the threads
 * are asked to stop and are joined.
 */
#include "tray/worker.hpp"

#include <pthread.h>

#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "daemon_link/client.hpp"
#include "daemon_link/events.hpp"
#include "util/log.hpp"

namespace fakton::tray {
namespace {

using daemon_link::ClientError;
using daemon_link::ClientResult;
using daemon_link::DaemonClient;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::string_view kNoClient = "brak portu w daemon.json";
// How long the event loop waits on the stream before it looks at its stop request again.
constexpr std::chrono::milliseconds kStreamSlice{250};

auto worker_logger() { return util::log::get(kWorkerLogTarget); }

// A wake-up for the status loop that keeps at most one pending wake-up.
class RefreshSignal {
public:
    // Several calls before the next wait leave one pending flag, so they cost one status request.
    void give() {
        std::lock_guard lock(mutex_);
        pending_ = true;
        changed_.notify_all();
    }
    // True when a wake-up came (and is taken); false at the deadline or on a stop request.
    bool wait_until(SteadyTime deadline, const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        // The flag is tested even when the stop request or the deadline comes, so a wake-up
        // already pending still returns true.
        if (!changed_.wait_until(lock, stop, deadline, [&] { return pending_; })) return false;
        pending_ = false;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool pending_ = false;
};

// The first loop that stopped, with its outcome.
class TaskEnd {
public:
    void set(std::string task, std::string outcome) {
        std::lock_guard lock(mutex_);
        if (!ended_) ended_ = std::pair(std::move(task), std::move(outcome));
        changed_.notify_all();
    }
    std::optional<std::pair<std::string, std::string>> wait_for(std::chrono::milliseconds period,
                                                                const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, stop, period, [&] { return ended_.has_value(); });
        return ended_;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<std::pair<std::string, std::string>> ended_;
};

// Guarded by shared_mutex_ in Worker and reached through with_shared. last_status_error holds the
// last warning logged, so that a daemon that stays away is not reported at every tick.
struct Shared {
    Signals signals;
    std::optional<StatusSnapshot> status;
    std::optional<std::string> last_status_error;
};

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

class Worker {
public:
    explicit Worker(const WorkerSetup& setup)
        : data_dir_(setup.data_dir), post_(setup.post), zone_(setup.zone), timings_(setup.timings) {}

    // Runs the operation under the lock and returns its result by value. The mutex is not
    // recursive, so an operation must not call with_shared or publish, and slow work belongs
    // outside it.
    template <class Operation>
    auto with_shared(Operation operation) {
        std::lock_guard lock(shared_mutex_);
        return operation(shared_);
    }

    void publish() {
        const TrayView current =
            with_shared([&](const Shared& shared) { return view(shared.status, shared.signals, now(), zone_); });
        // The state's lock is released before the callback runs; this second mutex keeps calls
        // from the three threads from overlapping.
        std::lock_guard lock(ui_mutex_);
        if (post_) post_(current);
    }

    void refresh_status() {
        // The request runs without the lock, so a slow daemon does not hold up the other threads.
        // The reply starts as the no-client error and is replaced once a client exists.
        std::expected<daemon_link::DaemonStatus, std::string> reply = std::unexpected(std::string(kNoClient));
        if (auto client = DaemonClient::from_data_dir(data_dir_)) {
            auto status = client->status();
            reply = status ? decltype(reply)(std::move(*status)) : std::unexpected(status.error().display());
        }
        std::optional<std::string> warning;
        bool connected = false;
        with_shared([&](Shared& shared) {
            if (!reply) {
                shared.status.reset();
                std::string message = "GET /status: " + reply.error();
                if (shared.last_status_error != message) {
                    shared.last_status_error = message;
                    warning = std::move(message);
                }
                return;
            }
            // True only on the step from no status to one, so the connection is logged once and
            // not at every refresh.
            connected = !shared.status.has_value();
            shared.status = StatusSnapshot{.status = std::move(*reply), .received_at = now()};
            shared.last_status_error.reset();
        });
        if (warning) worker_logger()->warn("{}", *warning);
        if (connected) worker_logger()->info("połączono z demonem");
        publish();
    }

    std::string status_loop(const std::stop_token& stop) {
        SteadyTime next_tick = std::chrono::steady_clock::now();
        while (!stop.stop_requested()) {
            // A wake-up leaves next_tick alone: with a period of 60 s, one at 10 s fetches at once
            // and the regular fetch still comes at 60 s. Only a passed deadline sets the next
            // tick.
            if (!refresh_.wait_until(next_tick, stop)) {
                if (stop.stop_requested()) break;
                next_tick = std::chrono::steady_clock::now() + timings_.status_period;
            }
            refresh_status();
        }
        return {};
    }

    std::string events_loop(const std::stop_token& stop) {
        std::optional<std::string> last_error;
        while (!stop.stop_requested()) {
            std::string error_text(kNoClient);
            if (auto client = DaemonClient::from_data_dir(data_dir_)) {
                auto stream = client->events();
                if (!stream) {
                    error_text = stream.error().display();
                } else {
                    last_error.reset();
                    // The state was cleared when the last stream ended, so a status is fetched
                    // without waiting for the tick.
                    refresh_.give();
                    error_text = follow(*stream, stop);
                    if (stop.stop_requested()) break;
                }
            }
            if (last_error != error_text) {
                worker_logger()->warn(
                    "strumień zdarzeń: {}; ponawiam co {} s", error_text,
                    std::chrono::duration_cast<std::chrono::seconds>(timings_.reconnect_delay).count());
                last_error = error_text;
            }
            with_shared([](Shared& shared) {
                shared.status.reset();
                shared.signals.disconnected();
            });
            publish();
            // A sleep that a stop request can cut short: these objects are local and the condition
            // is always false, so only the delay or the stop ends it.
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock lock(mutex);
            never.wait_for(lock, stop, timings_.reconnect_delay, [] { return false; });
        }
        return {};
    }

    std::string action_loop(const std::stop_token& stop, ActionQueue& actions) {
        while (auto action = actions.pop(stop)) run_action(*action);
        return stop.stop_requested() ? std::string() : std::string("kolejka akcji zamknięta");
    }

    void run_action(Action action) {
        // Stays in place when no client can be made, so the action still ends in a notice.
        ClientResult<void> outcome = std::unexpected(ClientError::not_running());
        if (auto client = DaemonClient::from_data_dir(data_dir_)) {
            if (action == Action::Shutdown) {
                worker_logger()->info("Zatrzymaj pracę w tle: POST /shutdown");
                outcome = client->shutdown();
                if (!outcome) worker_logger()->warn("Zatrzymaj pracę w tle: {}", outcome.error().display());
            } else {
                outcome = client->sync_now(std::nullopt);
                if (!outcome) worker_logger()->warn("Synchronizuj teraz: {}", outcome.error().display());
            }
        }
        with_shared([&](Shared& shared) {
            if (action == Action::Shutdown)
                shared.signals.shutdown_requested(outcome);
            else
                shared.signals.sync_requested(outcome);
        });
        publish();
    }

private:
    static std::chrono::system_clock::time_point now() { return std::chrono::system_clock::now(); }

    // Folds the stream's events in as they come; every event already received is taken before
    // the status loop is woken, so a burst of events costs one status request. The text says
    // why the stream ended (empty on a stop request).
    std::string follow(daemon_link::EventStream& stream, const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            // This wait lasts up to 250 ms, so a stop request is looked at about four times a
            // second on a quiet stream; the inner loop then uses the present time as its deadline
            // and takes only what is already there.
            auto item = stream.next_until(std::chrono::steady_clock::now() + kStreamSlice);
            bool refresh = false;
            bool redraw = false;
            while (auto* event = std::get_if<daemon_link::SseEvent>(&item)) {
                const bool wants_status =
                    with_shared([&](Shared& shared) { return shared.signals.apply(event->event, event->data); });
                (wants_status ? refresh : redraw) = true;
                item = stream.next_until(std::chrono::steady_clock::now());
            }
            if (redraw) publish();
            if (refresh) refresh_.give();
            if (std::holds_alternative<daemon_link::EventStream::End>(item)) return "demon zamknął strumień zdarzeń";
            if (const auto* error = std::get_if<ClientError>(&item)) return error->display();
        }
        return {};
    }

    std::filesystem::path data_dir_;
    std::mutex shared_mutex_;
    Shared shared_;
    RefreshSignal refresh_;
    std::mutex ui_mutex_;
    std::function<void(TrayView)> post_;
    const date::time_zone* zone_;
    WorkerTimings timings_;
};

}  // namespace

void ActionQueue::push(Action action) {
    std::lock_guard lock(mutex_);
    // An action pushed after close is dropped silently.
    if (closed_) return;
    actions_.push_back(action);
    changed_.notify_all();
}

std::optional<Action> ActionQueue::pop(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return !actions_.empty() || closed_; });
    // Actions queued before a close or a stop are still handed out; null comes only when none is
    // left.
    if (actions_.empty()) return std::nullopt;
    const Action next = actions_.front();
    actions_.pop_front();
    return next;
}

void ActionQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

void worker(const WorkerSetup& setup, const std::stop_token& stop) {
    auto state = std::make_shared<Worker>(setup);
    TaskEnd task_end;
    // Declared after task_end, so destroyed first: each jthread requests a stop and joins while
    // the TaskEnd its lambda refers to still exists.
    std::vector<std::jthread> tasks;
    const auto task = [&](std::string name, const char* thread_name, auto body) {
        tasks.emplace_back([&task_end, state, name = std::move(name), thread_name, body](const std::stop_token& own) {
            name_thread(thread_name);
            std::string outcome;
            try {
                outcome = body(*state, own);
            } catch (const std::exception& e) {
                outcome = std::string("wyjątek: ") + e.what();
            }
            // An end that was asked for is not reported; a loop that stops by itself is, and an
            // empty outcome gets a default text.
            if (!own.stop_requested()) task_end.set(name, outcome.empty() ? std::string("koniec pętli") : outcome);
        });
    };
    try {
        task("statusu", "fakton-tray-sta", [](Worker& w, const std::stop_token& own) { return w.status_loop(own); });
        task("zdarzeń", "fakton-tray-evt", [](Worker& w, const std::stop_token& own) { return w.events_loop(own); });
        ActionQueue* actions = setup.actions;
        task("akcji menu", "fakton-tray-act", [actions](Worker& w, const std::stop_token& own) {
            // Without a queue this task ends at once, which ends worker with code 1.
            if (actions == nullptr) return std::string("brak kolejki akcji");
            return w.action_loop(own, *actions);
        });
    } catch (const std::system_error& e) {
        // Threads already started are stopped and joined on return.
        worker_logger()->error("nie udało się uruchomić zadań roboczych: {}", e.what());
        if (setup.end) setup.end(1);
        return;
    }
    while (!stop.stop_requested()) {
        // A vanished parent is a normal end with code 0, a finished loop an error with code 1, and
        // a stop request returns without calling end.
        if (!setup.parent.alive()) {
            worker_logger()->info("demon (PID {}) zakończył pracę; zamykam ikonę", setup.parent.pid());
            if (setup.end) setup.end(0);
            return;
        }
        // Doubles as the pause between two checks of the parent, cut short by a loop's end or a
        // stop.
        if (auto ended = task_end.wait_for(setup.timings.parent_period, stop)) {
            worker_logger()->error("zadanie {} zakończyło się: {}", ended->first, ended->second);
            if (setup.end) setup.end(1);
            return;
        }
    }
}

}  // namespace fakton::tray
