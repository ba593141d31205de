// The command line's send (one document or the queue) and its sync order against a scripted
// daemon in this process: every reply and its text, with shortened waits.

#include "scripted_daemon.hpp"

#include <chrono>
#include <string>


#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fakton::test {
namespace {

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
        // The reader's own words go to the log, not into the sentence.
        {"no JSON", {200, "<html>", "text/html"}, 1,
         "Brak odpowiedzi procesu pracy w tle w trakcie wysyłki; wysyłka mogła dobiec końca, sprawdź status "
         "dokumentu.",
         ""},
        {"no send result", {200, R"({"ksef_status":5})"}, 1, "Niepoprawna odpowiedź procesu pracy w tle na wysyłkę: ",
         ""},
        {"409", {409, R"({"error":"Firma jest zajęta"})"}, 1,
         "Firma jest zajęta; użyj --local, żeby wykonać to w tym procesie.", ""},
        {"429", {429, R"({"retry_after_secs":121})"}, 1,
         "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 3 min.", ""},
        {"401", {401, ""}, 1,
         "Demon odrzucił token z daemon.json; uruchom go ponownie (fakton-cli daemon stop, potem fakton-cli daemon start).", ""},
        {"503", {503, ""}, 4, "Demon nie działa. Uruchom: fakton-cli daemon start albo użyj --local", ""},
        // At its connection cap: it runs, and the user is not told otherwise.
        {"503 busy", {503, R"({"error":"zbyt wiele połączeń"})", "application/json", {}, {{"Retry-After", "1"}}}, 1,
         "Demon jest zajęty: ma zbyt wiele otwartych połączeń; ponów za chwilę.", ""},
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
    // The transport's time-out is told in Polish; its own words stay in the log.
    EXPECT_EQ(ran.result.error().message,
              "Brak odpowiedzi procesu pracy w tle w trakcie wysyłki; wysyłka mogła dobiec końca, sprawdź status "
              "dokumentu.");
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
        EXPECT_EQ(ran.result.error().message, "Demon nie działa. Uruchom: fakton-cli daemon start albo użyj --local");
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
              "Demon działa w środowisku demo, a komenda używa test. Zatrzymaj go (fakton-cli daemon stop) i uruchom w tym "
              "środowisku albo użyj --local.");
}

// A document not finalised is refused on both paths before anything is asked: sending a draft
// would skip the finalisation's checks and its number claim. (One another send already took is
// not refused: its outcome is reported.)
TEST_F(ScriptedDaemonTest, SendOfOneDocumentTakesOnlyAFinalisedOne) {
    register_daemon();
    const std::string id = std::to_string(invoice_);
    const std::string head = "send --invoice-id wysyła tylko faktury zatwierdzone (ready_to_send), a ta ma status ";
    const std::pair<const char*, std::string> cases[] = {
        {"draft", head + "draft; szkic najpierw zatwierdź przez fakton-cli finalize-invoice " + id + "."},
        {"local", head + "local."},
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
    EXPECT_EQ(conn->db().execAndGet("SELECT ksef_status FROM invoices WHERE id = " + id).getString(), "local");
}

// The queue is only handed over: the daemon runs it on its own, and the command prints the
// acceptance and exits 0 at once, whatever the daemon's event stream says meanwhile; a refusal
// is the command's error.
TEST_F(ScriptedDaemonTest, TheQueueThroughTheDaemonIsAcceptedAtOnce) {
    register_daemon();
    const std::string accepted =
        nlohmann::json{{"data", {{"company_id", company_}, {"status", "accepted"}}}}.dump();
    struct Case {
        const char* name;
        FakeDaemon::Reply reply;
        int exit;
        std::string error;  // the start of the command's message
    };
    const Case cases[] = {
        {"accepted", {202, R"({"accepted":true})"}, 0, ""},
        {"another 2xx", {200, ""}, 0, ""},
        {"busy", {422, R"({"error":"KSeF tej firmy obsługuje teraz aplikacja Fakton (PID 7).","code":"KSEF_BUSY"})"}, 1,
         "KSeF tej firmy obsługuje teraz aplikacja Fakton (PID 7)."},
        {"409", {409, R"({"error":"Firma 1 nie jest obsługiwana przez pracę w tle"})"}, 1,
         "Firma 1 nie jest obsługiwana przez pracę w tle; użyj --local"},
        {"429", {429, R"({"retry_after_secs":121})"}, 1,
         "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 3 min."},
        {"503", {503, ""}, 4, "Demon nie działa. Uruchom: fakton-cli daemon start albo użyj --local"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon_.answer("POST", "/send-now", c.reply);
        const Ran ran = send({});
        const int exit = ran.result ? 0 : ran.result.error().exit_status();
        EXPECT_EQ(exit, c.exit) << ran.err << (ran.result ? "" : ran.result.error().message);
        if (c.exit == 0) {
            EXPECT_EQ(nlohmann::json::parse(ran.out), nlohmann::json::parse(accepted)) << ran.out;
            EXPECT_EQ(ran.err, "");
        } else {
            EXPECT_EQ(ran.out, "");
            EXPECT_TRUE(ran.result.error().message.starts_with(c.error)) << ran.result.error().message;
        }
    }
    for (const auto& seen : daemon_.seen("/send-now"))
        EXPECT_EQ(nlohmann::json::parse(seen.body), (nlohmann::json{{"company_id", company_}}));
}

TEST_F(ScriptedDaemonTest, ASyncOrderIsOnlyHandedOver) {
    register_daemon();
    daemon_.answer("POST", "/sync-now", {202, ""});
    const Ran ran = sync({});
    ASSERT_TRUE(ran.result) << ran.result.error().message;
    EXPECT_EQ(nlohmann::json::parse(ran.out),
              (nlohmann::json{{"data", {{"company_id", company_}, {"status", "accepted"}}}}));
    EXPECT_EQ(nlohmann::json::parse(daemon_.seen("/sync-now").at(0).body), (nlohmann::json{{"company_id", company_}}));
}

}  // namespace
}  // namespace fakton::test
