// Deliveries of received invoices at the end of a program: a stalled webhook cannot keep a
// thread alive past the drain, and what the queue held is given up with a word.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/fmt/fmt.h>
#include <sys/stat.h>
#include <unistd.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "integrations/dispatch.hpp"
#include "integrations/event_log.hpp"
#include "support/forked.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/webhook_receiver.hpp"

namespace fakton::integrations {
namespace {

using namespace std::chrono_literals;

std::size_t thread_count() {
    std::size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

std::size_t line_count(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

const ksef::ReceivedFromSyncPayload kInvoice{.invoice_id = 7,
                                             .ksef_reference_number = "5260250274-20260304-ABCDEF-01",
                                             .sync_timestamp = "2026-03-04T10:15:30Z",
                                             .xml_content = "<Faktura/>"};
const std::string kInvoiceJson = R"({"invoice_id":7,"ksef_reference_number":"5260250274-20260304-ABCDEF-01",)"
                                 R"("sync_timestamp":"2026-03-04T10:15:30Z","xml_content":"<Faktura/>"})";

std::vector<std::string> lines_in(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(DeliveryDrain, AStalledWebhookEndsWithinTheLimitAndNoThreadIsLeft) {
    const test::TempDir dir;
    const auto event_log = dir / "events.jsonl";
    // In a child of its own: the drain closes the process's pool for good, and the count of
    // threads is the child's alone.
    const int status = test::run_in_child([&] {
        httplib::Server webhook;
        std::atomic<int> posts = 0;
        std::atomic<bool> release = false;
        webhook.Post("/hook", [&](const httplib::Request&, httplib::Response& res) {
            ++posts;
            for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(10ms);
            res.status = 204;
        });
        const int port = webhook.bind_to_any_port("127.0.0.1");
        std::thread serving([&] { webhook.listen_after_bind(); });
        while (!webhook.is_running()) std::this_thread::sleep_for(1ms);
        // The server may report running before its worker threads exist: once it has answered a
        // request they all do, and the count below no longer races their start.
        (void)httplib::Client("127.0.0.1", port).Get("/ready");
        auto finish = [&](int code) {
            release = true;
            webhook.stop();
            serving.join();
            return code;
        };

        auto pool = db::create_pool(dir.path(), records::KsefEnvironment::test);
        if (!pool) return finish(10);
        if (!db::write_webhook_url(*pool, "http://127.0.0.1:" + std::to_string(port) + "/hook") ||
            !db::write_event_log_config(*pool, event_log.string(), true))
            return finish(11);
        std::shared_ptr<app_state::AppState> state(
            app_state::AppState::create(*pool, records::KsefEnvironment::test, dir.path(), std::nullopt));

        const std::size_t threads_before = thread_count();
        for (int batch = 1; batch <= 3; ++batch) {
            const ksef::ReceivedFromSyncPayload payload{.invoice_id = batch,
                                                        .ksef_reference_number = "NR-" + std::to_string(batch),
                                                        .sync_timestamp = "",
                                                        .xml_content = "<Faktura/>"};
            dispatch_received_invoices(state, "test", std::span(&payload, 1));
        }
        // Two threads serve the pool: two batches stall in their posts, the third waits.
        for (int i = 0; i < 2000 && posts < 2; ++i) std::this_thread::sleep_for(5ms);
        if (posts != 2) return finish(12);

        const auto start = std::chrono::steady_clock::now();
        const std::size_t dropped = drain_deliveries(300ms);
        const auto took = std::chrono::steady_clock::now() - start;
        if (took > 5s) return finish(13);
        // A joined thread can stay listed for a moment while the kernel finishes its exit.
        for (int i = 0; i < 200 && thread_count() > threads_before; ++i) std::this_thread::sleep_for(5ms);
        if (thread_count() != threads_before) return finish(14);
        if (dropped != 1) return finish(15);
        // Every batch has its line in the event log: the stopped posts' and the given-up one's.
        if (line_count(test::read_text(event_log)) != 3) return finish(16);
        // No post is taken once drained; the log still gets the line of what was stored.
        const ksef::ReceivedFromSyncPayload late{
            .invoice_id = 4, .ksef_reference_number = "NR-4", .sync_timestamp = "", .xml_content = "<Faktura/>"};
        dispatch_received_invoices(state, "test", std::span(&late, 1));
        std::this_thread::sleep_for(50ms);
        if (posts != 2 || line_count(test::read_text(event_log)) != 4) return finish(17);
        return finish(0);
    });
    EXPECT_EQ(status, 0);
}

TEST(DeliveryPool, ASilentWebhookTimesOutAndTheLineDoesNotWaitForIt) {
    const test::TempDir dir;
    const auto event_log_file = dir / "zdarzenia.jsonl";
    // In a child of its own: the process's delivery pool is drained at the end.
    const int status = test::run_in_child([&] {
        test::WebhookReceiver receiver;
        receiver.stall(11s);
        auto pool = db::create_pool(dir.path(), records::KsefEnvironment::test);
        if (!pool || !db::write_webhook_url(*pool, receiver.url()) ||
            !db::write_event_log_config(*pool, event_log_file.string(), true))
            return 10;
        std::shared_ptr<app_state::AppState> state(
            app_state::AppState::create(*pool, records::KsefEnvironment::test, dir.path(), std::nullopt));
        test::LogCapture capture;
        const auto start = std::chrono::steady_clock::now();
        dispatch_received_invoices(state, "1.2.3", std::span(&kInvoice, 1));
        // Written by the call itself, while the post still waits for its answer.
        if (lines_in(event_log_file) != std::vector<std::string>{kInvoiceJson}) return 11;
        if (std::chrono::steady_clock::now() - start > 5s) return 12;
        const std::string expected = "integrations: webhook POST to http://127.0.0.1 failed for invoice_id=7 "
                                     "ksef_ref=5260250274-20260304-ABCDEF-01: send (timeout): ";
        bool logged = false;
        for (int i = 0; i < 300 && !logged; ++i) {
            for (const auto& line : capture.lines("app_lib::integrations"))
                logged = logged || line.message.starts_with(expected);
            if (!logged) std::this_thread::sleep_for(50ms);
        }
        if (!logged) return 13;
        if (lines_in(event_log_file).size() != 1) return 14;
        drain_deliveries(1s);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// An event log on a FIFO whose reader never reads: a sync's batch of invoices is held for one
// write wait, not one for each line, and the lines dropped are told in one error.
TEST(DeliveryPool, AnEventLogReaderThatNeverReadsHoldsTheBatchForOneWait) {
    const test::TempDir dir;
    const auto fifo = dir / "zdarzenia.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int status = test::run_in_child([&] {
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader < 0) return 9;
        auto pool = db::create_pool(dir.path(), records::KsefEnvironment::test);
        if (!pool || !db::write_event_log_config(*pool, fifo.string(), true)) return 10;
        std::shared_ptr<app_state::AppState> state(
            app_state::AppState::create(*pool, records::KsefEnvironment::test, dir.path(), std::nullopt));
        constexpr auto kWait = 300ms;
        event_log::set_write_wait(kWait);
        // 200 invoices of 1 KiB: three times what the pipe holds.
        std::vector<ksef::ReceivedFromSyncPayload> batch;
        for (int i = 1; i <= 200; ++i)
            batch.push_back({.invoice_id = i, .ksef_reference_number = "NR-" + std::to_string(i),
                             .sync_timestamp = "2026-03-04T10:15:30Z",
                             .xml_content = "<Faktura>" + std::string(1000, 'x') + "</Faktura>"});
        test::LogCapture capture;
        const auto start = std::chrono::steady_clock::now();
        dispatch_received_invoices(state, "1.2.3", batch);
        if (std::chrono::steady_clock::now() - start > 2 * kWait + 1s) return 11;
        std::vector<std::string> errors;
        for (const auto& line : capture.lines("app_lib::integrations"))
            if (line.level == spdlog::level::err) errors.push_back(line.message);
        // The line that waited in vain, then the count of those dropped after it.
        if (errors.size() != 2) return 12;
        if (!errors[0].ends_with("the reader of the FIFO read nothing for 300 ms; until it reads again, a line goes "
                                 "in only if there is room for it at once"))
            return 13;
        const std::string read = [&] {
            std::string text;
            char buffer[8192];
            for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
                text.append(buffer, static_cast<std::size_t>(n));
            return text;
        }();
        const std::size_t written = line_count(read);
        const std::string dropped = fmt::format("integrations: event log {}: {} of 200 lines dropped, the reader of "
                                                "the FIFO not reading since a line waited for it in vain",
                                                fifo.string(), 200 - 1 - written);
        if (written == 0 || errors[1] != dropped) return 14;
        ::close(reader);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(DeliveryPool, FiveHundredInvoicesAgainstAStalledWebhookStayWithinThePool) {
    const test::TempDir dir;
    const int status = test::run_in_child([&] {
        test::WebhookReceiver receiver;
        receiver.stall(30s);
        auto pool = db::create_pool(dir.path(), records::KsefEnvironment::test);
        if (!pool || !db::write_webhook_url(*pool, receiver.url())) return 10;
        std::shared_ptr<app_state::AppState> state(
            app_state::AppState::create(*pool, records::KsefEnvironment::test, dir.path(), std::nullopt));
        const std::size_t before = thread_count();
        for (int i = 1; i <= 500; ++i) {
            const ksef::ReceivedFromSyncPayload one{.invoice_id = i,
                                                    .ksef_reference_number = "NR-" + std::to_string(i),
                                                    .sync_timestamp = "2026-03-04T10:15:30Z",
                                                    .xml_content = "<Faktura/>"};
            dispatch_received_invoices(state, "1.2.3", std::span(&one, 1));
        }
        std::this_thread::sleep_for(300ms);
        if (thread_count() > before + 2) return 11;
        if (receiver.started() > 2) return 12;
        receiver.release();
        // Two batches ran and 256 waited, the rest were refused with a word. Of the waiting
        // ones, those the released pool took before the drain went and the others were given
        // up: how many went depends on the machine's speed, that each went or was given up does not.
        const std::size_t dropped = drain_deliveries(0ms);
        if (dropped > 256 || receiver.started() + static_cast<int>(dropped) != 2 + 256) return 13;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace fakton::integrations
