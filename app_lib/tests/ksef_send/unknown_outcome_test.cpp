// A send whose outcome the program cannot know (a reply lost, cut or timed out, a process killed
// after the document left, polls given up) is settled by asking KSeF, whichever way it is
// settled: a retry, the recovery, the daemon's or the command line's settling. KSeF receives
// the document once, unless it never got it, and keeps one document under the number.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

#include "background/pending_pass.hpp"
#include "background/recovery_pass.hpp"
#include "background/services.hpp"
#include "commands/invoices/update.hpp"
#include "crypto/aes.hpp"
#include "crypto/token_crypto.hpp"
#include "daemon/control.hpp"
#include "db/pool.hpp"
#include "ksef/client.hpp"
#include "ksef_send/manual_send.hpp"
#include "ksef_send/ready_queue.hpp"
#include "ksef_send/send_core.hpp"
#include "send_fixture.hpp"
#include "support/eventually.hpp"
#include "support/forked.hpp"
#include "support/lease_holder.hpp"

namespace fakton::send_test {
namespace {

using namespace ksef_send;
using test::KsefReply;
using test::KsefReplyFault;

// A session opened or a document sent (closing a session is neither).
bool opens_or_sends(const test::KsefRequest& request) {
    return request.method == "POST" && (request.path == "/sessions/online" ||
                                        (request.path.starts_with("/sessions/online/") &&
                                         request.path.ends_with("/invoices")));
}

class UnknownOutcomeTest : public SendFixture {
public:
    void SetUp() override {
        SendFixture::SetUp();
        judge_retry_after();
        use_short_client_timeout();
    }
    std::vector<test::FakeKsefInvoice> kept(std::int64_t id) { return held_under_number(id); }
    void past_blocks() {
        clock_->advance(std::chrono::minutes(2));
        state_->clear_rate_limits();
        state_->record_ksef_success();
    }
    background::Stop no_stop() const { return {std::stop_token{}, state_->shared_clock()}; }
    // Requests KSeF got after the first `from`.
    std::vector<test::KsefRequest> requests_since(std::size_t from) const {
        auto all = fake_.requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }
    // The first send runs in a process of its own on the same database, which is killed once
    // KSeF has taken the document, before the reply reaches it.
    template <class First>
    void send_killed_after_post(const First& first, std::int64_t id) {
        test::ForkedChild sender([&](test::ChildLink& link) {
            if (!link.receive()) return 2;
            auto pool = db::create_pool(dir_.path(), records::KsefEnvironment::test);
            if (!pool) return 3;
            auto state = app_state::AppState::create(*pool, records::KsefEnvironment::test, dir_.path(), company_);
            state->set_clock(std::make_shared<SenderClock>(clock_->now()));
            auto client = ksef::KsefClient::build(fake_.base_url(), records::KsefEnvironment::test,
                                                  fake_.client_options(kClientTimeout));
            if (!client) return 4;
            state->ksef_client.set(*client);
            test_support::RecordingSink sink;
            first.send(*state, sink, id);
            return 5;  // the send ended: the kill never came
        });
        fake_.on_next_invoice_taken([pid = sender.pid()] { ::kill(pid, SIGKILL); });
        sender.send("go");
        EXPECT_EQ(sender.wait(), 128 + SIGKILL);
        fake_.on_next_invoice_taken(nullptr);
    }
    background::BackgroundServices services() {
        const std::shared_ptr<app_state::AppState> borrowed(std::shared_ptr<app_state::AppState>(), state_.get());
        return background::default_services(borrowed, nullptr);
    }
};

// KSeF's state of the first copy: the status codes its polls walk through.
struct KsefState {
    const char* name;
    std::vector<std::uint32_t> codes;
    const char* final_status;
};
const KsefState kAccepted{"accepted", {200}, "accepted"};
const KsefState kProcessing{"processing for 3 polls, then accepted", {100, 150, 100, 200}, "accepted"};
const KsefState kRejected{"rejected with a code", {450}, "rejected"};
// Still processing when the first send's polls run out: 'pending'.
std::vector<std::uint32_t> processing_then_accepted(std::size_t polls) {
    std::vector<std::uint32_t> codes(polls, 100);
    codes.push_back(200);
    return codes;
}
const KsefState kLongProcessing{"processing past the first send's polls", processing_then_accepted(32), "accepted"};
// Still processing at each of the first send's 30 polls, final at the next question.
std::vector<std::uint32_t> processing_past_polls_then(std::uint32_t final_code) {
    std::vector<std::uint32_t> codes(30, 100);
    codes.push_back(final_code);
    return codes;
}
const KsefState kPastPollsAccepted{"processing past the polls, then accepted", processing_past_polls_then(200),
                                   "accepted"};
const KsefState kPastPollsRejected{"processing past the polls, then rejected", processing_past_polls_then(450),
                                   "rejected"};
// A first send that never polled (its reply lost, its process killed): still processing at
// each of a settling's 30 polls, accepted at the next settling's first.
const KsefState kPastSettlePolls{"processing past a settling's polls, then accepted", processing_past_polls_then(200),
                                 "accepted"};

struct Fault {
    const char* name;
    // Arms the fault before the first send.
    std::function<void(UnknownOutcomeTest&)> arm;
    bool received = true;  // whether KSeF got the first copy
    // The first send's process is killed once KSeF has taken the document, before its reply
    // leaves: the database is left as the killed process left it.
    bool killed = false;
};

const Fault kLostReply{"reply lost (time-out), the session's list out of reach", [](UnknownOutcomeTest& t) {
                           t.fake_.fault_next_invoice_reply(KsefReplyFault::late, kLateReply);
                           t.fake_.fail_session_listings(1);
                       }};
const Fault kCutReply{"reply cut after its header fields, the list out of reach", [](UnknownOutcomeTest& t) {
                          t.fake_.fault_next_invoice_reply(KsefReplyFault::cut_after_headers);
                          t.fake_.fail_session_listings(1);
                      }};
const Fault kKilled{"process killed right after the document's POST", [](UnknownOutcomeTest&) {}, true, true};
const Fault kNeverReceived{"connection lost before KSeF read the document",
                           [](UnknownOutcomeTest& t) {
                               t.fake_.script({KsefReply{.status = 503, .delay = kLateReply}.for_route("/online/")});
                           },
                           false};
const Fault kPollsFailed{"status polls given up after five failures", [](UnknownOutcomeTest& t) {
                             t.fake_.script(std::vector<KsefReply>(5, KsefReply::json(503, "{}").for_route("/invoices/")));
                         }};
const Fault kPollsRanOut{"status polls ran out while KSeF processed", [](UnknownOutcomeTest&) {}};

struct FirstSend {
    const char* name;
    const char* start_status;
    std::function<void(app_state::AppState&, core_events::EventSink&, std::int64_t)> send;
};
const FirstSend kOneInvoice{"one invoice", "draft",
                            [](app_state::AppState& state, core_events::EventSink& sink, std::int64_t id) {
                                (void)send_under_lease_for(state, sink, state.environment_generation.load(),
                                                           SendFixture::company_, id, std::chrono::seconds(5));
                            }};
const FirstSend kQueue{"queue", "ready_to_send",
                       [](app_state::AppState& state, core_events::EventSink& sink, std::int64_t) {
                           (void)run_ready_to_send_queue(state, sink, SendFixture::company_);
                       }};

struct Settle {
    const char* name;
    std::function<void(UnknownOutcomeTest&, std::int64_t)> settle;
};
const Settle kRetry{"\"Ponów wysyłanie\"", [](UnknownOutcomeTest& t, std::int64_t id) {
                        (void)retry_send_under_lease(*t.state_, t.sink_, id);
                    }};
const Settle kRecovery{"the recovery", [](UnknownOutcomeTest& t, std::int64_t) {
                           (void)background::recover_sending_documents(*t.state_, t.sink_, std::nullopt, t.services());
                       }};
const Settle kDaemon{"the daemon's settling before a requested queue", [](UnknownOutcomeTest& t, std::int64_t) {
                         (void)background::recover_company_on_request(*t.state_, t.sink_, t.company_, t.services());
                     }};
// No "Ponów": the background's own pass over invoices left 'pending'.
const Settle kPendingPass{"the background pass over pending invoices", [](UnknownOutcomeTest& t, std::int64_t) {
                              (void)background::settle_pending_sends(*t.state_, t.sink_, t.no_stop(), t.services());
                          }};
const Settle kSendLocal{"send --local", [](UnknownOutcomeTest& t, std::int64_t) {
                            (void)daemon::control::settle_sending_locally(*t.state_);
                        }};

// What keeps a first settling from settling the invoice; a second one (the same way) then does.
struct Unsettled {
    const char* name;
    // Armed before the first settling.
    std::function<void(UnknownOutcomeTest&)> arm;
    // The first settling sends the document again (KSeF did not hold it), and that resend's
    // outcome is lost in turn; otherwise it may open no session and send nothing.
    bool resends = false;
    // The sentence the invoice then carries; empty: any.
    std::function<std::string(UnknownOutcomeTest&, std::int64_t)> says = {};
};
const Unsettled kResendReplyLost{"the resend's reply lost, the list out of reach",
                                 [](UnknownOutcomeTest& t) {
                                     t.fake_.fault_next_invoice_reply(KsefReplyFault::late, kLateReply);
                                     t.fake_.fail_session_listings(1, 1);  // the settling's question answered
                                 },
                                 true};
const Unsettled kResendReplyCut{"the resend's reply cut, the list out of reach",
                                [](UnknownOutcomeTest& t) {
                                    t.fake_.fault_next_invoice_reply(KsefReplyFault::cut_after_headers);
                                    t.fake_.fail_session_listings(1, 1);
                                },
                                true};
const Unsettled kStillProcessing{
    "KSeF still processing after the settling's polls", [](UnknownOutcomeTest&) {}, false,
    [](UnknownOutcomeTest& t, std::int64_t id) { return still_processing_text(t.column(id, "invoice_number")); }};
const Unsettled kListOutOfReach{"the session's list out of reach",
                                [](UnknownOutcomeTest& t) { t.fake_.fail_session_listings(2); }};

// One row: the fault, the first send, what KSeF does with the first copy, the way it is settled
// and what keeps a first settling from settling it, if anything.
struct Row {
    const Fault* fault;
    const FirstSend* first;
    const KsefState* ksef;
    const Settle* settle;
    const char* status_before;  // what the fault leaves
    const Unsettled* unsettled = nullptr;
};
const Row kRows[] = {
    {&kLostReply, &kOneInvoice, &kAccepted, &kRetry, "sending"},
    {&kCutReply, &kQueue, &kProcessing, &kRecovery, "sending"},
    {&kLostReply, &kQueue, &kRejected, &kSendLocal, "sending"},
    {&kLostReply, &kQueue, &kProcessing, &kSendLocal, "sending"},
    {&kCutReply, &kOneInvoice, &kRejected, &kDaemon, "sending"},
    {&kKilled, &kOneInvoice, &kProcessing, &kDaemon, "sending"},
    {&kKilled, &kQueue, &kRejected, &kRecovery, "sending"},
    {&kKilled, &kOneInvoice, &kAccepted, &kRetry, "sending"},
    {&kNeverReceived, &kOneInvoice, &kAccepted, &kRecovery, "sending"},
    {&kNeverReceived, &kQueue, &kAccepted, &kRetry, "sending"},
    {&kNeverReceived, &kOneInvoice, &kRejected, &kDaemon, "sending"},
    {&kNeverReceived, &kQueue, &kProcessing, &kSendLocal, "sending"},
    {&kPollsFailed, &kOneInvoice, &kAccepted, &kSendLocal, "sending"},
    {&kPollsFailed, &kQueue, &kRejected, &kRetry, "sending"},
    {&kPollsRanOut, &kOneInvoice, &kLongProcessing, &kRetry, "pending"},
    {&kPollsRanOut, &kOneInvoice, &kPastPollsAccepted, &kPendingPass, "pending"},
    {&kPollsRanOut, &kQueue, &kPastPollsRejected, &kPendingPass, "pending"},
    // KSeF never got the first copy; the resend's own outcome is lost in turn.
    {&kNeverReceived, &kOneInvoice, &kAccepted, &kRetry, "sending", &kResendReplyLost},
    {&kNeverReceived, &kQueue, &kProcessing, &kRecovery, "sending", &kResendReplyCut},
    {&kNeverReceived, &kQueue, &kRejected, &kDaemon, "sending", &kResendReplyLost},
    {&kNeverReceived, &kOneInvoice, &kProcessing, &kSendLocal, "sending", &kResendReplyCut},
    // KSeF still processes the document after the settling's polls.
    {&kKilled, &kOneInvoice, &kPastSettlePolls, &kRecovery, "sending", &kStillProcessing},
    {&kKilled, &kQueue, &kPastSettlePolls, &kDaemon, "sending", &kStillProcessing},
    {&kLostReply, &kQueue, &kPastSettlePolls, &kSendLocal, "sending", &kStillProcessing},
    {&kCutReply, &kOneInvoice, &kPastSettlePolls, &kRetry, "sending", &kStillProcessing},
    // The session's list cannot be read at the settling: whether KSeF holds the document
    // is unknown, even where it never got it.
    {&kKilled, &kOneInvoice, &kAccepted, &kRecovery, "sending", &kListOutOfReach},
    {&kNeverReceived, &kQueue, &kAccepted, &kRetry, "sending", &kListOutOfReach},
    {&kNeverReceived, &kOneInvoice, &kAccepted, &kDaemon, "sending", &kListOutOfReach},
    {&kLostReply, &kOneInvoice, &kRejected, &kSendLocal, "sending", &kListOutOfReach},
    {&kCutReply, &kQueue, &kProcessing, &kDaemon, "sending", &kListOutOfReach},
};

// Each row runs as a test of its own: most wait out a lost reply in real time, and rows of one
// program spread over the parallel runs of the exchange check.
class UnknownOutcomeRow : public UnknownOutcomeTest, public ::testing::WithParamInterface<Row> {};

TEST_P(UnknownOutcomeRow, IsSettledByAskingWhicheverWayItIsSettled) {
    const Row& row = GetParam();
    SCOPED_TRACE(std::string(row.fault->name) + " / " + row.first->name + " / KSeF: " + row.ksef->name + " / " +
                 row.settle->name + (row.unsettled ? std::string(" / first settling: ") + row.unsettled->name : ""));
    const std::int64_t id = create_invoice();
    run("UPDATE invoices SET ksef_status = '" + std::string(row.first->start_status) + "' WHERE id = " +
        std::to_string(id));
    fake_.set_invoice_status_codes(row.ksef->codes);
    row.fault->arm(*this);
    if (row.fault->killed) {
        send_killed_after_post(*row.first, id);
        // Nothing after the POST was written: the session and the hash written before it.
        EXPECT_NE(column(id, "ksef_session_reference_number"), "NULL");
        EXPECT_NE(column(id, "ksef_document_hash"), "NULL");
        EXPECT_EQ(column(id, "ksef_reference_number"), "NULL");
        EXPECT_EQ(column(id, "ksef_send_error"), "NULL");
    } else {
        row.first->send(*state_, sink_, id);
    }
    EXPECT_EQ(status_of(id), row.status_before);
    EXPECT_EQ(documents_received(id), row.fault->received ? 1u : 0u);

    past_blocks();
    if (row.unsettled) {
        row.unsettled->arm(*this);
        const std::size_t before = fake_.requests().size();
        row.settle->settle(*this, id);
        fake_.fail_session_listings(0);
        EXPECT_EQ(status_of(id), row.status_before);
        EXPECT_EQ(column(id, "ksef_number"), "NULL");
        if (row.unsettled->says) {
            EXPECT_EQ(column(id, "ksef_send_error"), row.unsettled->says(*this, id));
        }
        std::size_t opened = 0;
        std::size_t posted = 0;
        for (const auto& request : requests_since(before)) {
            if (request.method != "POST") continue;
            if (request.path == "/sessions/online") ++opened;
            if (request.path.starts_with("/sessions/online/") && request.path.ends_with("/invoices")) ++posted;
        }
        const std::size_t resent = row.unsettled->resends ? 1 : 0;
        EXPECT_EQ(opened, resent);
        EXPECT_EQ(posted, resent);
        EXPECT_EQ(documents_received(id), row.fault->received || row.unsettled->resends ? 1u : 0u);
        past_blocks();
    }
    row.settle->settle(*this, id);
    EXPECT_EQ(status_of(id), row.ksef->final_status);
    // Exactly one POST that KSeF received, unless it never got the first.
    EXPECT_EQ(documents_received(id), 1u);
    const auto documents = kept(id);
    if (std::string(row.ksef->final_status) == "accepted") {
        ASSERT_EQ(documents.size(), 1u);
        EXPECT_EQ(column(id, "ksef_number"), documents[0].ksef_number);
        EXPECT_EQ(column(id, "upo_xml"), fake_.upo_for(documents[0].ksef_number));
    } else {
        EXPECT_TRUE(documents.empty());
        EXPECT_EQ(column(id, "ksef_number"), "NULL");
        EXPECT_TRUE(column(id, "ksef_send_error").starts_with("Błąd weryfikacji")) << column(id, "ksef_send_error");
    }
    fake_.set_invoice_status_codes({200});
    EXPECT_TRUE(fake_.violations().empty()) << fake_.violations().front();
}

INSTANTIATE_TEST_SUITE_P(EachUnknownOutcome, UnknownOutcomeRow, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return "row" + std::to_string(info.index + 1); });

// "Ponów wysyłanie" while KSeF still processes the first copy: nothing goes out again and the
// user is told why; once KSeF has finished, the retry takes its number.
TEST_F(UnknownOutcomeTest, ARetryWhileKsefStillProcessesSendsNothingAndSaysSo) {
    const std::int64_t id = create_invoice();
    fake_.set_invoice_status_codes(processing_then_accepted(65));  // past two runs of 30 polls
    (void)send_under_lease_for(*state_, sink_, state_->environment_generation.load(), company_, id,
                               std::chrono::seconds(5));
    ASSERT_EQ(status_of(id), "pending");
    const std::string reference = column(id, "ksef_reference_number");

    auto retried = retry_send_under_lease(*state_, sink_, id);
    ASSERT_FALSE(retried.has_value());
    EXPECT_EQ(retried.error().message, "KSeF jeszcze przetwarza fakturę " + column(id, "invoice_number") +
                                   "; jej wynik zostanie sprawdzony ponownie, bez drugiej wysyłki.");
    EXPECT_EQ(status_of(id), "pending");
    EXPECT_EQ(column(id, "ksef_reference_number"), reference);
    EXPECT_EQ(column(id, "ksef_send_error"), retried.error().message);
    EXPECT_EQ(documents_received(id), 1u);

    // KSeF out of reach at the question: the invoice still waits for KSeF's result, and says so.
    fake_.script(std::vector<KsefReply>(5, KsefReply::json(503, "{}").for_route("/invoices/")));
    auto unreachable = retry_send_under_lease(*state_, sink_, id);
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_THAT(unreachable.error().message, testing::HasSubstr("Faktura czeka na wynik przetwarzania w KSeF i "
                                                                "zostanie sprawdzona ponownie, bez drugiej wysyłki."));
    EXPECT_EQ(status_of(id), "pending");
    EXPECT_EQ(documents_received(id), 1u);

    auto settled = retry_send_under_lease(*state_, sink_, id);
    ASSERT_TRUE(settled.has_value()) << settled.error().message;
    EXPECT_EQ(status_of(id), "accepted");
    ASSERT_EQ(kept(id).size(), 1u);
    EXPECT_EQ(column(id, "ksef_number"), kept(id)[0].ksef_number);
    EXPECT_EQ(documents_received(id), 1u);
}

// KSeF answers 440 to a document whose number it holds. The invoice takes the held number only
// when the held copy is its very document; another document under the number is refused by
// name; an original that cannot be had or read yet leaves the invoice unsettled, asked again.
TEST_F(UnknownOutcomeTest, ADuplicateAnswerIsOursOnlyWhenTheHeldBytesAreOurs) {
    struct Case {
        const char* name;
        // Arms the case once the first document is held under `number`; `id` is the invoice.
        std::function<void(UnknownOutcomeTest&, std::int64_t, const std::string& number)> arm;
        const char* status;  // after the copy's answer
        bool settles_later;  // unsettled first, linked once the original can be had
        // What the program knew of the send is gone (a restore, a number typed again by hand),
        // the hashes of the documents it sent included.
        bool forgotten = true;
    };
    auto shown = [](std::string body) {
        return KsefReply{.status = 200, .body = std::move(body), .content_type = "application/xml"}
            .for_route("/invoices/ksef/");
    };
    const Case cases[] = {
        {"the same bytes", [](UnknownOutcomeTest&, std::int64_t, const std::string&) {}, "accepted", false},
        {"other bytes, same buyer, gross, currency and date",
         [](UnknownOutcomeTest& t, std::int64_t id, const std::string&) {
             t.run("UPDATE invoices SET xml_content = replace(xml_content, '<P_7>Usługa</P_7>', '<P_7>Inna "
                   "usługa</P_7>') WHERE id = " + std::to_string(id));
         },
         "rejected", false},
        {"not downloadable yet (400, 21165)",
         [](UnknownOutcomeTest& t, std::int64_t, const std::string& number) {
             t.fake_.set_downloadable(number, false);
         },
         "sending", true},
        {"404",
         [](UnknownOutcomeTest& t, std::int64_t, const std::string&) {
             t.fake_.script({KsefReply::json(404, "{}").for_route("/invoices/ksef/").as_fault()});
         },
         "sending", true},
        {"garbage",
         [shown](UnknownOutcomeTest& t, std::int64_t, const std::string&) {
             t.fake_.script({shown("<html>Service Unavailable</html>").as_fault()});
         },
         "sending", true},
        {"damaged: its bytes do not match its stated hash",
         [shown](UnknownOutcomeTest& t, std::int64_t id, const std::string&) {
             const std::string xml = t.column(id, "xml_content");
             auto reply = shown(xml.substr(0, xml.size() - 20));
             reply.headers.emplace_back(
                 "x-ms-meta-hash",
                 crypto::sha256_base64(std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size())));
             t.fake_.script({std::move(reply).as_fault()});
         },
         "sending", true},
        // The invoice's own document from an earlier send, its stored document built anew since
        // (in another second: the creation time differs).
        {"an earlier send's document, the stored one built anew since",
         [](UnknownOutcomeTest& t, std::int64_t id, const std::string&) {
             t.run("UPDATE invoices SET xml_content = NULL WHERE id = " + std::to_string(id));
             const auto now = std::chrono::system_clock::now();
             std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) +
                                           std::chrono::milliseconds(20));
         },
         "accepted", false, false},
        // Saved since without a change (its document built anew after the save, in another
        // second): still what its earlier send carried.
        {"an earlier send's document, the invoice saved unchanged since",
         [](UnknownOutcomeTest& t, std::int64_t id, const std::string&) {
             auto same = t.request("Kontrahent sp. z o.o.", t.column(id, "issue_date"));
             same.invoice_number = t.column(id, "invoice_number");
             auto done = commands::invoices::update_invoice_core(t.state_->db(), t.state_->nbp, t.company_, id,
                                                                 std::move(same));
             ASSERT_TRUE(done.has_value()) << done.error();
             ASSERT_EQ(t.column(id, "xml_content"), "NULL");
             const auto now = std::chrono::system_clock::now();
             std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) +
                                           std::chrono::milliseconds(20));
         },
         "accepted", false, false},
        // Edited since, the invoice is no longer what its earlier send carried.
        {"an earlier send's document, the invoice edited since",
         [](UnknownOutcomeTest& t, std::int64_t id, const std::string&) {
             auto edited = t.request("Kontrahent sp. z o.o.", t.column(id, "issue_date"));
             edited.invoice_number = t.column(id, "invoice_number");
             edited.line_items[0].unit_net_price = 200;
             auto done = commands::invoices::update_invoice_core(t.state_->db(), t.state_->nbp, t.company_, id,
                                                                 std::move(edited));
             ASSERT_TRUE(done.has_value()) << done.error();
         },
         "rejected", false, false},
    };
    int year = 2019;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A year of its own, so each case's number is one KSeF holds only from that case.
        const std::int64_t id = create_invoice("Kontrahent sp. z o.o.", std::to_string(year++) + "-03-12");
        auto first = send_invoice_core(*state_, sink_, state_->environment_generation.load(), company_, id, true);
        ASSERT_TRUE(first.has_value()) << first.error();
        const std::string number = *first->ksef_number;
        const std::string original = column(id, "xml_content");
        // The invoice is taken back to draft, its number kept: KSeF's number, receipt and the
        // session of the send are forgotten.
        run("UPDATE invoices SET ksef_status = 'draft', ksef_number = NULL, ksef_reference_number = NULL, upo_xml = "
            "NULL, ksef_session_reference_number = NULL, ksef_document_hash = NULL WHERE id = " + std::to_string(id));
        if (c.forgotten) run("UPDATE invoices SET ksef_sent_document_hashes = NULL WHERE id = " + std::to_string(id));
        run("DELETE FROM ksef_session_invoices");
        c.arm(*this, id, number);

        auto again = send_invoice_core(*state_, sink_, state_->environment_generation.load(), company_, id, true);
        EXPECT_EQ(status_of(id), c.status);
        if (std::string(c.status) == "accepted") {
            EXPECT_EQ(column(id, "ksef_number"), number);
            // The invoice's document is the one KSeF holds.
            EXPECT_EQ(column(id, "xml_content"), original);
        } else if (std::string(c.status) == "rejected") {
            EXPECT_EQ(column(id, "ksef_number"), "NULL");
            EXPECT_TRUE(column(id, "ksef_send_error")
                            .starts_with("KSeF ma już inną fakturę o numerze " + column(id, "invoice_number") +
                                         " (numer KSeF " + number + ")"))
                << column(id, "ksef_send_error");
        } else {
            EXPECT_EQ(column(id, "ksef_number"), "NULL");
            EXPECT_NE(column(id, "ksef_reference_number"), "NULL");
        }
        if (c.settles_later) {
            fake_.set_downloadable(number, true);
            auto settled = retry_send_under_lease(*state_, sink_, id);
            ASSERT_TRUE(settled.has_value()) << settled.error().message;
            EXPECT_EQ(status_of(id), "accepted");
            EXPECT_EQ(column(id, "ksef_number"), number);
        }
        // The copy went out once; KSeF keeps the one original.
        EXPECT_EQ(documents_received(id), 2u);
        EXPECT_EQ(kept(id).size(), 1u);
    }
}

// The background pass asks KSeF once per pass about an invoice left 'pending'. Still processing:
// the invoice stays 'pending', says why, and that one status question is all that went to KSeF;
// the next pass takes KSeF's number and receipt, and the window hears of each step.
TEST_F(UnknownOutcomeTest, ThePendingPassAsksOnceAndSettlesAtALaterPass) {
    const std::int64_t id = create_invoice();
    fake_.set_invoice_status_codes(processing_then_accepted(31));  // the send's 30 polls, then the pass's first
    (void)send_under_lease_for(*state_, sink_, state_->environment_generation.load(), company_, id,
                               std::chrono::seconds(5));
    ASSERT_EQ(status_of(id), "pending");
    const std::string status_path = "/sessions/" + column(id, "ksef_session_reference_number") + "/invoices/" +
                                    column(id, "ksef_reference_number");
    sink_.clear();
    const std::size_t before = fake_.requests().size();

    auto first = background::settle_pending_sends(*state_, sink_, no_stop(), services());
    EXPECT_EQ(status_of(id), "pending");
    EXPECT_EQ(column(id, "ksef_send_error"), still_processing_text(column(id, "invoice_number")));
    const auto asked = requests_since(before);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "GET");
    EXPECT_EQ(asked[0].path, status_path);
    EXPECT_TRUE(first.settled.empty());
    EXPECT_EQ(first.waiting, std::vector<std::int64_t>{id});
    auto changes = sink_.payloads("invoice:status-changed");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]["new_status"], "pending");
    EXPECT_EQ(changes[0]["ksef_send_error"], column(id, "ksef_send_error"));
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_lease"), "0");

    sink_.clear();
    clock_->advance(std::chrono::minutes(10));
    auto second = background::settle_pending_sends(*state_, sink_, no_stop(), services());
    EXPECT_EQ(second.settled, (std::vector<std::pair<std::int64_t, std::string>>{{id, "accepted"}}));
    EXPECT_EQ(status_of(id), "accepted");
    ASSERT_EQ(kept(id).size(), 1u);
    EXPECT_EQ(column(id, "ksef_number"), kept(id)[0].ksef_number);
    EXPECT_EQ(column(id, "upo_xml"), fake_.upo_for(kept(id)[0].ksef_number));
    EXPECT_EQ(column(id, "ksef_send_error"), "NULL");
    changes = sink_.payloads("invoice:status-changed");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]["old_status"], "pending");
    EXPECT_EQ(changes[0]["new_status"], "accepted");
    EXPECT_EQ(changes[0]["ksef_number"], kept(id)[0].ksef_number);
    // Nothing was opened or posted after the first send, and KSeF got the document once.
    for (const auto& request : requests_since(before))
        EXPECT_FALSE(request.method == "POST" && request.path.starts_with("/sessions")) << request.path;
    EXPECT_EQ(documents_received(id), 1u);

    // Settled, it is not asked about again.
    const std::size_t settled_at = fake_.requests().size();
    (void)background::settle_pending_sends(*state_, sink_, no_stop(), services());
    EXPECT_EQ(fake_.requests().size(), settled_at);
    EXPECT_TRUE(fake_.violations().empty()) << fake_.violations().front();
}

// The pass asks about a company's pending invoices only as the other background passes work
// for a company: under its lease, outside a KSeF rate limit, within background work and with
// login data KSeF takes (a rejected login is noted for the banner). Blocked, it asks KSeF
// nothing and the invoice stays 'pending'; once the cause is gone, a later pass settles it.
TEST_F(UnknownOutcomeTest, ThePendingPassWaitsWhereTheCompanyMayNotBeAskedFor) {
    struct Case {
        const char* name;
        // Sets the cause up for invoice `id`; returns what lifts it.
        std::function<std::function<void()>(UnknownOutcomeTest&, std::int64_t id)> block;
        const char* event;  // the event the blocked pass emits, if any
    };
    const Case cases[] = {
        {"another process holds the company's lease",
         [](UnknownOutcomeTest& t, std::int64_t) -> std::function<void()> {
             auto holder = std::make_shared<test::ForkedChild>(
                 test::hold_lease(t.dir_.path().string(), company_, "daemon", true));
             EXPECT_EQ(holder->receive(), "held");
             return [holder] {
                 holder->send("release");
                 EXPECT_EQ(holder->receive(), "released");
             };
         },
         nullptr},
        {"KSeF rate-limits the company's NIP",
         [](UnknownOutcomeTest& t, std::int64_t) -> std::function<void()> {
             (void)t.state_->record_rate_limit(company_, 60, t.clock_->now());
             return [&t] { t.past_blocks(); };
         },
         nullptr},
        {"background work is off for the company",
         [](UnknownOutcomeTest& t, std::int64_t) -> std::function<void()> {
             t.run("UPDATE company_config SET background_enabled = 0 WHERE id = 1");
             return [&t] { t.run("UPDATE company_config SET background_enabled = 1 WHERE id = 1"); };
         },
         nullptr},
        {"KSeF rejects the company's token",
         [](UnknownOutcomeTest& t, std::int64_t) -> std::function<void()> {
             t.fake_.set_ksef_token("nowy-token-ksef");
             t.state_->access_token.set(std::nullopt);
             t.state_->refresh_token.set(std::nullopt);
             t.state_->session_tokens.set({});
             return [&t] {
                 t.run("UPDATE company_config SET ksef_token_encrypted = '" +
                       crypto::encrypt_token("nowy-token-ksef") + "' WHERE id = 1");
             };
         },
         "ksef:credential-error"},
        // KSeF can be asked only about the document that went out; another one is never sent
        // in its place by the pass.
        {"the stored document is no longer the one sent",
         [](UnknownOutcomeTest& t, std::int64_t id) -> std::function<void()> {
             const std::string where = " WHERE id = " + std::to_string(id);
             t.run("UPDATE invoices SET xml_content = replace(xml_content, '<P_7>Usługa</P_7>', '<P_7>Inna "
                   "usługa</P_7>')" + where);
             return [&t, where] {
                 t.run("UPDATE invoices SET xml_content = replace(xml_content, '<P_7>Inna usługa</P_7>', "
                       "'<P_7>Usługa</P_7>')" + where);
             };
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t id = create_invoice();
        fake_.set_invoice_status_codes(processing_past_polls_then(200));
        (void)send_under_lease_for(*state_, sink_, state_->environment_generation.load(), company_, id,
                                   std::chrono::seconds(5));
        ASSERT_EQ(status_of(id), "pending");
        sink_.clear();
        auto lift = c.block(*this, id);
        const std::size_t before = fake_.requests().size();

        auto blocked = background::settle_pending_sends(*state_, sink_, no_stop(), services());
        EXPECT_EQ(status_of(id), "pending");
        EXPECT_TRUE(blocked.settled.empty());
        EXPECT_EQ(blocked.waiting, std::vector<std::int64_t>{id});
        for (const auto& request : requests_since(before))
            EXPECT_FALSE(request.path.starts_with("/sessions")) << request.method << " " << request.path;
        EXPECT_TRUE(sink_.payloads("invoice:status-changed").empty());
        if (c.event) {
            EXPECT_EQ(sink_.payloads(c.event).size(), 1u);
        }

        lift();
        auto settled = background::settle_pending_sends(*state_, sink_, no_stop(), services());
        EXPECT_EQ(settled.settled, (std::vector<std::pair<std::int64_t, std::string>>{{id, "accepted"}}));
        EXPECT_EQ(status_of(id), "accepted");
        EXPECT_EQ(documents_received(id), 1u);
        fake_.set_invoice_status_codes({200});
    }
    EXPECT_TRUE(fake_.violations().empty()) << fake_.violations().front();
}

// A 5xx to the document's POST comes from whatever stands in front of KSeF and says nothing of
// whether KSeF took the document: on every way in, the invoice waits for KSeF's answer (found in
// the session's list and polled), and the same way in again sends nothing.
TEST_F(UnknownOutcomeTest, AFiveHundredAfterKsefTookTheDocumentIsAskedAboutOnEveryWayIn) {
    struct Gateway {
        const char* name;
        KsefReply reply;
    };
    const Gateway gateways[] = {
        {"503 with KSeF's error document", KsefReply::exception(503, 21999, "Usługa chwilowo niedostępna.")},
        {"502 of a gateway in plain text",
         KsefReply{.status = 502, .body = "Bad gateway", .content_type = "text/plain"}},
    };
    struct Way {
        const char* name;
        const char* start_status;
        std::function<void(UnknownOutcomeTest&, std::int64_t)> send;
    };
    const Way ways[] = {
        {"the window's \"Wyślij\"", "draft",
         [](UnknownOutcomeTest& t, std::int64_t id) { (void)send_under_lease(*t.state_, t.sink_, id); }},
        {"send --invoice-id (the daemon's route sends the same way)", "draft",
         [](UnknownOutcomeTest& t, std::int64_t id) {
             (void)daemon::control::send_locally(*t.state_, id, std::chrono::seconds(5));
         }},
        {"send --local's queue", "ready_to_send",
         [](UnknownOutcomeTest& t, std::int64_t) { (void)daemon::control::queue_locally(*t.state_); }},
        {"the daemon's queue (MCP send_now)", "ready_to_send",
         [](UnknownOutcomeTest& t, std::int64_t) { (void)run_ready_to_send_queue(*t.state_, t.sink_, company_); }},
    };
    struct Answer {
        const KsefState& ksef;
        bool list_out_of_reach;  // the session's list cannot be read right after the 5xx
        const char* status;      // after the first send
    };
    const Answer answers[] = {
        {kAccepted, false, "accepted"},
        {kLongProcessing, false, "pending"},
        {kProcessing, true, "sending"},
    };
    for (const auto& gateway : gateways) {
        for (const auto& way : ways) {
            for (const Answer& answer : answers) {
                SCOPED_TRACE(std::string(gateway.name) + " / " + way.name + " / KSeF: " + answer.ksef.name +
                             (answer.list_out_of_reach ? ", its list out of reach" : ""));
                const std::int64_t id = create_invoice();
                run("UPDATE invoices SET ksef_status = '" + std::string(way.start_status) + "' WHERE id = " +
                    std::to_string(id));
                fake_.set_invoice_status_codes(answer.ksef.codes);
                fake_.answer_next_taken_invoice(gateway.reply);
                if (answer.list_out_of_reach) fake_.fail_session_listings(1);
                way.send(*this, id);
                EXPECT_EQ(documents_received(id), 1u);
                const bool accepted_at_once = std::string(answer.status) == "accepted";
                EXPECT_EQ(status_of(id), answer.status);
                if (!accepted_at_once) {
                    // The session and the hash written before the document left stay for the question.
                    EXPECT_NE(column(id, "ksef_session_reference_number"), "NULL");
                    EXPECT_NE(column(id, "ksef_document_hash"), "NULL");
                }
                if (std::string(answer.status) == "pending") {
                    EXPECT_EQ(column(id, "ksef_send_error"), still_processing_text(column(id, "invoice_number")));
                    EXPECT_EQ(column(id, "ksef_reference_number"), fake_.invoices().back().invoice_reference);
                } else if (std::string(answer.status) == "sending") {
                    EXPECT_TRUE(column(id, "ksef_send_error")
                                    .starts_with("Nie udało się potwierdzić wyniku wysyłki w KSeF: KSeF jest chwilowo "
                                                 "niedostępny (odpowiedź HTTP 50"))
                        << column(id, "ksef_send_error");
                }

                // The same way in again opens no session and sends nothing.
                past_blocks();
                const std::size_t before = fake_.requests().size();
                way.send(*this, id);
                for (const auto& request : requests_since(before))
                    EXPECT_FALSE(opens_or_sends(request)) << request.path;
                EXPECT_EQ(documents_received(id), 1u);

                // A way in that sends one invoice asks about it first and may have settled it.
                if (!accepted_at_once && status_of(id) != "accepted") {
                    auto settled = retry_send_under_lease(*state_, sink_, id);
                    EXPECT_TRUE(settled.has_value()) << settled.error().message;
                }
                EXPECT_EQ(status_of(id), "accepted");
                ASSERT_EQ(kept(id).size(), 1u);
                EXPECT_EQ(column(id, "ksef_number"), kept(id)[0].ksef_number);
                EXPECT_EQ(column(id, "ksef_send_error"), "NULL");
                EXPECT_EQ(documents_received(id), 1u);
                fake_.set_invoice_status_codes({200});
            }
        }
    }
    EXPECT_TRUE(fake_.violations().empty()) << fake_.violations().front();
}

// A session list KSeF will not answer: a token it cannot read (21418) is the list read again
// from its first page; a session it no longer knows (21173) is asked by its counts, and a
// document they show stored is found among the invoices KSeF stores under the seller and the
// invoice's number; a 403 on the list is the company's blocker, and the invoice waits for its
// lifting.
TEST_F(UnknownOutcomeTest, ALastingErrorOfTheSessionListIsAskedAnotherWay) {
    struct Case {
        const char* name;
        const Fault& fault;
        const Settle& settle;
        std::function<std::vector<KsefReply>(const std::string& session)> list;
        // The metadata answer scripted in place of the fake's own; none: the fake answers.
        std::optional<KsefReply> metadata;
        const char* status;  // after the settling
        bool resent;         // the settling sent the document again
        std::size_t metadata_asked;
        bool blocker = false;
    };
    auto coded = [](std::uint32_t code, const char* description) {
        return [code, description](const std::string& session) {
            return std::vector<KsefReply>{KsefReply::exception(400, code, description).for_route(session + "/invoices")};
        };
    };
    const auto no_session = coded(21173, "Brak sesji o wskazanym numerze referencyjnym.");
    const auto bad_token = coded(21418, "Przekazany token kontynuacji ma nieprawidłowy format.");
    const Case cases[] = {
        {"21173, KSeF holds the document", kLostReply, kRetry, no_session, std::nullopt, "accepted", false, 1},
        {"21173, KSeF holds the document", kCutReply, kRecovery, no_session, std::nullopt, "accepted", false, 1},
        {"21418, KSeF holds the document", kLostReply, kSendLocal, bad_token, std::nullopt, "accepted", false, 0},
        {"21173, KSeF never got the document", kNeverReceived, kRetry, no_session, std::nullopt, "accepted", true, 0},
        {"21418, KSeF never got the document", kNeverReceived, kDaemon, bad_token, std::nullopt, "accepted", true, 0},
        {"21173, the stored invoices' answer cut off by its bound", kLostReply, kRetry, no_session,
         KsefReply::json(200, R"({"hasMore": false, "isTruncated": true, "invoices": []})")
             .for_route("/invoices/query/metadata"),
         "sending", false, 1},
        {"403 on the list", kLostReply, kRetry,
         [](const std::string& session) {
             return std::vector<KsefReply>{
                 KsefReply::problem(403, "Brak wymaganych uprawnień do wykonania operacji.").for_route(session + "/invoices")};
         },
         std::nullopt, "sending", false, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.fault.name + " / " + c.settle.name);
        const std::int64_t id = create_invoice();
        c.fault.arm(*this);
        kOneInvoice.send(*state_, sink_, id);
        ASSERT_EQ(status_of(id), "sending");
        const std::string session = column(id, "ksef_session_reference_number");
        ASSERT_NE(session, "NULL");
        past_blocks();

        fake_.script(c.list(session));
        if (c.metadata) fake_.script({*c.metadata});
        const std::size_t before = fake_.requests().size();
        c.settle.settle(*this, id);
        EXPECT_EQ(status_of(id), c.status);
        std::size_t posted = 0;
        std::size_t asked = 0;
        for (const auto& request : requests_since(before)) {
            if (request.method != "POST") continue;
            if (request.path.starts_with("/sessions/online/") && request.path.ends_with("/invoices")) ++posted;
            if (request.path == "/invoices/query/metadata") ++asked;
        }
        EXPECT_EQ(posted, c.resent ? 1u : 0u);
        EXPECT_EQ(asked, c.metadata_asked);
        EXPECT_EQ(documents_received(id), c.fault.received || c.resent ? 1u : 0u);
        const std::string error = column(id, "ksef_send_error");
        if (c.blocker) {
            EXPECT_TRUE(error.starts_with("KSeF odmówił uprawnień do wysyłki faktur tej firmy")) << error;
            EXPECT_EQ(scalar("SELECT kind FROM ksef_credential_errors WHERE company_id = 1"), "no_permission");
            // New login data lift the blocker; the list answers again and settles the invoice.
            run("UPDATE company_config SET ksef_token_encrypted = '" + crypto::encrypt_token("test-ksef-token") +
                "' WHERE id = 1");
            c.settle.settle(*this, id);
            EXPECT_EQ(status_of(id), "accepted");
        } else if (std::string(c.status) == "sending") {
            EXPECT_TRUE(error.starts_with("Nie udało się potwierdzić wyniku wysyłki w KSeF: KSeF przyjął fakturę"))
                << error;
        }
        if (status_of(id) == "accepted") {
            ASSERT_EQ(kept(id).size(), 1u);
            EXPECT_EQ(column(id, "ksef_number"), kept(id)[0].ksef_number);
            EXPECT_EQ(column(id, "ksef_send_error"), "NULL");
        } else {
            EXPECT_EQ(column(id, "ksef_number"), "NULL");
        }
        run("DELETE FROM ksef_credential_errors");
    }
    EXPECT_TRUE(fake_.violations().empty()) << fake_.violations().front();
}

// Status 410 met while settling is the company's blocker, as on the send: the document KSeF
// refused is not sent again at once; the invoice waits in the queue until the blocker is lifted,
// and then goes out once.
TEST_F(UnknownOutcomeTest, StatusFourTenWhileSettlingIsTheCompanysBlocker) {
    const Settle* settles[] = {&kRetry, &kRecovery, &kSendLocal};
    for (const Settle* settle : settles) {
        SCOPED_TRACE(settle->name);
        const std::int64_t id = create_invoice();
        kLostReply.arm(*this);
        kOneInvoice.send(*state_, sink_, id);
        ASSERT_EQ(status_of(id), "sending");
        past_blocks();

        fake_.script({KsefReply::invoice_status(R"({"code": 410, "description": "Nieprawidłowy zakres uprawnień"})")
                          .for_route("/invoices/")});
        const std::size_t before = fake_.requests().size();
        settle->settle(*this, id);
        EXPECT_EQ(status_of(id), "ready_to_send");
        EXPECT_TRUE(column(id, "ksef_send_error")
                        .starts_with("KSeF odmówił uprawnień do wysyłki faktur tej firmy (Nieprawidłowy zakres "
                                     "uprawnień)"))
            << column(id, "ksef_send_error");
        EXPECT_EQ(scalar("SELECT kind FROM ksef_credential_errors WHERE company_id = 1"), "no_permission");
        // Behind the blocker the queue sends nothing.
        (void)run_ready_to_send_queue(*state_, sink_, company_);
        for (const auto& request : requests_since(before)) EXPECT_FALSE(opens_or_sends(request)) << request.path;
        EXPECT_TRUE(kept(id).empty());

        run("UPDATE company_config SET ksef_token_encrypted = '" + crypto::encrypt_token("test-ksef-token") +
            "' WHERE id = 1");
        (void)run_ready_to_send_queue(*state_, sink_, company_);
        EXPECT_EQ(status_of(id), "accepted");
        ASSERT_EQ(kept(id).size(), 1u);
        EXPECT_EQ(column(id, "ksef_number"), kept(id)[0].ksef_number);
        EXPECT_EQ(documents_received(id), 2u);  // the refused one and the one sent after the blocker
    }
    EXPECT_TRUE(fake_.violations().empty()) << fake_.violations().front();
}


// The session's list will not answer: KSeF does not know the session (21173), or cannot read
// the continuation token of the list's second page (21418). What KSeF lists of its stored
// invoices cannot see a document it still processes, or stored moments ago: only the session's
// own list (read again from its first page), its counts, or the mark of complete storage past
// the moment the document could have been stored lets the document go again. Until then the
// invoice stays 'sending' with its sentence and is asked again; KSeF gets one copy and keeps one.
struct ListFault {
    const char* name;
    std::function<std::vector<KsefReply>(const std::string& session)> replies;
    // What the first settling leaves, by the first copy's state (processing, stored with the
    // index behind, never taken): the sentence's words, or "" where it sends again at once.
    const char* processing;
    const char* index_behind;
    const char* never_taken;
};
std::vector<KsefReply> unknown_session_list(const std::string& session) {
    return {KsefReply::exception(400, 21173, "Brak sesji o wskazanym numerze referencyjnym.",
                                 {"Sesja o numerze referencyjnym " + session + " nie została znaleziona."})
                .for_route(session + "/invoices")};
}
const ListFault kListFaults[] = {
    {"21173 on the list", unknown_session_list, "KSeF jeszcze przetwarza fakturę",
     "KSeF przyjął fakturę", ""},
    {"21418 on the list's second page",
     [](const std::string& session) {
         return std::vector<KsefReply>{
             KsefReply::json(200, R"({"invoices": [], "continuationToken": "1"})").for_route(session + "/invoices"),
             KsefReply::exception(400, 21418, "Przekazany token kontynuacji ma nieprawidłowy format.")
                 .for_route(session + "/invoices")};
     },
     "KSeF jeszcze przetwarza fakturę", nullptr, ""},
    {"21173 on the list and on the session's status",
     [](const std::string& session) {
         auto replies = unknown_session_list(session);
         replies.push_back(KsefReply::exception(400, 21173, "Brak sesji o wskazanym numerze referencyjnym.")
                               .for_route("/sessions/" + session));
         return replies;
     },
     "najwcześniej", "najwcześniej", "najwcześniej"},
};

class ListCannotAnswer : public UnknownOutcomeTest, public ::testing::WithParamInterface<const Settle*> {};

TEST_P(ListCannotAnswer, TheDocumentGoesAgainOnlyOnAnAnswerThatSeesIt) {
    const Settle& door = *GetParam();
    struct FirstCopy {
        const char* name;
        const Fault& fault;
        std::vector<std::uint32_t> codes;
        bool index_behind;
    };
    const FirstCopy copies[] = {
        {"processing", kLostReply, std::vector<std::uint32_t>(400, 100), false},
        {"accepted, the index behind", kLostReply, {200}, true},
        {"never taken", kNeverReceived, {200}, false},
    };
    for (const ListFault& list : kListFaults) {
        for (const FirstCopy& copy : copies) {
            SCOPED_TRACE(std::string(door.name) + " / " + list.name + " / first copy " + copy.name);
            const std::int64_t id = create_invoice();
            fake_.set_invoice_status_codes(copy.codes);
            copy.fault.arm(*this);
            kOneInvoice.send(*state_, sink_, id);
            ASSERT_EQ(status_of(id), "sending");
            const std::string session = column(id, "ksef_session_reference_number");
            fake_.set_metadata_behind(copy.index_behind);
            past_blocks();

            fake_.script(list.replies(session));
            const std::size_t before = fake_.requests().size();
            door.settle(*this, id);
            const char* expected = copy.index_behind                ? list.index_behind
                                   : std::string(copy.name) == "processing" ? list.processing
                                                                            : list.never_taken;
            std::size_t posted = 0;
            for (const auto& request : requests_since(before))
                if (opens_or_sends(request) && request.path.ends_with("/invoices")) ++posted;
            if (expected == nullptr) {
                // The list read again from its first page shows the stored document.
                EXPECT_EQ(status_of(id), "accepted");
                EXPECT_EQ(posted, 0u);
            } else if (std::string(expected).empty()) {
                // The closed session's own list or its counts show nothing taken.
                EXPECT_EQ(status_of(id), "accepted");
                EXPECT_EQ(posted, 1u);
            } else {
                EXPECT_EQ(status_of(id), "sending");
                EXPECT_EQ(posted, 0u);
                EXPECT_EQ(column(id, "ksef_number"), "NULL");
                EXPECT_THAT(column(id, "ksef_send_error"), testing::HasSubstr(expected));
                EXPECT_THAT(column(id, "ksef_send_error"), testing::HasSubstr("ponownie, bez drugiej wysyłki"));
                // KSeF finishes, its index catches up, its mark passes the moment: the same
                // door asked again settles the invoice.
                fake_.finish_processing(200);
                fake_.set_metadata_behind(false);
                clock_->advance(std::chrono::days(4));
                past_blocks();
                if (list.name != kListFaults[1].name) fake_.script(list.replies(session));
                door.settle(*this, id);
                EXPECT_EQ(status_of(id), "accepted");
            }
            EXPECT_EQ(documents_received(id), 1u);
            ASSERT_EQ(kept(id).size(), 1u);
            EXPECT_EQ(column(id, "ksef_number"), kept(id)[0].ksef_number);
            fake_.set_invoice_status_codes({200});
            fake_.set_metadata_behind(false);
        }
    }
    EXPECT_TRUE(fake_.violations().empty()) << fake_.violations().front();
}

const Settle* const kListDoors[] = {&kSendLocal, &kDaemon, &kRetry};
const char* const kListDoorNames[] = {"SendLocal", "Daemon", "Retry"};
std::string list_door_name(const ::testing::TestParamInfo<const Settle*>& info) { return kListDoorNames[info.index]; }
INSTANTIATE_TEST_SUITE_P(EachDoor, ListCannotAnswer, ::testing::ValuesIn(kListDoors), list_door_name);


// A document held in front of KSeF when the process that sent it ends (the daemon stopped, the
// daemon or `send --local` killed), and a start at once: the start closes the session the
// document may still land in before it trusts that session's list, so the late original is
// refused (21180) and KSeF keeps the one copy the start sent.
TEST_F(UnknownOutcomeTest, ADocumentStillOnItsWayWhenTheProcessEndsIsKeptOnce) {
    struct End {
        const char* name;
        const FirstSend& first;
        bool kill;  // else the process is asked to end, as `daemon stop` does
    };
    const FirstSend send_local{"send --local", "draft",
                               [](app_state::AppState& state, core_events::EventSink&, std::int64_t id) {
                                   (void)daemon::control::send_locally(state, id, std::chrono::seconds(5));
                               }};
    const End ends[] = {
        {"daemon stop during the daemon's queue", kQueue, false},
        {"kill -9 of the daemon during its queue", kQueue, true},
        {"kill -9 of send --local", send_local, true},
    };
    for (const End& end : ends) {
        SCOPED_TRACE(end.name);
        const std::int64_t id = create_invoice();
        run("UPDATE invoices SET ksef_status = '" + std::string(end.first.start_status) + "' WHERE id = " +
            std::to_string(id));
        fake_.hold_next_invoice_post(std::chrono::seconds(60));
        test::ForkedChild sender([&](test::ChildLink& link) {
            if (!link.receive()) return 2;
            auto pool = db::create_pool(dir_.path(), records::KsefEnvironment::test);
            if (!pool) return 3;
            auto state = app_state::AppState::create(*pool, records::KsefEnvironment::test, dir_.path(), company_);
            state->set_clock(std::make_shared<SenderClock>(clock_->now()));
            auto client = ksef::KsefClient::build(fake_.base_url(), records::KsefEnvironment::test,
                                                  fake_.client_options(std::chrono::seconds(90)), state->ending());
            if (!client) return 4;
            state->ksef_client.set(*client);
            std::jthread stopper([&link, &state] {
                if (link.receive() == std::optional<std::string>("stop")) state->end_work();
            });
            test_support::RecordingSink sink;
            end.first.send(*state, sink, id);
            return 0;
        });
        sender.send("go");
        ASSERT_TRUE(fake_.wait_for_held_post(std::chrono::seconds(20)));
        if (end.kill) {
            sender.kill(SIGKILL);
            EXPECT_EQ(sender.wait(), 128 + SIGKILL);
        } else {
            sender.send("stop");
            EXPECT_EQ(sender.wait(), 0);
        }
        EXPECT_EQ(status_of(id), "sending");
        const std::string first_session = column(id, "ksef_session_reference_number");
        ASSERT_NE(first_session, "NULL");

        // The next start, while the original still waits in front of KSeF.
        past_blocks();
        (void)background::recover_sending_documents(*state_, sink_, std::nullopt, services());
        fake_.release_held_posts();
        const std::string late = "/sessions/online/" + first_session + "/invoices";
        EXPECT_TRUE(test::eventually([&] {
            for (const auto& request : fake_.requests_to(late))
                if (request.method == "POST" && request.reply_status != 0) return true;
            return false;
        }));
        for (const auto& request : fake_.requests_to(late)) {
            if (request.method == "POST") {
                EXPECT_EQ(request.reply_status, 400) << request.reply_body;
            }
        }
        EXPECT_EQ(status_of(id), "accepted");
        ASSERT_EQ(kept(id).size(), 1u);
        EXPECT_EQ(column(id, "ksef_number"), kept(id)[0].ksef_number);
        EXPECT_NE(column(id, "ksef_session_reference_number"), first_session);
    }
    EXPECT_TRUE(fake_.violations().empty()) << fake_.violations().front();
}


// "YYYY-MM-DD HH:MM:SS", as the database writes its change times.
std::string sqlite_time(std::chrono::system_clock::time_point at) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
    const auto day = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss time{seconds - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

// An invoice restored from a copy made while its send had no known outcome comes back without
// the session to ask. While KSeF still processes its first copy, the user's retry sends
// nothing and says when KSeF can tell; once KSeF stores it, the retry takes its number. One
// KSeF never got goes again only once KSeF's stored invoices are complete past the moment it
// could have been stored.
TEST_F(UnknownOutcomeTest, ARestoredInvoiceWithoutItsSessionGoesAgainOnlyOnceKsefCanSeeItIsNotThere) {
    struct Door {
        const char* name;
        std::function<void(UnknownOutcomeTest&, std::int64_t)> retry;
    };
    const Door doors[] = {
        {"\"Ponów wysyłanie\"", [](UnknownOutcomeTest& t, std::int64_t id) { (void)retry_send_under_lease(*t.state_, t.sink_, id); }},
        {"send --invoice-id --local",
         [](UnknownOutcomeTest& t, std::int64_t id) {
             (void)daemon::control::send_locally(*t.state_, id, std::chrono::seconds(5));
         }},
    };
    for (const Door& door : doors) {
        for (const bool received : {true, false}) {
            SCOPED_TRACE(std::string(door.name) + (received ? " / KSeF processes the first copy" : " / never taken"));
            const std::int64_t id = create_invoice();
            if (received) {
                fake_.set_invoice_status_codes(std::vector<std::uint32_t>(400, 100));
                (void)send_under_lease_for(*state_, sink_, state_->environment_generation.load(), company_, id,
                                           std::chrono::seconds(5));
                ASSERT_EQ(status_of(id), "pending");
            } else {
                kNeverReceived.arm(*this);
                kOneInvoice.send(*state_, sink_, id);
                ASSERT_EQ(status_of(id), "sending");
            }
            // What the restore of the old copy leaves.
            run("UPDATE invoices SET ksef_status = 'pending', ksef_session_reference_number = NULL, "
                "ksef_document_hash = NULL, ksef_reference_number = NULL, ksef_sent_document_hashes = NULL, "
                "ksef_send_error = 'Faktura wróciła z kopii bez zapisanej sesji wysyłki do KSeF.', updated_at = '" +
                sqlite_time(clock_->now()) + "' WHERE id = " + std::to_string(id));
            past_blocks();
            const std::size_t before = fake_.requests().size();
            door.retry(*this, id);
            for (const auto& request : requests_since(before)) EXPECT_FALSE(opens_or_sends(request)) << request.path;
            EXPECT_EQ(status_of(id), "pending");
            EXPECT_THAT(column(id, "ksef_send_error"),
                        testing::HasSubstr("Czy KSeF ma tę fakturę, da się sprawdzić najwcześniej"));
            EXPECT_THAT(column(id, "ksef_send_error"), testing::EndsWith("użyj znowu „Ponów wysyłanie”."));
            EXPECT_EQ(documents_received(id), received ? 1u : 0u);

            if (received)
                fake_.finish_processing(200);
            else
                clock_->advance(std::chrono::hours(25));
            past_blocks();
            door.retry(*this, id);
            EXPECT_EQ(status_of(id), "accepted");
            EXPECT_EQ(documents_received(id), 1u);
            ASSERT_EQ(kept(id).size(), 1u);
            EXPECT_EQ(column(id, "ksef_number"), kept(id)[0].ksef_number);
            fake_.set_invoice_status_codes({200});
        }
        // Left 'sending' before its session was written (the process ended while the session
        // opened), its document never left: the retry sends it at once.
        SCOPED_TRACE(std::string(door.name) + " / 'sending' without a session");
        const std::int64_t id = create_invoice();
        kNeverReceived.arm(*this);
        kOneInvoice.send(*state_, sink_, id);
        ASSERT_EQ(status_of(id), "sending");
        run("UPDATE invoices SET ksef_session_reference_number = NULL, ksef_document_hash = NULL WHERE id = " +
            std::to_string(id));
        past_blocks();
        door.retry(*this, id);
        EXPECT_EQ(status_of(id), "accepted");
        EXPECT_EQ(documents_received(id), 1u);
        EXPECT_EQ(kept(id).size(), 1u);
    }
    for (const auto& violation : fake_.violations()) ADD_FAILURE() << violation;
}

// A 429 on a settling's own question (the session's list, KSeF's stored invoices) blocks that
// question's group: "Ponów" and the recovery ask KSeF nothing before its Retry-After, and
// settle the invoice after it.
TEST_F(UnknownOutcomeTest, ASettlingsQuestionWaitsForItsOwnGroupsRetryAfter) {
    struct Question {
        const char* name;
        std::function<std::vector<KsefReply>(const std::string& session)> limited;
        // What KSeF answers when the invoice is asked about after the wait.
        std::function<std::vector<KsefReply>(const std::string& session)> after;
    };
    auto unknown_session = [](const std::string& session) {
        auto replies = unknown_session_list(session);
        replies.push_back(KsefReply::exception(400, 21173, "Brak sesji o wskazanym numerze referencyjnym.")
                              .for_route("/sessions/" + session));
        return replies;
    };
    const Question questions[] = {
        {"the session's list",
         [](const std::string& session) {
             return std::vector<KsefReply>{KsefReply::rate_limited("60").for_route(session + "/invoices")};
         },
         [](const std::string&) { return std::vector<KsefReply>{}; }},
        {"the stored invoices",
         [unknown_session](const std::string& session) {
             auto replies = unknown_session(session);
             replies.push_back(KsefReply::rate_limited("60").for_route("/invoices/query/metadata"));
             return replies;
         },
         unknown_session},
    };
    for (const Settle* door : {&kRetry, &kRecovery}) {
        for (const Question& question : questions) {
            SCOPED_TRACE(std::string(door->name) + " / 429 on " + question.name);
            const std::int64_t id = create_invoice();
            kLostReply.arm(*this);
            kOneInvoice.send(*state_, sink_, id);
            ASSERT_EQ(status_of(id), "sending");
            const std::string session = column(id, "ksef_session_reference_number");
            past_blocks();

            fake_.script(question.limited(session));
            door->settle(*this, id);
            EXPECT_EQ(status_of(id), "sending");
            const std::size_t before = fake_.requests().size();
            door->settle(*this, id);
            EXPECT_EQ(fake_.requests().size(), before) << fake_.requests().back().path;
            EXPECT_EQ(status_of(id), "sending");

            clock_->advance(std::chrono::seconds(61));
            fake_.script(question.after(session));
            door->settle(*this, id);
            EXPECT_EQ(status_of(id), "accepted");
            ASSERT_EQ(kept(id).size(), 1u);
            EXPECT_EQ(documents_received(id), 1u);
            past_blocks();
        }
    }
    EXPECT_TRUE(fake_.violations().empty()) << fake_.violations().front();
}

// KSeF allows the stored-invoices question 8 requests a second, 16 a minute and 20 an hour. A
// settling that needs more pages than a window allows waits for the slot of each; one that
// would pass the hour's window asks nothing more and says when KSeF is asked again; an hour
// later it is settled. KSeF, holding every request to the published limits, answers no 429.
TEST_F(UnknownOutcomeTest, ASettlingKeepsToTheStoredInvoicesPace) {
    fake_.enforce_published_limits();
    constexpr std::size_t kPages = 10;
    auto asked_about = [&](const std::string& session, std::size_t pages) {
        auto replies = unknown_session_list(session);
        replies.push_back(KsefReply::exception(400, 21173, "Brak sesji o wskazanym numerze referencyjnym.")
                              .for_route("/sessions/" + session));
        for (std::size_t page = 0; page < pages; ++page)
            replies.push_back(KsefReply::json(200, R"({"hasMore": true, "isTruncated": false, "invoices": []})")
                                  .for_route("/invoices/query/metadata"));
        return replies;
    };
    auto lost_send = [&] {
        const std::int64_t id = create_invoice();
        kLostReply.arm(*this);
        kOneInvoice.send(*state_, sink_, id);
        EXPECT_EQ(status_of(id), "sending");
        return id;
    };
    for (const Settle* door : {&kRetry, &kRecovery}) {
        SCOPED_TRACE(door->name);
        const std::size_t from = fake_.requests().size();
        // Ten pages of a question that never completes, then KSeF's own answer finds it.
        const std::int64_t first = lost_send();
        past_blocks();
        fake_.script(asked_about(column(first, "ksef_session_reference_number"), kPages));
        door->settle(*this, first);
        EXPECT_EQ(status_of(first), "accepted");

        // The next one fills the minute's window, waits for its slot, and stops at the hour's.
        const std::int64_t second = lost_send();
        fake_.script(asked_about(column(second, "ksef_session_reference_number"), kPages));
        door->settle(*this, second);
        fake_.drop_script();
        EXPECT_EQ(status_of(second), "sending");
        EXPECT_THAT(column(second, "ksef_send_error"),
                    testing::HasSubstr("godzinny limit zapytań KSeF (wyszukiwanie faktur w KSeF) jest już "
                                       "wykorzystany; KSeF zostanie zapytany ponownie najwcześniej"));

        std::vector<std::int64_t> at;
        for (const auto& request : requests_since(from)) {
            EXPECT_NE(request.reply_status, 429) << request.path;
            if (request.path == "/invoices/query/metadata") at.push_back(request.at_ms.value_or(0));
        }
        ASSERT_EQ(at.size(), 20u);
        for (std::size_t i = 8; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 8], 1000) << "request " << i;
        for (std::size_t i = 16; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 16], 60'000) << "request " << i;

        // Before the hour is over nothing is asked of the group; after it the invoice is settled.
        const std::size_t before = fake_.requests().size();
        fake_.script(asked_about(column(second, "ksef_session_reference_number"), 0));
        door->settle(*this, second);
        fake_.drop_script();
        for (const auto& request : requests_since(before)) EXPECT_NE(request.path, "/invoices/query/metadata");
        EXPECT_EQ(status_of(second), "sending");
        clock_->advance(std::chrono::hours(1));
        fake_.script(asked_about(column(second, "ksef_session_reference_number"), 0));
        door->settle(*this, second);
        EXPECT_EQ(status_of(second), "accepted");
        for (const std::int64_t id : {first, second}) {
            EXPECT_EQ(documents_received(id), 1u);
            EXPECT_EQ(kept(id).size(), 1u);
        }
        clock_->advance(std::chrono::hours(1));
        fake_.drop_script();
    }
    EXPECT_TRUE(fake_.violations().empty()) << fake_.violations().front();
}

// A 403 on KSeF's stored invoices names what the login may not do, reading the company's
// invoices, and so does every later settling until the blocker is lifted; nothing is sent.
TEST_F(UnknownOutcomeTest, AForbiddenStoredInvoicesQuestionNamesTheReadingPermission) {
    for (const Settle* door : {&kRetry, &kRecovery, &kSendLocal}) {
        SCOPED_TRACE(door->name);
        const std::int64_t id = create_invoice();
        kLostReply.arm(*this);
        kOneInvoice.send(*state_, sink_, id);
        ASSERT_EQ(status_of(id), "sending");
        const std::string session = column(id, "ksef_session_reference_number");
        past_blocks();
        // KSeF refuses at this settling and at the next.
        for (int pass = 1; pass <= 2; ++pass) {
            SCOPED_TRACE("pass " + std::to_string(pass));
            auto replies = unknown_session_list(session);
            replies.push_back(KsefReply::exception(400, 21173, "Brak sesji o wskazanym numerze referencyjnym.")
                                  .for_route("/sessions/" + session));
            replies.push_back(KsefReply::problem(403, "Brak wymaganych uprawnień do wykonania operacji.")
                                  .for_route("/invoices/query/metadata"));
            const std::size_t before = fake_.requests().size();
            fake_.script(replies);
            door->settle(*this, id);
            bool asked = false;
            for (const auto& request : requests_since(before)) {
                EXPECT_FALSE(opens_or_sends(request)) << request.path;
                asked = asked || request.path == "/invoices/query/metadata";
            }
            // A later pass behind the blocker asks nothing: what it was scripted is dropped.
            if (!asked) fake_.drop_script();
            EXPECT_EQ(status_of(id), "sending");
            EXPECT_THAT(column(id, "ksef_send_error"),
                        testing::HasSubstr("KSeF odmówił uprawnień do odczytu faktur tej firmy"));
            EXPECT_EQ(scalar("SELECT kind FROM ksef_credential_errors WHERE company_id = 1"), "no_permission");
            EXPECT_THAT(scalar("SELECT message FROM ksef_credential_errors WHERE company_id = 1"),
                        testing::HasSubstr("odczytu faktur"));
        }
        // New login data lift the blocker, and the invoice is settled.
        run("UPDATE company_config SET ksef_token_encrypted = '" + crypto::encrypt_token("test-ksef-token") +
            "' WHERE id = 1");
        door->settle(*this, id);
        EXPECT_EQ(status_of(id), "accepted");
        EXPECT_EQ(documents_received(id), 1u);
        run("DELETE FROM ksef_credential_errors");
    }
    EXPECT_TRUE(fake_.violations().empty()) << fake_.violations().front();
}


// The closing of the session refused or cut off: the session's own status tells whether it
// still takes documents. Closed, its list that lacks the document lets it go again; still
// open, the invoice stays 'sending' and says why.
TEST_F(UnknownOutcomeTest, AClosingThatFailsIsCheckedByTheSessionsStatus) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> status;  // the session's status code KSeF gives; none: its own
        const char* after;
    };
    const Case cases[] = {
        {"KSeF says the session is closed", std::nullopt, "accepted"},
        {"KSeF says the session is still open", 100u, "sending"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t id = create_invoice();
        kNeverReceived.arm(*this);
        kOneInvoice.send(*state_, sink_, id);
        ASSERT_EQ(status_of(id), "sending");
        const std::string session = column(id, "ksef_session_reference_number");
        past_blocks();
        std::vector<KsefReply> replies{
            KsefReply::json(503, "{}").for_route("/sessions/online/" + session + "/close").as_fault()};
        if (c.status) {
            replies.push_back(KsefReply::json(200, R"({"invoices": []})").for_route(session + "/invoices"));
            replies.push_back(KsefReply::json(200, R"({"status": {"code": )" + std::to_string(*c.status) +
                                                       R"(, "description": "Sesja interaktywna otwarta"},
                                                       "dateCreated": "2026-03-05T07:00:00Z",
                                                       "dateUpdated": "2026-03-05T07:00:00Z", "invoiceCount": 0,
                                                       "successfulInvoiceCount": 0, "failedInvoiceCount": 0})")
                                  .for_route("/sessions/" + session));
        }
        fake_.script(replies);
        (void)retry_send_under_lease(*state_, sink_, id);
        EXPECT_EQ(status_of(id), c.after);
        EXPECT_EQ(documents_received(id), std::string(c.after) == "accepted" ? 1u : 0u);
        if (std::string(c.after) == "sending") {
            EXPECT_THAT(column(id, "ksef_send_error"),
                        testing::HasSubstr("KSeF nie potwierdził zamknięcia sesji wysyłki faktury"));
        }
    }
    EXPECT_TRUE(fake_.violations().empty()) << fake_.violations().front();
}

// A session list that cannot be read is told on the invoice as a Polish sentence; the parser's
// words and the address go to the log.
TEST_F(UnknownOutcomeTest, AGarbledSessionListIsToldInPolish) {
    const std::int64_t id = create_invoice();
    kLostReply.arm(*this);
    kOneInvoice.send(*state_, sink_, id);
    ASSERT_EQ(status_of(id), "sending");
    past_blocks();
    fake_.script({KsefReply::json(200, "<html>Service Unavailable</html>")
                      .for_route(column(id, "ksef_session_reference_number") + "/invoices")
                      .as_fault()});
    (void)retry_send_under_lease(*state_, sink_, id);
    EXPECT_EQ(status_of(id), "sending");
    EXPECT_EQ(documents_received(id), 1u);
    const std::string error = column(id, "ksef_send_error");
    EXPECT_EQ(error,
              "Nie udało się potwierdzić wyniku wysyłki w KSeF: KSeF przysłał odpowiedź, której nie udało się "
              "odczytać. Faktura pozostaje w stanie wysyłania i zostanie sprawdzona ponownie, bez drugiej wysyłki.");
    EXPECT_EQ(error.find("http"), std::string::npos);
}

}  // namespace
}  // namespace fakton::send_test
