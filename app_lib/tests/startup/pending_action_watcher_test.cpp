// The watcher turns a pending action written while the window runs into one page event.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "core_events/sinks.hpp"
#include "startup/pending_action.hpp"
#include "startup/pending_action_watcher.hpp"
#include "support/log_capture.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_dir.hpp"

namespace fakton::startup {
namespace {

using namespace std::chrono_literals;

using RecordingWindow = test_support::RecordingEmitter;

TEST(PendingActionWatcher, AWrittenActionBecomesOneEventAndOtherFilesNone) {
    test::TempDir dir;
    auto window = std::make_shared<RecordingWindow>();
    test::LogCapture capture;
    start_pending_action_watcher(window, dir.path());
    // Waits up to a second for the start message, because a file written before the watcher is
    // running could go unnoticed.
    for (int i = 0; i < 100 && !capture.contains("app_lib::startup::pending_action", "File watcher uruchomiony"); ++i)
        std::this_thread::sleep_for(10ms);

    // Holds a well-formed action for invoice 1, so only its file name sets it apart. An event from
    // it would show up as payload 1 instead of 42.
    std::ofstream(dir / "other.json") << R"({"action":"edit_invoice","invoice_id":1})";
    ASSERT_TRUE(write_pending_action(dir.path(), EditInvoice{42}));
    auto events = window->wait_for(1, 5s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "invoice:open-editor");
    EXPECT_EQ(events[0].payload, 42);
    // The event may arrive before the file is removed, so the removal gets up to a second of its
    // own.
    for (int i = 0; i < 100 && std::filesystem::exists(dir / "pending_action.json"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(std::filesystem::exists(dir / "pending_action.json"));
    // Asks for a second event and expects the 300ms to run out with still only one.
    EXPECT_EQ(window->wait_for(2, 300ms).size(), 1u) << "removing the file triggers nothing";

    // Deleting the watched folder is what ends the watcher here; its closing message is awaited
    // for up to two seconds.
    std::filesystem::remove_all(dir.path());
    for (int i = 0; i < 200 && !capture.contains("app_lib::startup::pending_action", "File watcher zakończył pracę"); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(capture.contains("app_lib::startup::pending_action",
                                 "File watcher zakończył pracę — pending_action.json nie będzie wykrywany"));
}

TEST(PendingActionWatcher, AMissingDirectoryIsLoggedAndNotWatched) {
    test::TempDir dir;
    test::LogCapture capture;
    start_pending_action_watcher(std::make_shared<RecordingWindow>(), dir / "missing");
    // Polls for a fragment of the message; the check below then asks for its full beginning.
    for (int i = 0; i < 200 && !capture.contains("app_lib::startup::pending_action", "obserwować"); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(capture.contains("app_lib::startup::pending_action", "Nie udało się obserwować katalogu danych: "));
}

}  // namespace
}  // namespace fakton::startup
