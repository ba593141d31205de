// The agent's daemon tools (status, send_now, sync_now) against a scripted daemon in this
// process.

#include "scripted_daemon.hpp"

#include <chrono>
#include <future>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/registry/invoices_write.hpp"

namespace fakton::test {
namespace {

TEST_F(ScriptedDaemonTest, McpToolsWithoutADaemonOrWithAnotherEnvironment) {
    auto c = ctx();
    auto status = ops::get_daemon_status(c, {});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (nlohmann::json{{"running", false}}));
    set_status(invoice_, "ready_to_send");
    const nlohmann::json coded{{"code", "DAEMON_NOT_RUNNING"}, {"message", kNotRunningText}};
    for (const auto& error : {ops::sync_now(c, {}, {}).error(), ops::send_now(c, {.invoice_id = invoice_}, {}).error(),
                              ops::send_now(c, {}, {}).error()}) {
        EXPECT_EQ(nlohmann::json::parse(error), coded) << error;
    }
    // finalize with send_now and no daemon: finalized, the failure inside `send`.
    const std::int64_t draft = machine_.add_invoice(company_, "FV/2/2026");
    machine_.add_company_address(company_);
    machine_.exec("UPDATE invoices SET contractor_nip = '1234563218', contractor_street = 'Polna', "
                  "contractor_building_number = '2', contractor_postal_code = '00-002', contractor_city = 'Kraków' "
                  "WHERE id = " + std::to_string(draft));
    machine_.exec("INSERT INTO ksef_certificates (company_id, serial_number, certificate_type, enrollment_status, "
                  "valid_to) VALUES (" + std::to_string(company_) + ", 'SN', 'offline', 'active', '2999-01-01')");
    machine_.exec("INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit_net_price, net_amount, "
                  "vat_rate, vat_amount, gross_amount) VALUES (" +
                  std::to_string(draft) + ", 1, 'Usługa', 1, 100, 100, '23', 23, 123)");
    cli::registry::invoices_write::FinalizeInvoiceParams params{.id = cli::registry::InvoiceRef(draft),
                                                                .confirmation_token = std::nullopt, .send_now = true};
    auto finalized = cli::registry::invoices_write::finalize_invoice(c, params);
    ASSERT_TRUE(finalized) << finalized.error();
    EXPECT_EQ((*finalized)["status"], "finalized");
    EXPECT_EQ((*finalized)["ksef_status"], "ready_to_send");
    EXPECT_EQ((*finalized)["send"],
              (nlohmann::json{{"status", "failed"}, {"code", "DAEMON_NOT_RUNNING"}, {"message", kNotRunningText}}));

    register_daemon();
    daemon_.answer("GET", "/status", {200, status_body("demo")});
    auto other = ops::sync_now(c, {}, {});
    ASSERT_FALSE(other);
    EXPECT_EQ(nlohmann::json::parse(other.error())["message"],
              "Demon Fakton działa w środowisku demo, a sesja MCP używa test. Przełącz sesję (switch_environment) albo "
              "uruchom demona w tym środowisku: fakton-cli daemon stop, potem fakton-cli --env test daemon start.");
    auto reported = ops::get_daemon_status(c, {});
    ASSERT_TRUE(reported) << reported.error();
    EXPECT_EQ((*reported)["environment"], "demo");
    EXPECT_EQ((*reported)["standalone"], true);
}

// Every text that tells a person or an agent to start or stop the daemon names the program the
// package installs (fakton-cli), never a bare "fakton" command.
TEST_F(ScriptedDaemonTest, DaemonTextsNameTheInstalledProgram) {
    using Kind = daemon::control::ControlRefusal::Kind;
    auto c = ctx();
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto* entry : ops::entries())
        texts.emplace_back(std::string(entry->name()), entry->mcp_tool()["description"].get<std::string>());
    texts.emplace_back("agent, no daemon", nlohmann::json::parse(ops::sync_now(c, {}, {}).error())["message"]);
    texts.emplace_back("agent, other environment",
                       ops::Refusal::from({.kind = Kind::other_environment,
                                           .environment = records::KsefEnvironment::demo},
                                          records::KsefEnvironment::test)
                           .message);
    texts.emplace_back("command, no daemon",
                       cli::daemon_cmd::control_error({.kind = Kind::not_running}, records::KsefEnvironment::test)
                           .message);
    texts.emplace_back("command, other environment",
                       cli::daemon_cmd::control_error({.kind = Kind::other_environment,
                                                       .environment = records::KsefEnvironment::demo},
                                                      records::KsefEnvironment::test)
                           .message);
    texts.emplace_back("token refused", daemon::control::refused(daemon_link::ClientError::unauthorized()).message);
    const std::regex bare(R"(fakton (daemon|--env|start|stop)\b)");
    for (const auto& [where, text] : texts) {
        SCOPED_TRACE(where);
        EXPECT_FALSE(std::regex_search(text, bare)) << text;
        if (where != "get_daemon_status" && where != "send_now") {
            EXPECT_NE(text.find("fakton-cli "), std::string::npos) << text;
        }
    }
}

TEST_F(ScriptedDaemonTest, McpSendNowRepliesAndRefusals) {
    register_daemon();
    auto c = ctx();
    // A draft, a pro-forma and another company's invoice are refused before anything is posted.
    auto draft = ops::send_now(c, {.invoice_id = invoice_}, {});
    ASSERT_FALSE(draft);
    EXPECT_EQ(draft.error(),
              "send_now wysyła tylko faktury zatwierdzone (ready_to_send), a ta ma status draft; szkic najpierw "
              "zatwierdź przez finalize_invoice.");
    // A status other than draft gets no hint about drafts.
    set_status(invoice_, "local");
    EXPECT_EQ(ops::send_now(c, {.invoice_id = invoice_}, {}).error(),
              "send_now wysyła tylko faktury zatwierdzone (ready_to_send), a ta ma status local.");
    const std::int64_t theirs = machine_.add_invoice(other_, "FV/9/2026");
    set_status(theirs, "ready_to_send");
    EXPECT_EQ(ops::send_now(c, {.invoice_id = theirs}, {}).error(), "Faktura nie istnieje lub nie należy do aktywnej firmy");
    EXPECT_TRUE(daemon_.seen("/send-now").empty());

    set_status(invoice_, "ready_to_send");
    struct Case {
        const char* name;
        FakeDaemon::Reply reply;
        std::string status;  // the reply's status, or empty for an error
        std::string error;
    };
    const Case cases[] = {
        {"pending", {200, R"({"ksef_status":"pending","ksef_reference_number":"R1"})"}, "done", ""},
        {"rejected", {200, R"({"ksef_status":"rejected","error":"Błąd"})"}, "rejected", ""},
        {"409", {409, R"({"error":"Firma poza pracą w tle"})"}, "", "Firma poza pracą w tle"},
        {"503", {503, ""}, "", nlohmann::json{{"code", "DAEMON_NOT_RUNNING"}, {"message", kNotRunningText}}.dump(2)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        daemon_.answer("POST", "/send-now", k.reply);
        auto sent = ops::send_now(c, {.invoice_id = invoice_}, {});
        if (k.status.empty()) {
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error(), k.error);
            continue;
        }
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ((*sent)["status"], k.status);
        EXPECT_EQ((*sent)["invoice_id"], invoice_);
        EXPECT_TRUE((*sent).contains("upo_warning") && (*sent)["upo_warning"].is_null());
    }
    // An invoice another send already took is handed to the daemon, which reports that send's
    // outcome instead of a refusal.
    for (const char* taken : {"sending", "accepted"}) {
        SCOPED_TRACE(taken);
        set_status(invoice_, taken);
        const std::size_t before = daemon_.seen("/send-now").size();
        daemon_.answer("POST", "/send-now", {200, R"({"ksef_status":"accepted","ksef_number":"K-1"})"});
        auto reported = ops::send_now(c, {.invoice_id = invoice_}, {});
        ASSERT_TRUE(reported) << reported.error();
        EXPECT_EQ(daemon_.seen("/send-now").size(), before + 1);
    }
    set_status(invoice_, "ready_to_send");
    // A daemon that does not answer within the wait: in progress, the send goes on.
    daemon_.answer("POST", "/send-now", {.status = 200, .body = R"({"ksef_status":"accepted"})",
                                         .delay = std::chrono::milliseconds(2500)});
    const auto started = std::chrono::steady_clock::now();
    auto slow = ops::send_now(c, {.invoice_id = invoice_}, {.overall = std::chrono::seconds(1)});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2400));
    ASSERT_TRUE(slow) << slow.error();
    EXPECT_EQ(*slow, (nlohmann::json{{"invoice_id", invoice_}, {"status", "in_progress"},
                                     {"message", "Wysyłka trwa w demonie dłużej niż 1 s i toczy się dalej; sprawdź "
                                                 "status faktury przez get_invoice za chwilę."}}));
}

// Without an invoice the tool hands the company's queue to the daemon and returns its
// acceptance at once, never waiting for the pass; a refusal is an error naming it.
TEST_F(ScriptedDaemonTest, McpSendNowOfTheQueueIsAcceptedAtOnce) {
    register_daemon();
    auto c = ctx();
    const std::string busy = "KSeF tej firmy obsługuje teraz aplikacja Fakton (PID 7). Spróbuj ponownie za chwilę.";
    struct Case {
        const char* name;
        FakeDaemon::Reply reply;
        nlohmann::json reply_json;  // null for an error
        std::string error;
    };
    const Case cases[] = {
        {"accepted", {202, R"({"accepted":true})"}, {{"company_id", company_}, {"status", "accepted"}}, ""},
        {"busy", {422, nlohmann::json{{"error", busy}, {"code", "KSEF_BUSY"}}.dump()}, nullptr, busy},
        {"409", {409, R"({"error":"Firma poza pracą w tle"})"}, nullptr, "Firma poza pracą w tle"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        daemon_.answer("POST", "/send-now", k.reply);
        // A wait far below what a followed pass would take: the answer does not wait for one.
        auto sent = ops::send_now(c, {}, {.overall = std::chrono::seconds(1)});
        if (k.reply_json.is_null()) {
            ASSERT_FALSE(sent) << sent->dump();
            EXPECT_EQ(sent.error(), k.error);
            continue;
        }
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ(*sent, k.reply_json);
    }
    for (const auto& seen : daemon_.seen("/send-now"))
        EXPECT_EQ(nlohmann::json::parse(seen.body), (nlohmann::json{{"company_id", company_}}));
}

// An MCP client gives up on a call after 60 s by default. With the waits the agent's tools use,
// each daemon tool answers before that whatever the daemon does: here it takes the sync and
// never ends it, and holds every /send-now (one invoice, or the queue) unanswered. The sync and
// the invoice's send go on in the daemon; the queue, which a daemon takes at once, is told as a
// daemon that does not answer.
TEST_F(ScriptedDaemonTest, McpDaemonToolsAnswerBeforeTheClientGivesUp) {
    register_daemon();
    set_status(invoice_, "ready_to_send");
    daemon_.answer("POST", "/sync-now", {202, ""});
    daemon_.answer("POST", "/send-now", {.status = 202, .body = "", .delay = std::chrono::minutes(10)});
    auto c = ctx();
    using Clock = std::chrono::steady_clock;
    const auto timed = [](auto call) {
        return std::async(std::launch::async, [call] {
            const auto began = Clock::now();
            auto result = call();
            return std::pair{std::move(result), Clock::now() - began};
        });
    };
    auto sync = timed([&] { return ops::sync_now(c, {}, {}); });
    auto one = timed([&] { return ops::send_now(c, {.invoice_id = invoice_}, {}); });
    auto queue = timed([&] { return ops::send_now(c, {}, {}); });
    for (auto* call : {&sync, &one}) {
        ASSERT_EQ(call->wait_for(std::chrono::seconds(90)), std::future_status::ready);
        auto [result, took] = call->get();
        EXPECT_LT(took, std::chrono::seconds(60));
        ASSERT_TRUE(result) << result.error();
        // The work goes on in the daemon: the agent is told so, and how to follow it.
        EXPECT_EQ((*result)["status"], "in_progress") << result->dump();
    }
    ASSERT_EQ(queue.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    auto [result, took] = queue.get();
    EXPECT_LT(took, std::chrono::seconds(60));
    ASSERT_FALSE(result) << result->dump();
    EXPECT_NE(result.error().find("fakton-cli daemon status"), std::string::npos) << result.error();
}

TEST_F(ScriptedDaemonTest, McpSendNowInProductionNeedsTheSwitchEvenForTheQueue) {
    const std::int64_t prod = machine_.add_company("Prod", records::KsefEnvironment::production);
    auto c = ctx(records::KsefEnvironment::production);
    c.company_id = prod;
    for (const auto& params : {ops::SendNowParams{}, ops::SendNowParams{.invoice_id = 1}}) {
        auto refused = ops::send_now(c, params, {});
        ASSERT_FALSE(refused);
        EXPECT_EQ(nlohmann::json::parse(refused.error())["code"], "PRODUCTION_WRITES_DISABLED");
    }
}

TEST_F(ScriptedDaemonTest, McpSyncNowOutcomesAndACancelledWait) {
    register_daemon();
    daemon_.answer("POST", "/sync-now", {202, ""});
    auto c = ctx();
    const std::string partial = sync_done(company_, 0, true);
    auto running = std::async(std::launch::async, [&] { return ops::sync_now(c, {.company_id = std::nullopt}, {}); });
    daemon_.wait_for_streams(1);
    while (daemon_.seen("/sync-now").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    daemon_.push(record("ksef:background-sync-done", partial));
    auto done = running.get();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["status"], "partial") << done->dump();
    EXPECT_EQ((*done)["company_id"], company_);

    // The wait passes: in progress, and how to follow it.
    auto waited = ops::sync_now(c, {}, {.overall = std::chrono::seconds(1)});
    ASSERT_TRUE(waited) << waited.error();
    EXPECT_EQ(*waited, (nlohmann::json{{"company_id", company_},
                                       {"message", "Synchronizacja trwa w demonie dłużej niż 1 s i toczy się dalej; jej "
                                                   "koniec pokaże get_daemon_status (last_sync firmy), a nowe faktury "
                                                   "list_invoices."},
                                       {"status", "in_progress"}}));

    // Kept by the daemon for later (its own run of the company goes first): queued, not an error.
    const std::string later = "Synchronizacja odłożona; firmę synchronizuje teraz daemon (PID 7). Zlecona "
                              "synchronizacja ruszy, gdy ten przebieg się skończy.";
    auto queued = std::async(std::launch::async, [&] { return ops::sync_now(c, {}, {}); });
    daemon_.wait_for_streams(3);
    while (daemon_.seen("/sync-now").size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    daemon_.push(record("ksef:background-sync-done",
                        nlohmann::json{{"company_id", company_}, {"requested", true}, {"aborted", later},
                                       {"deferred", true}}
                            .dump()));
    auto kept = queued.get();
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, (nlohmann::json{{"company_id", company_},
                                     {"message", later + " Stan pracy w tle pokazuje get_daemon_status."},
                                     {"status", "queued"}}));

    // A cancelled call ends its wait at once, not after the whole wait.
    std::stop_source cancel;
    auto cc = ctx(records::KsefEnvironment::test, cancel.get_token());
    auto cancelled = std::async(std::launch::async, [&] { return ops::sync_now(cc, {}, {}); });
    daemon_.wait_for_streams(4);
    const auto asked = std::chrono::steady_clock::now();
    cancel.request_stop();
    ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    auto ended = cancelled.get();
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ((*ended)["status"], "in_progress");
    daemon_.close_events();
}

}  // namespace
}  // namespace fakton::test
