// The daemon's work routes as a process: one invoice sent through the fake KSeF and answered
// with its outcome, a queue stopped by KSeF answered with why, the wait for a lease another
// process holds, a client that leaves, a stop in the middle of a send, and the event stream and
// status report of a running daemon.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state/lease.hpp"
#include "cli/registry/daemon_ops.hpp"
#include "commands/invoices/create.hpp"
#include "daemon_link/status.hpp"
#include "nbp/rates.hpp"
#include "serve_fixture.hpp"
#include "daemon/manual.hpp"
#include "daemon_link/client.hpp"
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

TEST_F(ServeWork, AStopInTheMiddleOfASendWaitsUntilASecondSignal) {
    // KSeF keeps the invoice in processing for as long as the test runs.
    ksef_.set_invoice_status_codes({100});
    const std::int64_t invoice = add_sendable();
    auto daemon = start_with_ksef();
    const auto info = published(daemon->pid());
    ASSERT_TRUE(info.token);
    RawReply reply;
    std::thread client([&] { reply = call(info, "POST", "/send-now", send_body(invoice)); });
    ASSERT_TRUE(eventually([&] { return status_of(invoice) == "sending"; }, 20s)) << log_text();

    daemon->signal(SIGTERM);
    EXPECT_FALSE(daemon->wait_for(3s).has_value()) << "the stop did not wait for the send";
    EXPECT_EQ(call(info, "POST", "/send-now", send_body(invoice)).status, 503);
    daemon->signal(SIGTERM);
    // The server gets its 5 s, then the daemon leaves the send to the process's end.
    expect_clean_stop(*daemon, 12s);
    client.join();
    EXPECT_NE(reply.status, 200);
    EXPECT_EQ(status_of(invoice), "sending");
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

// KSeF refuses the company's permissions when the queue's session opens: the pass stops, and
// whoever asks for the queue hears why (the daemon's reply, the agent's tool, the command
// line); the invoices stay queued, KSeF is asked once, and the daemon's status names it.
TEST_F(ServeWork, AQueueStoppedByARefusalOfPermissionsFailsOnEveryChannel) {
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

    // Asked while the lease is still held elsewhere: the request waits for it, then runs the pass.
    RawReply reply;
    std::thread client(
        [&] { reply = call(info, "POST", "/send-now", R"({"company_id":)" + std::to_string(company_) + "}"); });
    std::this_thread::sleep_for(1s);
    holder.send("release");
    client.join();
    EXPECT_EQ(holder.wait(), 0);
    const std::string reason =
        "KSeF odmówił uprawnień do wysyłki faktur tej firmy (Brak wymaganych uprawnień do wykonania operacji). Po "
        "nadaniu uprawnień w KSeF wznów wysyłkę przyciskiem \"Spróbuj ponownie\" w ustawieniach firmy albo zapisz "
        "nowy token. Pozostałe faktury czekają w kolejce.";
    EXPECT_EQ(reply.status, 422) << reply.body << "\n" << log_text();
    EXPECT_EQ(json::parse(reply.body),
              json({{"error", reason}, {"code", "KSEF_QUEUE_STOPPED"}, {"sent", 0}, {"failed", 1}}))
        << reply.body;
    EXPECT_TRUE(eventually([&] { return events->payloads("ksef:queue-processing-failed").size() == 1; }, 10s))
        << events->body();
    EXPECT_EQ(events->payloads("ksef:queue-processing-failed").at(0)["error"], reason);
    for (const std::int64_t id : queued) EXPECT_EQ(status_of(id), "ready_to_send");

    const RawReply status = call(info, "GET", "/status");
    auto report = daemon_link::parse_status(status.body);
    ASSERT_TRUE(report.has_value()) << report.error();
    ASSERT_EQ(report->companies.size(), 1U);
    const auto& blocked = report->companies[0].send_blocked;
    ASSERT_TRUE(blocked.has_value());
    EXPECT_TRUE(blocked->starts_with("KSeF odmówił uprawnień do wysyłki faktur tej firmy")) << *blocked;

    // Asked again, by the agent and by the command line: refused naming the blocker, with
    // nothing sent to KSeF.
    nbp::NbpRates rates;
    const std::filesystem::path data_dir = machine_.data_dir();
    cli::registry::Ctx agent{.data_dir = data_dir, .company_id = company_, .pool = machine_.pool(),
                             .nbp = rates, .env = records::KsefEnvironment::test, .via_mcp = true, .no_change = false,
                             .stop = {}};
    auto tool = cli::registry::daemon_ops::send_now(agent, {}, {});
    ASSERT_FALSE(tool.has_value()) << tool->dump();
    EXPECT_EQ(tool.error(), "Wysłano 0, nie wysłano 0. " + *blocked);
    const auto command = machine_.run({"--env", "test", "send"});
    EXPECT_EQ(command.status, 3) << command.out << command.err;
    EXPECT_EQ(command.err, "Wysłano 0, nie wysłano 0. " + *blocked + "\n");
    EXPECT_EQ(stdout_json(command)["data"], json({{"failed", 0}, {"sent", 0}, {"stopped", *blocked}})) << command.out;
    EXPECT_EQ(ksef_.requests_to("/sessions/online").size(), 1U);
    for (const std::int64_t id : queued) EXPECT_EQ(status_of(id), "ready_to_send");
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
