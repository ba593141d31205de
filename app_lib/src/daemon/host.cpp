/*
 * Turns a supervisor state into JSON and log text, and supplies the parts that its waiting thread
 * is built from. Commands and watched values change shared data under their own mutex and then
 * ring the attached bells, so a woken thread finds the change when it looks. The event follower is
 * driven by turns: `step` does what is due, `due_in` says how long the next `Bell::wait` may last,
 * and `follow_events` is that loop in its smallest form. The rest keeps the login entry's repair
 * stage and decides whether a found daemon is adopted, restarted or left to finish.
 */
#include "daemon/host.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "app_state/app_state.hpp"
#include "core_events/payload.hpp"
#include "core_events/sinks.hpp"
#include "daemon_link/events.hpp"
#include "util/log.hpp"
#include "util/rfc3339.hpp"

namespace fakton::daemon {
namespace {

// One template serves both nlohmann::json and ordered_json, so the two `write` overloads below
// cannot drift apart in their members. Whatever `out` held before is discarded.
template <class J>
void write_host_state(const daemon::HostState& value, J& out) {
    using State = daemon::HostState;
    out = J::object();
    auto put = [&out](std::string_view key, J element) {
        records::detail::append_member(out, key, std::move(element));
    };
    std::visit(
        [&]<class V>(const V& v) {
            if constexpr (std::is_same_v<V, State::Starting>) {
                put("state", "starting");
            } else if constexpr (std::is_same_v<V, State::Running>) {
                put("state", "running");
                put("pid", v.pid);
                put("version", v.version);
                put("started_at", util::format_rfc3339_utc(v.started_at));
                put("hosted", v.hosted);
            } else if constexpr (std::is_same_v<V, State::Disconnected>) {
                put("state", "disconnected");
            } else if constexpr (std::is_same_v<V, State::Stopping>) {
                put("state", "stopping");
            } else if constexpr (std::is_same_v<V, State::Stopped>) {
                put("state", "stopped");
            } else if constexpr (std::is_same_v<V, State::Unavailable>) {
                put("state", "unavailable");
                put("reason", v.reason);
            } else {
                // Stops the build when the variant gains an alternative without a branch here,
                // instead of writing it out as "disabled".
                static_assert(std::is_same_v<V, State::Disabled>);
                put("state", "disabled");
                put("reason", v.reason);
            }
        },
        value.state);
}

}  // namespace
}  // namespace fakton::daemon

namespace fakton::records {

void JsonCodec<daemon::HostState>::write(const daemon::HostState& value, nlohmann::json& out) {
    daemon::write_host_state(value, out);
}

void JsonCodec<daemon::HostState>::write(const daemon::HostState& value, nlohmann::ordered_json& out) {
    daemon::write_host_state(value, out);
}

}  // namespace fakton::records

namespace fakton::daemon {

namespace {
auto host_log() { return util::log::get(kHostLogTarget); }
// Counts the first try, so a notice gets at most two retries.
constexpr int kNoticeAttempts = 3;
}  // namespace

// The last branch takes whatever type is left, so a new alternative needs a branch of its own
// before it. The doubled braces are fmt's escape for a literal brace.
std::string debug_text(const HostState& state) {
    using State = HostState;
    return std::visit(
        []<class V>(const V& v) -> std::string {
            if constexpr (std::is_same_v<V, State::Starting>) {
                return "Starting";
            } else if constexpr (std::is_same_v<V, State::Running>) {
                return fmt::format("Running {{ pid: {}, version: \"{}\", started_at: {}, hosted: {} }}", v.pid,
                                   v.version, util::format_rfc3339_utc(v.started_at), v.hosted);
            } else if constexpr (std::is_same_v<V, State::Disconnected>) {
                return "Disconnected";
            } else if constexpr (std::is_same_v<V, State::Stopping>) {
                return "Stopping";
            } else if constexpr (std::is_same_v<V, State::Stopped>) {
                return "Stopped";
            } else if constexpr (std::is_same_v<V, State::Unavailable>) {
                return fmt::format("Unavailable {{ reason: \"{}\" }}", v.reason);
            } else {
                return fmt::format("Disabled {{ reason: \"{}\" }}", v.reason);
            }
        },
        state.state);
}

// Covers all three situations of the waiter: the flag serves one that has not begun to wait, the
// condition variable an untimed wait, and the stop request a timed one. `request_stop` runs
// registered stop callbacks on this thread while `mutex_` is held, so such a callback must not use
// this bell.
void Bell::ring() {
    std::lock_guard lock(mutex_);
    rung_ = true;
    changed_.notify_all();
    if (sleeper_) sleeper_->request_stop();
}

void Bell::wait(const util::Clock& clock, std::optional<std::chrono::milliseconds> timeout) {
    std::unique_lock lock(mutex_);
    // Several rings before a wait count as one: the flag holds no number, so after a wait the
    // caller has to look at all its sources and not expect one wake-up per change.
    if (std::exchange(rung_, false)) return;
    if (!timeout) {
        changed_.wait(lock, [&] { return rung_; });
        rung_ = false;
        return;
    }
    // The copy in `sleeper_` shares its stop state with `source`, so a ring from another thread
    // reaches this sleep. It is stored before the mutex is released; a ring in between therefore
    // stops the token before the sleep begins and is not missed.
    std::stop_source source;
    sleeper_ = source;
    // The mutex must be free during the sleep, or `ring` would block until the time-out instead of
    // ending it.
    lock.unlock();
    // The clock's sleep, so virtual time in tests runs the timers; a ring cuts it short.
    (void)clock.sleep_for(*timeout, source.get_token());
    lock.lock();
    sleeper_.reset();
    // Also clears a ring that came after the sleep ended but before the mutex was taken again.
    // Nothing is lost, as the caller checks its sources after this returns.
    rung_ = false;
}

void Ringer::attach(std::weak_ptr<Bell> bell) {
    std::lock_guard lock(mutex_);
    bells_.push_back(std::move(bell));
}

void Ringer::ring_all() {
    // Live bells are gathered under the mutex and rung after it is released, so a bell's own mutex
    // is never taken inside the ringer's. The shared pointers keep each bell alive until it has
    // been rung.
    std::vector<std::shared_ptr<Bell>> live;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(bells_, [](const std::weak_ptr<Bell>& bell) { return bell.expired(); });
        for (auto& bell : bells_)
            if (auto held = bell.lock()) live.push_back(std::move(held));
    }
    for (auto& bell : live) bell->ring();
}

// Copies of a `Sender` share one Closer, so this destructor runs when the last copy goes. It holds
// `shared` itself, which keeps the queue's data alive while the queue is marked closed, and it
// rings so that a waiting receiver notices the end.
struct CommandQueue::Sender::Closer {
    std::shared_ptr<Shared> shared;
    ~Closer() {
        {
            std::lock_guard lock(shared->mutex);
            shared->closed = true;
        }
        shared->ringer.ring_all();
    }
};

// The command is queued before the ring, so a receiver woken by it finds the command. The mutex is
// released first, so the woken thread does not run into it.
void CommandQueue::Sender::send(HostCommand command) const {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->queued.push_back(command);
    }
    shared_->ringer.ring_all();
}

// Commands left behind by departed senders are still delivered. With one Stop queued and no sender
// left, the first call returns Stop with `closed` false, and the second returns nothing with
// `closed` true.
std::optional<HostCommand> CommandQueue::Receiver::try_take(bool& closed) {
    std::lock_guard lock(shared_->mutex);
    closed = false;
    if (!shared_->queued.empty()) {
        const HostCommand command = shared_->queued.front();
        shared_->queued.pop_front();
        return command;
    }
    closed = shared_->closed;
    return std::nullopt;
}

std::pair<CommandQueue::Sender, CommandQueue::Receiver> CommandQueue::channel() {
    auto shared = std::make_shared<Shared>();
    Sender sender;
    sender.shared_ = shared;
    // Built in place: a temporary Closer would close the queue as it goes.
    sender.closer_ = std::shared_ptr<Sender::Closer>(new Sender::Closer{shared});
    Receiver receiver;
    receiver.shared_ = shared;
    return {std::move(sender), std::move(receiver)};
}

bool publish(StateWatch::Sender& states, HostState state) {
    // This callback runs while the watch's mutex is held, so log lines come in the order the
    // states are stored. It must not read from or send to the same watch, which would deadlock.
    return states.send_if_changed(std::move(state), [](const HostState& stored) {
        const auto logger = host_log();
        if (std::holds_alternative<HostState::Starting>(stored.state) ||
            std::holds_alternative<HostState::Stopping>(stored.state)) {
            logger->debug("Praca w tle: {}", debug_text(stored));
        } else if (std::holds_alternative<HostState::Disconnected>(stored.state)) {
            logger->warn("Praca w tle: demon rozłączony, ponawianie");
        } else {
            logger->info("Praca w tle: {}", debug_text(stored));
        }
    });
}

void relay(core_events::EventSink& sink, std::string_view name, const nlohmann::json& data) {
    const auto kind = records::Event::from_name(name);
    if (!kind) {
        host_log()->warn("Zdarzenie demona spoza rejestru pominięte: {}", name);
        return;
    }
    sink.emit(*kind, data);
}

EventFollower::EventFollower(daemon_link::DaemonClient client, std::shared_ptr<core_events::EventSink> sink,
                             RecoveredCallback on_recovered, std::shared_ptr<Bell> bell,
                             std::shared_ptr<const util::Clock> clock)
    : client_(std::move(client)),
      sink_(std::move(sink)),
      on_recovered_(std::move(on_recovered)),
      bell_(std::move(bell)),
      clock_(std::move(clock)) {}

// Defined here because the header only forward-declares `EventStream`, and destroying the
// `unique_ptr` needs the complete type.
EventFollower::~EventFollower() = default;

// An answer of any kind ends the attempts, even an empty one; only an error leads to another. An
// empty answer on the first attempt is ordinary and goes unlogged, while after a failed attempt it
// earns a warning. Errors on attempts 1 and 2 set a retry one second ahead, and an error on
// attempt 3 gives up so that the relay can go on.
void EventFollower::take_notice_attempt() {
    ++notice_attempt_;
    retry_at_.reset();
    auto taken = client_.take_recovery_notice<app_state::SendingRecoveredPayload>();
    if (taken) {
        notice_done_ = true;
        if (const auto& notice = *taken) {
            if (on_recovered_) on_recovered_(*notice);
            sink_->emit(records::Event::KsefSendingRecovered, core_events::to_payload(*notice));
        } else if (notice_attempt_ > 1) {
            host_log()->warn(
                "Powiadomienie demona o odzyskiwaniu 'sending': po nieudanej próbie demon nie ma kopii; mogło "
                "przepaść ze zgubioną odpowiedzią");
        }
        return;
    }
    host_log()->warn("Powiadomienie demona o odzyskiwaniu 'sending' nieodebrane (próba {}/{}): {}", notice_attempt_,
                     kNoticeAttempts, taken.error().display());
    if (notice_attempt_ >= kNoticeAttempts) {
        notice_done_ = true;
    } else {
        retry_at_ = clock_->steady_now() + std::chrono::milliseconds(1'000);
    }
}

// An empty result means "call again after the next wait". Once a result is returned the follower
// is finished and must not be stepped again: `opened_` is set before the attempt to open, so a
// failed open is not repeated and leaves `stream_` null.
std::optional<daemon_link::ClientResult<void>> EventFollower::step() {
    if (!opened_) {
        opened_ = true;
        auto opened = client_.events();
        if (!opened) return daemon_link::ClientResult<void>(std::unexpected(std::move(opened.error())));
        stream_ = std::make_unique<daemon_link::EventStream>(std::move(*opened));
        // Events that come while the notice is taken wait in the stream.
        stream_->on_arrival([bell = std::weak_ptr<Bell>(bell_)] {
            if (auto held = bell.lock()) held->ring();
        });
    }
    // No event is relayed until the notice is taken or given up, so a parked notice reaches the
    // window ahead of newer events. After a failed attempt the loop comes round once more and
    // leaves through the `retry_at_` check.
    while (!notice_done_) {
        if (retry_at_ && clock_->steady_now() < *retry_at_) return std::nullopt;
        take_notice_attempt();
    }
    // A bounded batch, so a flood of events does not keep the other waits out.
    for (int taken = 0; taken < 64; ++taken) {
        // A deadline already in the past makes this a poll: it takes an item that is there and
        // otherwise reports TimedOut.
        auto item = stream_->next_until(std::chrono::steady_clock::time_point::min());
        if (std::holds_alternative<daemon_link::EventStream::TimedOut>(item)) return std::nullopt;
        if (std::holds_alternative<daemon_link::EventStream::End>(item)) return daemon_link::ClientResult<void>();
        if (auto* error = std::get_if<daemon_link::ClientError>(&item))
            return daemon_link::ClientResult<void>(std::unexpected(std::move(*error)));
        auto& event = std::get<daemon_link::SseEvent>(item);
        const bool recovered = event.event == records::Event(records::Event::KsefSendingRecovered).name();
        if (recovered) {
            // An unreadable payload only skips the callback. The event is still relayed as it
            // came, and the daemon's copy is still taken below.
            auto notice = records::read_json_value<app_state::SendingRecoveredPayload>(event.data);
            if (!notice) {
                host_log()->warn("Nieczytelne ksef:sending-recovered od demona: {}", notice.error());
            } else if (on_recovered_) {
                on_recovered_(std::move(*notice));
            }
        }
        relay(*sink_, event.event, event.data);
        if (recovered) {
            // The window has it now; the daemon's copy would show it again at the next connection.
            if (auto copy = client_.take_recovery_notice_json(); !copy) {
                host_log()->warn(
                    "Kopia powiadomienia o odzyskiwaniu w demonie nieodebrana, następne połączenie pokaże je "
                    "ponownie: {}",
                    copy.error().display());
            }
        }
    }
    // Reached only after a full batch. Ringing the own bell makes the next wait end at once, so a
    // backlog goes on without a new arrival: of 100 waiting events, 64 go now and 36 in the next
    // step.
    bell_->ring();
    return std::nullopt;
}

// Zero before the first step, so that the stream is opened without delay. Once the notice is
// settled there is no timer left, and the stream's arrivals ring the bell instead.
std::optional<std::chrono::milliseconds> EventFollower::due_in() const {
    if (!opened_) return std::chrono::milliseconds(0);
    if (notice_done_ || !retry_at_) return std::nullopt;
    const auto now = clock_->steady_now();
    if (now >= *retry_at_) return std::chrono::milliseconds(0);
    // Rounded up so that the wait does not end just short of the retry time: with 0.4 ms left it
    // gives 1 ms, where cutting off would give 0 and spin through steps that do nothing.
    return std::chrono::ceil<std::chrono::milliseconds>(*retry_at_ - now);
}

daemon_link::ClientResult<void> follow_events(daemon_link::DaemonClient client,
                                              std::shared_ptr<core_events::EventSink> sink,
                                              RecoveredCallback on_recovered,
                                              const std::shared_ptr<const util::Clock>& clock) {
    auto bell = std::make_shared<Bell>();
    EventFollower follower(std::move(client), std::move(sink), std::move(on_recovered), bell, clock);
    while (true) {
        if (auto done = follower.step()) return std::move(*done);
        bell->wait(*clock, follower.due_in());
    }
}

std::unique_lock<std::mutex> EntryRecovery::lock_mode() { return std::unique_lock(mode_lock_); }

void EntryRecovery::set_notice(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    notice_ = std::move(text);
}

// Outside Reinstalled the given notice is dropped, so a second failure report does not replace the
// first one's text. Broken is left only through `reset`.
bool EntryRecovery::mark_broken(std::string notice) {
    std::lock_guard lock(mutex_);
    if (stage_ != RecoveryStage::Reinstalled) return false;
    stage_ = RecoveryStage::Broken;
    notice_ = std::move(notice);
    return true;
}

// The stage stays Reinstalled, so `begin_reinstall` keeps refusing until `reset`, and a later
// `mark_broken` can still replace this notice.
void EntryRecovery::confirm_repaired() {
    std::lock_guard lock(mutex_);
    if (stage_ == RecoveryStage::Reinstalled) notice_ = std::string(kRepairedNotice);
}

void EntryRecovery::confirm_on_connect() {
    std::lock_guard lock(mutex_);
    // The flag is used up by the first connection whatever the stage is, so later connections do
    // not set the notice again.
    const bool check = std::exchange(check_on_connect_, false);
    if (check && stage_ == RecoveryStage::Reinstalled) notice_ = std::string(kRepairedNotice);
}

void EntryRecovery::reset() {
    std::lock_guard lock(mutex_);
    notice_.reset();
    check_on_connect_ = false;
    stage_ = RecoveryStage::Idle;
    job_exits_ = 0;
}

std::optional<std::string> EntryRecovery::notice() const {
    std::lock_guard lock(mutex_);
    return notice_;
}

RecoveryStage EntryRecovery::stage() const {
    std::lock_guard lock(mutex_);
    return stage_;
}

bool EntryRecovery::check_on_connect() const {
    std::lock_guard lock(mutex_);
    return check_on_connect_;
}

void EntryRecovery::set_check_on_connect(bool value) {
    std::lock_guard lock(mutex_);
    check_on_connect_ = value;
}

std::uint8_t EntryRecovery::job_exits() const {
    std::lock_guard lock(mutex_);
    return job_exits_;
}

void EntryRecovery::set_job_exits(std::uint8_t value) {
    std::lock_guard lock(mutex_);
    job_exits_ = value;
}

void EntryRecovery::add_job_exit() {
    std::lock_guard lock(mutex_);
    // Stays at 255, since wrapping to 0 would lose the whole count.
    if (job_exits_ < 255) ++job_exits_;
}

// Comparing and clearing under one lock keeps an exit added by another thread from being wiped
// uncounted. With `count` 3, two exits give false and stay counted; a third gives true and starts
// again from 0.
bool EntryRecovery::take_job_exits_at(std::uint8_t count) {
    std::lock_guard lock(mutex_);
    if (job_exits_ < count) return false;
    job_exits_ = 0;
    return true;
}

bool EntryRecovery::begin_reinstall() {
    std::lock_guard lock(mutex_);
    if (stage_ != RecoveryStage::Idle) return false;
    stage_ = RecoveryStage::Reinstalled;
    check_on_connect_ = false;
    job_exits_ = 0;
    return true;
}

// The order of the checks matters. A daemon that is shutting down is Busy even when its version or
// environment differs, so it is not told to restart while it finishes. Versions are compared as
// plain text, so a newer daemon is restarted just like an older one: 1.3.0 found by application
// 1.2.0 gives Restart. When both version and environment differ, the reason names the version.
Plan plan(const daemon_link::DaemonStatus* found, records::KsefEnvironment env, std::string_view app_version) {
    if (!found) return {Plan::Kind::Absent, {}};
    if (found->shutting_down)
        return {Plan::Kind::Busy, fmt::format("demon (PID {}) kończy bieżący przebieg", found->pid)};
    if (found->version != app_version)
        return {Plan::Kind::Restart,
                fmt::format("demon w wersji {} (PID {}), aplikacja {}", found->version, found->pid, app_version)};
    if (found->environment == env) return {Plan::Kind::Adopt, {}};
    return {Plan::Kind::Restart, fmt::format("demon na środowisku {} (PID {}), aplikacja na {}",
                                             records::to_code(found->environment), found->pid, records::to_code(env))};
}

HostState stopped_state(bool stopped, std::uint32_t pid) {
    if (stopped) return {HostState::Stopped{}};
    std::string reason =
        fmt::format("demon (PID {}) nie zatrzymał się w {} s; pętle GUI przejęły pracę obok niego", pid, 42);
    host_log()->error("Praca w tle: {}", reason);
    return {HostState::Unavailable{std::move(reason)}};
}

}  // namespace fakton::daemon
