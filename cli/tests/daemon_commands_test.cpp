// The command line's local send in this process against a fake KSeF, and the daemon commands
// as real processes against a real daemon.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/daemon/daemon.hpp"
#include "commands/invoices/create.hpp"
#include "daemon_link/daemon_info.hpp"
#include "daemon_link/spawn.hpp"
#include "db/prefs.hpp"
#include "nbp/rates.hpp"
#include "serve_fixture.hpp"
#include "support/fake_ksef.hpp"
#include "support/fake_daemon.hpp"
#include "support/forked.hpp"
#include "support/invoice_request.hpp"
#include "support/lease_holder.hpp"
#include "support/scoped_env.hpp"

namespace fakton::test {
namespace {

using cli::SendCommand;

// `send --local` in this process against a fake KSeF, with the machine's home and keys.
class LocalSendTest : public ::testing::Test {
protected:
    // Runs after the members below are constructed, so the scoped environment already points at
    // the fake server when the company is authorized. The failed ASSERT ends the setup and gtest
    // then skips the test body, which keeps a broken authorization from showing up as puzzling
    // send failures.
    void SetUp() override {
        company_ = machine_.add_company("Firma");
        machine_.add_company_address(company_);
        const auto authorized = machine_.run({"--env", "test", "ksef-authorize", "test-ksef-token"});
        ASSERT_EQ(authorized.status, 0) << authorized.out << authorized.err;
    }
    // Builds the invoice through the same core function the create command's header declares, not
    // by raw SQL. The tests then put it in the queue, or in the state they need, with their own
    // UPDATE of ksef_status. A failed creation is recorded by EXPECT and yields 0 as the id, so
    // later checks in the same test fail too.
    std::int64_t add_sendable(const std::string& contractor) {
        nbp::NbpRates rates;
        auto created = commands::invoices::create_invoice_core(machine_.pool(), rates, company_,
                                                               issued_invoice_request(contractor, "2026-03-10"));
        EXPECT_TRUE(created.has_value()) << created.error();
        return created ? created->invoice.invoice.id : 0;
    }
    // Reads the stored status from the database on every call, independently of what the command
    // printed. That way a test also notices a command that reports one outcome and stores another.
    std::string status_of(std::int64_t invoice) {
        auto conn = machine_.pool().acquire();
        return conn->db().execAndGet("SELECT ksef_status FROM invoices WHERE id = " + std::to_string(invoice)).getString();
    }
    // One run's result together with both captured streams. The exit status lives in the error of
    // `result`, so a successful run has none and the tests treat it as 0.
    struct Ran {
        cli::CliResult result;
        std::string out;
        std::string err;
    };
    // Calls the command function directly, so its output lands on this process's own streams. Both
    // captures must be fetched before returning: gtest allows one capture per stream at a time,
    // and an assertion that fails in between would have its message swallowed.
    Ran send(SendCommand command, cli::daemon_cmd::Waits waits = {}) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // The environment is fixed to test, the same one SetUp authorized the company in. `waits`
        // keeps its defaults unless a test needs to bound the time spent on the lease.
        cli::CliResult result = cli::daemon_cmd::send(command, machine_.pool(), machine_.data_dir(), company_,
                                                      records::KsefEnvironment::test, waits);
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        return {std::move(result), std::move(out), std::move(err)};
    }

    // Declaration order matters from here down. The strings are derived from the machine and the
    // fake server, and the environment overrides take pointers into those strings. Destruction
    // runs in reverse, so the overrides end first, while the strings, the server and the home
    // still exist.
    CliMachine machine_;
    FakeKsef ksef_;
    std::string home_ = machine_.home().string();
    std::string data_ = (machine_.home() / "data").string();
    std::string config_ = (machine_.home() / "config").string();
    std::string cache_ = (machine_.home() / "cache").string();
    std::string host_ = ksef_.base_address().substr(std::string("https://").size());
    std::string ca_ = ksef_.ca_bundle();
    // HOME and the three XDG directories all lead into the machine's own home, so code in this
    // process that looks up user directories does not touch those of the person running the tests.
    ScopedEnv home_env_{"HOME", home_.c_str()};
    ScopedEnv data_env_{"XDG_DATA_HOME", data_.c_str()};
    ScopedEnv config_env_{"XDG_CONFIG_HOME", config_.c_str()};
    ScopedEnv cache_env_{"XDG_CACHE_HOME", cache_.c_str()};
    ScopedEnv host_env_{"FAKTON_KSEF_API_HOST_TEST", host_.c_str()};
    ScopedEnv ca_env_{"FAKTON_KSEF_CA_BUNDLE", ca_.c_str()};
    std::int64_t company_ = 0;
};

// The cases share one database and one fake server, so they build on each other. The first two
// leave their invoices accepted and rejected, which takes them out of the queue; that is why the
// third case, sending the whole queue, counts exactly one sent.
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
    // A rejection by KSeF gives exit status 3 even though the command did its work and still
    // prints the document. Status code 200 ends as accepted and 450 as rejected.
    const Case cases[] = {
        {"one accepted", {200}, false, 0, "accepted", "accepted", ""},
        {"one rejected", {450}, false, 3, "rejected", "rejected", ""},
        {"queue all sent", {200}, true, 0, "accepted", R"({"data":{"failed":0,"processing":0,"sent":1}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before the send, since the fake answers the status polls made during it with
        // these codes.
        ksef_.set_invoice_status_codes(c.codes);
        const std::int64_t invoice = add_sendable(std::string("Kontrahent ") + c.name);
        machine_.exec("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = " + std::to_string(invoice));
        // Without an invoice id the command works through the queue; with one it sends just that
        // document. Both take the local path, with no daemon involved.
        const Ran ran = c.queue ? send({.local = true}) : send({.invoice_id = invoice, .local = true});
        const int exit = ran.result ? 0 : ran.result.error().exit_status();
        EXPECT_EQ(exit, c.exit) << (ran.result ? "" : ran.result.error().message) << ran.err;
        EXPECT_EQ(status_of(invoice), c.status);
        if (c.queue) {
            // Both sides are parsed before comparing, so key order and spacing in the output do
            // not matter, while an extra or missing count still fails the check.
            EXPECT_EQ(nlohmann::json::parse(ran.out), nlohmann::json::parse(c.out)) << ran.out;
            EXPECT_EQ(ran.err, c.err);
        } else {
            EXPECT_EQ(nlohmann::json::parse(ran.out)["data"]["ksef_status"], c.out) << ran.out;
            // Only the start of the message is fixed here; what follows is the reason for the
            // rejection.
            if (c.exit == 3) {
                EXPECT_TRUE(ran.err.starts_with("KSeF nie przyjął faktury: ")) << ran.err;
            }
        }
    }
    // A queue of two whose first send KSeF refuses: one sent, one not, and the counts line.
    ksef_.set_invoice_status_codes({200});
    // One scripted reply covers one request, so the first document posted gets the error and the
    // second meets the normal behaviour with code 200. The queue must carry on after such a
    // refusal: giving up would leave sent at 0.
    ksef_.script({KsefReply::exception(400, 21405, "Błąd walidacji danych").for_route("/invoices")});
    std::vector<std::int64_t> queued;
    for (const char* name : {"Pierwszy", "Drugi"}) {
        queued.push_back(add_sendable(name));
        machine_.exec("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = " + std::to_string(queued.back()));
    }
    const Ran ran = send({.local = true});
    ASSERT_FALSE(ran.result);
    EXPECT_EQ(ran.result.error().exit_status(), 3);
    EXPECT_EQ(nlohmann::json::parse(ran.out), (nlohmann::json{{"data", {{"failed", 1}, {"processing", 0}, {"sent", 1}}}})) << ran.out;
    EXPECT_EQ(ran.err, "Wysłano 1, nie wysłano 1; przyczyny w statusach faktur\n");
    // True only when exactly one of the two was accepted, whichever went first. If both were
    // accepted it compares true with false, and if neither was, false with true, so both of those
    // fail. The test thus does not depend on the order of the queue.
    EXPECT_EQ(status_of(queued[0]) == "accepted", status_of(queued[1]) != "accepted");

    // KSeF takes the document and is still processing it when the polls run out: counted apart
    // from those not sent, told as such, and not a failure of the command.
    ksef_.set_invoice_status_codes({100});
    // Takes leftovers out of the queue, so that the slow document is the only one in the next
    // pass. Anything still ready to send would also be posted and raise the processing count above
    // 1.
    machine_.exec("UPDATE invoices SET ksef_status = 'draft' WHERE ksef_status = 'ready_to_send'");
    const std::int64_t slow = add_sendable("Przetwarzany");
    machine_.exec("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = " + std::to_string(slow));
    const Ran processed = send({.local = true});
    ASSERT_TRUE(processed.result) << processed.result.error().message << processed.err;
    EXPECT_EQ(nlohmann::json::parse(processed.out),
              (nlohmann::json{{"data", {{"failed", 0}, {"processing", 1}, {"sent", 0}}}}))
        << processed.out;
    EXPECT_EQ(processed.err,
              "Wysłano 0, w trakcie przetwarzania w KSeF: 1; wynik przetwarzania pokażą statusy faktur, gdy KSeF go "
              "poda.\n");
    EXPECT_EQ(status_of(slow), "pending");
    ksef_.set_invoice_status_codes({200});
}

// The counts of a local queue pass as the command prints them: each outcome its own count,
// the line on standard error and the exit code.
TEST(QueuePassPrint, EachOutcomeHasItsCountLineAndExitCode) {
    const std::string stop = "Wysyłka kolejki przerwana — program kończy pracę. Pozostałe faktury czekają w kolejce.";
    struct Case {
        const char* name;
        ksef_send::QueueProcessed pass;
        int exit;
        std::string err;
    };
    // Either a failed document or a stop reason gives exit status 3, while documents still being
    // processed do not. With one sent and two processing the exit is 0 and a line is still
    // printed; with none failed but a stop reason set, the exit is 3 and the line does say that 0
    // were not sent. A pass with nothing to add beyond the sent count leaves standard error empty.
    const Case cases[] = {
        {"all sent", {.sent = 2}, 0, ""},
        {"nothing to send", {}, 0, ""},
        {"some still processed", {.sent = 1, .processing = 2}, 0,
         "Wysłano 1, w trakcie przetwarzania w KSeF: 2; wynik przetwarzania pokażą statusy faktur, gdy KSeF go "
         "poda.\n"},
        {"some not sent", {.sent = 1, .failed = 1}, 3, "Wysłano 1, nie wysłano 1; przyczyny w statusach faktur\n"},
        {"not sent and still processed", {.sent = 0, .failed = 1, .processing = 1}, 3,
         "Wysłano 0, nie wysłano 1, w trakcie przetwarzania w KSeF: 1; przyczyny w statusach faktur\n"},
        {"cut by a stop", {.sent = 1, .failed = 0, .processing = 1, .stopped = stop}, 3,
         "Wysłano 1, nie wysłano 0, w trakcie przetwarzania w KSeF: 1. " + stop + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const cli::CliResult result = cli::daemon_cmd::print_queue_pass(c.pass);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(result ? 0 : result.error().exit_status(), c.exit);
        nlohmann::json data{{"failed", c.pass.failed}, {"processing", c.pass.processing}, {"sent", c.pass.sent}};
        // The key is added only when there is a reason. The comparison below is exact, so printing
        // "stopped" as null or as an empty text in an ordinary pass would fail.
        if (c.pass.stopped) data["stopped"] = *c.pass.stopped;
        EXPECT_EQ(nlohmann::json::parse(out), (nlohmann::json{{"data", data}})) << out;
        EXPECT_EQ(err, c.err);
    }
}

// A queue that meets a refusal of permissions stops: the command fails naming the blocker,
// and the next run makes no attempt while the login data are unchanged.
TEST_F(LocalSendTest, AQueueStoppedByABlockerFailsNamingIt) {
    std::vector<std::int64_t> queued;
    for (const char* name : {"Pierwszy", "Drugi"}) {
        queued.push_back(add_sendable(name));
        machine_.exec("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = " + std::to_string(queued.back()));
    }
    ksef_.script({KsefReply::problem(403, "Brak wymaganych uprawnień do wykonania operacji.").for_route("/sessions/online")});
    // KSeF's own words are quoted in the brackets without their final full stop: the scripted
    // reply ends in "operacji." and the text here has "operacji)".
    const std::string reason =
        "KSeF odmówił uprawnień do wysyłki faktur tej firmy (Brak wymaganych uprawnień do wykonania operacji). Po "
        "nadaniu uprawnień w KSeF wznów wysyłkę: w aplikacji Fakton przyciskiem \"Spróbuj ponownie\" w ustawieniach "
        "firmy, a w wierszu poleceń albo przez asystenta AI zapisując token na nowo (fakton-cli ksef-authorize - albo "
        "narzędzie ksef_authorize). Pozostałe faktury czekają w kolejce.";
    // The loop variable is the expected number of failures in each run. The first run tries one
    // document and is refused, giving 1. The second run attempts nothing, giving 0, yet it must
    // still fail with the same reason, so that a user who repeats the command learns why nothing
    // moves.
    for (const int failed : {1, 0}) {
        SCOPED_TRACE(failed);
        const Ran ran = send({.local = true});
        ASSERT_FALSE(ran.result);
        EXPECT_EQ(ran.result.error().exit_status(), 3);
        EXPECT_EQ(nlohmann::json::parse(ran.out),
                  (nlohmann::json{{"data", {{"failed", failed}, {"processing", 0}, {"sent", 0}, {"stopped", reason}}}}))
            << ran.out;
        EXPECT_EQ(ran.err, "Wysłano 0, nie wysłano " + std::to_string(failed) + ". " + reason + "\n");
        // A refusal of permissions says nothing about the invoices themselves, so both stay in the
        // queue, ready for when the permissions are granted.
        for (const std::int64_t id : queued) EXPECT_EQ(status_of(id), "ready_to_send");
    }
    // Counted over both runs: the single request is the one the first run made, which shows that
    // the second did not even try to open a session.
    EXPECT_EQ(ksef_.requests_to("/sessions/online").size(), 1u);
}

// An invoice an earlier send left in 'sending' (KSeF took it, the reply was lost) is settled
// before the queue by asking KSeF: it takes the number KSeF gave it, and KSeF receives and keeps
// one document of it.
TEST_F(LocalSendTest, TheLocalQueueFirstSettlesAnInterruptedSend) {
    const std::int64_t held = add_sendable("Pierwszy");
    machine_.exec("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = " + std::to_string(held));
    // This is a genuine send, so the fake really holds the document and has given it a number. The
    // UPDATE below then rewinds only the local row, which reproduces a lost reply: KSeF knows the
    // outcome and the database does not.
    ASSERT_TRUE(send({.invoice_id = held, .local = true}).result);
    auto conn = machine_.pool().acquire();
    const std::string original =
        conn->db().execAndGet("SELECT ksef_number FROM invoices WHERE id = " + std::to_string(held)).getString();
    machine_.exec("UPDATE invoices SET ksef_status = 'sending', ksef_number = NULL, ksef_reference_number = NULL, "
                  "upo_xml = NULL WHERE id = " + std::to_string(held));
    // Removes the rows tying documents to sessions, so the settling cannot simply read its answer
    // from them.
    machine_.exec("DELETE FROM ksef_session_invoices");
    const std::int64_t queued = add_sendable("Drugi");
    machine_.exec("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = " + std::to_string(queued));

    const Ran ran = send({.local = true});
    ASSERT_TRUE(ran.result) << ran.result.error().message << ran.err;
    // The settled invoice is not part of these counts: sent is 1 for "Drugi" alone, and the
    // earlier document appears only in the separate line on standard error.
    EXPECT_EQ(nlohmann::json::parse(ran.out), (nlohmann::json{{"data", {{"failed", 0}, {"processing", 0}, {"sent", 1}}}})) << ran.out;
    EXPECT_EQ(ran.err,
              "Wcześniej przerwane wysyłki: przyjęte 1, z innym wynikiem 0, nadal w stanie wysyłania 0, nadal "
              "przetwarzane przez KSeF 0 (przyczyny w statusach faktur)\n");
    EXPECT_EQ(status_of(held), "accepted");
    EXPECT_EQ(status_of(queued), "accepted");
    // The same number as before the rewind shows the outcome was fetched from KSeF; a repeated
    // send could not be expected to restore it.
    EXPECT_EQ(conn->db().execAndGet("SELECT ksef_number FROM invoices WHERE id = " + std::to_string(held)).getString(),
              original);
    // Two documents in total, the held one from the first send and the queued one from the second.
    // A resend of the first would show up here or among the duplicates.
    EXPECT_EQ(ksef_.held_invoices().size(), 2u);
    // Found in the session written down before it left: asked, never sent again.
    EXPECT_TRUE(ksef_.duplicate_copies().empty());
}

// An invoice an earlier send left without an outcome ('pending': KSeF still processed it when
// the polls ran out; 'sending': the reply was lost) is asked about by every local send command
// before anything goes out: KSeF's status is read, its answer reported and stored, and the
// document is never posted a second time.
TEST_F(LocalSendTest, EveryLocalSendCommandAsksKsefAboutAnUnsettledInvoice) {
    struct Case {
        const char* status;
        bool queue;
    };
    // Both unfinished states are crossed with both forms of the command, because the single send
    // and the queue report the settled outcome differently: one prints the document, the other a
    // line on standard error.
    const Case cases[] = {{"pending", false}, {"pending", true}, {"sending", false}, {"sending", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + (c.queue ? " / send --local" : " / send --local --invoice-id"));
        const std::int64_t invoice = add_sendable(std::string("Kontrahent ") + c.status + (c.queue ? " q" : ""));
        machine_.exec("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = " + std::to_string(invoice));
        // A full send comes first, so that KSeF has a real answer to give when it is asked later.
        // The number read below is the one the command must recover.
        ASSERT_TRUE(send({.invoice_id = invoice, .local = true}).result);
        auto conn = machine_.pool().acquire();
        const std::string number =
            conn->db().execAndGet("SELECT ksef_number FROM invoices WHERE id = " + std::to_string(invoice)).getString();
        // What the earlier send left: its session and document written down, no outcome.
        machine_.exec("UPDATE invoices SET ksef_status = '" + std::string(c.status) +
                      "', ksef_number = NULL, upo_xml = NULL" +
                      (std::string(c.status) == "sending" ? ", ksef_reference_number = NULL" : "") +
                      " WHERE id = " + std::to_string(invoice));
        machine_.exec("DELETE FROM ksef_session_invoices");
        // The fake keeps its documents and requests across the four cases, so each case records
        // where it started and looks only at what came after.
        const std::size_t held = ksef_.held_invoices().size();
        const std::size_t before = ksef_.requests().size();

        const Ran ran = c.queue ? send({.local = true}) : send({.invoice_id = invoice, .local = true});
        ASSERT_TRUE(ran.result) << ran.result.error().message << ran.err;
        if (c.queue) {
            // Settling is not sending: the queue itself was empty, so all three counts are 0 while
            // the line on standard error reports one accepted.
            EXPECT_EQ(nlohmann::json::parse(ran.out), (nlohmann::json{{"data", {{"failed", 0}, {"processing", 0}, {"sent", 0}}}}));
            EXPECT_EQ(ran.err,
                      "Wcześniej przerwane wysyłki: przyjęte 1, z innym wynikiem 0, nadal w stanie wysyłania 0, nadal "
                      "przetwarzane przez KSeF 0 (przyczyny w statusach faktur)\n");
        } else {
            const auto result = nlohmann::json::parse(ran.out)["data"];
            EXPECT_EQ(result["ksef_status"], "accepted") << ran.out;
            EXPECT_EQ(result["ksef_number"], number) << ran.out;
        }
        EXPECT_EQ(status_of(invoice), "accepted");
        EXPECT_EQ(conn->db().execAndGet("SELECT ksef_number FROM invoices WHERE id = " + std::to_string(invoice))
                      .getString(),
                  number);
        // Tells questions from submissions by method and path. A GET under /sessions/ that
        // mentions /invoices is a question about status; a POST to /sessions/online/, then a
        // session, then /invoices is a document going out. Opening a session has no slash after
        // "online" and is counted as neither.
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
        // At least one question, since the number of polls is not fixed, but exactly no
        // submissions: one posted document would be a second copy of an invoice KSeF already has.
        EXPECT_GE(asked, 1u);
        EXPECT_EQ(posted, 0u);
        EXPECT_EQ(ksef_.held_invoices().size(), held);
        EXPECT_TRUE(ksef_.duplicate_copies().empty());
    }
}

// The same send as a real process, which covers the parsing of the arguments, the exit code and
// the JSON on the real standard output. The server's address and certificates are handed over
// explicitly in the child's environment.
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
    // The lease is held by a separate process, so its PID in the message differs from this one's.
    // Waiting for "held" is essential: without it the send could take the lease before the child
    // does and succeed.
    ForkedChild holder(hold_lease(data, company, "gui"));
    ASSERT_EQ(holder.receive(), "held");
    const auto asked = std::chrono::steady_clock::now();
    // The wait is cut to 1.5 seconds to keep the test short. The checks below accept 1.4 seconds
    // and more, leaving a little room for timing, and the upper limit of 30 seconds only catches a
    // command that ignores its limit.
    const Ran ran = send({.invoice_id = invoice, .local = true}, {.lease = std::chrono::milliseconds(1500)});
    const auto waited = std::chrono::steady_clock::now() - asked;
    ASSERT_FALSE(ran.result);
    // Exit status 1, not the 3 used when KSeF refuses: nothing was attempted, so the invoice is
    // still ready to send and the same command can be repeated.
    EXPECT_EQ(ran.result.error().exit_status(), 1);
    EXPECT_EQ(ran.result.error().message, "KSeF tej firmy obsługuje teraz aplikacja Fakton (PID " + std::to_string(holder.pid()) +
                                              "). Spróbuj wysłać fakturę za chwilę.");
    EXPECT_GE(waited, std::chrono::milliseconds(1400));
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_EQ(status_of(invoice), "ready_to_send");
    // The child's exit is awaited before the second send, so the lease is surely gone by then and
    // the retry cannot fail on a lease about to be released.
    holder.send("release");
    EXPECT_EQ(holder.wait(), 0);
    // Released: the same command now sends.
    const Ran again = send({.invoice_id = invoice, .local = true});
    ASSERT_TRUE(again.result) << again.result.error().message;
    EXPECT_EQ(status_of(invoice), "accepted");
}

// Another process is sending the document (it holds the company's lease, the document is
// 'sending'): the command waits for that send and reports its outcome, sending nothing itself.
TEST_F(LocalSendTest, ASendAnotherProcessHoldsIsWaitedForAndItsOutcomeReported) {
    const std::int64_t invoice = add_sendable("Kontrahent");
    machine_.exec("UPDATE invoices SET ksef_status = 'sending' WHERE id = " + std::to_string(invoice));
    ForkedChild holder(hold_lease(machine_.data_dir().string(), company_, "daemon"));
    ASSERT_EQ(holder.receive(), "held");
    // Only the thread below writes this number, and the fake server never issues it. Finding it in
    // the output therefore shows that the command reported the other process's outcome from the
    // database.
    const std::string number = "5260250274-20260310-0123456789AB-CD";
    // Plays the other sender finishing its work. The pause lets the command start waiting first,
    // and the outcome is stored before the lease is released: in the opposite order the command
    // could wake up to a document still marked as sending.
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        machine_.exec("UPDATE invoices SET ksef_status = 'accepted', ksef_number = '" + number +
                      "', ksef_reference_number = '20260310-EE-1' WHERE id = " + std::to_string(invoice));
        holder.send("release");
    });
    const Ran ran = send({.invoice_id = invoice, .local = true}, {.lease = std::chrono::seconds(20)});
    // Joined before any ASSERT, because a failing ASSERT returns from the test, and destroying a
    // thread that was not joined ends the whole process.
    other.join();
    ASSERT_TRUE(ran.result) << ran.result.error().message << ran.err;
    const auto data = nlohmann::json::parse(ran.out)["data"];
    EXPECT_EQ(data["ksef_status"], "accepted") << ran.out;
    EXPECT_EQ(data["ksef_number"], number) << ran.out;
    EXPECT_TRUE(ksef_.requests_to("/sessions").empty());
    EXPECT_EQ(holder.wait(), 0);
}

// The real daemon as `daemon start|status|stop` drive it.
class DaemonCommandTest : public ServeTest {
protected:
    // Both whitelist addresses point at this machine, so a command or a daemon started by it does
    // not query the public service during the tests.
    ProcessResult cli(std::vector<std::string> args) {
        return machine_.run(CliRun{.args = std::move(args),
                                   .extra_env = {{"FAKTON_WHITELIST_BASE_URL", "http://127.0.0.1:9"},
                                                 {"FAKTON_WHITELIST_FALLBACK_BASE_URL", "http://127.0.0.1:9"}}});
    }
};

// Follows one daemon through its whole life in a single test, since the steps depend on each
// other: the PID from the first start is what the later steps are compared with. Having no daemon
// is exit status 4 for `status`, while `stop` reports it as the plain answer "not_running".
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
    // One data directory serves one daemon at a time, whatever the environment. The request for
    // demo is refused with exit status 1, and the PID in daemon.json shows that the running daemon
    // was neither replaced nor restarted.
    const auto demo = cli({"--env", "demo", "daemon", "start"});
    EXPECT_EQ(demo.status, 1);
    EXPECT_EQ(stdout_json(demo)["error"],
              "Demon działa już w środowisku test; zatrzymaj go (fakton-cli daemon stop), żeby uruchomić go w środowisku demo.");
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
    // The stop returns at the daemon's release (its lock, daemon.json, the port); the process
    // ends a moment later, which a loaded machine can stretch.
    for (int i = 0; i < 200 && !process_gone(static_cast<pid_t>(pid)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The loop above allows up to 200 pauses of 25 ms, about five seconds, and leaves as soon as
    // the process is gone.
    EXPECT_TRUE(process_gone(static_cast<pid_t>(pid)));
    EXPECT_EQ(cli({"--env", "test", "daemon", "status"}).status, 4);
}

// A daemon whose port takes the connection and closes it unanswered: the status names the log
// that holds the HTTP library's words, this command's own, not the daemon's.
TEST_F(DaemonCommandTest, ABrokenConnectionNamesTheLogThatHasItsDetails) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port is left at zero, so the system picks a free one at bind; getsockname then reads it
    // back. A fixed port could clash with another program or a parallel test.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Polls in steps of 50 ms instead of blocking in accept, so that the thread notices the stop
    // request even when no connection arrives.
    std::jthread closer([listener](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            pollfd ready{.fd = listener, .events = POLLIN, .revents = 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0) continue;
            // The request is read before closing, because closing a TCP socket with unread data
            // can reset the connection, and the client would then see another kind of error than
            // an unanswered request.
            char request[1024];
            (void)::recv(connection, request, sizeof request, 0);
            ::close(connection);
        }
    });
    // Stands in for a running daemon: the command finds its target through this file and so
    // connects to the listener. The port is converted from network to host byte order.
    write_daemon_json(machine_.data_dir(), ntohs(address.sin_port));

    const auto status = cli({"--env", "test", "daemon", "status"});
    // The thread is stopped and joined before the listener is closed, so it never polls a
    // descriptor that is closed or already reused.
    closer.request_stop();
    closer.join();
    ::close(listener);
    EXPECT_NE(status.status, 0);
    const std::string log = (machine_.data_dir() / "logs" / "fakton-cli.log").string();
    const std::string error = stdout_json(status)["error"];
    EXPECT_EQ(error, "Demon nie odpowiada poprawnie: błąd połączenia z demonem: demon zamknął połączenie, nie "
                     "odpowiadając w całości. Szczegóły w " + log);
    // Opens the very file the message names and looks for the entry there, so the hint to the user
    // is checked to lead somewhere useful.
    std::ifstream file(log);
    const std::string logged((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(logged.find("Połączenie z demonem nie dało odpowiedzi"), std::string::npos) << logged;
}

TEST_F(DaemonCommandTest, StopIsRefusedWhileTheFollowedProcessLives) {
    // The daemon follows this test process, which therefore plays the open application. That is
    // why the refusal below names the test's own PID.
    const auto daemon = start({"--follow-parent", std::to_string(::getpid())});
    published(daemon->pid());
    const auto refused = cli({"--env", "test", "daemon", "stop"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(stdout_json(refused)["error"],
              "Demonem zarządza otwarta aplikacja Fakton (PID " + std::to_string(::getpid()) +
                  "); zatrzymaj go w aplikacji: Ustawienia → KSeF → Praca w tle → Zatrzymaj.");
    EXPECT_FALSE(process_gone(daemon->pid()));
    // The refusal belongs to the command and not to the daemon, so a plain SIGTERM still ends it.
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
        // The script appends its arguments to `calls`. In `--user enable ...` the second argument
        // is the action, and if `fails` has a line equal to it, the script complains and exits
        // with 1. With no `fails` file grep finds nothing and the call succeeds. The inner block
        // closes the stream, so the script is complete on disk before anything runs it.
        std::ofstream script(systemctl);
        script << "#!/bin/sh\necho \"$*\" >> '" << (fake / "calls").string() << "'\n"
               << "grep -qx \"$2\" '" << (fake / "fails").string() << "' 2>/dev/null && { echo \"$2 nie\" >&2; exit 1; }\n"
               << "[ \"$2\" = is-active ] && echo inactive\nexit 0\n";
    }
    std::filesystem::permissions(systemctl, std::filesystem::perms::owner_all);
    const auto login_start = [&](const std::string& action) {
        // The fake directory comes first on PATH, so its systemctl wins over the system's; the
        // other two directories provide the ordinary tools the script needs, such as grep.
        return machine_.run(CliRun{.args = {"--env", "test", "daemon", "login-start", action},
                                   .extra_env = {{"PATH", fake.string() + ":/usr/bin:/bin"}}});
    };
    // The fallback value only lets the test go on after a failed read. It equals one of the modes
    // expected below, so the EXPECT before it is what keeps a read error from passing unnoticed.
    const auto mode = [&] {
        auto read = db::read_background_mode(machine_.pool());
        EXPECT_TRUE(read.has_value());
        return read.value_or(db::BackgroundMode::with_app);
    };
    // A file that does not exist yet reads as an empty text, which is how the refused first
    // attempt is shown to have called systemctl not even once.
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
    // Now the application's choice and the --env of the command agree, and the same `on` that was
    // refused above goes through.
    machine_.write_preferences(R"({"environment":"test"})");

    const auto on = login_start("on");
    ASSERT_EQ(on.status, 0) << on.out << on.err;
    const auto shown = stdout_json(on)["data"];
    EXPECT_EQ(shown["installed"], true) << on.out;
    EXPECT_EQ(shown["path_matches"], true) << on.out;
    EXPECT_TRUE(std::filesystem::exists(unit));
    // Turning login start on does two things, writing the entry and changing the stored mode to
    // always. Turning it off below must undo both, or the two would disagree about whether the
    // daemon runs without the application.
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
        // One action per line, as the script compares whole lines. Only enable fails; the other
        // calls still succeed.
        fails << "enable\n";
    }
    const auto refused = login_start("on");
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_TRUE(stdout_json(refused)["error"].get<std::string>().find("systemctl --user enable zakończył się kodem 1") !=
                std::string::npos)
        << refused.out;
    // The failure comes after `off` has cleared everything, so a unit file found here could only
    // be left over from the failed attempt.
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_EQ(mode(), db::BackgroundMode::with_app);
}

TEST_F(DaemonCommandTest, LoginStartPrintsTheEntryOfEachPlatform) {
    struct Case {
        const char* platform;
        std::string fragment;
    };
    // Windows and macOS entries show a placeholder for the user's name in the path, while the
    // linux one uses the real home directory, here the test machine's.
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
        // The output must end in exactly one newline, with no blank line and no space before it,
        // so that it can be redirected into a file as it is.
        EXPECT_TRUE(printed.out.ends_with("\n") && !printed.out.ends_with("\n\n") && !printed.out.ends_with(" \n"));
    }
    // Combinations that make no sense are usage errors with exit status 2: an action together with
    // --print, --platform without --print, and neither an action nor --print.
    EXPECT_EQ(cli({"daemon", "login-start", "on", "--print"}).status, 2);
    EXPECT_EQ(cli({"daemon", "login-start", "--platform", "linux"}).status, 2);
    EXPECT_EQ(cli({"daemon", "login-start"}).status, 2);
}

}  // namespace
}  // namespace fakton::test
