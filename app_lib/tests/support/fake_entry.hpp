/*
 * Stands in for the daemon_link::Entry interface in tests: a call bumps a counter, where one
 * exists for it, and returns what the test stored in one Answers value. A test changes that value
 * through set(), and the overrides read it back through get(), so the next call sees the new
 * answer. The overrides are const, so the counters and the stored answers are mutable. A mutex
 * guards the answers, which lets a test change them while another thread is calling the entry.
 */
#pragma once

// A login-start entry whose every answer the test sets, counting the calls it gets.

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "daemon_link/login_entry.hpp"

namespace fakton::test {

class FakeEntry final : public daemon_link::Entry {
public:
    struct Answers {
        std::expected<std::filesystem::path, daemon_link::Refusal> preflight = std::filesystem::path("/opt/fakton-cli");
        util::Result<daemon_link::LoginStartStatus> status = daemon_link::LoginStartStatus{};
        // Taken by the second and later status calls when set (what became of the entry).
        std::optional<util::Result<daemon_link::LoginStartStatus>> status_after;
        util::Result<void> install = {};
        util::Result<void> refresh = {};
        util::Result<void> remove = {};
        // Empty means the CLI is not refused; a test sets a Refusal to turn it down.
        std::optional<daemon_link::Refusal> check_cli;
        util::Result<void> start = {};
        util::Result<bool> job_running = false;
        // Answers of the next job_running calls, taken in order before `job_running`.
        std::deque<util::Result<bool>> job_running_script;
        util::Result<daemon_link::JobState> job_state = daemon_link::JobState{};
    };

    std::expected<std::filesystem::path, daemon_link::Refusal> preflight() const override {
        ++preflights;
        return get().preflight;
    }
    util::Result<daemon_link::LoginStartStatus> status() const override {
        // The incremented value is kept in a local so that this call judges its own number, even
        // when another thread calls status() in between.
        const int call = ++statuses;
        auto a = get();
        return call > 1 && a.status_after ? *a.status_after : a.status;
    }
    util::Result<void> install(const std::filesystem::path& cli) const override {
        ++installs;
        {
            std::lock_guard lock(mutex_);
            installed_with = cli;
        }
        return get().install;
    }
    util::Result<void> refresh(const std::filesystem::path&) const override {
        ++refreshes;
        return get().refresh;
    }
    util::Result<void> remove() const override {
        ++removes;
        return get().remove;
    }
    // Not counted, unlike its neighbours, and the path it is given plays no part in the answer.
    std::optional<daemon_link::Refusal> check_cli(const std::filesystem::path&) const override {
        return get().check_cli;
    }
    util::Result<void> start() const override {
        ++starts;
        return get().start;
    }
    util::Result<bool> job_running() const override {
        ++job_checks;
        // Locks here instead of calling get(), because get() returns a copy and popping the script
        // from a copy would leave the real one as it was.
        std::lock_guard lock(mutex_);
        if (!answers_.job_running_script.empty()) {
            auto next = answers_.job_running_script.front();
            answers_.job_running_script.pop_front();
            return next;
        }
        return answers_.job_running;
    }
    util::Result<daemon_link::JobState> job_state() const override { return get().job_state; }

    // The change runs with the mutex held, so it must touch only the Answers it is given: calling
    // get() or an override from inside it would lock the same mutex twice.
    void set(const std::function<void(Answers&)>& change) {
        std::lock_guard lock(mutex_);
        change(answers_);
    }
    [[nodiscard]] Answers get() const {
        std::lock_guard lock(mutex_);
        return answers_;
    }

    mutable std::atomic<int> preflights{0}, statuses{0}, installs{0}, refreshes{0}, removes{0}, starts{0},
        job_checks{0};
    mutable std::filesystem::path installed_with;

private:
    mutable std::mutex mutex_;
    mutable Answers answers_;
};

}  // namespace fakton::test
