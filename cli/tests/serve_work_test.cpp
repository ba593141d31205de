// The daemon's work routes as a process: one invoice sent through the fake KSeF and answered
// with its outcome, a queue handed over and stopped by KSeF, the wait for a lease another
// process holds, a client that leaves, a stop in the middle of a send, and the event stream and
// status report of a running daemon.

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_state/lease.hpp"
#include "cli/registry/daemon_ops.hpp"
#include "commands/invoices/create.hpp"
#include "daemon/manual.hpp"
#include "daemon_link/client.hpp"
#include "daemon_link/status.hpp"
#include "nbp/rates.hpp"
#include "serve_fixture.hpp"
#include "support/fake_ksef.hpp"
#include "support/forked.hpp"
#include "support/invoice_request.hpp"
#include "support/lease_holder.hpp"
#include "support/sse_follower.hpp"
#include "util/clock.hpp"

namespace fakton::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ServeWork : public ServeTest {
protected:
    void SetUp() override {
        ServeTest::SetUp();
        machine_.add_company_address(company_);
        const auto authorized = machine_.run({"--env", "test", "ksef-authorize", "test-ksef-token"});
        ASSERT_EQ(authorized.status, 0) << authorized.out << authorized.err;
    }

    // An issued draft of the company that KSeF can take.
    std::int64_t add_sendable(const std::string& contractor = "Kontrahent sp. z o.o.") {
        nbp::NbpRates rates;
        auto created = commands::invoices::create_invoice_core(machine_.pool(), rates, company_,
                                                               issued_invoice_request(contractor, "2026-03-10"));
        EXPECT_TRUE(created.has_value()) << created.error();
        return created ? created->invoice.invoice.id : 0;
    }
    std::string status_of(std::int64_t invoice) {
        auto conn = machine_.pool().acquire();
        return conn->db().execAndGet("SELECT ksef_status FROM invoices WHERE id = " + std::to_string(invoice)).getString();
    }

    std::unique_ptr<BackgroundProcess> start_with_ksef() {
        CliRun run = serve_run();
        run.extra_env["FAKTON_KSEF_API_HOST_TEST"] = ksef_.base_address().substr(std::string("https://").size());
        run.extra_env["FAKTON_KSEF_CA_BUNDLE"] = ksef_.ca_bundle();
        return start(run);
    }
    std::unique_ptr<SseFollower> follow(const daemon_link::DaemonInfo& info) {
        auto follower = std::make_unique<SseFollower>(*info.port, info.token->reveal());
        EXPECT_TRUE(eventually([&] { return follower->open(); }, 10s));
        return follower;
    }
    // Whether the stream told of the invoice reaching that status (waiting a while for it).
    static bool announced(const SseFollower& events, std::int64_t invoice, const std::string& status) {
        return eventually(
            [&] {
                for (const auto& changed : events.payloads("invoice:status-changed"))
                    if (changed["invoice_id"] == invoice && changed["new_status"] == status) return true;
                return false;
            },
            10s);
    }
    static std::string send_body(std::int64_t invoice) { return R"({"invoice_id":)" + std::to_string(invoice) + "}"; }
    // How long a stop took: until `daemon stop` returned, and until the daemon's process ended.
    static void record_stop(std::chrono::steady_clock::duration returned, std::chrono::steady_clock::duration ended) {
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        const auto returned_ms = static_cast<int>(duration_cast<milliseconds>(returned).count());
        const auto ended_ms = static_cast<int>(duration_cast<milliseconds>(ended).count());
        RecordProperty("stop_returned_ms", returned_ms);
        RecordProperty("daemon_ended_ms", ended_ms);
        std::printf("[ stop     ] daemon stop returned after %d ms, the daemon ended after %d ms\n", returned_ms,
                    ended_ms);
    }

    // How late the reply in flight comes (the client's time-out is 30 s).
    static constexpr auto kLateReply = 20s;
    // `daemon stop`, which must return well before the late reply could have come (a stop that
    // waits for it takes the whole of it), and the daemon's end; both recorded.
    void stop_timed(BackgroundProcess& daemon) {
        const auto asked = std::chrono::steady_clock::now();
        const auto stopped = machine_.run({"--env", "test", "daemon", "stop"});
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err << log_text();
        EXPECT_LT(took, kLateReply / 2) << log_text();
        expect_clean_stop(daemon, kLateReply / 2);
        record_stop(took, std::chrono::steady_clock::now() - asked);
    }
    // Whether a text left for the user puts the blame on the connection or on KSeF being away.
    static bool blames_the_network(const std::string& text) {
        return text.find("połącz") != std::string::npos || text.find("network") != std::string::npos ||
               text.find("niedostępny") != std::string::npos;
    }

    FakeKsef ksef_;
};

TEST_F(ServeWork, OneInvoiceIsSentAndAnsweredWithItsOutcomeEvenWithoutBackgroundWork) {
    machine_.exec("UPDATE company_config SET background_enabled = 0");
    auto daemon = start_with_ksef();
    const auto info = published(daemon->pid());
    ASSERT_TRUE(info.token);
    auto events = follow(info);

    struct Case {
        const char* name;
        std::vector<std::uint32_t> codes;
        std::string status;
    };
    const Case cases[] = {{"accepted", {200}, "accepted"}, {"rejected", {450}, "rejected"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ksef_.set_invoice_status_codes(c.codes);
        const std::int64_t invoice = add_sendable(std::string("Kontrahent ") + c.name);
        const RawReply reply = call(info, "POST", "/send-now", send_body(invoice));
        ASSERT_EQ(reply.status, 200) << reply.body << "\n" << log_text();
        const auto result = json::parse(reply.body);
        std::vector<std::string> keys;
        const auto ordered = nlohmann::ordered_json::parse(reply.body);
        for (const auto& [key, value] : ordered.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"ksef_status", "ksef_reference_number", "ksef_number", "error",
                                                  "upo_warning"}));
        EXPECT_EQ(result["ksef_status"], c.status);
        EXPECT_EQ(result["error"].is_null(), c.status == "accepted");
        EXPECT_EQ(status_of(invoice), c.status);
        EXPECT_TRUE(announced(*events, invoice, c.status)) << events->body();
    }
    // Nobody's background work: the queue and the sync are refused, the send of one was not.
    EXPECT_EQ(call(info, "POST", "/sync-now").status, 409);
    EXPECT_EQ(call(info, "POST", "/send-now", "{}").status, 409);
    EXPECT_EQ(call(info, "POST", "/send-now", send_body(9999)).body, R"({"error":"Faktura 9999 nie istnieje"})");

    const RawReply status = call(info, "GET", "/status");
    ASSERT_EQ(status.status, 200);
    auto report = daemon_link::parse_status(status.body);
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_EQ(report->pid, static_cast<std::uint32_t>(daemon->pid()));
    EXPECT_EQ(report->started_at, info.started_at);
    EXPECT_EQ(report->environment, records::KsefEnvironment::test);
    EXPECT_FALSE(report->parent_pid.has_value());
    ASSERT_EQ(report->companies.size(), 1U);
    EXPECT_FALSE(report->companies[0].background);
    EXPECT_TRUE(report->leases.empty());  // the sends gave their leases back

    // The other clients are told of a change another program made.
    EXPECT_EQ(call(info, "POST", "/data-changed", R"({"environment":"test"})").status, 202);
    EXPECT_TRUE(eventually([&] { return events->payloads("data:changed").size() == 1; }, 5s));
    EXPECT_EQ(events->payloads("data:changed"), (std::vector<json>{{{"environment", "test"}}}));
    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
    EXPECT_TRUE(eventually([&] { return events->ended(); }, 5s));
}

TEST_F(ServeWork, ALeaseAnotherProcessHoldsIsWaitedForAMinuteThenNamed) {
    const std::int64_t invoice = add_sendable();
    const std::string data = machine_.data_dir().string();
    const std::int64_t company = company_;
    ForkedChild holder(hold_lease(data, company, "gui"));
    ASSERT_EQ(holder.receive(), "held");
    auto daemon = start_with_ksef();
    const auto info = published(daemon->pid());
    ASSERT_TRUE(info.token);
    auto events = follow(info);

    const auto asked = std::chrono::steady_clock::now();
    const RawReply reply = call(info, "POST", "/send-now", send_body(invoice));
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(reply.status, 422);
    // The code beside the sentence: the window tells a busy company by it.
    EXPECT_EQ(json::parse(reply.body),
              json({{"error", "KSeF tej firmy obsługuje teraz aplikacja Fakton (PID " + std::to_string(holder.pid()) +
                                  "). Spróbuj wysłać fakturę za chwilę."},
                    {"code", "KSEF_BUSY"}}));
    EXPECT_GE(waited, 58s);
    EXPECT_EQ(events->payloads("ksef:send-progress"),
              (std::vector<json>{{{"attempt", nullptr}, {"invoice_id", invoice}, {"step", "waiting_for_lease"}}}));
    EXPECT_EQ(status_of(invoice), "draft");
    holder.send("release");
    EXPECT_EQ(holder.wait(), 0);
    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
}

TEST_F(ServeWork, AClientThatLeavesDoesNotStopTheSend) {
    // The first status poll comes 2 s after the invoice went out: the client is gone by then.
    const std::int64_t invoice = add_sendable();
    auto daemon = start_with_ksef();
    const auto info = published(daemon->pid());
    ASSERT_TRUE(info.token);
    auto events = follow(info);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(*info.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string text = request("POST", "/send-now", {auth(info)}, send_body(invoice));
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_TRUE(eventually([&] { return status_of(invoice) == "sending"; }, 20s)) << log_text();
    ::close(fd);

    EXPECT_TRUE(eventually([&] { return status_of(invoice) == "accepted"; }, 30s)) << log_text();
    EXPECT_TRUE(announced(*events, invoice, "accepted")) << events->body();
    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
}

// `daemon stop` while the daemon's own queue waits for KSeF's answer about its first invoice
// (KSeF keeps it in processing): the stop ends the wait at once. The invoice keeps its session
// and reference, the others stay queued; the next start asks KSeF about the first one, without
// sending it again, and sends the rest.
TEST_F(ServeWork, AStopDuringASlowQueueEndsItsWaitsAndTheNextStartAsksAgain) {
    ksef_.set_invoice_status_codes({100});
    std::vector<std::int64_t> queued;
    for (const char* name : {"Pierwszy", "Drugi", "Trzeci"}) queued.push_back(add_sendable(name));
    machine_.exec("UPDATE invoices SET ksef_status = 'ready_to_send'");
    auto daemon = start_with_ksef();
    const auto info = published(daemon->pid());
    ASSERT_TRUE(eventually([&] { return !ksef_.requests_to("/sessions/online/").empty(); }, 30s)) << log_text();
    ASSERT_TRUE(eventually([&] { return status_of(queued[0]) == "sending"; }, 30s)) << log_text();

    const auto asked = std::chrono::steady_clock::now();
    const auto stopped = machine_.run({"--env", "test", "daemon", "stop"});
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err << log_text();
    // A status poll is 1 s apart and the queue 2 s between invoices: a stop that waited for
    // either would take longer.
    EXPECT_LT(took, 2s) << log_text();
    expect_clean_stop(*daemon, 5s);
    record_stop(took, std::chrono::steady_clock::now() - asked);
    EXPECT_EQ(status_of(queued[0]), "pending");
    EXPECT_EQ(status_of(queued[1]), "ready_to_send");
    EXPECT_EQ(status_of(queued[2]), "ready_to_send");

    ksef_.finish_processing();
    ksef_.set_invoice_status_codes({200});
    auto next = start_with_ksef();
    const auto again = published(next->pid());
    // The start asks KSeF about the invoice it left pending; the queue sends the others.
    EXPECT_TRUE(eventually([&] { return status_of(queued[0]) == "accepted"; }, 30s)) << log_text();
    const RawReply rest = call(again, "POST", "/send-now", R"({"company_id":)" + std::to_string(company_) + "}");
    // The queue route answers at once with the pass it started; the pass sends the rest.
    EXPECT_EQ(rest.status, 202) << rest.body << "\n" << log_text();
    for (const std::int64_t id : queued)
        EXPECT_TRUE(eventually([&] { return status_of(id) == "accepted"; }, 30s)) << id << "\n" << log_text();
    std::size_t documents = 0;
    for (const auto& request : ksef_.requests()) documents += request.plain ? 1 : 0;
    EXPECT_EQ(documents, queued.size());
    EXPECT_TRUE(ksef_.duplicate_copies().empty());
    next->signal(SIGTERM);
    expect_clean_stop(*next);
}

// The same for one invoice sent by hand through the daemon (its request waits for the outcome):
// the stop ends the wait, and the request is answered that KSeF still processes the invoice,
// which stays pending with its session as the queue's does above.
TEST_F(ServeWork, AStopDuringASendByHandAnswersItAsStillProcessed) {
    machine_.exec("UPDATE company_config SET background_enabled = 0");
    ksef_.set_invoice_status_codes({100});
    const std::int64_t invoice = add_sendable();
    auto daemon = start_with_ksef();
    const auto info = published(daemon->pid());
    RawReply reply;
    std::thread client([&] { reply = call(info, "POST", "/send-now", send_body(invoice)); });
    ASSERT_TRUE(eventually([&] { return !ksef_.requests_to("/sessions/online/").empty(); }, 30s)) << log_text();

    const auto asked = std::chrono::steady_clock::now();
    const auto stopped = machine_.run({"--env", "test", "daemon", "stop"});
    const auto took = std::chrono::steady_clock::now() - asked;
    client.join();
    ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err << log_text();
    EXPECT_LT(took, 2s) << log_text();
    expect_clean_stop(*daemon, 5s);
    record_stop(took, std::chrono::steady_clock::now() - asked);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["ksef_status"], "pending") << reply.body;
    EXPECT_EQ(status_of(invoice), "pending");
}

// `daemon stop` while the sync waits for an export KSeF has not packed yet: the stop ends the
// wait at once, nothing of the sync is stored as done, and the next start orders the same
// export again and finishes the sync.
TEST_F(ServeWork, AStopDuringASyncEndsItsWaitsAndTheNextStartOrdersTheExportAgain) {
    ksef_.set_export_shape(0, 100000);
    auto daemon = start_with_ksef();
    const auto info = published(daemon->pid());
    ASSERT_TRUE(eventually([&] { return !ksef_.export_requests().empty(); }, 30s)) << log_text();
    const json first = json::parse(ksef_.export_requests().front())["filters"];

    const auto asked = std::chrono::steady_clock::now();
    const auto stopped = machine_.run({"--env", "test", "daemon", "stop"});
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err << log_text();
    // The export's status is asked every 5 s.
    EXPECT_LT(took, 2s) << log_text();
    expect_clean_stop(*daemon, 5s);
    record_stop(took, std::chrono::steady_clock::now() - asked);
    const std::size_t ordered = ksef_.export_requests().size();
    EXPECT_EQ(ordered, 1U) << "the sync went on to the next subject after the stop";
    const auto synced_subjects = [&] {
        auto conn = machine_.pool().acquire();
        return conn->db()
            .execAndGet("SELECT count(*) FROM ksef_sync_state WHERE company_id = " + std::to_string(company_))
            .getInt();
    };
    EXPECT_EQ(synced_subjects(), 0);

    ksef_.set_export_shape(0, 0);
    auto next = start_with_ksef();
    published(next->pid());
    ASSERT_TRUE(eventually([&] { return ksef_.export_requests().size() > ordered; }, 30s)) << log_text();
    const json again = json::parse(ksef_.export_requests().at(ordered))["filters"];
    EXPECT_EQ(again["subjectType"], first["subjectType"]);
    EXPECT_EQ(again["dateRange"]["dateType"], first["dateRange"]["dateType"]);
    EXPECT_TRUE(eventually([&] { return synced_subjects() > 0; }, 30s)) << log_text();
    next->signal(SIGTERM);
    expect_clean_stop(*next);
}

// `daemon stop` while the reply to the document a send by hand posted is on its way (KSeF
// sends it only after 20 s): the stop cuts the request off. The invoice stays 'sending' with its
// session and the document's hash, and the next start asks KSeF about it and posts nothing
// again. No text left behind blames KSeF or the network.
TEST_F(ServeWork, AStopWhileADocumentsReplyIsInFlightLeavesItForTheNextStartToAsk) {
    machine_.exec("UPDATE company_config SET background_enabled = 0");
    ksef_.fault_next_invoice_reply(KsefReplyFault::late, kLateReply);
    std::atomic<bool> taken{false};
    ksef_.on_next_invoice_taken([&] { taken = true; });
    const std::int64_t invoice = add_sendable();
    auto daemon = start_with_ksef();
    const auto info = published(daemon->pid());
    RawReply reply;
    std::thread client([&] { reply = call(info, "POST", "/send-now", send_body(invoice)); });
    const bool in_flight = eventually([&] { return taken.load(); }, 30s);
    if (in_flight) stop_timed(*daemon);
    client.join();
    ASSERT_TRUE(in_flight) << log_text();
    EXPECT_FALSE(blames_the_network(reply.body)) << reply.body;
    EXPECT_NE(reply.body.find("program kończy pracę"), std::string::npos) << reply.body;
    EXPECT_EQ(status_of(invoice), "sending");
    {
        auto conn = machine_.pool().acquire();
        SQLite::Statement row(conn->db(),
                              "SELECT ksef_session_reference_number, ksef_document_hash, coalesce(ksef_send_error, '') "
                              "FROM invoices WHERE id = " +
                                  std::to_string(invoice));
        ASSERT_TRUE(row.executeStep());
        EXPECT_FALSE(row.getColumn(0).isNull());
        EXPECT_FALSE(row.getColumn(1).isNull());
        const std::string left = row.getColumn(2).getString();
        EXPECT_FALSE(blames_the_network(left)) << left;
        EXPECT_NE(left.find("program kończy pracę"), std::string::npos) << left;
    }

    // The next start's recovery asks KSeF, which holds the document: accepted, posted once.
    machine_.exec("UPDATE company_config SET background_enabled = 1");
    auto next = start_with_ksef();
    published(next->pid());
    EXPECT_TRUE(eventually([&] { return status_of(invoice) == "accepted"; }, 30s)) << log_text();
    std::size_t posted = 0;
    for (const auto& request : ksef_.requests())
        if (request.method == "POST" && request.path.starts_with("/sessions/online/") &&
            request.path.ends_with("/invoices"))
            ++posted;
    EXPECT_EQ(posted, 1U);
    EXPECT_EQ(ksef_.held_invoices().size(), 1U);
    EXPECT_TRUE(ksef_.duplicate_copies().empty());
    next->signal(SIGTERM);
    expect_clean_stop(*next);
}

// The daemon is killed while the reply to the document a send by hand posted is on its way:
// the send is not told as going on, but as ended with the process, the document perhaps at
// KSeF, and its outcome for the next start to ask.
TEST_F(ServeWork, ADaemonKilledDuringASendByHandIsToldAsGone) {
    machine_.exec("UPDATE company_config SET background_enabled = 0");
    ksef_.fault_next_invoice_reply(KsefReplyFault::late, kLateReply);
    std::atomic<bool> taken{false};
    ksef_.on_next_invoice_taken([&] { taken = true; });
    const std::int64_t invoice = add_sendable();
    machine_.exec("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = " + std::to_string(invoice));
    auto daemon = start_with_ksef();
    const auto info = published(daemon->pid());
    auto client = daemon_link::DaemonClient::from_info(info);
    ASSERT_TRUE(client.has_value());
    daemon::manual::ManualOutcome<ksef_send::SendInvoiceResult> outcome;
    std::thread sending([&] { outcome = daemon::manual::send_now(*client, invoice); });
    const bool in_flight = eventually([&] { return taken.load(); }, 30s);
    if (in_flight) daemon->signal(SIGKILL);
    sending.join();
    ASSERT_TRUE(in_flight) << log_text();
    const auto* failed = std::get_if<daemon::manual::ManualOutcome<ksef_send::SendInvoiceResult>::Failed>(&outcome.value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message,
              "Proces pracy w tle zakończył się w trakcie wysyłki; dokument mógł już trafić do KSeF. Jego wynik ustali "
              "praca w tle po ponownym uruchomieniu, pytając KSeF; sprawdź wtedy status dokumentu.");
    EXPECT_EQ(status_of(invoice), "sending");
    EXPECT_TRUE(daemon->wait_for(10s).has_value());
}

// The same while the reply to the sync's export status poll is on its way: nothing of the sync
// is stored, neither as done nor as a failure, and the next start orders the export again and
// finishes the sync.
TEST_F(ServeWork, AStopWhileAnExportStatusReplyIsInFlightLeavesTheSyncForTheNextStart) {
    ksef_.script({KsefReply{.status = 200,
                            .body = R"({"status":{"code":100,"description":"Eksport faktur w toku"}})",
                            .delay = kLateReply,
                            .route = "/invoices/exports/"}});
    auto daemon = start_with_ksef();
    published(daemon->pid());
    ASSERT_TRUE(eventually([&] { return !ksef_.requests_to("/invoices/exports/").empty(); }, 30s)) << log_text();
    stop_timed(*daemon);
    const std::size_t ordered = ksef_.export_requests().size();
    EXPECT_EQ(ordered, 1U) << "the sync went on after the stop";
    const auto synced_subjects = [&] {
        auto conn = machine_.pool().acquire();
        return conn->db()
            .execAndGet("SELECT count(*) FROM ksef_sync_state WHERE company_id = " + std::to_string(company_))
            .getInt();
    };
    const auto stored_failures = [&] {
        auto conn = machine_.pool().acquire();
        return conn->db()
            .execAndGet("SELECT coalesce(group_concat(failures_json, ' '), '') FROM ksef_last_sync_failures")
            .getString();
    };
    EXPECT_EQ(synced_subjects(), 0);
    EXPECT_EQ(stored_failures(), "");

    auto next = start_with_ksef();
    published(next->pid());
    EXPECT_TRUE(eventually([&] { return ksef_.export_requests().size() > ordered; }, 30s)) << log_text();
    EXPECT_TRUE(eventually([&] { return synced_subjects() > 0; }, 30s)) << log_text();
    EXPECT_FALSE(blames_the_network(stored_failures())) << stored_failures();
    next->signal(SIGTERM);
    expect_clean_stop(*next);
}

// Slow: a quiet stream is kept alive every 5 s.
TEST_F(ServeWork, AQuietStreamGetsAKeepAliveEveryFiveSeconds) {
    machine_.exec("UPDATE company_config SET background_enabled = 0");
    auto daemon = start_with_ksef();
    const auto info = published(daemon->pid());
    ASSERT_TRUE(info.token);
    auto events = follow(info);
    // Whatever comes first (an event of the start, the recurring pass, or a comment) restarts
    // the 5 s; from then on the quiet stream gets its comments.
    ASSERT_TRUE(eventually([&] { return events->events() > 0; }, 20s)) << events->body();
    const std::size_t start = events->body().size();
    std::this_thread::sleep_for(12s);
    std::istringstream lines(events->body().substr(start));
    int comments = 0;
    for (std::string line; std::getline(lines, line);) comments += line == ":" ? 1 : 0;
    EXPECT_EQ(comments, 2) << events->body();
    EXPECT_TRUE(events->body().ends_with(":\n\n"));
    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
    EXPECT_TRUE(eventually([&] { return events->ended(); }, 5s));
}

}  // namespace
}  // namespace fakton::test

namespace fakton::test {
namespace {

// KSeF refuses the company's permissions when the queue's session opens. The request is
// accepted at once, the daemon's pass stops and tells why on the event stream, the invoices
// stay queued, KSeF is asked once, and the daemon's status names the refusal; the company is
// then out of background work, and a queue asked again, by the agent or the command line, is
// refused as such, nothing sent to KSeF.
TEST_F(ServeWork, AQueueStoppedByARefusalOfPermissionsIsToldOnTheStreamAndInTheStatus) {
    std::vector<std::int64_t> queued;
    for (const char* name : {"Pierwszy", "Drugi"}) {
        queued.push_back(add_sendable(name));
        machine_.exec("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = " + std::to_string(queued.back()));
    }
    // The daemon's own first pass finds the lease taken, so the queue waits for the request.
    ForkedChild holder(hold_lease(machine_.data_dir().string(), company_, "gui"));
    ASSERT_EQ(holder.receive(), "held");
    auto daemon = start_with_ksef();
    const auto info = published(daemon->pid());
    ASSERT_TRUE(info.token);
    auto events = follow(info);
    ASSERT_TRUE(eventually([&] { return log_text().find("lease trzyma") != std::string::npos; }, 20s)) << log_text();
    ksef_.script(
        {KsefReply::problem(403, "Brak wymaganych uprawnień do wykonania operacji.").for_route("/sessions/online")});

    // Asked while the lease is still held elsewhere: accepted at once, run once the lease is free.
    const RawReply reply = call(info, "POST", "/send-now", R"({"company_id":)" + std::to_string(company_) + "}");
    ASSERT_EQ(reply.status, 202) << reply.body << "\n" << log_text();
    EXPECT_EQ(reply.body, R"({"accepted":true})");
    holder.send("release");
    EXPECT_EQ(holder.wait(), 0);
    const std::string reason =
        "KSeF odmówił uprawnień do wysyłki faktur tej firmy (Brak wymaganych uprawnień do wykonania operacji). Po "
        "nadaniu uprawnień w KSeF wznów wysyłkę: w aplikacji Fakton przyciskiem \"Spróbuj ponownie\" w ustawieniach "
        "firmy, a w wierszu poleceń albo przez asystenta AI zapisując token na nowo (fakton-cli ksef-authorize - albo "
        "narzędzie ksef_authorize). Pozostałe faktury czekają w kolejce.";
    EXPECT_TRUE(eventually([&] { return events->payloads("ksef:queue-processing-failed").size() == 1; }, 90s))
        << events->body() << "\n" << log_text();
    EXPECT_EQ(events->payloads("ksef:queue-processing-failed").at(0)["error"], reason);
    for (const std::int64_t id : queued) EXPECT_EQ(status_of(id), "ready_to_send");

    const RawReply status = call(info, "GET", "/status");
    auto report = daemon_link::parse_status(status.body);
    ASSERT_TRUE(report.has_value()) << report.error();
    ASSERT_EQ(report->companies.size(), 1U);
    const auto& blocked = report->companies[0].send_blocked;
    ASSERT_TRUE(blocked.has_value());
    EXPECT_TRUE(blocked->starts_with("KSeF odmówił uprawnień do wysyłki faktur tej firmy")) << *blocked;

    // The only company: none is served.
    const std::string not_served = "Żadna firma nie jest obsługiwana przez pracę w tle";
    nbp::NbpRates rates;
    const std::filesystem::path data_dir = machine_.data_dir();
    cli::registry::Ctx agent{.data_dir = data_dir, .company_id = company_, .pool = machine_.pool(),
                             .nbp = rates, .env = records::KsefEnvironment::test, .via_mcp = true, .no_change = false,
                             .stop = {}};
    auto tool = cli::registry::daemon_ops::send_now(agent, {}, {});
    ASSERT_FALSE(tool.has_value()) << tool->dump();
    EXPECT_TRUE(tool.error().starts_with(not_served)) << tool.error();
    const auto command = machine_.run({"--env", "test", "send"});
    EXPECT_EQ(command.status, 1) << command.out << command.err;
    EXPECT_TRUE(stdout_json(command)["error"].get<std::string>().starts_with(not_served)) << command.out;
    EXPECT_EQ(ksef_.requests_to("/sessions/online").size(), 1U);
    for (const std::int64_t id : queued) EXPECT_EQ(status_of(id), "ready_to_send");
    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
}

// Many callers ask for the queue while another process holds the company's lease: each is
// accepted at once, none holds a place of the server, so the status report is served
// meanwhile; once the lease is free a later pass of the daemon sends the invoice once.
TEST_F(ServeWork, QueueRequestsWhileTheLeaseIsHeldAreAcceptedAndHoldNoPlace) {
    const std::int64_t queued = add_sendable();
    machine_.exec("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = " + std::to_string(queued));
    ForkedChild holder(hold_lease(machine_.data_dir().string(), company_, "gui"));
    ASSERT_EQ(holder.receive(), "held");
    auto daemon = start_with_ksef();
    const auto info = published(daemon->pid());
    ASSERT_TRUE(info.token);

    // More callers than the server has places.
    constexpr int kCallers = 70;
    std::vector<RawReply> replies(kCallers);
    std::vector<std::thread> callers;
    callers.reserve(kCallers);
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            replies[static_cast<std::size_t>(i)] =
                call(info, "POST", "/send-now", R"({"company_id":)" + std::to_string(company_) + "}");
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(call(info, "GET", "/status").status, 200);
    for (const auto& reply : replies) {
        EXPECT_EQ(reply.status, 202) << reply.body;
        EXPECT_EQ(reply.body, R"({"accepted":true})");
    }
    EXPECT_EQ(status_of(queued), "ready_to_send");

    holder.send("release");
    EXPECT_EQ(holder.wait(), 0);
    // The request kept while the lease was held runs in one of the next passes (at most a
    // minute apart).
    EXPECT_TRUE(eventually([&] { return status_of(queued) == "accepted"; }, 120s)) << log_text();
    EXPECT_EQ(ksef_.held_invoices().size(), 1U);
    EXPECT_TRUE(ksef_.duplicate_copies().empty());
    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
}

// The daemon's own queue is sending the invoices (KSeF still processes each for a few polls)
// when the command line asks for one and the agent for the other: each waits for that send and
// reports its outcome, accepted with its number, and KSeF receives each document once.
TEST_F(ServeWork, InvoicesTheDaemonsQueueIsSendingAreWaitedForAndReported) {
    ksef_.set_invoice_status_codes({100, 100, 200});
    const std::int64_t first = add_sendable("Pierwszy");
    const std::int64_t second = add_sendable("Drugi");
    machine_.exec("UPDATE invoices SET ksef_status = 'ready_to_send'");
    auto daemon = start_with_ksef();
    const auto info = published(daemon->pid());
    ASSERT_TRUE(info.token);
    ASSERT_TRUE(eventually([&] { return status_of(first) == "sending"; }, 30s)) << log_text();

    nbp::NbpRates rates;
    const std::filesystem::path data_dir = machine_.data_dir();
    cli::registry::Ctx agent{.data_dir = data_dir, .company_id = company_, .pool = machine_.pool(),
                             .nbp = rates, .env = records::KsefEnvironment::test, .via_mcp = true, .no_change = false,
                             .stop = {}};
    util::Result<json> tool = std::unexpected(std::string("not asked"));
    std::thread asking([&] { tool = cli::registry::daemon_ops::send_now(agent, {.invoice_id = second}, {}); });
    const auto command = machine_.run({"--env", "test", "send", "--invoice-id", std::to_string(first)});
    asking.join();

    auto number_of = [&](std::int64_t invoice) {
        auto conn = machine_.pool().acquire();
        const std::string sql = "SELECT ksef_number FROM invoices WHERE id = " + std::to_string(invoice);
        return conn->db().execAndGet(sql).getString();
    };
    ASSERT_EQ(command.status, 0) << command.out << command.err << "\n" << log_text();
    const json sent = stdout_json(command)["data"];
    EXPECT_EQ(sent["ksef_status"], "accepted") << command.out;
    EXPECT_EQ(sent["ksef_number"], number_of(first)) << command.out;
    ASSERT_TRUE(tool.has_value()) << tool.error() << "\n" << log_text();
    EXPECT_EQ((*tool)["status"], "done") << tool->dump();
    EXPECT_EQ((*tool)["ksef_status"], "accepted") << tool->dump();
    EXPECT_EQ((*tool)["ksef_number"], number_of(second)) << tool->dump();
    EXPECT_FALSE(number_of(first).empty());

    std::size_t documents = 0;
    for (const auto& request : ksef_.requests()) documents += request.plain ? 1 : 0;
    EXPECT_EQ(documents, 2U);
    EXPECT_EQ(ksef_.held_invoices().size(), 2U);
    EXPECT_TRUE(ksef_.duplicate_copies().empty());
    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
}

// An invoice an earlier send left without an outcome ('pending': KSeF still processed it when
// the polls ran out; 'sending': the reply was lost) is asked about by every send command that
// goes through the daemon, before anything goes out: the command line and the agent, for one
// invoice (of a company outside background work, which the daemon's own passes leave alone)
// and for the queue. KSeF's status is read, the outcome reported, the document posted once.
TEST_F(ServeWork, EverySendThroughTheDaemonAsksKsefAboutAnUnsettledInvoice) {
    struct Case {
        const char* status;
        bool agent;  // MCP send_now, else the command line's send
        bool queue;
    };
    const Case cases[] = {
        {"pending", false, false}, {"sending", false, false}, {"pending", true, false},
        {"sending", true, false},  {"pending", false, true},  {"pending", true, true},
        {"sending", false, true},  {"sending", true, true},
    };
    nbp::NbpRates rates;
    const std::filesystem::path data_dir = machine_.data_dir();
    cli::registry::Ctx agent{.data_dir = data_dir, .company_id = company_, .pool = machine_.pool(),
                             .nbp = rates, .env = records::KsefEnvironment::test, .via_mcp = true, .no_change = false,
                             .stop = {}};
    for (const bool queue : {false, true}) {
        // One invoice: the company outside background work; the queue: inside it, once the
        // daemon's own first pass is over.
        machine_.exec(std::string("UPDATE company_config SET background_enabled = ") + (queue ? "1" : "0"));
        auto daemon = start_with_ksef();
        const auto info = published(daemon->pid());
        ASSERT_TRUE(info.token);
        auto events = follow(info);
        if (queue) {
            ASSERT_TRUE(eventually([&] { return !events->payloads("ksef:background-sync-done").empty(); }, 30s))
                << log_text();
        }
        for (const auto& c : cases) {
            if (c.queue != queue) continue;
            SCOPED_TRACE(std::string(c.status) + (c.agent ? " / send_now" : " / fakton-cli send") +
                         (c.queue ? " of the queue" : " --invoice-id"));
            const std::int64_t invoice =
                add_sendable(std::string("Kontrahent ") + c.status + (c.agent ? " a" : " c") + (c.queue ? " q" : ""));
            machine_.exec("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = " + std::to_string(invoice));
            const RawReply first = call(info, "POST", "/send-now", send_body(invoice));
            ASSERT_EQ(first.status, 200) << first.body << log_text();
            const std::string number = json::parse(first.body)["ksef_number"].get<std::string>();
            machine_.exec("UPDATE invoices SET ksef_status = '" + std::string(c.status) +
                          "', ksef_number = NULL, upo_xml = NULL" +
                          (std::string(c.status) == "sending" ? ", ksef_reference_number = NULL" : "") +
                          " WHERE id = " + std::to_string(invoice));
            machine_.exec("DELETE FROM ksef_session_invoices");
            const std::size_t held = ksef_.held_invoices().size();
            const std::size_t before = ksef_.requests().size();

            if (c.agent) {
                auto tool = cli::registry::daemon_ops::send_now(
                    agent, {.invoice_id = c.queue ? std::nullopt : std::optional<std::int64_t>(invoice)}, {});
                ASSERT_TRUE(tool.has_value()) << tool.error() << "\n" << log_text();
                EXPECT_EQ((*tool)["status"], c.queue ? "accepted" : "done") << tool->dump();
                if (!c.queue) {
                    EXPECT_EQ((*tool)["ksef_status"], "accepted") << tool->dump();
                    EXPECT_EQ((*tool)["ksef_number"], number) << tool->dump();
                }
            } else {
                std::vector<std::string> args{"--env", "test", "send"};
                if (!c.queue) args.insert(args.end(), {"--invoice-id", std::to_string(invoice)});
                const auto command = machine_.run(args);
                ASSERT_EQ(command.status, 0) << command.out << command.err << "\n" << log_text();
                const json data = stdout_json(command)["data"];
                if (c.queue) {
                    EXPECT_EQ(data, json({{"company_id", company_}, {"status", "accepted"}})) << command.out;
                } else {
                    EXPECT_EQ(data["ksef_status"], "accepted") << command.out;
                    EXPECT_EQ(data["ksef_number"], number) << command.out;
                }
            }
            // The queue is the daemon's to run once handed over: its outcome comes on the stream.
            EXPECT_TRUE(announced(*events, invoice, "accepted")) << events->body();
            EXPECT_TRUE(eventually([&] { return status_of(invoice) == "accepted"; }, 10s)) << log_text();
            std::size_t asked = 0;
            std::size_t posted = 0;
            const auto requests = ksef_.requests();
            for (std::size_t i = before; i < requests.size(); ++i) {
                const auto& request = requests[i];
                if (request.method == "GET" && request.path.starts_with("/sessions/") &&
                    request.path.find("/invoices") != std::string::npos)
                    ++asked;
                if (request.method == "POST" && request.path.starts_with("/sessions/online/") &&
                    request.path.ends_with("/invoices"))
                    ++posted;
            }
            EXPECT_GE(asked, 1U);
            EXPECT_EQ(posted, 0U);
            EXPECT_EQ(ksef_.held_invoices().size(), held);
            EXPECT_TRUE(ksef_.duplicate_copies().empty());
        }
        daemon->signal(SIGTERM);
        expect_clean_stop(*daemon);
    }
}

// A sync and a send started by hand, handed to the real daemon through its client.
TEST_F(ServeWork, AManualSyncAndSendThroughTheDaemonAreDone) {
    auto daemon = start_with_ksef();
    const auto info = published(daemon->pid());
    auto client = daemon_link::DaemonClient::from_info(info);
    ASSERT_TRUE(client.has_value());

    auto synced = daemon::manual::sync_now(*client, company_, std::chrono::seconds(60));
    const auto* done = std::get_if<daemon::manual::ManualOutcome<ksef_sync::SyncResult>::Done>(&synced.value);
    ASSERT_NE(done, nullptr) << log_text();
    EXPECT_TRUE(done->result.authenticated);

    ksef_.set_invoice_status_codes({200});
    const std::int64_t invoice = add_sendable();
    auto sent = daemon::manual::send_now(*client, invoice);
    const auto* result = std::get_if<daemon::manual::ManualOutcome<ksef_send::SendInvoiceResult>::Done>(&sent.value);
    ASSERT_NE(result, nullptr) << log_text();
    EXPECT_EQ(result->result.ksef_status, "accepted");
    EXPECT_EQ(status_of(invoice), "accepted");
    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
}

}  // namespace
}  // namespace fakton::test
