// The end of a program while the webhook stalls, built with the sanitizers: deliveries are
// under way against a loopback webhook that never answers and one more batch waits. Main
// ends the way fakton-cli and fakton-app do (the program's state gone, then the drain), and
// the drain must return within its limit, leave no thread behind, and let the process end
// with no sanitizer report: nothing logs after the log registry is gone, nothing leaks.
// Exit status 0 when all of that held; the sanitizers fail the run on their own.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "integrations/dispatch.hpp"

namespace {

using namespace std::chrono_literals;
using namespace fakton;

constexpr auto kDrainLimit = 2s;

std::size_t thread_count() {
    std::size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

int fail(int code, const char* what) {
    std::fprintf(stderr, "shutdown_drain: %s\n", what);
    return code;
}

// Takes connections on 127.0.0.1 and never answers them until stopped.
class StalledWebhook {
public:
    StalledWebhook() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
        serving_ = std::thread([this] { serve(); });
    }
    ~StalledWebhook() { stop(); }
    StalledWebhook(const StalledWebhook&) = delete;
    StalledWebhook& operator=(const StalledWebhook&) = delete;

    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
    [[nodiscard]] int accepted() const { return accepted_; }
    void stop() {
        if (!serving_.joinable()) return;
        stopping_ = true;
        serving_.join();
        for (const int held : held_) close(held);
        close(listener_);
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd waiting{.fd = listener_, .events = POLLIN, .revents = 0};
            if (poll(&waiting, 1, 20) <= 0) continue;
            const int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0) continue;
            held_.push_back(connection);
            ++accepted_;
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_ = 0;
    std::atomic<bool> stopping_ = false;
    std::vector<int> held_;
    std::thread serving_;
};

}  // namespace

int main() {
    std::string pattern = (std::filesystem::temp_directory_path() / "shutdown-drain-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return fail(2, "no temporary folder");
    const std::filesystem::path dir = pattern;
    struct RemoveDir {
        std::filesystem::path dir;
        ~RemoveDir() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } const remove_dir{dir};

    StalledWebhook webhook;
    const std::size_t threads_before = thread_count();
    {
        auto pool = db::create_pool(dir, records::KsefEnvironment::test);
        if (!pool) return fail(3, "no database");
        if (!db::write_webhook_url(*pool, webhook.url()) ||
            !db::write_event_log_config(*pool, (dir / "events.jsonl").string(), true))
            return fail(4, "settings not written");
        const std::shared_ptr<app_state::AppState> state(
            app_state::AppState::create(std::move(*pool), records::KsefEnvironment::test, dir, std::nullopt));
        // Two batches stall in their posts on the pool's two threads, two more wait.
        for (int batch = 1; batch <= 4; ++batch) {
            const ksef::ReceivedFromSyncPayload payload{.invoice_id = batch,
                                                        .ksef_reference_number = "NR-" + std::to_string(batch),
                                                        .sync_timestamp = "2026-03-04T10:15:30Z",
                                                        .xml_content = "<Faktura/>"};
            integrations::dispatch_received_invoices(state, "check", std::span(&payload, 1));
        }
        for (int i = 0; i < 1000 && webhook.accepted() < 2; ++i) std::this_thread::sleep_for(10ms);
        if (webhook.accepted() != 2) return fail(5, "the posts did not reach the webhook");
    }

    // From here on as at the end of main.
    const auto start = std::chrono::steady_clock::now();
    const std::size_t dropped = integrations::drain_deliveries(kDrainLimit);
    const auto took = std::chrono::steady_clock::now() - start;
    if (took > kDrainLimit + 1s) return fail(6, "the drain outlasted its limit");
    if (dropped != 2) return fail(7, "the waiting batches were not given up");
    if (thread_count() != threads_before) return fail(8, "a delivery thread outlived the drain");
    webhook.stop();
    if (thread_count() != 1) return fail(9, "a thread is left at the end of main");
    return 0;
}
