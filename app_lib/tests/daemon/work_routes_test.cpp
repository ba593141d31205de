// POST /sync-now and POST /send-now as their handlers answer them over a real database: the
// bodies, the refusals in their order, what is handed to background work, and the queue's pass
// the handler starts, answers with at once and whose end it announces.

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

const std::string kNoneServed =
    R"({"error":"Żadna firma nie jest obsługiwana przez pracę w tle: brak danych logowania KSeF, wyłączona praca w tle albo zapisany błąd danych logowania"})";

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
        db_.run("UPDATE company_config SET is_active = 0 WHERE id = ?", {inactive_});
        // The queue's pass, recorded: each company's counts as `passes_` holds them.
        services_->process_ready_to_send_queue = [this](app_state::AppState& state, core_events::EventSink&,
                                                        std::uint64_t,
                                                        app_state::SyncLease& lease) -> util::Result<QueueCounts> {
            const std::int64_t id = lease.company_id();
            ran_.push_back(id);
            EXPECT_EQ(state.sync_lease_loss(id), std::nullopt);  // under this process's lease
            const auto found = passes_.find(id);
            return found == passes_.end() ? util::Result<QueueCounts>(QueueCounts{}) : found->second;
        };
        db_.ctx->services = services_;
    }

    daemon::Reply call(daemon::Reply (*route)(daemon::HttpContext&, std::string_view), const std::string& body) {
        return route(*db_.ctx, body);
    }
    background::PendingWork pending() { return db_.ctx->requests->take_pending(); }
    // The pass a queue request was answered with (202 at once).
    static daemon_link::QueueStarted started(const daemon::Reply& reply) {
        EXPECT_EQ(reply.status, 202) << reply.body;
        auto read = records::read_json_text<daemon_link::QueueStarted>(reply.body);
        EXPECT_TRUE(read.has_value()) << reply.body;
        return read.value_or(daemon_link::QueueStarted{});
    }
    // The ends the pass announced ("ksef:queue-processed" with its number), `count` of them,
    // waited for; the names of every event seen on the way go to `seen`.
    static std::vector<nlohmann::json> ends(daemon::EventReceiver& receiver, std::uint64_t pass, std::size_t count,
                                            std::vector<std::string>* seen = nullptr) {
        std::vector<nlohmann::json> found;
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (found.size() < count && std::chrono::steady_clock::now() < limit) {
            auto next = receiver.next(100ms);
            if (next.kind != daemon::EventReceiver::Next::Kind::event) continue;
            auto payload = nlohmann::json::parse(*next.item.data);
            if (seen) seen->emplace_back(records::Event(next.item.kind).name());
            if (next.item.kind == records::Event::KsefQueueProcessed && payload.value("pass", 0U) == pass)
                found.push_back(std::move(payload));
        }
        EXPECT_EQ(found.size(), count) << "pass " << pass;
        return found;
    }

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
        Scope sync{};
        Scope queue{};
        bool prefix = false;
    };
    const std::string bad = R"({"error":"Nieprawidłowe ciało żądania. )";
    const Case cases[] = {
        {"empty", false, "", 202, R"({"accepted":true})", Scope::all()},
        {"blanks", false, " \t\n\f\r ", 202, R"({"accepted":true})", Scope::all()},
        {"empty object", false, "{}", 202, R"({"accepted":true})", Scope::all()},
        {"null company", false, R"({"company_id":null})", 202, R"({"accepted":true})", Scope::all()},
        {"one company", false, R"({"company_id":)" + std::to_string(served_) + "}", 202, R"({"accepted":true})",
         Scope::companies({served_})},
        // A queue is not handed over: the daemon starts its pass and answers with its number.
        {"queue of all", true, " ", 202, R"({"pass":)", {}, {}, true},
        {"queue of one", true, R"({"company_id":)" + std::to_string(served_) + "}", 202, R"({"pass":)", {}, {}, true},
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
        auto receiver = db_.ctx->sink->subscribe();
        const daemon::Reply reply = call(c.send ? &daemon::send_now : &daemon::sync_now, c.body);
        EXPECT_EQ(reply.status, c.status);
        if (c.prefix)
            EXPECT_TRUE(reply.body.starts_with(c.reply)) << reply.body;
        else
            EXPECT_EQ(reply.body, c.reply);
        // The one served company's pass ends on its own: empty, as its queue is.
        if (c.send && c.status == 202) {
            EXPECT_EQ(ends(*receiver, started(reply).pass, 1).at(0)["sent"], 0);
        }
        const auto work = pending();
        EXPECT_EQ(work.sync, c.sync);
        EXPECT_EQ(work.queue, c.queue);
    }
}

TEST_F(WorkRoutes, WithNoServedCompanyOnlyASingleInvoiceMayStillBeAsked) {
    db_.run("UPDATE company_config SET background_enabled = 0");
    for (const auto route : {&daemon::sync_now, &daemon::send_now}) {
        for (const std::string body : {"", R"({"company_id":1})"}) {
            const daemon::Reply reply = call(route, body);
            EXPECT_EQ(reply.status, 409);
            EXPECT_EQ(reply.body, kNoneServed);
        }
    }
    const auto work = pending();
    EXPECT_TRUE(work.sync.is_none());
    EXPECT_TRUE(work.queue.is_none());
}

TEST_F(WorkRoutes, WhileStoppingWorkIsRefusedBeforeTheBodyIsRead) {
    db_.ctx->shutting_down->set();
    for (const auto route : {&daemon::sync_now, &daemon::send_now}) {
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
    const std::int64_t invoice = db_.add_invoice(served_, "issued", "ready_to_send");
    struct Case {
        std::chrono::milliseconds left;
        const char* secs;
        const char* minutes;
    };
    const Case cases[] = {{300ms, "1", "1"}, {59'200ms, "60", "1"}, {60s, "60", "1"}, {61s, "61", "2"},
                          {3600s, "3600", "60"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secs);
        db_.run("INSERT OR REPLACE INTO ksef_rate_limits (company_id, blocked_until) VALUES (?, ?)",
                {twin, app_state::format_timestamp(kNow + c.left)});
        const std::string expected = R"({"error":"KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. )" +
                                     std::string(c.minutes) + R"( min.","retry_after_secs":)" + c.secs + "}";
        for (const auto& [route, body] :
             {std::pair{&daemon::sync_now, R"({"company_id":)" + std::to_string(served_) + "}"},
              std::pair{&daemon::send_now, R"({"company_id":)" + std::to_string(served_) + "}"},
              std::pair{&daemon::send_now, R"({"invoice_id":)" + std::to_string(invoice) + "}"}}) {
            const daemon::Reply reply = call(route, body);
            EXPECT_EQ(reply.status, 429);
            EXPECT_EQ(reply.body, expected);
            EXPECT_EQ(reply.headers, (std::vector<std::pair<std::string, std::string>>{{"Retry-After", c.secs}}));
        }
    }
    // All companies together are not held back by one company's block.
    EXPECT_EQ(call(&daemon::sync_now, "").status, 202);
    const auto work = pending();
    EXPECT_EQ(work.sync, Scope::all());
    EXPECT_TRUE(work.queue.is_none());
    EXPECT_EQ(test::sql_scalar(db_.pool, "SELECT ksef_status FROM invoices WHERE id = ?", {invoice}), "ready_to_send");
}

// A block of one operation group holds back only the route whose work calls it, and its 429
// says which work waits.
TEST_F(WorkRoutes, AGroupsBlockHoldsBackOnlyTheRouteThatCallsIt) {
    const std::string company = R"({"company_id":)" + std::to_string(served_) + "}";
    struct Case {
        const char* group;
        const char* work;
        daemon::Reply (*held)(daemon::HttpContext&, std::string_view);
        daemon::Reply (*free)(daemon::HttpContext&, std::string_view);
    };
    const Case cases[] = {
        {"invoiceExport", "zamawianie eksportu faktur do synchronizacji", &daemon::sync_now, &daemon::send_now},
        {"onlineSession", "otwieranie i zamykanie sesji wysyłki faktur", &daemon::send_now, &daemon::sync_now},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        db_.run("DELETE FROM ksef_rate_limits");
        db_.run("INSERT INTO ksef_rate_limits (company_id, rate_group, blocked_until) VALUES (?, ?, ?)",
                {served_, std::string(c.group), app_state::format_timestamp(kNow + 61s)});
        const daemon::Reply held = call(c.held, company);
        EXPECT_EQ(held.status, 429);
        EXPECT_EQ(held.body, std::string(R"({"error":"KSeF ograniczył liczbę zapytań ()") + c.work +
                                 R"(). Kolejna próba możliwa za ok. 2 min.","retry_after_secs":61})");
        // A sync is handed over, a queue's pass is started.
        auto receiver = db_.ctx->sink->subscribe();
        const daemon::Reply free = call(c.free, company);
        EXPECT_EQ(free.status, 202);
        if (c.free == &daemon::send_now) (void)ends(*receiver, started(free).pass, 1);
    }
}

TEST_F(WorkRoutes, AProformaIsRefusedWithoutAnEventOrALease) {
    const std::int64_t proforma = db_.add_invoice(unserved_, "issued", "draft", "proforma");
    auto receiver = db_.ctx->sink->subscribe();
    const daemon::Reply reply = call(&daemon::send_now, R"({"invoice_id":)" + std::to_string(proforma) + "}");
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(reply.body,
              R"({"error":"Pro-forma nie jest dokumentem księgowym i nie może zostać wysłana do KSeF. Użyj akcji \"Otrzymano wpłatę\", aby przekształcić ją w fakturę VAT lub zaliczkową."})");
    EXPECT_EQ(receiver->next(0ms).kind, daemon::EventReceiver::Next::Kind::idle);
    EXPECT_EQ(test::sql_scalar(db_.pool, "SELECT COUNT(*) FROM sync_lease"), "0");
    EXPECT_EQ(test::sql_scalar(db_.pool, "SELECT ksef_status FROM invoices WHERE id = ?", {proforma}), "draft");
}

// The queue of a company is answered at once with the pass that serves it; the pass's end is
// announced on the event stream with its number: its counts, and for a pass that ended before
// the queue's end why, with what it managed before.
TEST_F(WorkRoutes, AQueueIsAnsweredAtOnceAndItsPassAnnouncesItsEnd) {
    const std::string reason =
        "KSeF odmówił uprawnień do wysyłki faktur tej firmy (Brak wymaganych uprawnień do wykonania operacji). "
        "Pozostałe faktury czekają w kolejce.";
    struct Case {
        const char* name;
        util::Result<QueueCounts> pass;
        nlohmann::json end;                       // the members of its end that tell how it went
        std::optional<std::string> failed_event;  // the error of "ksef:queue-processing-failed"
    };
    const Case cases[] = {
        {"whole", QueueCounts{.sent = 2, .failed = 1}, {{"sent", 2}, {"failed", 1}, {"stopped", nullptr}},
         std::nullopt},
        {"stopped", QueueCounts{.sent = 1, .failed = 0, .stopped = reason},
         {{"sent", 1}, {"failed", 0}, {"stopped", reason}}, reason},
        {"failed", std::unexpected(std::string("database or disk is full")),
         {{"sent", 0}, {"failed", 0}, {"stopped", "Wysyłka kolejki przerwana: database or disk is full"}},
         "database or disk is full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        passes_.insert_or_assign(served_, c.pass);
        ran_.clear();
        auto receiver = db_.ctx->sink->subscribe();
        const daemon::Reply reply = call(&daemon::send_now, R"({"company_id":)" + std::to_string(served_) + "}");
        const auto pass = started(reply);
        EXPECT_FALSE(pass.joined);
        std::vector<std::string> seen;
        const auto end = ends(*receiver, pass.pass, 1, &seen);
        ASSERT_EQ(end.size(), 1U);
        EXPECT_EQ(end[0]["company_id"], served_);
        EXPECT_EQ(end[0]["company_name"], "Obsługiwana");
        for (const auto& [key, value] : c.end.items()) EXPECT_EQ(end[0][key], value) << key;
        // The pass's own counts are told once: as its end.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "ksef:queue-processed"), 1);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "ksef:queue-processing-failed"), c.failed_event ? 1 : 0);
        EXPECT_EQ(ran_, std::vector<std::int64_t>{served_});
        EXPECT_EQ(test::sql_scalar(db_.pool, "SELECT COUNT(*) FROM sync_lease"), "0");
        EXPECT_TRUE(pending().queue.is_none());
    }

    // Every company's queue: one pass, its end told for each company with its own counts.
    const std::int64_t second = db_.add_company("Druga", true, "9471998633");
    passes_.insert_or_assign(served_, QueueCounts{.sent = 2, .failed = 0});
    passes_.insert_or_assign(second, QueueCounts{.sent = 1, .failed = 1, .stopped = reason});
    ran_.clear();
    auto receiver = db_.ctx->sink->subscribe();
    const auto all = started(call(&daemon::send_now, ""));
    const auto both = ends(*receiver, all.pass, 2);
    ASSERT_EQ(both.size(), 2U);
    EXPECT_EQ(both[0]["company_id"], served_);
    EXPECT_EQ(both[0]["stopped"], nullptr);
    EXPECT_EQ(both[1]["company_id"], second);
    EXPECT_EQ(both[1]["stopped"], reason);
    EXPECT_EQ(both[1]["sent"], 1);
    EXPECT_EQ(ran_, (std::vector<std::int64_t>{served_, second}));

    // A process where the queue cannot be sent says so as the end of the pass.
    services_->process_ready_to_send_queue = nullptr;
    const auto none = started(call(&daemon::send_now, R"({"company_id":)" + std::to_string(served_) + "}"));
    EXPECT_EQ(ends(*receiver, none.pass, 1).at(0)["stopped"], "Wysyłka kolejki jest niedostępna w tym procesie.");
}

// The request is answered before its pass may start (another process holds the company's
// lease): a second request meanwhile joins the same pass, which runs once, and a request after
// its end starts a new one.
TEST_F(WorkRoutes, ARequestWhileItsPassWaitsJoinsItAndHoldsNothing) {
    const std::string body = R"({"company_id":)" + std::to_string(served_) + "}";
    passes_.insert_or_assign(served_, QueueCounts{.sent = 1, .failed = 0});
    auto other = std::make_shared<app_state::LeaseAttempt>(
        *app_state::try_acquire(db_.pool, served_, {"cli", static_cast<std::uint32_t>(::getpid())}, db_.clock));
    ASSERT_TRUE(other->acquired());
    auto receiver = db_.ctx->sink->subscribe();
    const auto first = started(call(&daemon::send_now, body));
    const auto second = started(call(&daemon::send_now, body));
    EXPECT_FALSE(first.joined);
    EXPECT_TRUE(second.joined);
    EXPECT_EQ(second.pass, first.pass);
    std::move(*other).take_lease().release();
    const auto end = ends(*receiver, first.pass, 1);
    ASSERT_EQ(end.size(), 1U);
    EXPECT_EQ(end[0]["sent"], 1);
    EXPECT_EQ(ran_, std::vector<std::int64_t>{served_});

    const auto third = started(call(&daemon::send_now, body));
    EXPECT_FALSE(third.joined);
    EXPECT_GT(third.pass, first.pass);
    (void)ends(*receiver, third.pass, 1);
}

// A company left out of background work because KSeF refused its login data: its queue is
// answered as stopped for that reason, nothing run; a sync of it stays a plain refusal.
TEST_F(WorkRoutes, AQueueHeldByARefusalOfTheLoginDataIsAnsweredAsStoppedNamingIt) {
    const std::string refusal =
        ksef::KsefError::permission_denied("Brak wymaganych uprawnień do wykonania operacji.").message;
    ASSERT_TRUE(ksef::note_credential_failure(db_.pool, *db_.ctx->sink, served_, refusal, std::nullopt));
    const std::string body = R"({"company_id":)" + std::to_string(served_) + "}";
    const daemon::Reply queue = call(&daemon::send_now, body);
    EXPECT_EQ(queue.status, 422);
    EXPECT_EQ(nlohmann::ordered_json::parse(queue.body),
              (nlohmann::ordered_json{{"error", refusal}, {"code", "KSEF_QUEUE_STOPPED"}, {"sent", 0}, {"failed", 0}}));
    EXPECT_TRUE(ran_.empty());
    const daemon::Reply sync = call(&daemon::sync_now, body);
    EXPECT_EQ(sync.status, 409);
    EXPECT_EQ(sync.body, kNoneServed);
    // Every company's queue, with none served: the plain refusal.
    EXPECT_EQ(call(&daemon::send_now, "").body, kNoneServed);
}

// A pass already under way in this process, or another process's lease, holds the queue back
// for a while: the request's pass waits for it and then runs.
TEST_F(WorkRoutes, AQueueWaitsForAPassInFlightOrALeaseHeldElsewhere) {
    const std::string body = R"({"company_id":)" + std::to_string(served_) + "}";
    passes_.insert_or_assign(served_, QueueCounts{.sent = 1, .failed = 0});
    struct Case {
        const char* name;
        std::function<std::function<void()>()> hold;  // holds the queue back; gives what lets it go
    };
    const Case cases[] = {
        {"pass in flight",
         [&] {
             db_.ctx->state->queue_processing = true;
             return std::function<void()>([&] { db_.ctx->state->queue_processing = false; });
         }},
        {"lease elsewhere",
         [&] {
             auto other = std::make_shared<app_state::LeaseAttempt>(*app_state::try_acquire(
                 db_.pool, served_, {"cli", static_cast<std::uint32_t>(::getpid())}, db_.clock));
             EXPECT_TRUE(other->acquired());
             return std::function<void()>([other] { std::move(*other).take_lease().release(); });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ran_.clear();
        auto let_go = c.hold();
        std::thread later([&] {
            std::this_thread::sleep_for(700ms);
            let_go();
        });
        auto receiver = db_.ctx->sink->subscribe();
        const auto pass = started(call(&daemon::send_now, body));
        const auto end = ends(*receiver, pass.pass, 1);
        later.join();
        ASSERT_EQ(end.size(), 1U);
        EXPECT_EQ(end[0]["sent"], 1);
        EXPECT_EQ(end[0]["stopped"], nullptr);
        EXPECT_EQ(ran_, std::vector<std::int64_t>{served_});
    }
}

}  // namespace
}  // namespace fakton::daemon_test
