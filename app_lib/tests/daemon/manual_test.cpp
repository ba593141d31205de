// A sync or send started by hand and handed to a scripted daemon: every outcome and its text.

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/manual.hpp"
#include "support/fake_daemon.hpp"
#include "support/log_capture.hpp"

namespace fakton::daemon::manual {
namespace {

using test::FakeDaemon;
using SyncOutcome = ManualOutcome<ksef_sync::SyncResult>;
using SendOutcome = ManualOutcome<ksef_send::SendInvoiceResult>;

// Runs sync_now and send_now against small in-process servers and checks which alternative of
// ManualOutcome comes back, with its exact Polish text. A sync has two parts: the POST reply says
// whether the order was taken, and an event stream then brings its end, so sync_with runs the call
// on a second thread while the test feeds records. A send carries its result in the reply itself,
// so those tests call send_now directly. DyingDaemon replaces the scripted daemon where a
// connection has to break without any reply.
daemon_link::DaemonClient client_for(std::uint16_t port) {
    auto client = daemon_link::DaemonClient::with_http(port, daemon_link::AuthToken("t"), daemon_link::shared_http());
    // A fatal gtest assertion needs a function returning void, so a client that cannot be built is
    // thrown instead and fails the calling test.
    if (!client) throw std::runtime_error(client.error().display());
    return std::move(*client);
}

// The blank line ends the record. The data has to be a single line, because a line break inside it
// would need a further "data: " prefix.
std::string record(const std::string& event, const std::string& data) {
    return "event: " + event + "\ndata: " + data + "\n\n";
}

// A done event of company 3 as the daemon writes it.
std::string done3(bool authenticated, std::optional<std::string> aborted = std::nullopt, bool requested = true) {
    background::BackgroundSyncDone done{.company_id = 3, .result = {}, .requested = requested,
                                        .aborted = std::move(aborted)};
    done.result.authenticated = authenticated;
    return records::write_json_compact(done);
}
const std::string kDone3 = done3(true);

// Runs a sync of company 3 and, once the daemon took the order, streams `records`.
SyncOutcome sync_with(FakeDaemon& daemon, const std::vector<std::string>& records,
                      std::chrono::seconds wait = std::chrono::seconds(30), bool close = false) {
    auto client = client_for(daemon.port());
    // sync_now blocks until the sync ends, so it runs on its own thread while this one plays the
    // daemon. The lambda borrows the client and the wait by reference; that holds because the
    // future is declared after the client, and a std::async future waits for its task when
    // destroyed.
    auto running = std::async(std::launch::async, [&] { return sync_now(client, 3, wait); });
    // Records are pushed after the order has been seen, so that they count as the answer to it and
    // not as events from before.
    while (daemon.seen("/sync-now").empty()) {
        // A call that ends before its order arrives would leave this loop spinning for good, so
        // its outcome is returned at once. The 5 ms wait is also the polling interval.
        if (running.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) return running.get();
    }
    for (const auto& one : records) daemon.push(one);
    // Closing after the pushes puts the end of the stream behind every record.
    if (close) daemon.close_events();
    return running.get();
}

// Gives a placeholder instead of failing, so it can stand in an expectation or its message for any
// outcome: a wrong alternative then shows up as a text mismatch.
template <class Outcome>
std::string failed_text(const Outcome& outcome) {
    const auto* failed = std::get_if<typename Outcome::Failed>(&outcome.value);
    return failed ? failed->message : "(not Failed)";
}

TEST(ManualSync, RefusedOrdersAreNotServedOrFailedWithTheirText) {
    struct Case {
        const char* name;
        FakeDaemon::Reply reply;
        std::string refused;  // the refusal's text when NotServed
        std::string failed;   // the failure's text when Failed
    };
    // Each case fills exactly one of the two texts, and the check below branches on that. A 409
    // and a 401 mean the order was not taken, while a 429 and a 500 count as failures of the sync.
    // Waiting time is rounded up to whole minutes: 61 seconds read as 2 min, and a 429 without a
    // body reads as 1 min.
    const Case cases[] = {
        {"409", {409, R"({"error":"Firma nie jest obsługiwana w tle"})"},
         "demon nie przyjął zlecenia synchronizacji: Firma nie jest obsługiwana w tle", ""},
        {"401", {401, ""}, "demon nie przyjął zlecenia synchronizacji: demon odrzucił token z daemon.json", ""},
        {"429", {429, R"({"retry_after_secs":61})"}, "",
         "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 2 min."},
        {"429 without seconds", {429, ""}, "",
         "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 1 min."},
        {"500", {500, R"({"error":"Baza danych jest zajęta"})"}, "", "Baza danych jest zajęta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDaemon daemon;
        daemon.answer("POST", "/sync-now", c.reply);
        // Capturing starts before the call, so that a warning logged during it is seen.
        test::LogCapture logs;
        auto client = client_for(daemon.port());
        auto outcome = sync_now(client, 3, std::chrono::seconds(5));
        if (!c.refused.empty()) {
            const auto* refused = std::get_if<SyncOutcome::NotServed>(&outcome.value);
            ASSERT_NE(refused, nullptr);
            EXPECT_EQ(refused->refused.display(), c.refused);
        } else {
            EXPECT_EQ(failed_text(outcome), c.failed);
        }
        // Comparing two booleans tests both directions: the rejected token must be logged for the
        // 401, and the line must be absent in the other cases.
        EXPECT_EQ(logs.contains(std::string(kLogTarget),
                                "Demon odrzucił token z daemon.json przy ręcznej operacji (nie przyjął zlecenia "
                                "synchronizacji)"),
                  c.reply.status == 401);
    }
}

TEST(ManualSync, ADaemonNotRunningIsNotServedAndNoOrderIsSent) {
    std::uint16_t port = 0;
    {
        // Started just to get a port that was really in use. Leaving the scope destroys it, so the
        // client then meets a port nobody listens on.
        FakeDaemon gone;
        port = gone.port();
    }
    auto client = client_for(port);
    auto outcome = sync_now(client, 3, std::chrono::seconds(5));
    const auto* refused = std::get_if<SyncOutcome::NotServed>(&outcome.value);
    ASSERT_NE(refused, nullptr);
    // The text names the event stream and not the order, which shows that the stream is opened
    // first and that its failure stops the call before the POST.
    EXPECT_EQ(refused->refused.display(), "demon nie otworzył strumienia zdarzeń: demon nie działa");
}

TEST(ManualSync, OnlyAnEndEventOfTheCompanyEndsTheWait) {
    FakeDaemon daemon;
    daemon.answer("POST", "/sync-now", {202, ""});
    // The first three records must be passed over: the end of company 4, a progress event, and an
    // end whose company_id is the string "3" instead of a number. The credential error is the
    // first that matches, so its message is the outcome, and the valid end after it comes too late
    // to turn that into Done.
    auto outcome = sync_with(daemon, {
        record("ksef:background-sync-done", R"({"company_id":4,"authenticated":true})"),
        record("ksef:sync-progress", R"({"company_id":3})"),
        record("ksef:background-sync-done", R"({"company_id":"3","authenticated":true})"),
        record("ksef:credential-error", R"({"company_id":3,"message":"Token KSeF wygasł","nip":"1"})"),
        record("ksef:background-sync-done", kDone3),
    });
    EXPECT_EQ(failed_text(outcome), "Token KSeF wygasł");
    ASSERT_EQ(daemon.seen("/sync-now").size(), 1U);
    EXPECT_EQ(daemon.seen("/sync-now")[0].body, R"({"company_id":3})");
}

TEST(ManualSync, EndEventsGiveTheResultOrTheirFailure) {
    struct Case {
        const char* name;
        std::string record;
        std::string failed;  // empty: Done
        bool logged = false;
    };
    // An end without authentication is a failure even though the event is a "done": it takes the
    // text in `aborted` when there is one and a general text otherwise. An error event lacking its
    // message still ends the wait, with a text naming the event and a log line about the
    // unreadable payload.
    const Case cases[] = {
        {"done", record("ksef:background-sync-done", kDone3), ""},
        // The end of a run this order did not start ends the wait as well: the daemon runs one
        // sync of a company at a time, and that run's result is as fresh as the ordered one.
        {"done of another run", record("ksef:background-sync-done", done3(true, std::nullopt, false)), ""},
        {"not authenticated",
         record("ksef:background-sync-done", done3(false)),
         "Synchronizacja w tle przerwana, zanim dotarła do KSeF"},
        {"aborted",
         record("ksef:background-sync-done", done3(false, "Synchronizacja przerwana — zmieniono firmę")),
         "Synchronizacja przerwana — zmieniono firmę"},
        {"error", record("ksef:background-sync-error", R"({"company_id":3,"message":"KSeF nie odpowiada"})"),
         "KSeF nie odpowiada"},
        {"error without message", record("ksef:background-sync-error", R"({"company_id":3})"),
         "Niepoprawna odpowiedź procesu pracy w tle (ksef:background-sync-error); sprawdź listę faktur.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDaemon daemon;
        daemon.answer("POST", "/sync-now", {202, ""});
        test::LogCapture logs;
        auto outcome = sync_with(daemon, {c.record});
        if (c.failed.empty()) {
            const auto* done = std::get_if<SyncOutcome::Done>(&outcome.value);
            ASSERT_NE(done, nullptr) << failed_text(outcome);
            EXPECT_TRUE(done->result.authenticated);
        } else {
            EXPECT_EQ(failed_text(outcome), c.failed);
        }
        EXPECT_EQ(logs.contains(std::string(kLogTarget), "payload nie do odczytania"), c.logged);
    }
}

TEST(ManualSync, NoEndInTimeIsUnfinishedAndAClosedStreamFails) {
    FakeDaemon daemon;
    daemon.answer("POST", "/sync-now", {202, ""});
    // The progress event does not end the wait, so the one second runs out. The text gives the
    // wait in whole minutes rounded down, hence 1 second reads as "0 min".
    auto waited = sync_with(daemon, {record("ksef:sync-progress", R"({"company_id":3})")}, std::chrono::seconds(1));
    const auto* unfinished = std::get_if<SyncOutcome::Unfinished>(&waited.value);
    ASSERT_NE(unfinished, nullptr);
    EXPECT_EQ(unfinished->message,
              "Trwa synchronizacja w tle; proces pracy w tle nie zakończył synchronizacji w ciągu 0 min, wynik "
              "pokaże się, gdy ją dokończy.");

    // A fresh daemon is needed: the first one has already seen an order, so sync_with would stop
    // waiting before the second order arrived.
    FakeDaemon closing;
    closing.answer("POST", "/sync-now", {202, ""});
    // The wait is a long 30 seconds, so the failure can be put down to the closed stream and not
    // to time running out.
    auto closed = sync_with(closing, {}, std::chrono::seconds(30), true);
    EXPECT_TRUE(failed_text(closed).starts_with("Połączenie ze strumieniem zdarzeń procesu pracy w tle zostało "
                                                "zamknięte przed końcem synchronizacji"))
        << failed_text(closed);
}

TEST(ManualSend, EveryReplyGivesItsOutcome) {
    struct Case {
        const char* name;
        FakeDaemon::Reply reply;
        std::string failed;  // empty: Done or NotServed, as `served`
        bool not_served = false;
    };
    // A 202 is a failure here, unlike for a sync, because a send expects its result in the reply.
    // The last two cases separate a JSON body of the wrong shape from a body that is not JSON at
    // all; each has its own text, followed by further detail, so just the start is compared.
    const Case cases[] = {
        {"sent", {200, R"({"ksef_status":"accepted","ksef_reference_number":"R","ksef_number":"K","error":null,"upo_warning":null})"}, ""},
        {"503", {503, ""}, "", true},
        {"422", {422, R"({"error":"Nie udało się przejąć firmy"})"}, "Nie udało się przejąć firmy"},
        {"202", {202, ""}, "Proces pracy w tle przyjął zlecenie bez wyniku wysyłki; sprawdź status dokumentu."},
        {"not a result", {200, R"({"status":1})"}, "Niepoprawna odpowiedź procesu pracy w tle na wysyłkę: "},
        {"not JSON", {200, "<html>", "text/html"}, "Brak odpowiedzi procesu pracy w tle w trakcie wysyłki; "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDaemon daemon;
        daemon.answer("POST", "/send-now", c.reply);
        auto client = client_for(daemon.port());
        auto outcome = send_now(client, 12);
        // at(0) throws when no request came in, where an index would read past the end.
        EXPECT_EQ(daemon.seen("/send-now").at(0).body, R"({"invoice_id":12})");
        if (c.not_served) {
            const auto* refused = std::get_if<SendOutcome::NotServed>(&outcome.value);
            ASSERT_NE(refused, nullptr);
            EXPECT_EQ(refused->refused.display(), "demon nie przyjął zlecenia wysyłki: demon się zamyka");
        } else if (c.failed.empty()) {
            const auto* done = std::get_if<SendOutcome::Done>(&outcome.value);
            ASSERT_NE(done, nullptr) << failed_text(outcome);
            EXPECT_EQ(done->result.ksef_number, "K");
        } else {
            EXPECT_TRUE(failed_text(outcome).starts_with(c.failed)) << failed_text(outcome);
        }
    }
}

// A daemon being killed: its port still takes connections and drops each unanswered, and stops
// listening after `dropped` of them (never, when none is given).
class DyingDaemon {
public:
    explicit DyingDaemon(std::optional<int> dropped) : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // The port stays 0, so the system picks a free one; getsockname writes it back into the
        // same address for port_.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        auto* raw = reinterpret_cast<sockaddr*>(&address);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
        // The steps run left to right and stop at the first failure, so each one can count on
        // those before it.
        if (listener_ < 0 || ::bind(listener_, raw, size) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, raw, &size) != 0)
            throw std::runtime_error("no listening socket");
        port_ = ntohs(address.sin_port);
        // Started last, once the socket listens and port_ is set, because the destructor needs the
        // port to reach this thread.
        thread_ = std::thread([this, dropped] {
            // With `dropped` at 2 the loop takes connections 0 and 1, then leaves and closes the
            // listener, so a third connect is refused. Without a value it runs until the
            // destructor ends it.
            for (int taken = 0; !dropped || taken < *dropped; ++taken) {
                const int peer = ::accept(listener_, nullptr, nullptr);
                // The flag is checked after accept returns, since the connection that woke it may
                // be the destructor's own.
                if (peer < 0 || ending_) {
                    if (peer >= 0) ::close(peer);
                    break;
                }
                // The request is read before closing because closing a socket with unread data
                // resets the connection instead of ending it normally.
                std::array<char, 4096> request{};
                (void)::recv(peer, request.data(), request.size(), 0);
                ::close(peer);
            }
            ::close(listener_);
        });
    }
    ~DyingDaemon() {
        // Set before the connect below, so that the woken thread finds the flag and leaves its
        // loop. If the thread has already closed the listener, the connect fails and nothing
        // depends on it.
        ending_ = true;
        // Wakes an accept that still waits.
        if (const int poke = ::socket(AF_INET, SOCK_STREAM, 0); poke >= 0) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port_);
            (void)::connect(poke, reinterpret_cast<sockaddr*>(&address),  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
                            sizeof(address));
            ::close(poke);
        }
        // The thread uses members of this object, so it has to end before they go; destroying a
        // std::thread that is still joinable would also terminate the program.
        thread_.join();
    }
    // The running thread holds `this`, so the object must stay where it was built.
    DyingDaemon(const DyingDaemon&) = delete;
    DyingDaemon& operator=(const DyingDaemon&) = delete;
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    // Closed by the thread when its loop ends, not by the destructor.
    int listener_;
    std::uint16_t port_ = 0;
    // Atomic because the destroying thread writes it while the accepting thread reads it.
    std::atomic<bool> ending_{false};
    std::thread thread_;
};

// The send's reply is lost and the daemon's status asked: a status request its dying process
// still took and dropped is asked again, so a daemon that is gone is told as gone.
TEST(ManualSend, ADaemonDyingAfterALostReplyIsToldAsGone) {
    struct Case {
        const char* name;
        std::optional<int> dropped;  // connections dropped before the port stops listening
        std::string failed;
    };
    // The send itself uses up the first dropped connection. With 1 the first status request is
    // already refused; with 2 one status request is dropped and the next refused; with 4 three are
    // dropped before the refusal. A refusal is what tells that the daemon is gone. When the port
    // never stops listening, the asking still has to end, with the text for a missing reply.
    const Case cases[] = {
        {"gone at the status request", 1, "Proces pracy w tle zakończył się w trakcie wysyłki; "},
        {"a status request dropped first", 2, "Proces pracy w tle zakończył się w trakcie wysyłki; "},
        {"three dropped first", 4, "Proces pracy w tle zakończył się w trakcie wysyłki; "},
        {"never gone", std::nullopt, "Brak odpowiedzi procesu pracy w tle w trakcie wysyłki; "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DyingDaemon daemon(c.dropped);
        auto client = client_for(daemon.port());
        const auto outcome = send_now(client, 12);
        EXPECT_TRUE(failed_text(outcome).starts_with(c.failed)) << failed_text(outcome);
    }
}

}  // namespace
}  // namespace fakton::daemon::manual
