// What KSeF ends up holding when the exchange of one invoice goes wrong at each point, sent
// each way a user or the program sends: one document per invoice, and the status KSeF gave.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "ksef/client.hpp"
#include "ksef_send/manual_send.hpp"
#include "ksef_send/ready_queue.hpp"
#include "ksef_send/send_core.hpp"
#include "send_fixture.hpp"

namespace fakton::send_test {
namespace {

using namespace ksef_send;
using test::KsefReply;
using test::KsefReplyFault;

std::string status_body(std::uint32_t code, const std::string& description) {
    return KsefReply::invoice_status(nlohmann::json{{"code", code}, {"description", description}}.dump()).body;
}

class FaultPathsTest : public SendFixture {
public:
    void SetUp() override {
        SendFixture::SetUp();
        use_short_client_timeout();
    }
    std::vector<test::FakeKsefInvoice> held(std::int64_t id) { return held_under_number(id); }
    // What the recovery of an interrupted send does: KSeF asked, the document sent again only
    // when KSeF does not hold it.
    void recover(std::int64_t id) {
        (void)settle_unfinished_send(*state_, sink_, state_->environment_generation.load(), company_, id);
    }
};

struct Fault {
    const char* name;
    std::function<void(test::FakeKsef&)> arm;
    // The status right after the failed send: "sending" when KSeF may hold the invoice, the
    // status it had when nothing went out, "accepted" when KSeF's answer settles it at once.
    const char* after_first;
};

struct Path {
    const char* name;
    const char* start_status;  // the invoice's status before the send
    std::function<void(FaultPathsTest&, std::int64_t)> send;
    bool rebuilds = false;  // the path builds the invoice's document anew
};

// Each way an invoice goes out: by itself, with the ready queue, as a retry of a rejected one.
std::vector<Path> send_paths() {
    return {
        {"one invoice", "draft",
         [](FaultPathsTest& t, std::int64_t id) {
             (void)send_under_lease_for(*t.state_, t.sink_, t.state_->environment_generation.load(), t.company_, id,
                                        std::chrono::seconds(5));
         }},
        {"queue", "ready_to_send",
         [](FaultPathsTest& t, std::int64_t) { (void)run_ready_to_send_queue(*t.state_, t.sink_, t.company_); }},
        {"retry", "rejected",
         [](FaultPathsTest& t, std::int64_t id) { (void)retry_send_under_lease(*t.state_, t.sink_, id); }, true},
    };
}

TEST_F(FaultPathsTest, EachFaultOnEachPathEndsWithOneDocumentAndKsefsNumber) {
    const std::vector<Fault> faults = {
        {"connection lost before KSeF read the invoice",
         [](test::FakeKsef& f) { f.script({KsefReply{.status = 503, .delay = kLateReply}.for_route("/online/")}); },
         "sending"},
        // The session's list names the document KSeF took: the send settles at once.
        {"reply lost after KSeF took the invoice",
         [](test::FakeKsef& f) { f.fault_next_invoice_reply(KsefReplyFault::late, kLateReply); }, "accepted"},
        {"reply cut after its header fields",
         [](test::FakeKsef& f) { f.fault_next_invoice_reply(KsefReplyFault::cut_after_headers); }, "accepted"},
        // A 5xx says nothing of whether KSeF took the document: asked before it goes again.
        {"5xx with KSeF's error document",
         [](test::FakeKsef& f) {
             f.script({KsefReply::exception(503, 21999, "Usługa chwilowo niedostępna.").for_route("/online/")});
         },
         "sending"},
        {"5xx with a text body",
         [](test::FakeKsef& f) {
             f.script({KsefReply{.status = 502, .body = "Bad gateway", .content_type = "text/plain"}.for_route(
                 "/online/")});
         },
         "sending"},
        {"429 on the send", [](test::FakeKsef& f) { f.script({KsefReply::rate_limited("1").for_route("/online/")}); },
         nullptr},
        {"405: cancelled by an error of its session",
         [](test::FakeKsef& f) {
             f.script({KsefReply::json(200, status_body(405, "Przetwarzanie anulowane z powodu błędu sesji"))
                           .for_route("/invoices/")});
         },
         nullptr},
    };
    for (const auto& path : send_paths()) {
        for (const auto& fault : faults) {
            SCOPED_TRACE(std::string(path.name) + ": " + fault.name);
            const std::int64_t id = create_invoice();
            run("UPDATE invoices SET ksef_status = '" + std::string(path.start_status) + "' WHERE id = " +
                std::to_string(id));
            fault.arm(fake_);
            path.send(*this, id);
            // A retry starts from draft; the others leave the invoice where it was.
            const std::string back = std::string(path.name) == "retry" ? "draft" : path.start_status;
            EXPECT_EQ(status_of(id), fault.after_first != nullptr ? fault.after_first : back.c_str());
            if (status_of(id) != "accepted") {
                EXPECT_EQ(scalar("SELECT ksef_number FROM invoices WHERE id = " + std::to_string(id)), "NULL");
            }
            EXPECT_LE(held(id).size(), 1u);

            // Whatever it was, the next run settles it without a second document.
            clock_->advance(std::chrono::minutes(2));  // past any block a 429 set
            state_->clear_rate_limits();
            state_->record_ksef_success();
            if (status_of(id) == "accepted")
                ;  // settled by the first run
            else if (status_of(id) == "sending")
                recover(id);
            else if (status_of(id) == "draft")  // a retry left it in draft: the next send is a plain one
                (void)send_under_lease_for(*state_, sink_, state_->environment_generation.load(), company_, id,
                                           std::chrono::seconds(5));
            else
                path.send(*this, id);
            EXPECT_EQ(status_of(id), "accepted");
            const auto documents = held(id);
            ASSERT_EQ(documents.size(), 1u);
            EXPECT_EQ(scalar("SELECT ksef_number FROM invoices WHERE id = " + std::to_string(id)),
                      documents[0].ksef_number);
            EXPECT_EQ(scalar("SELECT upo_xml FROM invoices WHERE id = " + std::to_string(id)),
                      fake_.upo_for(documents[0].ksef_number));
        }
    }
}

// The program lost what it knew of an invoice KSeF holds (a reset to draft, a status marked by
// hand): its next send meets KSeF's duplicate answer and takes the original's number and
// receipt. A retry builds the document anew, and the creation time it writes is the clock's
// second: the row waits for the next second, so the copy differs from the original in that
// time, and the original is still this invoice's own, a document its earlier send wrote down.
TEST_F(FaultPathsTest, ACopyOfAHeldInvoiceTakesTheOriginalsNumberOnEveryPath) {
    for (const auto& path : send_paths()) {
        SCOPED_TRACE(path.name);
        const std::int64_t id = create_invoice();
        auto first = send_invoice_core(*state_, sink_, state_->environment_generation.load(), company_, id, true);
        ASSERT_TRUE(first.has_value()) << first.error();
        const std::string original = *first->ksef_number;
        const std::string where = " WHERE id = " + std::to_string(id);
        const std::string document = scalar("SELECT xml_content FROM invoices" + where);
        run("UPDATE invoices SET ksef_status = '" + std::string(path.start_status) +
            "', ksef_number = NULL, ksef_reference_number = NULL, upo_xml = NULL" + where);
        run("DELETE FROM ksef_session_invoices");
        const auto now = std::chrono::system_clock::now();
        std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(20));
        path.send(*this, id);
        EXPECT_EQ(status_of(id), "accepted") << scalar("SELECT ksef_send_error FROM invoices" + where);
        EXPECT_EQ(scalar("SELECT ksef_number FROM invoices" + where), original);
        EXPECT_EQ(scalar("SELECT upo_xml FROM invoices" + where), fake_.upo_for(original));
        EXPECT_EQ(held(id).size(), 1u);
        ASSERT_FALSE(fake_.duplicate_copies().empty());
        EXPECT_EQ(fake_.duplicate_copies().back().xml != document, path.rebuilds);
        // The invoice's document is the one KSeF holds.
        EXPECT_EQ(scalar("SELECT xml_content FROM invoices" + where), document);
    }
}

// "Ponów wysyłanie" while KSeF cannot be reached: an invoice KSeF may hold from the earlier try
// keeps its status and what it had; once KSeF answers, the retry asks and takes the number KSeF
// gave the first document, without sending it again.
TEST_F(FaultPathsTest, ARetryThatCannotReachKsefLeavesAnUnsettledInvoiceAsItWas) {
    for (const char* status : {"sending", "pending"}) {
        SCOPED_TRACE(status);
        const std::int64_t id = create_invoice();
        auto first = send_invoice_core(*state_, sink_, state_->environment_generation.load(), company_, id, true);
        ASSERT_TRUE(first.has_value()) << first.error();
        const std::string original = *first->ksef_number;
        const std::string reference = *first->ksef_reference_number;
        const std::string xml = scalar("SELECT xml_content FROM invoices WHERE id = " + std::to_string(id));
        run("UPDATE invoices SET ksef_status = '" + std::string(status) +
            "', ksef_number = NULL, upo_xml = NULL WHERE id = " + std::to_string(id));
        run("DELETE FROM ksef_session_invoices");
        const auto posts = fake_.requests_to("/sessions/online/").size();

        std::vector<KsefReply> down(5, KsefReply::exception(503, 21999, "Usługa chwilowo niedostępna.").for_route(
                                           "/invoices/"));
        fake_.script(down);
        EXPECT_FALSE(retry_send_under_lease(*state_, sink_, id).has_value());
        EXPECT_EQ(status_of(id), status);
        EXPECT_EQ(scalar("SELECT ksef_reference_number FROM invoices WHERE id = " + std::to_string(id)), reference);
        EXPECT_EQ(scalar("SELECT xml_content FROM invoices WHERE id = " + std::to_string(id)), xml);
        EXPECT_NE(scalar("SELECT ksef_send_error FROM invoices WHERE id = " + std::to_string(id)), "NULL");

        clock_->advance(std::chrono::minutes(2));
        state_->record_ksef_success();
        auto retried = retry_send_under_lease(*state_, sink_, id);
        ASSERT_TRUE(retried.has_value()) << retried.error().message;
        EXPECT_EQ(status_of(id), "accepted");
        EXPECT_EQ(scalar("SELECT ksef_number FROM invoices WHERE id = " + std::to_string(id)), original);
        EXPECT_EQ(held(id).size(), 1u);
        EXPECT_EQ(fake_.requests_to("/sessions/online/").size(), posts);  // nothing sent, nothing opened
    }
}

}  // namespace
}  // namespace fakton::send_test
