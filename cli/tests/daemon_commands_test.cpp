// The daemon commands of the command line and the agent's daemon tools: against a scripted
// daemon in this process (every reply and its text, with shortened waits), and as real
// processes against a real daemon.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_state/lease.hpp"
#include "background/sync_events.hpp"
#include "cli/daemon/daemon.hpp"
#include "cli/registry/daemon_ops.hpp"
#include "cli/registry/invoices_write.hpp"
#include "commands/invoices/create.hpp"
#include "daemon_link/daemon_info.hpp"
#include "daemon_link/spawn.hpp"
#include "db/prefs.hpp"
#include "nbp/rates.hpp"
#include "serve_fixture.hpp"
#include "support/fake_daemon.hpp"
#include "support/fake_ksef.hpp"
#include "support/forked.hpp"
#include "support/invoice_request.hpp"
#include "support/lease_holder.hpp"
#include "support/scoped_env.hpp"
#include "util/clock.hpp"

namespace fakton::test {
namespace {

using cli::CliErrorKind;
using cli::SendCommand;
using cli::SyncCommand;
namespace ops = cli::registry::daemon_ops;

std::string status_body(const std::string& environment, bool shutting_down = false) {
    return R"({"version":"1","pid":7,"started_at":"2026-03-10T12:00:00Z","parent_pid":null,"shutting_down":)" +
           std::string(shutting_down ? "true" : "false") + R"(,"environment":")" + environment +
           R"(","migrations":[],"companies":[],"leases":[]})";
}

// The end event of a company's sync as the daemon writes it.
std::string sync_done(std::int64_t company_id, std::uint32_t failed, bool with_failure) {
    background::BackgroundSyncDone done{.company_id = company_id, .result = {}, .requested = true, .aborted = std::nullopt};
    done.result.authenticated = true;
    done.result.new_invoices = 2;
    done.result.failed_invoices = failed;
    if (with_failure) done.result.failures.emplace_back();
    return records::write_json_compact(done);
}

std::string record(const std::string& event, const std::string& data) {
    return "event: " + event + "\ndata: " + data + "\n\n";
}

const std::string kNotRunningText =
    "Demon Fakton nie działa, więc nic nie zostanie pobrane ani wysłane do KSeF. Otwórz aplikację Fakton albo uruchom "
    "w terminalu: fakton daemon start.";

// A machine whose daemon.json names this process serving on a scripted daemon.
class ScriptedDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        company_ = machine_.add_company("Firma");
        other_ = machine_.add_company("Inna");
        invoice_ = machine_.add_invoice(company_, "FV/1/2026");
        daemon_.answer("GET", "/status", {200, status_body("test")});
    }
    void register_daemon() {
        const daemon_link::DaemonInfo info{.pid = static_cast<std::uint32_t>(::getpid()), .version = "1",
                                           .started_at = {}, .port = daemon_.port(),
                                           .token = daemon_link::AuthToken("sekret-token")};
        ASSERT_TRUE(daemon_link::write_info(daemon_link::info_path(machine_.data_dir()), info).has_value());
    }

    struct Ran {
        cli::CliResult result;
        std::string out;
        std::string err;
    };
    template <class F>
    Ran captured(F&& run) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        cli::CliResult result = run();
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        return {std::move(result), std::move(out), std::move(err)};
    }
    Ran send(SendCommand command, cli::daemon_cmd::Waits waits = {}) {
        return captured([&] {
            return cli::daemon_cmd::send(command, machine_.pool(), machine_.data_dir(), company_,
                                         records::KsefEnvironment::test, waits);
        });
    }
    Ran sync(SyncCommand command, cli::daemon_cmd::Waits waits = {}) {
        return captured([&] {
            return cli::daemon_cmd::sync(command, machine_.pool(), machine_.data_dir(), company_,
                                         records::KsefEnvironment::test, waits);
        });
    }

    cli::registry::Ctx ctx(records::KsefEnvironment env = records::KsefEnvironment::test, std::stop_token stop = {}) {
        return cli::registry::Ctx{.data_dir = data_dir_, .company_id = company_, .pool = machine_.pool(env),
                                  .nbp = nbp_, .env = env, .via_mcp = true, .no_change = false, .stop = std::move(stop)};
    }
    void set_status(std::int64_t invoice, const std::string& status) {
        machine_.exec("UPDATE invoices SET ksef_status = '" + status + "' WHERE id = " + std::to_string(invoice));
    }

    CliMachine machine_;
    FakeDaemon daemon_;
    std::filesystem::path data_dir_ = machine_.data_dir();
    nbp::NbpRates nbp_;
    std::int64_t company_ = 0;
    std::int64_t other_ = 0;
    std::int64_t invoice_ = 0;
};

TEST_F(ScriptedDaemonTest, SendOfOneDocumentMapsEveryReplyOfTheDaemon) {
    register_daemon();
    set_status(invoice_, "ready_to_send");
    struct Case {
        const char* name;
        FakeDaemon::Reply reply;
        int exit;           // 0 success
        std::string error;  // the command's message, or the stderr line for exit 3
        std::string out;    // a fragment of stdout
    };
    const std::string accepted = R"({"ksef_status":"accepted","ksef_reference_number":"R1","ksef_number":"K1",)"
                                 R"("error":null,"upo_warning":null})";
    const Case cases[] = {
        {"accepted", {200, accepted}, 0, "", R"("ksef_number": "K1")"},
        {"rejected", {200, R"({"ksef_status":"rejected","error":"Błędny NIP"})"}, 3,
         "KSeF nie przyjął faktury: Błędny NIP", R"("ksef_status": "rejected")"},
        {"rejected without reason", {200, R"({"ksef_status":"rejected"})"}, 3,
         "KSeF nie przyjął faktury: bez podanej przyczyny", ""},
        {"202", {202, ""}, 1, "Proces pracy w tle przyjął zlecenie bez wyniku wysyłki; sprawdź status dokumentu.", ""},
        {"no JSON", {200, "<html>", "text/html"}, 1,
         "Brak odpowiedzi procesu pracy w tle w trakcie wysyłki; wysyłka mogła dobiec końca, sprawdź status dokumentu "
         "(niepoprawna odpowiedź /send-now: ",
         ""},
        {"no send result", {200, R"({"ksef_status":5})"}, 1, "Niepoprawna odpowiedź procesu pracy w tle na wysyłkę: ",
         ""},
        {"409", {409, R"({"error":"Firma jest zajęta"})"}, 1,
         "Firma jest zajęta; użyj --local, żeby wykonać to w tym procesie.", ""},
        {"429", {429, R"({"retry_after_secs":121})"}, 1,
         "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 3 min.", ""},
        {"401", {401, ""}, 1,
         "Demon odrzucił token z daemon.json; uruchom go ponownie (fakton daemon stop, potem fakton daemon start).", ""},
        {"503", {503, ""}, 4, "Demon nie działa. Uruchom: fakton daemon start albo użyj --local", ""},
        {"500", {500, R"({"error":"Baza danych jest zajęta"})"}, 1, "Baza danych jest zajęta", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon_.answer("POST", "/send-now", c.reply);
        const Ran ran = send({.invoice_id = invoice_, .local = false});
        const int exit = ran.result ? 0 : ran.result.error().exit_status();
        EXPECT_EQ(exit, c.exit) << ran.err;
        if (c.exit == 3) {
            EXPECT_EQ(ran.err, c.error + "\n");
        } else if (c.exit != 0) {
            EXPECT_TRUE(ran.result.error().message.starts_with(c.error)) << ran.result.error().message;
        }
        EXPECT_NE(ran.out.find(c.out), std::string::npos) << ran.out;
    }
    const auto sends = daemon_.seen("/send-now");
    ASSERT_FALSE(sends.empty());
    EXPECT_EQ(nlohmann::json::parse(sends.front().body), (nlohmann::json{{"invoice_id", invoice_}}));
    EXPECT_EQ(sends.front().headers.at("Authorization"), "Bearer sekret-token");
}

TEST_F(ScriptedDaemonTest, SendWithoutReplyInTimeIsReportedAsPossiblyDone) {
    register_daemon();
    set_status(invoice_, "ready_to_send");
    daemon_.answer("POST", "/send-now", {.status = 200, .body = R"({"ksef_status":"accepted"})",
                                         .delay = std::chrono::milliseconds(2500)});
    const auto started = std::chrono::steady_clock::now();
    const Ran ran = send({.invoice_id = invoice_, .local = false}, {.send_reply = std::chrono::milliseconds(500)});
    ASSERT_FALSE(ran.result);
    EXPECT_TRUE(ran.result.error().message.starts_with(
        "Brak odpowiedzi procesu pracy w tle w trakcie wysyłki; wysyłka mogła dobiec końca, sprawdź status dokumentu ("))
        << ran.result.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(ScriptedDaemonTest, SendAndSyncRefusalsBeforeAndWithoutADaemon) {
    // Another company's document: refused before any daemon is asked, also with --local.
    const std::int64_t theirs = machine_.add_invoice(other_, "FV/9/2026");
    for (bool local : {false, true}) {
        const Ran ran = send({.invoice_id = theirs, .local = local});
        ASSERT_FALSE(ran.result);
        EXPECT_EQ(ran.result.error().message, "Faktura " + std::to_string(theirs) + " nie istnieje lub nie należy do firmy " +
                                                  std::to_string(company_));
    }
    EXPECT_TRUE(daemon_.seen().empty());
    set_status(invoice_, "ready_to_send");
    // No daemon.json: exit 4 for every daemon path.
    for (const Ran& ran : {send({.invoice_id = invoice_}), send({}), sync({}), sync({.wait = true})}) {
        ASSERT_FALSE(ran.result);
        EXPECT_EQ(ran.result.error().kind, CliErrorKind::daemon_unavailable);
        EXPECT_EQ(ran.result.error().message, "Demon nie działa. Uruchom: fakton daemon start albo użyj --local");
    }
    // daemon.json naming a live process whose port refuses the connection: exit 4 as well.
    const daemon_link::DaemonInfo closed{.pid = static_cast<std::uint32_t>(::getpid()), .version = "1", .started_at = {},
                                         .port = 9, .token = daemon_link::AuthToken("sekret-token")};
    ASSERT_TRUE(daemon_link::write_info(daemon_link::info_path(machine_.data_dir()), closed).has_value());
    for (const Ran& ran : {send({.invoice_id = invoice_}), sync({})}) {
        ASSERT_FALSE(ran.result);
        EXPECT_EQ(ran.result.error().kind, CliErrorKind::daemon_unavailable) << ran.result.error().message;
        EXPECT_EQ(ran.result.error().exit_status(), 4);
    }
    // A demo daemon for a test command.
    register_daemon();
    daemon_.answer("GET", "/status", {200, status_body("demo")});
    const Ran other = sync({});
    ASSERT_FALSE(other.result);
    EXPECT_EQ(other.result.error().kind, CliErrorKind::daemon_unavailable);
    EXPECT_EQ(other.result.error().message,
              "Demon działa w środowisku demo, a komenda używa test. Zatrzymaj go (fakton daemon stop) i uruchom w tym "
              "środowisku albo użyj --local.");
}

// A document not finalised is refused on both paths before anything is asked: sending a draft
// would skip the finalisation's checks and its number claim.
TEST_F(ScriptedDaemonTest, SendOfOneDocumentTakesOnlyAFinalisedOne) {
    register_daemon();
    const std::string id = std::to_string(invoice_);
    const std::string head = "send --invoice-id wysyła tylko faktury zatwierdzone (ready_to_send), a ta ma status ";
    const std::pair<const char*, std::string> cases[] = {
        {"draft", head + "draft; szkic najpierw zatwierdź przez fakton-cli finalize-invoice " + id + "."},
        {"sending", head + "sending; jej wcześniejsza wysyłka nie ma jeszcze wyniku, wyjaśni go fakton-cli send bez "
                           "--invoice-id."},
        {"accepted", head + "accepted."},
    };
    for (const auto& [status, message] : cases) {
        set_status(invoice_, status);
        for (bool local : {false, true}) {
            SCOPED_TRACE(std::string(status) + (local ? " --local" : ""));
            const Ran ran = send({.invoice_id = invoice_, .local = local});
            ASSERT_FALSE(ran.result);
            EXPECT_EQ(ran.result.error().exit_status(), 1);
            EXPECT_EQ(ran.result.error().message, message);
        }
    }
    EXPECT_TRUE(daemon_.seen("/send-now").empty());
    auto conn = machine_.pool().acquire();
    EXPECT_EQ(conn->db().execAndGet("SELECT ksef_status FROM invoices WHERE id = " + id).getString(), "accepted");
}

TEST_F(ScriptedDaemonTest, QueueAndSyncOrdersAreOnlyHandedOver) {
    register_daemon();
    daemon_.answer("POST", "/send-now", {202, ""});
    daemon_.answer("POST", "/sync-now", {202, ""});
    for (const Ran& ran : {send({}), sync({})}) {
        ASSERT_TRUE(ran.result) << ran.result.error().message;
        EXPECT_EQ(nlohmann::json::parse(ran.out),
                  (nlohmann::json{{"data", {{"company_id", company_}, {"status", "accepted"}}}}));
    }
    EXPECT_EQ(nlohmann::json::parse(daemon_.seen("/send-now").at(0).body), (nlohmann::json{{"company_id", company_}}));
    EXPECT_EQ(nlohmann::json::parse(daemon_.seen("/sync-now").at(0).body), (nlohmann::json{{"company_id", company_}}));
}

TEST_F(ScriptedDaemonTest, SyncWaitEndsOnlyAtTheCompanysEndEvent) {
    register_daemon();
    daemon_.answer("POST", "/sync-now", {202, ""});
    const std::string mine = sync_done(company_, 1, false);
    const std::string theirs = R"({"company_id":)" + std::to_string(other_) + R"(,"message":"Brak tokenu"})";
    auto running = std::async(std::launch::async, [&] { return sync({.wait = true}); });
    daemon_.wait_for_streams(1);
    while (daemon_.seen("/sync-now").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    daemon_.push(record("ksef:background-sync-error", theirs));
    daemon_.push(record("ksef:background-sync-done", mine));
    const Ran ran = running.get();
    ASSERT_FALSE(ran.result);
    EXPECT_EQ(ran.result.error().kind, CliErrorKind::partly_failed);
    EXPECT_EQ(ran.err, "Synchronizacja niepełna: 1 nieudanych dokumentów, 0 problemów w polu failures\n");
    EXPECT_EQ(nlohmann::json::parse(ran.out)["data"]["new_invoices"], 2);

    // A stream closed before the end event.
    auto closed = std::async(std::launch::async, [&] { return sync({.wait = true}); });
    daemon_.wait_for_streams(2);
    while (daemon_.seen("/sync-now").size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    daemon_.close_events();
    const Ran ended = closed.get();
    ASSERT_FALSE(ended.result);
    EXPECT_TRUE(ended.result.error().message.starts_with(
        "Połączenie ze strumieniem zdarzeń procesu pracy w tle zostało zamknięte przed końcem synchronizacji"))
        << ended.result.error().message;
}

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
              "uruchom demona w tym środowisku: fakton daemon stop, potem fakton --env test daemon start.");
    auto reported = ops::get_daemon_status(c, {});
    ASSERT_TRUE(reported) << reported.error();
    EXPECT_EQ((*reported)["environment"], "demo");
    EXPECT_EQ((*reported)["standalone"], true);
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
    // A daemon that does not answer within the wait: in progress, the send goes on.
    daemon_.answer("POST", "/send-now", {.status = 200, .body = R"({"ksef_status":"accepted"})",
                                         .delay = std::chrono::milliseconds(2500)});
    const auto started = std::chrono::steady_clock::now();
    auto slow = ops::send_now(c, {.invoice_id = invoice_}, {.overall = std::chrono::seconds(1)});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2400));
    ASSERT_TRUE(slow) << slow.error();
    EXPECT_EQ(*slow, (nlohmann::json{{"invoice_id", invoice_}, {"status", "in_progress"},
                                     {"message", "Wysyłka trwa w demonie dłużej niż 1 s; sprawdź status faktury przez "
                                                 "get_invoice za chwilę."}}));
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

    // The wait passes: in progress with the client layer's text.
    auto waited = ops::sync_now(c, {}, {.overall = std::chrono::seconds(1)});
    ASSERT_TRUE(waited) << waited.error();
    EXPECT_EQ((*waited)["status"], "in_progress");
    EXPECT_TRUE((*waited)["message"].get<std::string>().starts_with("Trwa synchronizacja w tle; ")) << waited->dump();

    // A cancelled call ends its wait at once, not after 120 s.
    std::stop_source cancel;
    auto cc = ctx(records::KsefEnvironment::test, cancel.get_token());
    auto cancelled = std::async(std::launch::async, [&] { return ops::sync_now(cc, {}, {}); });
    daemon_.wait_for_streams(3);
    const auto asked = std::chrono::steady_clock::now();
    cancel.request_stop();
    ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    auto ended = cancelled.get();
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ((*ended)["status"], "in_progress");
    daemon_.close_events();
}

TEST_F(ScriptedDaemonTest, AWritingCommandNotifiesALiveDaemonOnceAndNeverAfterAFailure) {
    register_daemon();
    daemon_.answer("POST", "/data-changed", {202, ""});
    const auto wrote = machine_.run({"--env", "test", "create-contractor", "--name", "Nowy"});
    ASSERT_EQ(wrote.status, 0) << wrote.err;
    const auto notices = daemon_.seen("/data-changed");
    ASSERT_EQ(notices.size(), 1U);
    EXPECT_EQ(nlohmann::json::parse(notices.front().body), (nlohmann::json{{"environment", "test"}}));
    // A failed write, a read and `send` through the daemon: none.
    EXPECT_NE(machine_.run({"--env", "test", "delete-contractor", "999999"}).status, 0);
    EXPECT_EQ(machine_.run({"--env", "test", "list-contractors"}).status, 0);
    // A recurring run with nothing due changed nothing.
    EXPECT_EQ(machine_.run({"--env", "test", "process-recurring"}).status, 0);
    daemon_.answer("POST", "/send-now", {202, ""});
    EXPECT_EQ(machine_.run({"--env", "test", "send"}).status, 0);
    EXPECT_EQ(daemon_.seen("/data-changed").size(), 1U);
    EXPECT_EQ(daemon_.seen("/send-now").size(), 1U);
}

TEST_F(ScriptedDaemonTest, StartIsRefusedWhileTheDaemonShutsDown) {
    register_daemon();
    daemon_.answer("GET", "/status", {200, status_body("test", true)});
    const Ran ran = captured([&] {
        return cli::daemon_cmd::run_daemon(machine_.data_dir(), {.kind = cli::DaemonCommand::Kind::start},
                                           records::KsefEnvironment::test);
    });
    ASSERT_FALSE(ran.result);
    EXPECT_EQ(ran.result.error().kind, CliErrorKind::failed);
    EXPECT_EQ(ran.result.error().message, "Demon właśnie się zamyka; uruchom go ponownie za chwilę.");
    EXPECT_TRUE(ran.out.empty()) << ran.out;
    // Nothing was started in its place.
    EXPECT_EQ(daemon_link::read_info(machine_.data_dir())->pid, static_cast<std::uint32_t>(::getpid()));
}

// `send --local` in this process against a fake KSeF, with the machine's home and keys.
class LocalSendTest : public ::testing::Test {
protected:
    void SetUp() override {
        company_ = machine_.add_company("Firma");
        machine_.add_company_address(company_);
        const auto authorized = machine_.run({"--env", "test", "ksef-authorize", "test-ksef-token"});
        ASSERT_EQ(authorized.status, 0) << authorized.out << authorized.err;
    }
    std::int64_t add_sendable(const std::string& contractor) {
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
    struct Ran {
        cli::CliResult result;
        std::string out;
        std::string err;
    };
    Ran send(SendCommand command, cli::daemon_cmd::Waits waits = {}) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        cli::CliResult result = cli::daemon_cmd::send(command, machine_.pool(), machine_.data_dir(), company_,
                                                      records::KsefEnvironment::test, waits);
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        return {std::move(result), std::move(out), std::move(err)};
    }

    CliMachine machine_;
    FakeKsef ksef_;
    std::string home_ = machine_.home().string();
    std::string data_ = (machine_.home() / "data").string();
    std::string config_ = (machine_.home() / "config").string();
    std::string cache_ = (machine_.home() / "cache").string();
    std::string host_ = ksef_.base_address().substr(std::string("https://").size());
    std::string ca_ = ksef_.ca_bundle();
    ScopedEnv home_env_{"HOME", home_.c_str()};
    ScopedEnv data_env_{"XDG_DATA_HOME", data_.c_str()};
    ScopedEnv config_env_{"XDG_CONFIG_HOME", config_.c_str()};
    ScopedEnv cache_env_{"XDG_CACHE_HOME", cache_.c_str()};
    ScopedEnv host_env_{"FAKTON_KSEF_API_HOST_TEST", host_.c_str()};
    ScopedEnv ca_env_{"FAKTON_KSEF_CA_BUNDLE", ca_.c_str()};
    std::int64_t company_ = 0;
};

TEST_F(LocalSendTest, OneDocumentAndTheQueueAreSentHere) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> codes;
        bool queue;
        int exit;
        std::string status;  // the document's status afterwards
        std::string out;     // stdout, parsed (the queue) or a key's value (one document)
        std::string err;
    };
    const Case cases[] = {
        {"one accepted", {200}, false, 0, "accepted", "accepted", ""},
        {"one rejected", {450}, false, 3, "rejected", "rejected", ""},
        {"queue all sent", {200}, true, 0, "accepted", R"({"data":{"failed":0,"sent":1}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ksef_.set_invoice_status_codes(c.codes);
        const std::int64_t invoice = add_sendable(std::string("Kontrahent ") + c.name);
        machine_.exec("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = " + std::to_string(invoice));
        const Ran ran = c.queue ? send({.local = true}) : send({.invoice_id = invoice, .local = true});
        const int exit = ran.result ? 0 : ran.result.error().exit_status();
        EXPECT_EQ(exit, c.exit) << (ran.result ? "" : ran.result.error().message) << ran.err;
        EXPECT_EQ(status_of(invoice), c.status);
        if (c.queue) {
            EXPECT_EQ(nlohmann::json::parse(ran.out), nlohmann::json::parse(c.out)) << ran.out;
            EXPECT_EQ(ran.err, c.err);
        } else {
            EXPECT_EQ(nlohmann::json::parse(ran.out)["data"]["ksef_status"], c.out) << ran.out;
            if (c.exit == 3) {
                EXPECT_TRUE(ran.err.starts_with("KSeF nie przyjął faktury: ")) << ran.err;
            }
        }
    }
    // A queue of two whose first send KSeF refuses: one sent, one not, and the counts line.
    ksef_.set_invoice_status_codes({200});
    ksef_.script({KsefReply::exception(400, 21405, "Błąd walidacji danych").for_route("/invoices")});
    std::vector<std::int64_t> queued;
    for (const char* name : {"Pierwszy", "Drugi"}) {
        queued.push_back(add_sendable(name));
        machine_.exec("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = " + std::to_string(queued.back()));
    }
    const Ran ran = send({.local = true});
    ASSERT_FALSE(ran.result);
    EXPECT_EQ(ran.result.error().exit_status(), 3);
    EXPECT_EQ(nlohmann::json::parse(ran.out), (nlohmann::json{{"data", {{"failed", 1}, {"sent", 1}}}})) << ran.out;
    EXPECT_EQ(ran.err, "Wysłano 1, nie wysłano 1; przyczyny w statusach faktur\n");
    EXPECT_EQ(status_of(queued[0]) == "accepted", status_of(queued[1]) != "accepted");
}

// An invoice an earlier send left in 'sending' (KSeF took it, the reply was lost) is settled
// before the queue: it takes the number KSeF gave it, and KSeF keeps one document of it.
TEST_F(LocalSendTest, TheLocalQueueFirstSettlesAnInterruptedSend) {
    const std::int64_t held = add_sendable("Pierwszy");
    machine_.exec("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = " + std::to_string(held));
    ASSERT_TRUE(send({.invoice_id = held, .local = true}).result);
    auto conn = machine_.pool().acquire();
    const std::string original =
        conn->db().execAndGet("SELECT ksef_number FROM invoices WHERE id = " + std::to_string(held)).getString();
    machine_.exec("UPDATE invoices SET ksef_status = 'sending', ksef_number = NULL, ksef_reference_number = NULL, "
                  "upo_xml = NULL WHERE id = " + std::to_string(held));
    machine_.exec("DELETE FROM ksef_session_invoices");
    const std::int64_t queued = add_sendable("Drugi");
    machine_.exec("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = " + std::to_string(queued));

    const Ran ran = send({.local = true});
    ASSERT_TRUE(ran.result) << ran.result.error().message << ran.err;
    EXPECT_EQ(nlohmann::json::parse(ran.out), (nlohmann::json{{"data", {{"failed", 0}, {"sent", 1}}}})) << ran.out;
    EXPECT_EQ(ran.err,
              "Wcześniej przerwane wysyłki: przyjęte 1, z innym wynikiem 0, nadal w stanie wysyłania 0 (przyczyny w "
              "statusach faktur)\n");
    EXPECT_EQ(status_of(held), "accepted");
    EXPECT_EQ(status_of(queued), "accepted");
    EXPECT_EQ(conn->db().execAndGet("SELECT ksef_number FROM invoices WHERE id = " + std::to_string(held)).getString(),
              original);
    EXPECT_EQ(ksef_.held_invoices().size(), 2u);
    EXPECT_EQ(ksef_.duplicate_copies().size(), 1u);
}

TEST_F(LocalSendTest, TheCommandLineSendsOneDocumentLocally) {
    const std::int64_t invoice = add_sendable("Kontrahent");
    machine_.exec("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = " + std::to_string(invoice));
    const auto ran = machine_.run(CliRun{.args = {"--env", "test", "send", "--local", "--invoice-id", std::to_string(invoice)},
                                         .extra_env = {{"FAKTON_KSEF_API_HOST_TEST", host_},
                                                       {"FAKTON_KSEF_CA_BUNDLE", ca_}}});
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ(stdout_json(ran)["data"]["ksef_status"], "accepted") << ran.out;
    EXPECT_EQ(status_of(invoice), "accepted");
}

TEST_F(LocalSendTest, ALeaseHeldElsewhereIsNamedAfterTheWait) {
    const std::int64_t invoice = add_sendable("Kontrahent");
    machine_.exec("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = " + std::to_string(invoice));
    const std::string data = machine_.data_dir().string();
    const std::int64_t company = company_;
    ForkedChild holder(hold_lease(data, company, "gui"));
    ASSERT_EQ(holder.receive(), "held");
    const auto asked = std::chrono::steady_clock::now();
    const Ran ran = send({.invoice_id = invoice, .local = true}, {.lease = std::chrono::milliseconds(1500)});
    const auto waited = std::chrono::steady_clock::now() - asked;
    ASSERT_FALSE(ran.result);
    EXPECT_EQ(ran.result.error().exit_status(), 1);
    EXPECT_EQ(ran.result.error().message, "KSeF tej firmy obsługuje teraz aplikacja Fakton (PID " + std::to_string(holder.pid()) +
                                              "). Spróbuj wysłać fakturę za chwilę.");
    EXPECT_GE(waited, std::chrono::milliseconds(1400));
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_EQ(status_of(invoice), "ready_to_send");
    holder.send("release");
    EXPECT_EQ(holder.wait(), 0);
    // Released: the same command now sends.
    const Ran again = send({.invoice_id = invoice, .local = true});
    ASSERT_TRUE(again.result) << again.result.error().message;
    EXPECT_EQ(status_of(invoice), "accepted");
}

// The real daemon as `daemon start|status|stop` drive it.
class DaemonCommandTest : public ServeTest {
protected:
    ProcessResult cli(std::vector<std::string> args) {
        return machine_.run(CliRun{.args = std::move(args),
                                   .extra_env = {{"FAKTON_WHITELIST_BASE_URL", "http://127.0.0.1:9"},
                                                 {"FAKTON_WHITELIST_FALLBACK_BASE_URL", "http://127.0.0.1:9"}}});
    }
};

TEST_F(DaemonCommandTest, StartTwiceRefuseOtherEnvironmentStatusAndStop) {
    const auto absent = cli({"--env", "test", "daemon", "status"});
    EXPECT_EQ(absent.status, 4);
    EXPECT_EQ(stdout_json(absent), (nlohmann::json{{"data", {{"running", false}}}}));
    EXPECT_EQ(stdout_json(cli({"--env", "test", "daemon", "stop"})),
              (nlohmann::json{{"data", {{"status", "not_running"}}}}));

    const auto started = cli({"--env", "test", "daemon", "start"});
    ASSERT_EQ(started.status, 0) << started.err << log_text();
    const auto first = stdout_json(started)["data"];
    EXPECT_EQ(first["status"], "started");
    EXPECT_EQ(first["environment"], "test");
    const std::uint32_t pid = first["pid"];
    const auto again = stdout_json(cli({"--env", "test", "daemon", "start"}))["data"];
    EXPECT_EQ(again["status"], "already_running");
    EXPECT_EQ(again["pid"], pid);
    const auto demo = cli({"--env", "demo", "daemon", "start"});
    EXPECT_EQ(demo.status, 1);
    EXPECT_EQ(stdout_json(demo)["error"],
              "Demon działa już w środowisku test; zatrzymaj go (fakton daemon stop), żeby uruchomić go w środowisku demo.");
    EXPECT_EQ(daemon_link::read_info(machine_.data_dir())->pid, pid);

    const auto status = cli({"--env", "test", "daemon", "status"});
    ASSERT_EQ(status.status, 0) << status.err;
    const auto data = stdout_json(status)["data"];
    EXPECT_EQ(data["running"], true);
    EXPECT_EQ(data["pid"], pid);
    EXPECT_TRUE(data.contains("leases") && data.contains("parent_pid"));
    // The bearer token never reaches any output.
    const std::string token = daemon_link::read_info(machine_.data_dir())->token->reveal();
    EXPECT_EQ(status.out.find(token), std::string::npos);

    const auto stopped = cli({"--env", "test", "daemon", "stop"});
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stdout_json(stopped), (nlohmann::json{{"data", {{"pid", pid}, {"status", "stopped"}}}}));
    EXPECT_FALSE(daemon_link::alive(pid) && !process_gone(static_cast<pid_t>(pid)));
    EXPECT_EQ(cli({"--env", "test", "daemon", "status"}).status, 4);
}

TEST_F(DaemonCommandTest, StopIsRefusedWhileTheFollowedProcessLives) {
    const auto daemon = start({"--follow-parent", std::to_string(::getpid())});
    published(daemon->pid());
    const auto refused = cli({"--env", "test", "daemon", "stop"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(stdout_json(refused)["error"],
              "Demonem zarządza otwarta aplikacja Fakton (PID " + std::to_string(::getpid()) +
                  "); zatrzymaj go w aplikacji: Ustawienia → KSeF → Praca w tle → Zatrzymaj.");
    EXPECT_FALSE(process_gone(daemon->pid()));
    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
}

// `login-start on` then `off`, against a systemctl on PATH that records its calls and answers
// the calls named in `fails` with exit 1.
TEST_F(DaemonCommandTest, LoginStartOnAndOffWriteTheEntryAndTheMode) {
    const std::filesystem::path fake = machine_.home() / "fake-bin";
    std::filesystem::create_directories(fake);
    const std::filesystem::path systemctl = fake / "systemctl";
    {
        std::ofstream script(systemctl);
        script << "#!/bin/sh\necho \"$*\" >> '" << (fake / "calls").string() << "'\n"
               << "grep -qx \"$2\" '" << (fake / "fails").string() << "' 2>/dev/null && { echo \"$2 nie\" >&2; exit 1; }\n"
               << "[ \"$2\" = is-active ] && echo inactive\nexit 0\n";
    }
    std::filesystem::permissions(systemctl, std::filesystem::perms::owner_all);
    const auto login_start = [&](const std::string& action) {
        return machine_.run(CliRun{.args = {"--env", "test", "daemon", "login-start", action},
                                   .extra_env = {{"PATH", fake.string() + ":/usr/bin:/bin"}}});
    };
    const auto mode = [&] {
        auto read = db::read_background_mode(machine_.pool());
        EXPECT_TRUE(read.has_value());
        return read.value_or(db::BackgroundMode::with_app);
    };
    const auto calls = [&] {
        std::ifstream in(fake / "calls");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all;
    };
    const std::filesystem::path unit = machine_.home() / ".config/systemd/user/fakton-daemon.service";

    // The entry starts the daemon on the desktop's environment: another one is refused untouched.
    const auto elsewhere = login_start("on");
    EXPECT_EQ(elsewhere.status, 1);
    EXPECT_EQ(stdout_json(elsewhere)["error"],
              "Wpis startowy uruchamia demona na środowisku wybranym w aplikacji (production), a komenda dotyczy test. "
              "Przełącz środowisko w aplikacji albo pomiń --env");
    EXPECT_EQ(calls(), "");
    machine_.write_preferences(R"({"environment":"test"})");

    const auto on = login_start("on");
    ASSERT_EQ(on.status, 0) << on.out << on.err;
    const auto shown = stdout_json(on)["data"];
    EXPECT_EQ(shown["installed"], true) << on.out;
    EXPECT_EQ(shown["path_matches"], true) << on.out;
    EXPECT_TRUE(std::filesystem::exists(unit));
    EXPECT_EQ(mode(), db::BackgroundMode::always);
    EXPECT_NE(calls().find("--user enable"), std::string::npos) << calls();

    const auto off = login_start("off");
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    EXPECT_EQ(stdout_json(off)["data"]["installed"], false) << off.out;
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_EQ(mode(), db::BackgroundMode::with_app);
    EXPECT_NE(calls().find("--user disable"), std::string::npos) << calls();

    // A failing enable leaves no entry and the mode as it was.
    {
        std::ofstream fails(fake / "fails");
        fails << "enable\n";
    }
    const auto refused = login_start("on");
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_TRUE(stdout_json(refused)["error"].get<std::string>().find("systemctl --user enable zakończył się kodem 1") !=
                std::string::npos)
        << refused.out;
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_EQ(mode(), db::BackgroundMode::with_app);
}

TEST_F(DaemonCommandTest, LoginStartPrintsTheEntryOfEachPlatform) {
    struct Case {
        const char* platform;
        std::string fragment;
    };
    const Case cases[] = {
        {"windows", "C:\\Users\\NAZWA_UZYTKOWNIKA\\AppData\\Local\\Fakton\\fakton.exe"},
        {"macos", "/Users/NAZWA_UZYTKOWNIKA/.local/bin/fakton"},
        {"linux", (machine_.home() / ".local" / "bin" / "fakton").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform);
        const auto printed = cli({"daemon", "login-start", "--print", "--platform", c.platform});
        ASSERT_EQ(printed.status, 0) << printed.err;
        EXPECT_NE(printed.out.find(c.fragment), std::string::npos) << printed.out;
        EXPECT_NE(printed.out.find("serve"), std::string::npos);
        EXPECT_TRUE(printed.out.ends_with("\n") && !printed.out.ends_with("\n\n") && !printed.out.ends_with(" \n"));
    }
    EXPECT_EQ(cli({"daemon", "login-start", "on", "--print"}).status, 2);
    EXPECT_EQ(cli({"daemon", "login-start", "--platform", "linux"}).status, 2);
    EXPECT_EQ(cli({"daemon", "login-start"}).status, 2);
}

}  // namespace
}  // namespace fakton::test
