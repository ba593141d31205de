// Sending one invoice from the window and sending it again: under the company's lease, with
// the reset of a retry told to the window before the send's own events.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "app_state/lease.hpp"
#include "db/pool.hpp"
#include "ksef/client.hpp"
#include "ksef/error.hpp"
#include "ksef_send/manual_send.hpp"
#include "support/command_db.hpp"
#include "support/fake_ksef.hpp"
#include "support/forked.hpp"
#include "support/lease_holder.hpp"
#include "support/log_capture.hpp"
#include "support/sender_clock.hpp"
#include "util/clock.hpp"

namespace fakton::test {
namespace {

using nlohmann::json;
using test::KsefReply;
using nlohmann::ordered_json;

class SendCommandTest : public CommandDb {
protected:
    void SetUp() override {
        CommandDb::SetUp();
        state().ksef_client.set(
            *ksef::KsefClient::build(fake_.base_url(), records::KsefEnvironment::test, fake_.client_options()));
        ASSERT_TRUE(call("ksef_save_token", {{"token", "test-ksef-token"}}).has_value());
    }
    std::string leases() const { return scalar("SELECT count(*) FROM sync_lease"); }

    FakeKsef fake_;
};

TEST_F(SendCommandTest, QueuedInvoiceGoesOutAndIsAcceptedWithItsUpo) {
    const auto id = a_.issued.at("ready_to_send");
    auto sent = call("ksef_send_invoice", {{"invoiceId", id}});
    ASSERT_TRUE(sent.has_value()) << sent.error().dump();
    EXPECT_EQ((*sent)["ksef_status"], "accepted");
    EXPECT_FALSE((*sent)["ksef_number"].is_null());
    EXPECT_TRUE((*sent)["error"].is_null());
    EXPECT_TRUE((*sent)["upo_warning"].is_null());
    EXPECT_EQ(status_of(id), "accepted");
    EXPECT_NE(scalar("SELECT coalesce(upo_xml, '') FROM invoices WHERE id = ?", {id}), "");
    EXPECT_FALSE(sink_->payloads("ksef:send-progress").empty());
    EXPECT_EQ(leases(), "0");

    // Another company's invoice is missing; the lease is given back all the same.
    auto other = call("ksef_send_invoice", {{"invoiceId", b_.issued.at("ready_to_send")}});
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(status_of(b_.issued.at("ready_to_send")), "ready_to_send");
    EXPECT_EQ(leases(), "0");
    EXPECT_TRUE(fake_.violations().empty());
}

TEST_F(SendCommandTest, RetryByStatus) {
    const std::string refused = "Ponowne wysłanie możliwe tylko dla odrzuconych, oczekujących lub zawieszonych faktur";
    run("UPDATE invoices SET ksef_reference_number = 'REF-OLD', ksef_send_error = 'Błąd 450' WHERE company_id = ? "
        "AND ksef_status IN ('sending', 'pending', 'rejected')",
        {a_.id});
    // A 'pending' invoice without its session is looked for among KSeF's stored invoices, which
    // are complete past its last change two days back: it may go again.
    run("UPDATE invoices SET updated_at = datetime('now', '-2 days') WHERE company_id = ? AND ksef_status = "
        "'pending'",
        {a_.id});
    struct Case {
        std::string status;
        bool resent;
    };
    LogCapture logs;
    const Case cases[] = {{"rejected", true}, {"pending", true},        {"sending", true}, {"accepted", false},
                          {"draft", false},   {"ready_to_send", false}, {"synced", false}, {"local", false}};
    for (const Case& c : cases) {
        sink_->clear();
        const auto id = a_.issued.at(c.status);
        auto answer = call("ksef_retry_send_invoice", {{"invoiceId", id}});
        if (c.resent) {
            ASSERT_TRUE(answer.has_value()) << c.status << ": " << answer.error().dump();
            EXPECT_EQ((*answer)["ksef_status"], "accepted") << c.status;
            EXPECT_EQ(status_of(id), "accepted") << c.status;
            const auto changes = sink_->payloads("invoice:status-changed");
            ASSERT_FALSE(changes.empty()) << c.status;
            EXPECT_NE(scalar("SELECT coalesce(ksef_reference_number, '') FROM invoices WHERE id = ?", {id}), "REF-OLD");
            if (c.status != "rejected") {
                // KSeF may hold a 'sending' or 'pending' invoice: it never becomes a draft.
                for (const auto& change : changes) EXPECT_NE(change["new_status"], "draft") << c.status;
            } else {
                EXPECT_EQ(changes.front(), (json{{"invoice_id", id},
                                                 {"old_status", c.status},
                                                 {"new_status", "draft"},
                                                 {"ksef_number", nullptr},
                                                 {"ksef_reference_number", nullptr},
                                                 {"ksef_send_error", nullptr}}))
                    << c.status;
                // The reference KSeF may still know the invoice by is written down before it goes.
                EXPECT_TRUE(logs.contains("app_lib::commands::ksef_send", "KSeF retry of invoice " +
                                                                              std::to_string(id) + " (" + c.status +
                                                                              "): clearing reference REF-OLD"))
                    << c.status;
            }
        } else {
            ASSERT_FALSE(answer.has_value()) << c.status;
            EXPECT_EQ(answer.error(), refused) << c.status;
            EXPECT_EQ(status_of(id), c.status);
            EXPECT_TRUE(sink_->payloads("invoice:status-changed").empty()) << c.status;
        }
        EXPECT_EQ(leases(), "0") << c.status;
    }
    auto other = call("ksef_retry_send_invoice", {{"invoiceId", b_.issued.at("rejected")}});
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), "Faktura nie istnieje lub nie należy do aktywnej firmy");
    EXPECT_EQ(status_of(b_.issued.at("rejected")), "rejected");
    EXPECT_EQ(leases(), "0");
}

// The window's send when KSeF cannot be reached, or answers a gateway's page, at the login's
// first call: one Polish sentence of what happened, nothing of the transport's or the page's
// words, still read as an outage.
TEST_F(SendCommandTest, ASendThatCannotReachKsefAtTheLoginSaysSoInPolish) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string said;
    };
    const std::string head =
        "Nie udało się pobrać klucza publicznego Ministerstwa Finansów, potrzebnego do logowania w KSeF. ";
    const Case cases[] = {
        {"unreachable",
         [&] {
             // Nothing listens on the discard port of the loopback.
             state().ksef_client.set(*ksef::KsefClient::build("https://127.0.0.1:9", records::KsefEnvironment::test,
                                                              fake_.client_options()));
         },
         head + "Brak połączenia z KSeF: serwer nie odpowiedział albo połączenie zostało przerwane. Spróbuj ponownie "
                "później."},
        {"a gateway's page behind stray bytes",
         [&] {
             fake_.script({KsefReply{.status = 502, .body = "4html><body>Bad gateway</body></html>",
                                     .content_type = "text/html"}
                               .for_route("/security/public-key-certificates")
                               .as_fault()});
         },
         head + "KSeF jest chwilowo niedostępny (odpowiedź HTTP 502). Spróbuj ponownie później."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state().ksef_client.set(
            *ksef::KsefClient::build(fake_.base_url(), records::KsefEnvironment::test, fake_.client_options()));
        c.arrange();
        const auto id = a_.issued.at("ready_to_send");
        auto sent = call("ksef_send_invoice", {{"invoiceId", id}});
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error(), json(c.said)) << sent.error().dump();
        // Read back as an outage, as the transport's words were.
        EXPECT_TRUE(ksef::KsefError::is_outage_message(c.said));
        EXPECT_EQ(status_of(id), "ready_to_send");
    }
}

// "Ponów" and a send while the window itself holds the company's KSeF (its queue, its sync):
// the refusal names it by what it is, never by its process id as if it were another program.
TEST_F(SendCommandTest, ASendWhileThisProgramHoldsTheCompanysKsefSaysSoWithoutAProcessId) {
    auto clock = std::make_shared<test_support::SenderClock>();
    state().set_clock(clock);
    const auto id = a_.issued.at("ready_to_send");
    const std::string said =
        "Aplikacja Fakton właśnie wysyła inną fakturę tej firmy albo synchronizuje ją z KSeF. Spróbuj wysłać fakturę "
        "za chwilę.";
    for (const bool retry : {true, false}) {
        SCOPED_TRACE(retry ? "Ponów" : "Wyślij");
        // Taken anew for each: the minute of waiting passes on the test clock, and a lease not
        // kept alive meanwhile runs out.
        auto own = state().try_acquire_lease(a_.id);
        ASSERT_TRUE(own && own->acquired());
        app_state::SyncLease lease = std::move(*own).take_lease();
        auto refused = retry ? ksef_send::retry_send_under_lease(state(), *sink_, id)
                             : ksef_send::send_under_lease(state(), *sink_, id);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, util::error_codes::ksef_busy);
        EXPECT_EQ(refused.error().message, said);
        EXPECT_EQ(status_of(id), "ready_to_send");
        std::move(lease).release();
    }
}

TEST_F(SendCommandTest, ASendWaitsForTheLeaseAnotherProcessHolds) {
    auto clock = std::make_shared<test_support::SenderClock>();
    state().set_clock(clock);
    const std::string data = data_dir().string();
    const std::int64_t company = a_.id;
    ForkedChild holder(hold_lease(data, company, "daemon", true));
    ASSERT_EQ(holder.receive(), "held");
    const auto id = a_.issued.at("ready_to_send");
    auto refused = ksef_send::send_under_lease(state(), *sink_, id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, util::error_codes::ksef_busy);
    const std::string& text = refused.error().message;
    // The holder's stamps are of the real clock, this state's clock is a test one: the cause may
    // add that the stamps look out of time.
    EXPECT_TRUE(text.starts_with("KSeF tej firmy obsługuje teraz demon pracy w tle (PID " + std::to_string(holder.pid()) + ")"))
        << text;
    EXPECT_TRUE(text.ends_with(". Spróbuj wysłać fakturę za chwilę.")) << text;
    EXPECT_EQ(sink_->payloads("ksef:send-progress"),
              (std::vector<json>{{{"invoice_id", id}, {"step", "waiting_for_lease"}, {"attempt", nullptr}}}));
    EXPECT_EQ(status_of(id), "ready_to_send");

    // Given back during the wait: the send goes out, told of the wait once.
    sink_->clear();
    bool asked = false;
    clock->set_on_sleep([&](auto) {
        if (asked) return;
        asked = true;
        holder.send("release");
        (void)holder.receive();
    });
    auto sent = ksef_send::send_under_lease(state(), *sink_, id);
    ASSERT_TRUE(sent.has_value()) << sent.error().message;
    EXPECT_EQ(sent->ksef_status, "accepted");
    const auto progress = sink_->payloads("ksef:send-progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front()["step"], "waiting_for_lease");
    EXPECT_EQ(
        std::count_if(progress.begin(), progress.end(), [](const json& p) { return p["step"] == "waiting_for_lease"; }),
        1);
    EXPECT_EQ(leases(), "0");
    holder.close_input();
    EXPECT_EQ(holder.wait(), 0);
}

}  // namespace
}  // namespace fakton::test
