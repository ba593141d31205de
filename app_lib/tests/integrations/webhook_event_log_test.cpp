// The webhook post and the event-log line of a received invoice, as the receiving tool and
// the file's reader see them, with the failures a user reads in the log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integrations/event_log.hpp"
#include "integrations/webhook.hpp"
#include "ksef/sync_payloads.hpp"
#include "support/forked.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/webhook_receiver.hpp"

namespace fakton::integrations {
namespace {

using namespace std::chrono_literals;
using ksef::ReceivedFromSyncPayload;

const ReceivedFromSyncPayload kLoggedInvoice{.invoice_id = 7,
                                       .ksef_reference_number = "5260250274-20260304-ABCDEF-01",
                                       .sync_timestamp = "2026-03-04T10:15:30Z",
                                       .xml_content = "<Faktura>Żółć \"cudzysłów\"\n</Faktura>"};
const std::string kLoggedInvoiceJson =
    R"({"invoice_id":7,"ksef_reference_number":"5260250274-20260304-ABCDEF-01",)"
    R"("sync_timestamp":"2026-03-04T10:15:30Z","xml_content":"<Faktura>Żółć \"cudzysłów\"\n</Faktura>"})";

std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(WebhookPost, TheReceiverGetsTheInvoiceAndAFailureSaysWhatCameBack) {
    test::WebhookReceiver receiver;
    ASSERT_TRUE(webhook::post(receiver.url(), kLoggedInvoice, "1.2.3"));
    const auto posts = receiver.posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, kLoggedInvoiceJson);
    EXPECT_EQ(posts[0].event_type, "invoice:received-from-sync");
    EXPECT_EQ(posts[0].content_type, "application/json");
    EXPECT_EQ(posts[0].user_agent, "Fakton/1.2.3");

    struct Case {
        int status;
        std::string body;
        std::optional<std::string> error;  // none: delivered
    };
    const std::string long_body = "zly\r\nX-Injected: 1 " + std::string(2000, 'x');
    // Over the 64 KiB the reply is read up to.
    const std::string huge_body(100 << 10, 'x');
    for (const Case& c :
         {Case{500, "oops", "HTTP 500 Internal Server Error: oops"},
          Case{404, long_body, "HTTP 404 Not Found: zly  X-Injected: 1 " + std::string(281, 'x') + "…"},
          Case{200, huge_body, std::nullopt},
          Case{500, huge_body,
               "HTTP 500 Internal Server Error: <body read failed: Odpowiedź serwera przekracza dopuszczalny rozmiar "
               "64 KiB>"}}) {
        SCOPED_TRACE(c.status);
        receiver.answer(c.status, c.body);
        auto posted = webhook::post(receiver.url(), kLoggedInvoice, "1.2.3");
        if (c.error) {
            ASSERT_FALSE(posted);
            EXPECT_EQ(posted.error(), *c.error);
        } else {
            EXPECT_TRUE(posted) << posted.error();
        }
    }

    std::string closed_url;
    {
        test::WebhookReceiver gone;
        closed_url = gone.url();
    }
    auto refused = webhook::post(closed_url, kLoggedInvoice, "1.2.3");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("send (connect): ")) << refused.error();
}

TEST(WebhookUrl, OnlyHttpWithAHostIsTakenAndLogsShowSchemeAndHost) {
    for (const char* good : {"http://hooks.example", "https://hooks.example:8443/t/abc?k=v", "http://[::1]:8080/x"})
        EXPECT_TRUE(webhook::check_url(good)) << good;
    for (const char* bad : {"file:///etc/passwd", "ftp://hooks.example/x", "http://", "http:///x", "https://:80/x",
                            "hooks.example/x", "http://hooks.example/a b", "javascript:alert(1)"})
        EXPECT_FALSE(webhook::check_url(bad)) << bad;
    EXPECT_EQ(webhook::url_for_log("https://jan:haslo@hooks.example:8443/t/SEKRET?token=abc"), "https://hooks.example");
}

TEST(EventLog, ALineIsAppendedWholeAndAFileThatCannotBeOpenedSaysWhy) {
    const test::TempDir dir;
    const auto file = (dir / "zdarzenia.jsonl").string();
    ASSERT_TRUE(event_log::append(file, kLoggedInvoice));
    ASSERT_TRUE(event_log::append(file, kLoggedInvoice));
    EXPECT_EQ(test::read_text(file), kLoggedInvoiceJson + "\n" + kLoggedInvoiceJson + "\n");
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);  // it carries whole invoices

    const auto missing = dir / "brak" / "zdarzenia.jsonl";
    auto refused = event_log::append(missing.string(), kLoggedInvoice);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "event_log: open " + missing.string() +
                                   ": parent directory does not exist: " + (dir / "brak").string());
    EXPECT_FALSE(std::filesystem::exists(dir / "brak"));

    auto relative = event_log::append("zdarzenia.jsonl", kLoggedInvoice);
    ASSERT_FALSE(relative);
    EXPECT_TRUE(relative.error().starts_with("event_log: open zdarzenia.jsonl: Ścieżka dziennika zdarzeń musi być "
                                             "bezwzględna"))
        << relative.error();
    auto folder = event_log::append(dir.path().string(), kLoggedInvoice);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "event_log: open " + dir.path().string() + ": Is a directory");

    // A FIFO nobody reads: the open would wait for a reader for ever; it is refused at once.
    const auto fifo = (dir / "potok.jsonl").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto no_reader = event_log::append(fifo, kLoggedInvoice);
    ASSERT_FALSE(no_reader);
    EXPECT_EQ(no_reader.error(), "event_log: open " + fifo + ": a FIFO with no reader");
}

TEST(EventLog, TwoProcessesAppendingLongLinesNeverBreakALine) {
    const test::TempDir dir;
    const auto file = (dir / "zdarzenia.jsonl").string();
    auto writer = [&](char letter) {
        return [&file, letter](test::ChildLink&) {
            const std::string line = "\"" + std::string(4998, letter) + "\"";
            for (int i = 0; i < 1000; ++i)
                if (!event_log::append_line(file, line)) return 1;
            return 0;
        };
    };
    {
        test::ForkedChild a(writer('a'));
        test::ForkedChild b(writer('b'));
        EXPECT_EQ(a.wait(), 0);
        EXPECT_EQ(b.wait(), 0);
    }
    const auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 2000u);
    std::size_t broken = 0;
    for (const auto& line : lines) {
        const bool whole = line.size() == 5000 && line.front() == '"' && line.back() == '"' &&
                           line.find_first_not_of(line[1], 1) == 4999;
        broken += whole ? 0 : 1;
    }
    EXPECT_EQ(broken, 0u);
}

// A FIFO whose reader stops reading for a while: the writers wait for it, and what it reads
// afterwards is every line, each whole, none torn by a full pipe.
TEST(EventLog, AFifoWhoseReaderPausesGetsEveryLineWhole) {
    const test::TempDir dir;
    const auto fifo = (dir / "potok.jsonl").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // Held open so that the reader never sees an end between two writers' opens.
    const int keep = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    constexpr int kLines = 200;
    // 200 lines of 1 KiB are three times what the pipe holds.
    const auto line_of = [](int i) { return "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(1000, 'x') + "\"}"; };
    std::vector<std::string> failures;
    std::mutex failures_mutex;
    std::vector<std::jthread> writers;
    writers.reserve(4);
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = w; i < kLines; i += 4) {
                if (auto appended = event_log::append_line(fifo, line_of(i)); !appended) {
                    std::lock_guard lock(failures_mutex);
                    failures.push_back(appended.error());
                }
            }
        });
    }
    // The reader pauses well past the time the pipe takes to fill.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::count(text.begin(), text.end(), '\n') < kLines && std::chrono::steady_clock::now() < until) {
        char buffer[8192];
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    writers.clear();
    ::close(keep);
    ::close(reader);
    EXPECT_TRUE(failures.empty()) << failures.front();
    std::set<int> seen;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto value = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(value.is_object() && value.contains("n")) << "a torn line: " << line.substr(0, 80);
        EXPECT_EQ(line, line_of(value["n"].get<int>()));
        seen.insert(value["n"].get<int>());
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kLines));
}

// A reader of a FIFO that never reads: one line waits for it the whole write wait and fails,
// the later ones wait no more (each goes in whole if there is room for it at once, and is
// dropped otherwise) until a line is written again, after which a line waits once more.
TEST(EventLog, AReaderThatNeverReadsHoldsOneLineForTheWaitAndNoMore) {
    const test::TempDir dir;
    const auto fifo = (dir / "potok.jsonl").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int keep = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    constexpr auto kWait = 300ms;
    event_log::set_write_wait(kWait);
    // Lines of 1 KiB and, every seventh, of 6 KiB (more than the system writes in one piece):
    // 200 of them are about five times what the pipe holds.
    const auto line_of = [](int i) {
        return "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(i % 7 == 0 ? 6000 : 1000, 'x') + "\"}";
    };
    constexpr int kLines = 200;
    std::vector<std::string> failures;
    std::set<int> written;
    std::size_t dropped = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) {
        auto appended = event_log::append_line(fifo, line_of(i));
        if (!appended)
            failures.push_back(appended.error());
        else if (*appended == event_log::Appended::written)
            written.insert(i);
        else
            ++dropped;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 2 * kWait + 1s);
    EXPECT_EQ(failures, std::vector<std::string>{"event_log: write line: the reader of the FIFO read nothing for 300 "
                                                 "ms; until it reads again, a line goes in only if there is room for "
                                                 "it at once"});
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(written.size() + dropped + failures.size(), static_cast<std::size_t>(kLines));

    // What the reader finds is the lines written, each whole.
    const auto drain = [&] {
        std::string text;
        char buffer[8192];
        for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    };
    std::set<int> read;
    std::istringstream lines(drain());
    for (std::string line; std::getline(lines, line);) {
        const auto value = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(value.is_object() && value.contains("n")) << "a torn line: " << line.substr(0, 80);
        EXPECT_EQ(line, line_of(value["n"].get<int>()));
        read.insert(value["n"].get<int>());
    }
    EXPECT_EQ(read, written);

    // Read again, it gets the next line, and the line after a full pipe waits for it once more.
    ASSERT_EQ(event_log::append_line(fifo, line_of(kLines)), event_log::Appended::written);
    for (int i = kLines + 1;; ++i) {
        ASSERT_LT(i, 2 * kLines) << "the pipe never filled";
        const auto before = std::chrono::steady_clock::now();
        auto appended = event_log::append_line(fifo, line_of(1));
        if (appended) {
            ASSERT_EQ(*appended, event_log::Appended::written);
            continue;
        }
        EXPECT_GE(std::chrono::steady_clock::now() - before, kWait);
        break;
    }
    event_log::set_write_wait(60s);
    ::close(keep);
    ::close(reader);
}

}  // namespace
}  // namespace fakton::integrations
