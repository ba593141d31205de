// POST /sync-now and POST /send-now as their handlers answer them over a real database: the
// bodies, the refusals in their order and what is handed to background work.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state/lease.hpp"
#include "background/services.hpp"
#include "daemon/sse.hpp"
#include "daemon/work_routes.hpp"
#include "daemon_link/bodies.hpp"
#include "records/event.hpp"
#include "ksef/credential_error.hpp"
#include "ksef/error.hpp"
#include "daemon_state.hpp"

namespace fakton::daemon_test {
namespace {

using namespace std::chrono_literals;
using background::QueueCounts;
using background::Scope;

// The reply when no company at all is served. It is used even if the request names a company, in
// place of not_served.
const std::string kNoneServed =
    R"({"error":"Żadna firma nie jest obsługiwana przez pracę w tle: brak danych logowania KSeF, wyłączona praca w tle albo zapisany błąd danych logowania"})";

// The reply when the named company is not served but some other one is. It does not tell which of
// the listed reasons applies, and a company that does not exist gets it too.
std::string not_served(std::int64_t id) {
    return R"({"error":"Firma )" + std::to_string(id) +
           R"( nie jest obsługiwana przez pracę w tle: nie istnieje, nie ma danych logowania KSeF, ma wyłączoną pracę w tle albo zapisany błąd danych logowania"})";
}

class WorkRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        served_ = db_.add_company("Obsługiwana", true, "5260250274");
        unserved_ = db_.add_company("Bez pracy w tle", false, "1234563218");
        inactive_ = db_.add_company("Nieaktywna", true, "9471998633");
        // This company differs from the served one only in being inactive, so a refusal naming it
        // comes from that flag.
        db_.run("UPDATE company_config SET is_active = 0 WHERE id = ?", {inactive_});
        // The queue's pass, recorded: each company's counts as `passes_` holds them.
        services_->process_ready_to_send_queue = [this](app_state::AppState& state, core_events::EventSink&,
                                                        std::uint64_t,
                                                        app_state::SyncLease& lease) -> util::Result<QueueCounts> {
            // The pass learns its company from the lease it is given, so ran_ records which
            // companies were really worked on.
            const std::int64_t id = lease.company_id();
            ran_.push_back(id);
            EXPECT_EQ(state.sync_lease_loss(id), std::nullopt);  // under this process's lease
            const auto found = passes_.find(id);
            // A company without an entry in passes_ gets zero counts rather than an error.
            return found == passes_.end() ? util::Result<QueueCounts>(QueueCounts{}) : found->second;
        };
        db_.ctx->services = services_;
    }

    // Both handlers have the same signature, so tests pass the one they want as a pointer and call
    // it directly, with no server or socket between.
    daemon::Reply call(daemon::Reply (*route)(daemon::HttpContext&, std::string_view), const std::string& body) {
        return route(*db_.ctx, body);
    }
    // Taking the work also empties it, so a second call reports only what was asked since the
    // first.
    background::PendingWork pending() { return db_.ctx->requests->take_pending(); }
    DaemonState db_;
    std::shared_ptr<background::BackgroundServices> services_ = std::make_shared<background::BackgroundServices>();
    std::map<std::int64_t, util::Result<QueueCounts>> passes_;
    std::vector<std::int64_t> ran_;
    std::int64_t served_ = 0;
    std::int64_t unserved_ = 0;
    std::int64_t inactive_ = 0;
};

TEST_F(WorkRoutes, BodiesAreReadStrictlyAndOnlyAcceptedOnesReachBackgroundWork) {
    const std::int64_t invoice = db_.add_invoice(served_, "issued", "draft");
    struct Case {
        const char* name;
        bool send;  // POST /send-now, else POST /sync-now
        std::string body;
        int status;
        std::string reply;  // exact, or the start of it with `prefix`
        // An empty scope is the default, so a row that names none demands that the request left
        // nothing behind.
        Scope sync{};
        Scope queue{};
        // Set for parser messages whose ending, the position in the body, the row leaves out.
        bool prefix = false;
    };
    // An unfinished JSON text: rows compared exactly add the rest of the message with the closing
    // quote and brace.
    const std::string bad = R"({"error":"Nieprawidłowe ciało żądania. )";
    // An empty body, blanks, {} and a null company all mean every company. In the unknown-key rows
    // column 10 is the closing quote of the key: a brace, a quote and seven letters come before
    // it. A missing invoice is answered with 404, but a missing company with 409, like one that is
    // not served. Giving both ids is refused even when they agree, as they do here.
    const Case cases[] = {
        {"empty", false, "", 202, R"({"accepted":true})", Scope::all()},
        {"blanks", false, " \t\n\f\r ", 202, R"({"accepted":true})", Scope::all()},
        {"empty object", false, "{}", 202, R"({"accepted":true})", Scope::all()},
        {"null company", false, R"({"company_id":null})", 202, R"({"accepted":true})", Scope::all()},
        {"one company", false, R"({"company_id":)" + std::to_string(served_) + "}", 202, R"({"accepted":true})",
         Scope::companies({served_})},
        {"queue of all", true, " ", 202, R"({"accepted":true})", {}, Scope::all()},
        {"queue of one", true, R"({"company_id":)" + std::to_string(served_) + "}", 202, R"({"accepted":true})", {},
         Scope::companies({served_})},
        {"unknown key", false, R"({"company":1})", 400, bad + "Nieznane pole „company”; dozwolone: „company_id” (wiersz 1, kolumna 10).\"}"},
        {"unknown key of send", true, R"({"invoice":1})", 400,
         bad + "Nieznane pole „invoice”; dozwolone: „invoice_id”, „company_id” (wiersz 1, kolumna 10).\"}"},
        {"text id", false, R"({"company_id":"1"})", 400, bad + "Pole „company_id”: oczekiwano liczby całkowitej, a podano tekst \\\"1\\\"", {}, {}, true},
        {"fraction", true, R"({"company_id":1.5})", 400, bad + "Pole „company_id”: oczekiwano liczby całkowitej, a podano liczbę 1.5", {}, {}, true},
        {"twice", false, R"({"company_id":1,"company_id":1})", 400, bad + "Pole „company_id” podano dwa razy", {}, {}, true},
        {"array", false, "[]", 400, bad + "Oczekiwano obiektu w nawiasach { }, a podano listę", {}, {}, true},
        {"trailing", true, "{} {}", 400, bad + "Po wartości są jeszcze inne znaki", {}, {}, true},
        {"both ids", true, R"({"invoice_id":)" + std::to_string(invoice) + R"(,"company_id":)" + std::to_string(served_) + "}",
         400, R"({"error":"Podaj invoice_id albo company_id, nie oba: dokument wskazuje firmę sam"})"},
        {"no such invoice", true, R"({"invoice_id":999})", 404, R"({"error":"Faktura 999 nie istnieje"})"},
        {"company without background work", false, R"({"company_id":)" + std::to_string(unserved_) + "}", 409,
         not_served(unserved_)},
        {"inactive company with credentials", true, R"({"company_id":)" + std::to_string(inactive_) + "}", 409,
         not_served(inactive_)},
        {"no such company", false, R"({"company_id":77})", 409, not_served(77)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const daemon::Reply reply = call(c.send ? &daemon::send_now : &daemon::sync_now, c.body);
        EXPECT_EQ(reply.status, c.status);
        if (c.prefix)
            EXPECT_TRUE(reply.body.starts_with(c.reply)) << reply.body;
        else
            EXPECT_EQ(reply.body, c.reply);
        // Taken in every round, so the work of an accepted row cannot show up in the next one.
        const auto work = pending();
        EXPECT_EQ(work.sync, c.sync);
        EXPECT_EQ(work.queue, c.queue);
    }
}

TEST_F(WorkRoutes, WithNoServedCompanyOnlyASingleInvoiceMayStillBeAsked) {
    // Switches background work off for all companies, including the one SetUp made served.
    db_.run("UPDATE company_config SET background_enabled = 0");
    for (const auto route : {&daemon::sync_now, &daemon::send_now}) {
        // Naming a company changes nothing here: the reply is the general one and not
        // not_served(1).
        for (const std::string body : {"", R"({"company_id":1})"}) {
            const daemon::Reply reply = call(route, body);
            EXPECT_EQ(reply.status, 409);
            EXPECT_EQ(reply.body, kNoneServed);
        }
    }
    // Read once after all four requests, so it would show work left by any of them.
    const auto work = pending();
    EXPECT_TRUE(work.sync.is_none());
    EXPECT_TRUE(work.queue.is_none());
}

TEST_F(WorkRoutes, WhileStoppingWorkIsRefusedBeforeTheBodyIsRead) {
    db_.ctx->shutting_down->set();
    for (const auto route : {&daemon::sync_now, &daemon::send_now}) {
        // Outside of stopping these bodies would fare differently: "not json" would be a 400 and
        // invoice 1, which is not in the database, a 404. The same 503 for all shows that the stop
        // is checked first.
        for (const std::string body : {"", "not json", R"({"invoice_id":1})"}) {
            const daemon::Reply reply = call(route, body);
            EXPECT_EQ(reply.status, 503);
            EXPECT_EQ(reply.body, R"({"error":"Demon się zamyka; ponów zlecenie po jego ponownym uruchomieniu."})");
        }
    }
    const auto work = pending();
    EXPECT_TRUE(work.sync.is_none());
    EXPECT_TRUE(work.queue.is_none());
}

TEST_F(WorkRoutes, AKsefBlockOfTheCompanyOrOfItsNipAnswers429RoundedUp) {
    // The second profile shares the NIP of the served one: its block counts for both.
    const std::int64_t twin = db_.add_company("Oddział", false, "5260250274");
    // Ready to be sent, so the block is what holds the request back and not the state of the
    // invoice.
    const std::int64_t invoice = db_.add_invoice(served_, "issued", "ready_to_send");
    struct Case {
        std::chrono::milliseconds left;
        const char* secs;
        const char* minutes;
    };
    // Milliseconds are rounded up to seconds and seconds up to minutes: 300 ms gives 1 s and 1
    // min, 59.2 s gives 60 s and still 1 min, 61 s gives 2 min. A client that waits as told
    // therefore never comes back too early.
    const Case cases[] = {{300ms, "1", "1"}, {59'200ms, "60", "1"}, {60s, "60", "1"}, {61s, "61", "2"},
                          {3600s, "3600", "60"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secs);
        // The block is stored for the twin while the requests below name the served company, so it
        // can only be found through the shared NIP. REPLACE overwrites the row of the previous
        // case, and the end is counted from kNow to give exact remainders.
        db_.run("INSERT OR REPLACE INTO ksef_rate_limits (company_id, blocked_until) VALUES (?, ?)",
                {twin, app_state::format_timestamp(kNow + c.left)});
        const std::string expected = R"({"error":"KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. )" +
                                     std::string(c.minutes) + R"( min.","retry_after_secs":)" + c.secs + "}";
        // The third request names only an invoice; its company, and with it the block, has to be
        // found from the document.
        for (const auto& [route, body] :
             {std::pair{&daemon::sync_now, R"({"company_id":)" + std::to_string(served_) + "}"},
              std::pair{&daemon::send_now, R"({"company_id":)" + std::to_string(served_) + "}"},
              std::pair{&daemon::send_now, R"({"invoice_id":)" + std::to_string(invoice) + "}"}}) {
            const daemon::Reply reply = call(route, body);
            EXPECT_EQ(reply.status, 429);
            EXPECT_EQ(reply.body, expected);
            // The header repeats retry_after_secs in seconds, not the rounded minutes of the
            // message.
            EXPECT_EQ(reply.headers, (std::vector<std::pair<std::string, std::string>>{{"Retry-After", c.secs}}));
        }
    }
    // All companies together are not held back by one company's block.
    EXPECT_EQ(call(&daemon::sync_now, "").status, 202);
    // The one accepted request is all that is pending. The fifteen refused before it, three for
    // each of five cases, left neither a sync nor a queue.
    const auto work = pending();
    EXPECT_EQ(work.sync, Scope::all());
    EXPECT_TRUE(work.queue.is_none());
    // A send refused with 429 leaves the invoice ready, so it can be asked for again later.
    EXPECT_EQ(test::sql_scalar(db_.pool, "SELECT ksef_status FROM invoices WHERE id = ?", {invoice}), "ready_to_send");
}

// A block of one operation group holds back only the route whose work calls it, and its 429
// says which work waits.
TEST_F(WorkRoutes, AGroupsBlockHoldsBackOnlyTheRouteThatCallsIt) {
    const std::string company = R"({"company_id":)" + std::to_string(served_) + "}";
    struct Case {
        const char* group;
        const char* work;
        // The handler that must answer 429 under this block; the one after it must accept the same
        // body at the same moment.
        daemon::Reply (*held)(daemon::HttpContext&, std::string_view);
        daemon::Reply (*free)(daemon::HttpContext&, std::string_view);
    };
    const Case cases[] = {
        {"invoiceExport", "zamawianie eksportu faktur do synchronizacji", &daemon::sync_now, &daemon::send_now},
        {"onlineSession", "otwieranie i zamykanie sesji wysyłki faktur", &daemon::send_now, &daemon::sync_now},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        // Without this the first group's block would still stand in the second case and hold back
        // the route expected to be free.
        db_.run("DELETE FROM ksef_rate_limits");
        // Here the row names its group, unlike the block of the previous test, which holds back
        // both routes.
        db_.run("INSERT INTO ksef_rate_limits (company_id, rate_group, blocked_until) VALUES (?, ?, ?)",
                {served_, std::string(c.group), app_state::format_timestamp(kNow + 61s)});
        const daemon::Reply held = call(c.held, company);
        EXPECT_EQ(held.status, 429);
        // 61 s is again 2 minutes rounded up and 61 in the field. The text names the waiting work
        // and speaks of the next attempt, not of the next synchronisation.
        EXPECT_EQ(held.body, std::string(R"({"error":"KSeF ograniczył liczbę zapytań ()") + c.work +
                                 R"(). Kolejna próba możliwa za ok. 2 min.","retry_after_secs":61})");
        const daemon::Reply free = call(c.free, company);
        EXPECT_EQ(free.status, 202);
        EXPECT_EQ(free.body, R"({"accepted":true})");
    }
}

TEST_F(WorkRoutes, AProformaIsRefusedWithoutAnEventOrALease) {
    // The company is one that background work does not serve, and the answer is still 422 and not
    // 409: for a single invoice the kind of document decides.
    const std::int64_t proforma = db_.add_invoice(unserved_, "issued", "draft", "proforma");
    // Subscribed before the request, so an event sent while it is handled would be waiting in the
    // receiver.
    auto receiver = db_.ctx->sink->subscribe();
    const daemon::Reply reply = call(&daemon::send_now, R"({"invoice_id":)" + std::to_string(proforma) + "}");
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(reply.body,
              R"({"error":"Pro-forma nie jest dokumentem księgowym i nie może zostać wysłana do KSeF. Użyj akcji \"Otrzymano wpłatę\", aby przekształcić ją w fakturę VAT lub zaliczkową."})");
    // A wait of 0 ms returns at once, and idle means that nothing had been sent.
    EXPECT_EQ(receiver->next(0ms).kind, daemon::EventReceiver::Next::Kind::idle);
    EXPECT_EQ(test::sql_scalar(db_.pool, "SELECT COUNT(*) FROM sync_lease"), "0");
    EXPECT_EQ(test::sql_scalar(db_.pool, "SELECT ksef_status FROM invoices WHERE id = ?", {proforma}), "draft");
}

// A queue asked while this process's own pass runs and another process holds the company's
// lease is accepted at once and handed to background work, nothing run by the request itself:
// the daemon's next pass takes it.
TEST_F(WorkRoutes, AQueueAskedWhileAPassRunsIsAcceptedAndHandedOver) {
    const std::string body = R"({"company_id":)" + std::to_string(served_) + "}";
    // Marks a pass as running in this process; together with the lease below both possible
    // obstacles are present at once.
    db_.ctx->state->queue_processing = true;
    // Taken under the name "cli", so the company is held by someone other than the daemon. The
    // check below makes sure the lease was really obtained, as the test would prove nothing
    // without it.
    auto other = app_state::try_acquire(db_.pool, served_, {"cli", static_cast<std::uint32_t>(::getpid())}, db_.clock);
    ASSERT_TRUE(other && other->acquired());
    auto receiver = db_.ctx->sink->subscribe();
    // The request is sent twice because the second one meets work already waiting; it must be
    // accepted in the same way.
    for (int request = 0; request < 2; ++request) {
        const daemon::Reply reply = call(&daemon::send_now, body);
        EXPECT_EQ(reply.status, 202);
        EXPECT_EQ(reply.body, R"({"accepted":true})");
    }
    // Gives a pass started on another thread time to show itself. Checking ran_ at once could miss
    // it.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(ran_.empty());
    EXPECT_EQ(receiver->next(0ms).kind, daemon::EventReceiver::Next::Kind::idle);
    // Two requests for the same company end as one scope holding it once.
    EXPECT_EQ(pending().queue, Scope::companies({served_}));
    db_.ctx->state->queue_processing = false;
}

// A company left out of background work because KSeF refused its login data is refused as
// one background work does not serve, the queue as the sync; nothing runs.
TEST_F(WorkRoutes, AQueueOfACompanyHeldByARefusalOfItsLoginDataIsNotServed) {
    // The text comes from the error type itself, so what is recorded has the wording of a real
    // refusal by KSeF.
    const std::string refusal =
        ksef::KsefError::permission_denied("Brak wymaganych uprawnień do wykonania operacji.").message;
    // Recording the failure is what takes the company out of background work; its settings are not
    // touched by the test.
    ASSERT_TRUE(ksef::note_credential_failure(db_.pool, *db_.ctx->sink, served_, refusal, std::nullopt));
    const std::string body = R"({"company_id":)" + std::to_string(served_) + "}";
    for (auto* route : {&daemon::send_now, &daemon::sync_now}) {
        const daemon::Reply reply = call(route, body);
        EXPECT_EQ(reply.status, 409);
        // The refused company was the only one served, as the other two have background work off
        // or are inactive. The reply is therefore the general one and not not_served.
        EXPECT_EQ(reply.body, kNoneServed);
    }
    // Asking for the queue of all companies gets the same refusal, not an accepted request with
    // nothing to do.
    EXPECT_EQ(call(&daemon::send_now, "").body, kNoneServed);
    EXPECT_TRUE(ran_.empty());
    EXPECT_TRUE(pending().queue.is_none());
}

}  // namespace
}  // namespace fakton::daemon_test
