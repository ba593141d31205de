// The read and paid flags and the reads that mark an invoice read: another company's ids change
// nothing, a list of any length is one statement with one event, and a failed mark on opening
// still answers the invoice as read.

#include <gtest/gtest.h>

#include "support/command_db.hpp"
#include "support/log_capture.hpp"

namespace fakton::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Commands are sent by name through call(), and each test then compares the answer with the
// invoices table, read back through scalar(), and with the events that window_ and sink_ recorded.
// The fixture first gives the invoices of both companies one known state: unread, unpaid and
// stamped in the year 2000. A write therefore shows as a changed flag or a later stamp. The
// commands act for company a_, so the ids of b_ stand for another company's invoices.
class FlagsTest : public CommandDb {
protected:
    void SetUp() override {
        CommandDb::SetUp();
        // The base SetUp has to run first, because this update works on the rows it stores. The
        // old stamp lets a test see that a command wrote a row.
        run("UPDATE invoices SET is_read = 0, internal_is_paid = 0, updated_at = '2000-01-01 00:00:00'");
    }
    // Joins the invoices of both companies into one string, so one comparison notices a change in
    // any row. In SQLite || joins text: an unread, unpaid invoice 5 gives "5:00:2000-01-01
    // 00:00:00".
    std::string flags() const {
        return scalar("SELECT group_concat(id || ':' || is_read || internal_is_paid || ':' || updated_at, ',') FROM "
                      "invoices");
    }
    // Every invoice row of the company: its issued ones, the pro-forma and the received one.
    std::vector<std::int64_t> all_of(const Company& company) const {
        std::vector<std::int64_t> ids{company.proforma, company.received};
        for (const auto& [status, id] : company.issued) ids.push_back(id);
        return ids;
    }
};

TEST_F(FlagsTest, AnotherCompanysIdsAreMissingAndUnchanged) {
    const auto other = b_.issued.at("draft");
    const std::string gone_details =
        "Faktura o id=" + std::to_string(other) + " nie istnieje lub nie należy do tej firmy";
    // ok decides what answer is compared with: the value when true, the error when false. A null
    // answer means two things: with ok it is the expected value, without ok the error text is left
    // unchecked.
    struct Case {
        const char* command;
        json args;
        bool ok;
        ordered_json answer;
    };
    const Case cases[] = {
        {"get_invoice", {{"id", other}}, false, gone_details},
        {"get_invoice_details", {{"id", other}}, false, gone_details},
        {"mark_invoice_read", {{"id", other}}, true, nullptr},
        {"mark_invoices_read", {{"ids", {other}}, {"isRead", true}}, true, 0},
        {"mark_invoices_paid", {{"ids", {other}}, {"isPaid", true}}, true, 0},
        {"set_invoice_paid", {{"id", other}, {"isPaid", true}}, false,
         "Faktura nie istnieje lub nie należy do aktywnej firmy"},
        {"get_invoice_number_clashes", {{"invoiceId", other}}, true, ordered_json::array()},
        {"update_invoice_issue_date", {{"id", other}, {"issueDate", "2025-01-05"}}, false, nullptr},
    };
    // Issue dates are added because flags() does not hold them and the last case tries to change
    // one.
    const std::string before = flags() + scalar("SELECT group_concat(issue_date) FROM invoices");
    for (const Case& c : cases) {
        auto answer = call(c.command, c.args);
        // A mismatch ends the test here, since the branches below read either the value or the
        // error, and the other one would not be there.
        ASSERT_EQ(answer.has_value(), c.ok) << c.command;
        if (c.ok) {
            EXPECT_EQ(*answer, c.answer) << c.command;
        } else if (!c.answer.is_null()) {
            EXPECT_EQ(answer.error(), c.answer) << c.command;
        }
        // Compared after each call, so a change is reported with the command that made it.
        EXPECT_EQ(flags() + scalar("SELECT group_concat(issue_date) FROM invoices"), before) << c.command;
    }
    EXPECT_TRUE(window_->sent().empty());
    EXPECT_TRUE(sink_->events().empty());
}

TEST_F(FlagsTest, ListOfFiftyThousandIdsIsOneChangeWithOneEvent) {
    // Another company's invoice first: it names the event although it does not change.
    std::vector<std::int64_t> ids{b_.issued.at("draft")};
    const auto own = all_of(a_);
    ids.insert(ids.end(), own.begin(), own.end());
    // Fillers bring the list to exactly 50,000 ids. They are there to match no invoice: with one
    // foreign id and n own ones, 49,999 - n are fillers, and the answer must still be n.
    for (std::int64_t filler = 1'000'000; ids.size() < 50'000; ++filler) ids.push_back(filler);

    auto answer = call("mark_invoices_paid", {{"ids", ids}, {"isPaid", true}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, own.size());
    // The answer alone could be miscounted, so the rows are counted too, separately for each
    // company.
    EXPECT_EQ(scalar("SELECT count(*) FROM invoices WHERE internal_is_paid = 1 AND company_id = ?", {a_.id}),
              std::to_string(own.size()));
    EXPECT_EQ(scalar("SELECT count(*) FROM invoices WHERE internal_is_paid = 1 AND company_id = ?", {b_.id}), "0");
    // Comparing the whole list also proves that no second event went out, for instance one per
    // invoice.
    EXPECT_EQ(window_->sent(), (std::vector<test_support::RecordingEmitter::Sent>{
                                   {"invoice:paid-status-changed", {{"invoice_id", ids[0]}, {"new_is_paid", true}}}}));

    // Again: nothing left to change, nothing told; an empty list likewise.
    window_->clear();
    EXPECT_EQ(*call("mark_invoices_paid", {{"ids", ids}, {"isPaid", true}}), 0);
    EXPECT_EQ(*call("mark_invoices_read", {{"ids", json::array()}, {"isRead", true}}), 0);
    EXPECT_TRUE(window_->sent().empty());

    // Back to unread for one of three: the event still names the first.
    const auto first = a_.issued.at("draft");
    const auto second = a_.issued.at("local");
    // SetUp left the invoices unread and the calls above changed no read flag, so of the three ids
    // sent next just this one is read. The answer is therefore 1, while the event carries the
    // unchanged first id.
    run("UPDATE invoices SET is_read = 1 WHERE id = ?", {second});
    EXPECT_EQ(*call("mark_invoices_read", {{"ids", {first, second, a_.received}}, {"isRead", false}}), 1);
    EXPECT_EQ(window_->payloads("invoice:read-status-changed"),
              (std::vector<json>{{{"invoice_id", first}, {"new_is_read", false}}}));
}

TEST_F(FlagsTest, SingleFlagsAnswerNullAndTellOnlyAChange) {
    const auto id = a_.issued.at("accepted");
    // The second call finds the flag already set: it still succeeds with null, but adds no event
    // to the one expected below.
    EXPECT_EQ(*call("mark_invoice_read", {{"id", id}}), ordered_json(nullptr));
    EXPECT_EQ(*call("mark_invoice_read", {{"id", id}}), ordered_json(nullptr));
    EXPECT_EQ(window_->payloads("invoice:read-status-changed"),
              (std::vector<json>{{{"invoice_id", id}, {"new_is_read", true}}}));
    // Unlike mark_invoices_paid, this command sends the window no paid event, not even on the
    // first pass, which does change the flag.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(*call("set_invoice_paid", {{"id", id}, {"isPaid", true}}), nullptr);
    // "11" is the two flags joined as text, read and then paid, not a logical or.
    EXPECT_EQ(scalar("SELECT is_read || internal_is_paid FROM invoices WHERE id = ?", {id}), "11");
    EXPECT_TRUE(window_->payloads("invoice:paid-status-changed").empty());
}

TEST_F(FlagsTest, OpeningMarksReadOnceAndDetailsNever) {
    const auto id = a_.received;
    // The details are read first, while the invoice is still unread; after get_invoice the false
    // expected here could not be seen.
    auto details = call("get_invoice_details", {{"id", id}});
    ASSERT_TRUE(details.has_value()) << details.error();
    EXPECT_EQ((*details)["invoice"]["is_read"], false);
    EXPECT_TRUE(window_->sent().empty());

    auto opened = call("get_invoice", {{"id", id}});
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ((*opened)["invoice"]["is_read"], true);
    // Stamps in this format sort as text in time order, so the comparison gives 1 once the row was
    // written after SetUp.
    EXPECT_EQ(scalar("SELECT is_read || ' ' || (updated_at > '2000-01-01 00:00:00') FROM invoices WHERE id = ?", {id}),
              "1 1");
    // Opening a second time must succeed and send nothing, so the list below still holds a single
    // event.
    ASSERT_TRUE(call("get_invoice", {{"id", id}}).has_value());
    EXPECT_EQ(window_->payloads("invoice:read-status-changed"),
              (std::vector<json>{{{"invoice_id", id}, {"new_is_read", true}}}));
}

TEST_F(FlagsTest, FailedMarkOnOpeningStillAnswersRead) {
    // The trigger makes any update that sets is_read fail with this text. It can be created only
    // after SetUp, which sets is_read itself.
    run("CREATE TRIGGER no_read BEFORE UPDATE OF is_read ON invoices BEGIN SELECT RAISE(ABORT, 'tylko do odczytu'); "
        "END");
    LogCapture log;
    const auto id = a_.received;
    auto opened = call("get_invoice", {{"id", id}});
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ((*opened)["invoice"]["is_read"], true);
    EXPECT_EQ(scalar("SELECT is_read FROM invoices WHERE id = ?", {id}), "0");
    // The event goes out although the row stays unread, so the window and the answer agree with
    // each other and not with the table.
    EXPECT_EQ(window_->payloads("invoice:read-status-changed"),
              (std::vector<json>{{{"invoice_id", id}, {"new_is_read", true}}}));
    // The trigger's own text ends the log line, which shows that the database error is passed on
    // and not swallowed.
    EXPECT_TRUE(log.contains("app_lib::commands::invoices::read",
                             "Failed to auto-mark invoice " + std::to_string(id) + " as read: tylko do odczytu"));
}

}  // namespace
}  // namespace fakton::test
