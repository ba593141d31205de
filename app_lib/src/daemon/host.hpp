#pragma once

// The desktop program's supervisor of background work: what it tells the window
// (`HostState`, the payload of "daemon:host-state"), the window's requests to it
// (`HostCommand`), the relay of a connected daemon's events, the daemon phase that finds,
// starts, follows and stops a daemon, and the in-process phase in which the desktop process
// does the work itself.
//
// The supervisor is one thread. Every wait of it is one wait on its `Bell`, which the command
// queue, the environment watch and an open event stream ring; after a wait it looks at each
// source in an order that rotates from pass to pass, so none is starved.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "app_state/recovery_notice.hpp"
#include "daemon_link/lifecycle.hpp"
#include "records/enum_codes.hpp"
#include "records/json_record.hpp"
#include "util/clock.hpp"

namespace fakton::core_events {
class EventSink;
}
namespace fakton::background {
class BackgroundWork;
}
namespace fakton::daemon_link {
class EventStream;
}

namespace fakton::daemon {

struct HostState {
    // Looking for, adopting or starting a daemon; the value the state starts with.
    struct Starting {
        bool operator==(const Starting&) const = default;
    };
    // A daemon serves and its events are relayed; `hosted` when it follows a parent process.
    struct Running {
        std::uint32_t pid = 0;
        std::string version;
        std::chrono::system_clock::time_point started_at;
        bool hosted = false;
        bool operator==(const Running&) const = default;
    };
    struct Disconnected {
        bool operator==(const Disconnected&) const = default;
    };
    struct Stopping {
        bool operator==(const Stopping&) const = default;
    };
    struct Stopped {
        bool operator==(const Stopped&) const = default;
    };
    // No daemon is used now; `reason` is a Polish sentence for the user.
    struct Unavailable {
        std::string reason;
        bool operator==(const Unavailable&) const = default;
    };
    // Hosting a daemon is switched off by the desktop's setting.
    struct Disabled {
        std::string reason;
        bool operator==(const Disabled&) const = default;
    };

    std::variant<Starting, Running, Disconnected, Stopping, Stopped, Unavailable, Disabled> state;
    bool operator==(const HostState&) const = default;
};

// The state written out for developers: the variant's name and its fields.
std::string debug_text(const HostState& state);

enum class HostCommand : std::uint8_t { Start, Stop };

// What the supervisor's single thread waits on: anything it follows rings it. A ring that
// comes while nobody waits is kept for the next wait.
class Bell {
public:
    void ring();
    // Ends at a ring (one kept from before ends it at once), or after `timeout` on the clock;
    // without a time-out only a ring ends it.
    void wait(const util::Clock& clock, std::optional<std::chrono::milliseconds> timeout);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool rung_ = false;
    std::optional<std::stop_source> sleeper_;
};

// Rings the attached bells; shared by the channels below.
class Ringer {
public:
    void attach(std::weak_ptr<Bell> bell);
    void ring_all();

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<Bell>> bells_;
};

// One latest value with any number of readers; a reader sees whether it changed since it last
// looked, and whether the sending end is gone.
template <class T>
class Watch {
public:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        T value;
        std::uint64_t version = 0;
        bool closed = false;
        Ringer ringer;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
            std::lock_guard lock(shared_->mutex);
            seen_ = shared_->version;
        }
        // The current value, now counted as seen.
        T borrow_and_update() {
            std::lock_guard lock(shared_->mutex);
            seen_ = shared_->version;
            return shared_->value;
        }
        [[nodiscard]] T current() const {
            std::lock_guard lock(shared_->mutex);
            return shared_->value;
        }
        [[nodiscard]] bool has_changed() const {
            std::lock_guard lock(shared_->mutex);
            return shared_->version != seen_;
        }
        [[nodiscard]] bool closed() const {
            std::lock_guard lock(shared_->mutex);
            return shared_->closed;
        }
        // Waits up to `limit` (real time) for a value not yet seen; false when none came.
        bool wait_changed(std::chrono::milliseconds limit) {
            std::unique_lock lock(shared_->mutex);
            return shared_->changed.wait_for(lock, limit, [&] {
                return shared_->version != seen_ || shared_->closed;
            }) && shared_->version != seen_;
        }
        void attach(std::weak_ptr<Bell> bell) { shared_->ringer.attach(std::move(bell)); }

    private:
        std::shared_ptr<Shared> shared_;
        std::uint64_t seen_ = 0;
    };

    class Sender {
    public:
        explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        ~Sender() {
            if (!shared_) return;
            {
                std::lock_guard lock(shared_->mutex);
                shared_->closed = true;
                shared_->changed.notify_all();
            }
            shared_->ringer.ring_all();
        }
        // Stores the value unless it equals the current one; true when stored (readers woken).
        // `on_store` runs under the write lock just before the value is stored.
        bool send_if_changed(T value, const std::function<void(const T&)>& on_store = {}) {
            {
                std::lock_guard lock(shared_->mutex);
                if (shared_->value == value) return false;
                if (on_store) on_store(value);
                shared_->value = std::move(value);
                ++shared_->version;
                shared_->changed.notify_all();
            }
            shared_->ringer.ring_all();
            return true;
        }
        // Stores the value even when it equals the current one: readers see a change.
        void send_always(T value) {
            {
                std::lock_guard lock(shared_->mutex);
                shared_->value = std::move(value);
                ++shared_->version;
                shared_->changed.notify_all();
            }
            shared_->ringer.ring_all();
        }
        [[nodiscard]] Receiver subscribe() const { return Receiver(shared_); }

    private:
        std::shared_ptr<Shared> shared_;
    };

    static std::pair<Sender, Receiver> channel(T initial) {
        auto shared = std::make_shared<Shared>();
        shared->value = std::move(initial);
        return {Sender(shared), Receiver(shared)};
    }
};

using EnvironmentWatch = Watch<records::KsefEnvironment>;
using StateWatch = Watch<HostState>;

// The window's commands: an unbounded queue with any number of senders and one receiver; it
// is closed once every sender is gone.
class CommandQueue {
public:
    struct Shared {
        std::mutex mutex;
        std::deque<HostCommand> queued;
        bool closed = false;
        Ringer ringer;
    };
    class Sender {
    public:
        void send(HostCommand command) const;

    private:
        friend class CommandQueue;
        struct Closer;
        std::shared_ptr<Shared> shared_;
        std::shared_ptr<Closer> closer_;
    };
    class Receiver {
    public:
        // A queued command; none when nothing is queued; `closed` set once the queue is empty
        // and every sender gone.
        std::optional<HostCommand> try_take(bool& closed);
        void attach(std::weak_ptr<Bell> bell) { shared_->ringer.attach(std::move(bell)); }

    private:
        friend class CommandQueue;
        std::shared_ptr<Shared> shared_;
    };
    static std::pair<Sender, Receiver> channel();
};

// Publishing: a state equal to the current one is not stored (no log line, no wake-up);
// otherwise one log line, then the value. True when it was stored.
bool publish(StateWatch::Sender& states, HostState state);

using RecoveredCallback = std::function<void(app_state::SendingRecoveredPayload)>;

// Passes one daemon event to the sink under its kind; a name no kind has is logged and dropped.
void relay(core_events::EventSink& sink, std::string_view name, const nlohmann::json& data);

// The relay of one daemon connection, run in steps inside the supervisor's wait: it opens the
// stream, takes the daemon's parked recovery notice (up to 3 attempts 1 s apart) and then
// relays every event in arrival order.
class EventFollower {
public:
    EventFollower(daemon_link::DaemonClient client, std::shared_ptr<core_events::EventSink> sink,
                  RecoveredCallback on_recovered, std::shared_ptr<Bell> bell, std::shared_ptr<const util::Clock> clock);
    ~EventFollower();
    EventFollower(const EventFollower&) = delete;
    EventFollower& operator=(const EventFollower&) = delete;

    // Does what is due now without waiting for the daemon; the result once the relay is over:
    // success when the daemon closed the stream, the error when it could not be opened or broke.
    std::optional<daemon_link::ClientResult<void>> step();
    // How long the next wait may last before `step` has something due (none: until a ring).
    [[nodiscard]] std::optional<std::chrono::milliseconds> due_in() const;

private:
    void take_notice_attempt();

    daemon_link::DaemonClient client_;
    std::shared_ptr<core_events::EventSink> sink_;
    RecoveredCallback on_recovered_;
    std::shared_ptr<Bell> bell_;
    std::shared_ptr<const util::Clock> clock_;
    std::unique_ptr<daemon_link::EventStream> stream_;
    bool opened_ = false;
    int notice_attempt_ = 0;  // the attempts made; 0 before the first
    bool notice_done_ = false;
    std::optional<std::chrono::steady_clock::time_point> retry_at_;
};

// The relay of one connection run to its end on the calling thread, with nothing else to
// wait for.
daemon_link::ClientResult<void> follow_events(daemon_link::DaemonClient client,
                                              std::shared_ptr<core_events::EventSink> sink,
                                              RecoveredCallback on_recovered,
                                              const std::shared_ptr<const util::Clock>& clock = util::real_clock());

enum class RecoveryStage : std::uint8_t { Idle, Reinstalled, Broken };

inline constexpr std::string_view kRepairedNotice =
    "Proces pracy w tle nie uruchomił się ze wpisu startowego, więc Fakton zainstalowała wpis ponownie. Proces już "
    "działa.";

// The repair state of the login-start entry, shared by the supervisor and the desktop shell.
// Every field sits behind one mutex, held only for the length of one operation; `lock_mode`
// is the separate lock of a background-mode change, never taken while that mutex is held.
class EntryRecovery {
public:
    [[nodiscard]] std::unique_lock<std::mutex> lock_mode();
    void set_notice(std::optional<std::string> text);
    // Reinstalled: Broken with that notice, true; otherwise nothing changes, false.
    bool mark_broken(std::string notice);
    void confirm_repaired();
    void confirm_on_connect();
    void reset();
    [[nodiscard]] std::optional<std::string> notice() const;

    [[nodiscard]] RecoveryStage stage() const;
    [[nodiscard]] bool check_on_connect() const;
    void set_check_on_connect(bool value);
    [[nodiscard]] std::uint8_t job_exits() const;
    void set_job_exits(std::uint8_t value);
    void add_job_exit();
    // At `count` or more: cleared, true; otherwise false.
    bool take_job_exits_at(std::uint8_t count);
    // Idle: becomes Reinstalled (check flag and job exits cleared), true; otherwise false.
    bool begin_reinstall();

private:
    mutable std::mutex mutex_;
    std::mutex mode_lock_;
    std::optional<std::string> notice_;
    bool check_on_connect_ = false;
    RecoveryStage stage_ = RecoveryStage::Idle;
    std::uint8_t job_exits_ = 0;
};

// The waits of the supervisor; tests shorten the ones that pass in real time.
struct HostTimes {
    std::chrono::milliseconds retry{5'000};
    std::chrono::milliseconds quick_connection{60'000};
    std::chrono::milliseconds stop_wait{40'000};
    std::chrono::milliseconds entry_wait{10'000};
    std::chrono::milliseconds stream_after_stop{2'000};
    std::chrono::milliseconds work_grace{30'000};
    std::chrono::milliseconds entry_late{180'000};
    daemon_link::LifecycleTimes lifecycle{};
};

struct HostConfig {
    std::filesystem::path data_dir;
    std::string app_version;
    std::optional<std::filesystem::path> cli_path;
    std::optional<std::string> disabled_reason;
    std::shared_ptr<std::atomic<bool>> quitting = std::make_shared<std::atomic<bool>>(false);
    // Starts the in-process work.
    std::function<background::BackgroundWork()> spawn_work;
    RecoveredCallback on_recovered;
    // Whether the daemon is to be started through the login-start entry. The repair asks it
    // again while holding the recovery's mode lock, so it must not take that lock itself.
    std::function<bool()> launch_via_entry;
    std::shared_ptr<const daemon_link::Entry> entry;
    std::shared_ptr<EntryRecovery> recovery = std::make_shared<EntryRecovery>();
    std::uint32_t app_pid = 0;
    std::shared_ptr<const util::Clock> clock = util::real_clock();
    HostTimes times{};
};

struct Plan {
    enum class Kind : std::uint8_t { Adopt, Restart, Absent, Busy };
    Kind kind = Kind::Absent;
    std::string reason;  // Restart, Busy
    bool operator==(const Plan&) const = default;
};

// What to do with the daemon found (or none) for the current environment and version.
Plan plan(const daemon_link::DaemonStatus* found, records::KsefEnvironment env, std::string_view app_version);

// Stopped when the stop released the data directory; else Unavailable (logged at error).
HostState stopped_state(bool stopped, std::uint32_t pid);

struct PhaseOutcome {
    struct Show {
        HostState state;
    };
    struct EntryPending {
        std::string message;
    };
    struct Exit {};
    std::variant<Show, EntryPending, Exit> value;
};

// What the supervisor's phases share: the configuration, the sources it waits on and the
// state it publishes.
struct HostLinks {
    HostConfig config;
    EnvironmentWatch::Receiver environment;
    CommandQueue::Receiver commands;
    std::shared_ptr<core_events::EventSink> sink;
    StateWatch::Sender states;
    std::shared_ptr<Bell> bell = std::make_shared<Bell>();
};

// Finds, adopts, starts, follows or stops a daemon until the outcome is known.
PhaseOutcome daemon_phase(HostLinks& links);

// The supervisor for the desktop program's whole life; returns once the command queue or the
// environment watch is closed, or `quitting` was seen.
void supervise(HostConfig config, EnvironmentWatch::Receiver environment, CommandQueue::Receiver commands,
               std::shared_ptr<core_events::EventSink> sink, StateWatch::Sender states);
// The same, with the state's sender handed back to `states` when it returns or throws, so the
// caller can publish once more after a failure.
void supervise_lending(HostConfig config, EnvironmentWatch::Receiver environment, CommandQueue::Receiver commands,
                       std::shared_ptr<core_events::EventSink> sink, StateWatch::Sender& states);

// The lines of this module go to this target.
inline constexpr std::string_view kHostLogTarget = "app_lib::daemon::host";

}  // namespace fakton::daemon

namespace fakton::records {
// Written only: "state" with the variant's name in lower case, then its fields.
template <>
struct JsonCodec<daemon::HostState> {
    static void write(const daemon::HostState& value, nlohmann::json& out);
    static void write(const daemon::HostState& value, nlohmann::ordered_json& out);
};
}  // namespace fakton::records
