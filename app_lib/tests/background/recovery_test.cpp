#include "background/recovery_pass.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <signal.h>

#include <map>

#include "background/bg_db.hpp"
#include "commands/invoices/create.hpp"
#include "crypto/token_crypto.hpp"
#include "ksef/client.hpp"
#include "ksef_send/send_core.hpp"
#include "support/fake_ksef.hpp"
#include "support/invoice_request.hpp"
#include "support/loop_clock.hpp"
#include "support/forked.hpp"
#include "support/log_capture.hpp"
#include "support/pinned_clock.hpp"

namespace fakton::daemon {
namespace {

using namespace std::chrono_literals;
constexpr const char* kRecovery = "app_lib::daemon::recovery";

struct RecoveryFixture : background::BgDb {
    std::shared_ptr<test_support::LoopClock> clock = std::make_shared<test_support::LoopClock>();
    std::shared_ptr<app_state::AppState> app = state(1);
    std::stop_source stop;
    background::BackgroundServices services;
    std::vector<std::int64_t> resent;
    // What the fake send path does per invoice: "accepted" (sent), "fail" (fails before
    // marking 'sending'), "fail-after-marking".
    std::map<std::int64_t, std::string> behaviour;

    RecoveryFixture() {
        app->set_clock(clock);
        services.recovery.authenticate = [](app_state::AppState&, std::int64_t) -> util::Result<std::string> {
            return "token";
        };
        services.recovery.resend_invoice = [this](app_state::AppState&, core_events::EventSink&, std::uint64_t,
                                                  std::int64_t,
                                                  std::int64_t invoice) -> util::Result<background::ResendResult> {
            resent.push_back(invoice);
            const std::string what = behaviour.contains(invoice) ? behaviour[invoice] : "accepted";
            if (what == "fail") return std::unexpected(std::string("Brak połączenia z KSeF"));
            // As the send path does: the mark, and once the document may have left, its error.
            exec("UPDATE invoices SET ksef_status = 'sending', ksef_send_error = NULL WHERE id = " +
                 std::to_string(invoice));
            if (what == "fail-after-marking") {
                exec("UPDATE invoices SET ksef_send_error = 'Przerwane połączenie' WHERE id = " +
                     std::to_string(invoice));
                return std::unexpected(std::string("Przerwane połączenie"));
            }
            exec("UPDATE invoices SET ksef_status = 'accepted', ksef_send_error = NULL WHERE id = " +
                 std::to_string(invoice));
            return background::ResendResult{"accepted", std::nullopt};
        };
    }
    void invoice(int id, int company, const std::string& direction, const std::string& status,
                 const std::string& kind = "invoice") {
        exec("INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, ksef_status, document_kind) "
             "VALUES (" + std::to_string(id) + ", " + std::to_string(company) + ", '" + direction + "', 'FV/" +
             std::to_string(id) + "', '2026-03-01', '" + status + "', '" + kind + "')");
    }
    std::string row(int id) const {
        return *text("SELECT ksef_status || ' | ' || ifnull(ksef_send_error, '-') FROM invoices WHERE id = " +
                     std::to_string(id));
    }
    void pass() { background::recover_with_retry(*app, *sink, background::Stop(stop.get_token(), clock), services); }
    std::vector<std::int64_t> ids(const std::vector<app_state::RecoveredDocument>& documents) const {
        std::vector<std::int64_t> out;
        out.reserve(documents.size());
        for (const auto& d : documents) out.push_back(d.invoice_id);
        return out;
    }
};

const std::string restart = "Wysyłanie przerwane przez restart aplikacji";

TEST(SendingRecoveryTest, ResetsResendsAndTellsWhatHappened) {
    RecoveryFixture f;
    f.company(1);
    f.company(2, ", background_enabled", ", 0");
    f.company(3);
    f.invoice(10, 1, "issued", "sending");
    f.invoice(11, 1, "received", "sending");
    f.invoice(12, 2, "issued", "sending");
    f.invoice(13, 1, "issued", "draft");
    f.invoice(14, 1, "issued", "sending", "proforma");
    f.invoice(20, 3, "issued", "sending");
    f.invoice(21, 3, "issued", "sending");
    f.behaviour[20] = "fail";
    f.behaviour[21] = "fail-after-marking";

    f.pass();
    EXPECT_EQ(f.resent, (std::vector<std::int64_t>{10, 20, 21}));
    EXPECT_EQ(f.row(10), "accepted | -");
    EXPECT_EQ(f.row(11), "local | " + restart);
    // KSeF may hold an invoice whose send broke off: one not sent again stays in 'sending'.
    EXPECT_EQ(f.row(12), "sending | " + restart +
                             ". Ponowna wysyłka nie ruszyła: " + std::string(background::not_in_background_reason));
    EXPECT_EQ(f.row(13), "draft | -");
    EXPECT_EQ(f.row(14), "sending | -");
    EXPECT_EQ(f.row(20), "sending | " + restart + ". Ponowna wysyłka nie ruszyła: Brak połączenia z KSeF");
    EXPECT_EQ(f.row(21), "sending | Przerwane połączenie");
    EXPECT_EQ(f.clock->inner->slept(), 2s);  // between the two resends of company 3
    EXPECT_EQ(f.text("SELECT COUNT(*) FROM sync_lease"), "0");

    auto notice = f.app->take_sending_recovery_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(f.ids(notice->resent), (std::vector<std::int64_t>{10}));
    EXPECT_EQ(notice->resent[0].ksef_status, "accepted");
    EXPECT_EQ(notice->resent[0].company_name, "Firma 1 sp. z o.o.");
    EXPECT_EQ(f.ids(notice->reverted), (std::vector<std::int64_t>{11}));
    EXPECT_EQ(f.ids(notice->stuck), (std::vector<std::int64_t>{12, 20, 21}));
    EXPECT_FALSE(notice->listing_failed);
    ASSERT_EQ(f.sink->named("ksef:sending-recovered").size(), 1u);
    EXPECT_FALSE(f.app->take_sending_recovery_notice());

    // The next pass resends what is still in 'sending' where it can: company 2 stays outside
    // background work.
    f.resent.clear();
    f.behaviour.clear();
    f.pass();
    EXPECT_EQ(f.resent, (std::vector<std::int64_t>{20, 21}));
    EXPECT_EQ(f.row(20), "accepted | -");
    EXPECT_EQ(f.row(21), "accepted | -");
    EXPECT_EQ(f.row(12), "sending | " + restart +
                             ". Ponowna wysyłka nie ruszyła: " + std::string(background::not_in_background_reason));
}

// Held back by KSeF's limit, before the pass or by the answer of a resend, an invoice stays
// 'sending' with what the program will do: ask KSeF once the limit is over, never send twice.
TEST(SendingRecoveryTest, ARateLimitedInvoiceSaysTheProgramAsksKsefAfterTheLimit) {
    const std::string says = "sending | " + restart +
                             ". Ponowna wysyłka nie ruszyła: KSeF ograniczył liczbę zapytań dla NIP-u tej firmy. Gdy "
                             "limit minie, aplikacja sama zapyta KSeF o wynik wysyłki, bez drugiej wysyłki";
    struct Case {
        const char* name;
        bool blocked_before;  // a block stands when the pass begins; else the resend meets a 429
    };
    for (const Case c : {Case{"a block before the pass", true}, Case{"a 429 on the settling", false}}) {
        SCOPED_TRACE(c.name);
        RecoveryFixture f;
        f.company(1);
        f.invoice(10, 1, "issued", "sending");
        if (c.blocked_before)
            f.services.nip_rate_limit_remaining = [](app_state::AppState&, std::int64_t,
                                                     ksef::RateGroups) -> std::optional<std::uint64_t> { return 300; };
        else
            f.services.recovery.resend_invoice = [](app_state::AppState&, core_events::EventSink&, std::uint64_t,
                                                    std::int64_t,
                                                    std::int64_t) -> util::Result<background::ResendResult> {
                return std::unexpected(std::string("KSeF rate limited (429), retry after 120s (group sessionMisc)"));
            };
        f.pass();
        EXPECT_EQ(f.row(10), says);
        EXPECT_EQ(f.row(10).find("ręcznie"), std::string::npos);
    }
}

TEST(SendingRecoveryTest, CompanyLeasedForTheWholeWindowIsListedAsStuck) {
    RecoveryFixture f;
    f.company(1);
    f.invoice(10, 1, "issued", "sending");
    f.exec("INSERT INTO sync_lease VALUES (1, 'gui', " + std::to_string(::getpid()) +
           ", 't', '2099-01-01T00:00:00.000Z', '2099-01-01T00:02:00.000Z')");
    test::LogCapture capture;
    f.pass();
    EXPECT_TRUE(f.resent.empty());
    EXPECT_EQ(f.row(10), "sending | -");
    EXPECT_TRUE(capture.contains(kRecovery, "firma 1 pominięta — lease trzyma gui (PID " + std::to_string(::getpid()) + ")"));
    EXPECT_TRUE(capture.contains(kRecovery, "nie skończyło się w 150 s (firmy [1], odczyt listy nieudany: false)"));
    // Reruns every 15 s while less than 150 s have passed.
    EXPECT_EQ(f.clock->inner->slept(), 150s);
    auto notice = f.app->take_sending_recovery_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(f.ids(notice->stuck), (std::vector<std::int64_t>{10}));

    // Stopped during a rerun wait: the notice comes without the unfinished companies.
    f.stop.request_stop();
    test::LogCapture stopped;
    f.pass();
    EXPECT_TRUE(stopped.contains(kRecovery, "przerwane zamknięciem procesu (firmy [1]"));
    EXPECT_FALSE(f.app->take_sending_recovery_notice());
}

// A process dies mid-send (kill -9) with its lease held and its invoices in 'sending'. The
// recovery waits out the lease, then sends them through the real send path to the fake KSeF
// server: each reaches KSeF exactly once and ends accepted; a later pass sends nothing.
TEST(SendingRecoveryTest, AfterAHolderKilledMidSendNothingIsLostOrSentTwice) {
    RecoveryFixture f;
    test::FakeKsef ksef;
    f.exec("INSERT INTO company_config (id, company_name, nip, invoice_number_pattern, next_invoice_sequence, "
           "last_sequence_period, street, building_number, postal_code, city, ksef_token_encrypted) VALUES (1, "
           "'Firma', '5260250274', 'FV/{NNN}/{YYYY}', 1, '', 'Długa', '5', '00-950', 'Warszawa', '" +
           crypto::encrypt_token("test-ksef-token") + "')");
    f.app->ksef_client.set(
        *ksef::KsefClient::build(ksef.base_url(), records::KsefEnvironment::test, ksef.client_options()));
    f.services = background::default_services(f.app, f.sink);
    std::vector<std::int64_t> invoices;
    for (const char* date : {"2025-03-12", "2025-03-13"}) {
        auto created = commands::invoices::create_invoice_core(
            f.app->db(), f.app->nbp, 1, test::issued_invoice_request("Kontrahent sp. z o.o.", date));
        ASSERT_TRUE(created.has_value()) << created.error();
        invoices.push_back(created->invoice.invoice.id);
    }
    test::ForkedChild sender([&](test::ChildLink& link) {
        auto pool = f.open();
        auto lease = app_state::try_acquire(pool, 1, {"daemon", static_cast<std::uint32_t>(::getpid())},
                                            std::make_shared<test_support::PinnedClock>(f.clock->now()));
        if (!lease || !lease->acquired()) return 2;
        (*pool.acquire()).db().exec("UPDATE invoices SET ksef_status = 'sending'");
        link.send("sending");
        (void)link.receive();
        return 0;
    });
    ASSERT_EQ(sender.receive(), "sending");
    sender.kill(SIGKILL);
    ASSERT_EQ(sender.wait(), 128 + SIGKILL);

    test::LogCapture capture;
    f.pass();
    // The dead process's row is taken at once, not waited out for its 120 s.
    EXPECT_TRUE(capture.contains("app_lib::daemon::lease",
                                 "daemon (PID " + std::to_string(sender.pid()) + ") już nie działa"));
    EXPECT_FALSE(capture.contains(kRecovery, "lease trzyma daemon (PID " + std::to_string(sender.pid()) + ")"));
    for (auto id : invoices) EXPECT_EQ(f.row(static_cast<int>(id)), "accepted | -");
    auto sent = ksef.invoices();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].xml.find("2025-03-12"), std::string::npos);
    EXPECT_NE(sent[1].xml.find("2025-03-13"), std::string::npos);
    auto notice = f.app->take_sending_recovery_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(f.ids(notice->resent), invoices);
    EXPECT_TRUE(ksef.violations().empty());

    f.pass();
    EXPECT_EQ(ksef.invoices().size(), 2u);
    EXPECT_FALSE(f.app->take_sending_recovery_notice());
}

// KSeF is unreachable when the work starts again after a crash: nothing becomes an editable
// draft, though KSeF already holds one of the two. Once KSeF answers, the next pass settles both
// with one document each, the held one under the number KSeF gave it first.
TEST(SendingRecoveryTest, WithKsefUnreachableTheInvoicesStaySendingUntilKsefAnswers) {
    RecoveryFixture f;
    test::FakeKsef ksef;
    f.exec("INSERT INTO company_config (id, company_name, nip, invoice_number_pattern, next_invoice_sequence, "
           "last_sequence_period, street, building_number, postal_code, city, ksef_token_encrypted) VALUES (1, "
           "'Firma', '5260250274', 'FV/{NNN}/{YYYY}', 1, '', 'Długa', '5', '00-950', 'Warszawa', '" +
           crypto::encrypt_token("test-ksef-token") + "')");
    auto reach = [&](const std::string& url) {
        f.app->ksef_client.set(*ksef::KsefClient::build(url, records::KsefEnvironment::test, ksef.client_options()));
    };
    reach(ksef.base_url());
    f.services = background::default_services(f.app, f.sink);
    std::vector<std::int64_t> invoices;
    for (const char* date : {"2025-03-12", "2025-03-13"}) {
        auto created = commands::invoices::create_invoice_core(
            f.app->db(), f.app->nbp, 1, test::issued_invoice_request("Kontrahent sp. z o.o.", date));
        ASSERT_TRUE(created.has_value()) << created.error();
        invoices.push_back(created->invoice.invoice.id);
    }
    // The first reached KSeF before the process died; what the program knew of it is lost.
    auto first = ksef_send::send_invoice_core(*f.app, *f.sink, f.app->environment_generation.load(), 1, invoices[0],
                                              false);
    ASSERT_TRUE(first.has_value()) << first.error();
    const std::string original = *first->ksef_number;
    f.exec("UPDATE invoices SET ksef_status = 'sending', ksef_number = NULL, ksef_reference_number = NULL, upo_xml = "
           "NULL");
    f.exec("DELETE FROM ksef_session_invoices");
    f.app->access_token.set(std::nullopt);  // a new process: no session yet
    f.app->refresh_token.set(std::nullopt);

    reach("https://127.0.0.1:9");  // nothing listens there
    f.pass();
    for (auto id : invoices) {
        const std::string row = f.row(static_cast<int>(id));
        EXPECT_TRUE(row.starts_with("sending | " + restart + ". Ponowna wysyłka nie ruszyła: ")) << row;
    }
    auto notice = f.app->take_sending_recovery_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(f.ids(notice->stuck), invoices);
    EXPECT_TRUE(notice->reverted.empty());
    EXPECT_EQ(ksef.held_invoices().size(), 1u);

    reach(ksef.base_url());
    f.pass();
    for (auto id : invoices) EXPECT_EQ(f.row(static_cast<int>(id)), "accepted | -");
    EXPECT_EQ(f.text("SELECT ksef_number FROM invoices WHERE id = " + std::to_string(invoices[0])), original);
    EXPECT_EQ(ksef.held_invoices().size(), 2u);
    // The held one was found in the session written down before it left: asked, not sent again.
    EXPECT_TRUE(ksef.duplicate_copies().empty());
    // Each document and its close, once, and the first's session closed again before its list
    // was read.
    EXPECT_EQ(ksef.requests_to("/sessions/online/").size(), 5u);
    EXPECT_TRUE(ksef.violations().empty());
}

TEST(SendingRecoveryTest, NoticeFromIdsAloneWhenItsReadsFail) {
    RecoveryFixture f;
    background::RecoveryReport report;
    report.resent.emplace_back(42, background::ResendOutcome{background::ResendOutcome::Sent{"accepted"}});
    report.reverted = {7};
    f.exec("ALTER TABLE company_config RENAME TO gone");
    auto payload = describe(f.pool, report);
    ASSERT_EQ(payload.resent.size(), 1u);
    EXPECT_EQ(payload.resent[0], (app_state::RecoveredDocument{42, "#42", "unknown", 0, ""}));
    EXPECT_EQ(payload.reverted[0].invoice_number, "#7");
    EXPECT_FALSE(payload.listing_failed);
}

}  // namespace
}  // namespace fakton::daemon

namespace fakton::daemon {
namespace {

TEST(RecoveryNoticeTest, ReadersRequireEveryKeyAndAcceptTheArrayForm) {
    using records::read_json_text;
    const std::string doc = R"({"invoice_id": 1, "invoice_number": "FV/1", "ksef_status": "draft", "company_id": 2, "company_name": "A"})";
    EXPECT_TRUE(read_json_text<app_state::SendingRecoveredPayload>(
        R"({"resent": [], "reverted": [)" + doc + R"(], "stuck": [], "listing_failed": true, "extra": 1})"));
    EXPECT_FALSE(read_json_text<app_state::SendingRecoveredPayload>(R"({"resent": [], "reverted": [], "stuck": []})"));
    EXPECT_FALSE(read_json_text<app_state::SendingRecoveredPayload>(
        R"({"resent": [], "reverted": [], "stuck": [], "listing_failed": true, "listing_failed": false})"));
    auto array =
        read_json_text<app_state::SendingRecoveredPayload>(R"([[], [[7, "#7", "unknown", 0, ""]], [], false])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->reverted[0], (app_state::RecoveredDocument{7, "#7", "unknown", 0, ""}));
}

}  // namespace
}  // namespace fakton::daemon
