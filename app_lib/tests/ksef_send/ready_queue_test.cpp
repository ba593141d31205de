#include "ksef_send/ready_queue.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "app_state/lease.hpp"
#include "db/pool.hpp"
#include "ksef_send/send_lease.hpp"
#include "send_fixture.hpp"
#include "support/forked.hpp"
#include "support/full_disk.hpp"
#include "support/lease_holder.hpp"

namespace fakton::send_test {
namespace {

using namespace ksef_send;
using namespace std::chrono;
using test::KsefReply;

class ReadyQueueTest : public SendFixture {
public:
    // Today (local noon) is Tuesday after Easter Monday 2025.
    void SetUp() override {
        SendFixture::SetUp();
        clock_ = std::make_shared<SenderClock>(sys_days{year{2025} / 4 / 22} + hours(12));
        state_->set_clock(clock_);
    }
    std::int64_t queued(const std::string& contractor, const std::string& issue_date, const std::string& created_at) {
        const std::int64_t id = create_invoice(contractor, issue_date);
        run("UPDATE invoices SET ksef_status = 'ready_to_send', created_at = '" + created_at + "' WHERE id = " +
            std::to_string(id));
        return id;
    }
    std::string number_of(std::int64_t id) {
        return scalar("SELECT invoice_number FROM invoices WHERE id = " + std::to_string(id));
    }
    util::Result<QueueRunOutcome> run_queue() { return run_ready_to_send_queue(*state_, sink_, company_); }
};

TEST_F(ReadyQueueTest, SendsInCreationOrderAndReportsInvoicesPastTheirDeadline) {
    // Issued on the Friday before Easter: the deadline skips the weekend and Easter Monday.
    const std::int64_t before_easter = queued("Trzeci sp. z o.o.", "2025-04-18", "2025-04-22 09:00:03");
    const std::int64_t thursday = queued("Drugi sp. z o.o.", "2025-04-17", "2025-04-22 09:00:02");
    const std::int64_t today = queued("Pierwszy sp. z o.o.", "2025-04-22", "2025-04-22 09:00:01");

    auto outcome = run_queue();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(std::get<QueueProcessed>(*outcome), (QueueProcessed{.sent = 3, .failed = 0}));
    const auto sent = fake_.invoices();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(sent[0].xml.find("Pierwszy"), std::string::npos);
    EXPECT_NE(sent[1].xml.find("Drugi"), std::string::npos);
    EXPECT_NE(sent[2].xml.find("Trzeci"), std::string::npos);
    for (const std::int64_t id : {before_easter, thursday, today}) EXPECT_EQ(status_of(id), "accepted");
    // Each document is stored, and what went out is what is stored.
    const std::int64_t in_order[] = {today, thursday, before_easter};
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(scalar("SELECT xml_content FROM invoices WHERE id = " + std::to_string(in_order[i])), sent[i].xml);

    const auto overdue = sink_.payloads("ksef:queue-overdue");
    ASSERT_EQ(overdue.size(), 1u);
    EXPECT_EQ(overdue[0], (nlohmann::json{{"company_id", 1},
                                          {"company_name", "Firma"},
                                          {"invoice_numbers", {number_of(thursday)}}}));
    EXPECT_TRUE(sink_.payloads("ksef:queue-blocker-changed").empty());
}

// A user may take a queued invoice back to draft while the pass runs: it is not sent, whether
// it left before its checks or between them and the send.
TEST_F(ReadyQueueTest, AnInvoiceTakenBackToDraftDuringThePassIsNotSent) {
    const std::int64_t first = queued("Pierwszy sp. z o.o.", "2025-04-22", "2025-04-22 09:00:01");
    const std::int64_t second = queued("Drugi sp. z o.o.", "2025-04-22", "2025-04-22 09:00:02");
    const std::int64_t third = queued("Trzeci sp. z o.o.", "2025-04-22", "2025-04-22 09:00:03");
    // The pause before the second send follows its checks.
    clock_->set_on_sleep([&](auto) {
        run("UPDATE invoices SET ksef_status = 'draft' WHERE id IN (" + std::to_string(second) + ", " +
            std::to_string(third) + ")");
    });
    auto outcome = run_queue();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(std::get<QueueProcessed>(*outcome), (QueueProcessed{.sent = 1, .failed = 0}));
    ASSERT_EQ(fake_.invoices().size(), 1u);
    EXPECT_NE(fake_.invoices()[0].xml.find("Pierwszy"), std::string::npos);
    EXPECT_EQ(status_of(first), "accepted");
    EXPECT_EQ(status_of(second), "draft");
    EXPECT_EQ(status_of(third), "draft");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices WHERE xml_content IS NOT NULL"), "1");
}

TEST(NextBusinessDay, SkipsWeekendsAndHolidays) {
    const std::vector<std::pair<year_month_day, year_month_day>> cases = {
        {year{2025} / 3 / 14, year{2025} / 3 / 17},  // Friday -> Monday
        {year{2025} / 3 / 15, year{2025} / 3 / 17},  // Saturday -> Monday
        {year{2025} / 3 / 12, year{2025} / 3 / 13},  // Wednesday -> Thursday
        {year{2025} / 4 / 18, year{2025} / 4 / 22},  // Friday before Easter Monday -> Tuesday
        {year{2025} / 12 / 31, year{2026} / 1 / 2},  // New Year's Day
    };
    for (const auto& [issued, deadline] : cases) EXPECT_EQ(next_business_day(issued), deadline);
}

// Each outcome of KSeF has its own count: an invoice KSeF took and still processes when the
// polls run out is neither sent nor failed, whether alone or beside the others.
TEST_F(ReadyQueueTest, APassCountsSentFailedAndStillProcessedApart) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> codes;  // KSeF's status polls of each invoice
        QueueProcessed counts;
        const char* status;
    };
    const Case cases[] = {
        {"accepted", {200}, {.sent = 1}, "accepted"},
        {"still processed", {100}, {.processing = 1}, "pending"},
        {"rejected", {450}, {.failed = 1}, "rejected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.set_invoice_status_codes(c.codes);
        const std::int64_t id = queued(std::string("Kontrahent ") + c.name, "2025-04-22", "2025-04-22 09:00:01");
        sink_.clear();
        auto outcome = run_queue();
        ASSERT_TRUE(outcome.has_value()) << outcome.error();
        EXPECT_EQ(std::get<QueueProcessed>(*outcome), c.counts);
        EXPECT_EQ(status_of(id), c.status);
    }
    fake_.set_invoice_status_codes({200});
}

TEST_F(ReadyQueueTest, ARateLimitStopsThePassAndLeavesTheRestQueued) {
    const std::int64_t first = queued("A", "2025-04-22", "2025-04-22 09:00:01");
    const std::int64_t second = queued("B", "2025-04-22", "2025-04-22 09:00:02");
    const std::int64_t third = queued("C", "2025-04-22", "2025-04-22 09:00:03");
    // Once the first invoice is in KSeF, the next session open is answered 429.
    bool scripted = false;
    clock_->set_on_sleep([&](auto) {
        if (!scripted && fake_.invoices().size() == 1) {
            scripted = true;
            fake_.script({KsefReply::rate_limited("300").for_route("/sessions/online")});
        }
    });
    auto outcome = run_queue();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(std::get<QueueProcessed>(*outcome),
              (QueueProcessed{.sent = 1,
                              .failed = 1,
                              .stopped = "Wysyłka kolejki przerwana — KSeF ograniczył liczbę zapytań dla NIP-u tej "
                                         "firmy. Pozostałe faktury czekają w kolejce."}));
    EXPECT_EQ(status_of(first), "accepted");
    // Nothing of the second went out: it waits in the queue with the next two.
    EXPECT_EQ(status_of(second), "ready_to_send");
    EXPECT_EQ(status_of(third), "ready_to_send");
    EXPECT_EQ(fake_.invoices().size(), 1u);
    EXPECT_EQ(sink_.payloads("ksef:rate-limited"),
              (std::vector<nlohmann::json>{
                  {{"retry_after_secs", 300}, {"work", "otwieranie i zamykanie sesji wysyłki faktur"}}}));
    EXPECT_EQ(scalar("SELECT count(*) FROM ksef_rate_limits WHERE company_id = 1"), "1");

    // The next pass is skipped while the block lasts, also for another profile with the NIP.
    sink_.clear();
    EXPECT_TRUE(std::holds_alternative<QueueSkipped>(*run_queue()));
    EXPECT_EQ(fake_.invoices().size(), 1u);
}

TEST_F(ReadyQueueTest, CompanyDefectsBlockTheQueueAndDocumentDefectsReturnToDraft) {
    const std::int64_t accepted = create_invoice("Wcześniejsza", "2025-04-22");
    run("UPDATE invoices SET ksef_status = 'accepted' WHERE id = " + std::to_string(accepted));
    const std::int64_t clash = queued("Kolizja", "2025-04-22", "2025-04-22 09:00:01");
    // A number given twice, as only a file from before numbers were unique can hold it.
    run("DROP TRIGGER invoices_number_clash_ordinal_reset");
    run("UPDATE invoices SET invoice_number = '" + number_of(accepted) + "', number_clash_ordinal = 1 WHERE id = " +
        std::to_string(clash));
    const std::int64_t waiting = queued("Czeka", "2025-04-22", "2025-04-22 09:00:02");
    run("UPDATE company_config SET country_code = '' WHERE id = 1");

    auto outcome = run_queue();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(std::get<QueueProcessed>(*outcome), (QueueProcessed{.sent = 0, .failed = 1}));
    EXPECT_EQ(status_of(clash), "draft");
    EXPECT_EQ(status_of(waiting), "ready_to_send");
    const auto returned = sink_.payloads("ksef:queue-returned-to-draft");
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned[0]["documents"][0]["invoice_id"], clash);
    EXPECT_EQ(returned[0]["company_name"], "Firma");
    const std::string reason = "Brak kodu kraju sprzedawcy. Uzupełnij kraj w Ustawieniach, w danych firmy.";
    EXPECT_EQ(scalar("SELECT reason FROM ksef_send_queue_blockers WHERE company_id = 1"), reason);
    auto blocker = sink_.payloads("ksef:queue-blocker-changed");
    ASSERT_EQ(blocker.size(), 1u);
    EXPECT_EQ(blocker[0]["blocker"]["reason"], reason);

    // The same defect again: no new event. Fixed: the invoice goes out and the blocker is removed.
    sink_.clear();
    ASSERT_TRUE(run_queue().has_value());
    EXPECT_TRUE(sink_.payloads("ksef:queue-blocker-changed").empty());
    run("UPDATE company_config SET country_code = 'PL' WHERE id = 1");
    ASSERT_TRUE(run_queue().has_value());
    EXPECT_EQ(status_of(waiting), "accepted");
    blocker = sink_.payloads("ksef:queue-blocker-changed");
    ASSERT_EQ(blocker.size(), 1u);
    EXPECT_TRUE(blocker[0]["blocker"].is_null());
    EXPECT_EQ(scalar("SELECT count(*) FROM ksef_send_queue_blockers"), "0");
}

TEST_F(ReadyQueueTest, ASendWaitsForTheLeaseAnotherProcessHolds) {
    const std::string path = dir_.path().string();
    test::ForkedChild other(test::hold_lease(path, company_, "daemon", true));
    ASSERT_EQ(other.receive(), "held");
    const auto generation = state_->environment_generation.load();
    auto refused = acquire_send_lease(kSendLeaseWait, *state_, sink_, generation, company_, 42);
    ASSERT_FALSE(refused.has_value());
    // The window tells a busy company by this code, not by the sentence.
    EXPECT_EQ(refused.error().code, util::error_codes::ksef_busy);
    const std::string& text = refused.error().message;
    // The holder's stamps are of the real clock, this state's clock is a test one: the cause may
    // add that the stamps look out of time.
    EXPECT_TRUE(text.starts_with("KSeF tej firmy obsługuje teraz demon pracy w tle (PID " + std::to_string(other.pid()) + ")"))
        << text;
    EXPECT_TRUE(text.ends_with(". Spróbuj wysłać fakturę za chwilę.")) << text;
    EXPECT_EQ(sink_.payloads("ksef:send-progress"),
              (std::vector<nlohmann::json>{{{"invoice_id", 42}, {"step", "waiting_for_lease"}, {"attempt", nullptr}}}));
    // The queue of this process skips the company meanwhile.
    EXPECT_TRUE(std::holds_alternative<QueueSkipped>(*run_queue()));

    // Released during the wait: the send takes the lease at a later try.
    sink_.clear();
    bool asked = false;
    clock_->set_on_sleep([&](auto) {
        if (asked) return;
        asked = true;
        other.send("release");
        (void)other.receive();
    });
    auto taken = acquire_send_lease(kSendLeaseWait, *state_, sink_, generation, company_, 42);
    ASSERT_TRUE(taken.has_value()) << taken.error().message;
    EXPECT_EQ(sink_.payloads("ksef:send-progress").size(), 1u);
    std::move(*taken).release();
    other.close_input();
    EXPECT_EQ(other.wait(), 0);
}

TEST_F(ReadyQueueTest, AnEnvironmentSwitchDuringTheLeaseWaitLeavesNoLease) {
    const auto generation = state_->environment_generation.load();
    ++state_->environment_generation;
    EXPECT_EQ(acquire_send_lease(kSendLeaseWait, *state_, sink_, generation, company_, 1),
              std::unexpected(util::AppError("Wysyłka przerwana — zmieniono środowisko")));
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_lease"), "0");
}

}  // namespace
}  // namespace fakton::send_test

namespace fakton::send_test {
namespace {

// The disk can be filled under the pass: its layer must be in place before the database opens.
class QueueStopTest : public ReadyQueueTest {
public:
    test::FullDisk disk_;
};

// A pass that loses its lease (another process took it, or the disk filled up and the lease
// could not be confirmed) stops before the next invoice and says why; the rest stay queued.
TEST_F(QueueStopTest, ALostLeaseEndsThePassAsAFailureWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(QueueStopTest&)> during_pause;
        const char* stopped;
    };
    const std::vector<Case> cases = {
        {"taken over", [](QueueStopTest& t) { t.run("DELETE FROM sync_lease"); },
         "Wysyłka kolejki przerwana — KSeF tej firmy obsługuje teraz inny proces. Pozostałe faktury czekają w "
         "kolejce."},
        {"disk full", [](QueueStopTest& t) { t.disk_.fill(true); },
         "Wysyłka kolejki przerwana — na dysku zabrakło miejsca na zapis bazy danych. Zwolnij miejsce na dysku i "
         "spróbuj ponownie. Pozostałe faktury czekają w kolejce."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run("DELETE FROM invoice_line_items");
        run("DELETE FROM invoice_vat_summary");
        run("DELETE FROM invoices");
        const std::size_t held_before = fake_.invoices().size();
        const std::int64_t first = queued(std::string("A ") + c.name, "2025-04-22", "2025-04-22 09:00:01");
        const std::int64_t second = queued(std::string("B ") + c.name, "2025-04-22", "2025-04-22 09:00:02");
        const std::int64_t third = queued(std::string("C ") + c.name, "2025-04-22", "2025-04-22 09:00:03");
        // The pause before the second invoice: the first one's polls sleep too.
        bool paused = false;
        clock_->set_on_sleep([&](auto) {
            if (paused || status_of(first) != "accepted") return;
            paused = true;
            c.during_pause(*this);
        });
        auto outcome = run_queue();
        disk_.fill(false);
        clock_->set_on_sleep({});
        ASSERT_TRUE(outcome.has_value()) << outcome.error();
        EXPECT_EQ(std::get<QueueProcessed>(*outcome), (QueueProcessed{.sent = 1, .failed = 0, .stopped = c.stopped}));
        EXPECT_EQ(fake_.invoices().size(), held_before + 1);
        EXPECT_EQ(status_of(first), "accepted");
        EXPECT_EQ(status_of(second), "ready_to_send");
        EXPECT_EQ(status_of(third), "ready_to_send");
        run("DELETE FROM sync_lease");
    }
}

}  // namespace
}  // namespace fakton::send_test
