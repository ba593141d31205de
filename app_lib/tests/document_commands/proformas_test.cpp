// The pro-forma rows as the page calls them: which status allows which action, in the error
// form of each command; a conversion race leaves one invoice; the payment date is a calendar
// date; the largest stored sequence stops the numbering; a missing NBP rate is told.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "commands/invoices/update.hpp"
#include "nbp/rates.hpp"
#include "records/json_record.hpp"
#include "support/command_db.hpp"

namespace fakton::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The current year in local time, as text: tm_year counts from 1900, so 125 gives "2025". The
// numbering test builds its stored numbers with it, because the next number it expects carries the
// same year.
std::string this_year() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return std::to_string(local.tm_year + 1900);
}

// The coded error form, whose code is UNKNOWN for each message tested here. ordered_json keeps its
// keys in insertion order and compares them in that order, so "code" has to stay before "message".
ordered_json coded(const std::string& message) { return ordered_json{{"code", "UNKNOWN"}, {"message", message}}; }

// Fixture for the pro-forma commands. Tests act through call() and then mostly check the stored
// row with scalar(), so a command that answers well but writes the wrong thing still fails.
class ProformaRows : public CommandDb {
protected:
    void SetUp() override {
        // Nothing listens there: every NBP lookup fails at once.
        ::setenv(nbp::nbp_base_address_env, "http://127.0.0.1:1", 1);  // NOLINT(concurrency-mt-unsafe): no thread yet
        // The base set-up runs after the address is in the environment, so whatever it builds
        // already sees the dead address.
        CommandDb::SetUp();
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's threads have ended
    void TearDown() override { ::unsetenv(nbp::nbp_base_address_env); }

    json payload() const { return records::to_json_value(request()); }

    // Returns the id of the new pro-forma. ASSERT macros need a void function, so a failure is
    // recorded with ADD_FAILURE and 0 is returned; the calling test then carries on with that id.
    std::int64_t create() {
        auto made = call("create_proforma", {{"payload", payload()}});
        if (!made) {
            ADD_FAILURE() << made.error();
            return 0;
        }
        return (*made)["invoice"]["id"].get<std::int64_t>();
    }

    // A fresh pro-forma of company A in `status`.
    std::int64_t in_status(const std::string& status) {
        // The status is reached through the real commands, not by an UPDATE, so a realized
        // pro-forma also has its invoice and its link. "pending" takes neither branch below.
        const auto id = create();
        if (status == "realized") {
            EXPECT_TRUE(call("convert_proforma_to_invoice", {{"id", id}, {"request", {{"target_type", "vat"}}}}));
        }
        if (status == "cancelled") {
            EXPECT_TRUE(call("cancel_proforma", {{"id", id}}));
        }
        // Guards the starting point: if the command did not lead to the wanted status, the failure
        // shows here and not only in the test's later checks.
        EXPECT_EQ(scalar("SELECT proforma_status FROM invoices WHERE id = ?", {id}), status);
        return id;
    }

    // Joins the fields an action could change into one string, for a comparison before and after,
    // such as "PF/2/2025|pending|-|Kraków". In SQL, || with a NULL gives NULL, so the two columns
    // that may be empty go through ifnull.
    std::string row_of(std::int64_t id) const {
        return scalar(
            "SELECT invoice_number || '|' || proforma_status || '|' || ifnull(realized_as_invoice_id, '-') "
            "|| '|' || ifnull(issue_place, '-') FROM invoices WHERE id = ?",
            {id});
    }

    // The count comes back as text, so callers compare it with "1" and not with a number.
    std::string invoices_made_from(std::int64_t proforma) const {
        return scalar("SELECT count(*) FROM invoices WHERE parent_proforma_id = ?", {proforma});
    }
};

TEST_F(ProformaRows, StatusDecidesEachAction) {
    struct Case {
        std::string status;
        std::string action;
    };
    std::vector<Case> cases;
    // Three statuses times three actions give nine cases, and each case gets its own pro-forma, so
    // no case depends on what another one did.
    for (std::string status : {"pending", "realized", "cancelled"})
        for (std::string action : {"update", "cancel", "convert"}) cases.push_back({status, action});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.status + " × " + c.action);
        const auto id = in_status(c.status);
        const std::string before = row_of(id);
        // For a realized pro-forma this is already "1", because in_status converted it. A refused
        // action is therefore compared with this value and not with "0".
        const std::string made_before = invoices_made_from(id);
        app_shell::CommandResult answer;
        std::string verb;
        if (c.action == "update") {
            // The edit mixes fields that must be ignored, the number and the direction, with one
            // that must be stored, the issue place. A refused edit would show up in row_of through
            // the first or the last of them.
            auto p = request();
            p.invoice_number = "INNY/1";
            p.issue_place = "Kraków";
            p.direction = records::Direction::received;
            answer = call("update_proforma", {{"id", id}, {"payload", records::to_json_value(p)}});
            verb = "edytować";
        } else if (c.action == "cancel") {
            answer = call("cancel_proforma", {{"id", id}});
            verb = "anulować";
        } else {
            answer = call("convert_proforma_to_invoice",
                          {{"id", id}, {"request", {{"target_type", "advance"}, {"payment_date", "2025-04-01"}}}});
            verb = "przekształcić";
        }
        if (c.status != "pending") {
            // ASSERT ends the whole test at the first action wrongly let through, because error()
            // is read right after it.
            ASSERT_FALSE(answer.has_value());
            const std::string sentence =
                "Nie można " + verb + " pro-formy w statusie '" + c.status + "' — operacja możliwa tylko dla 'pending'";
            // Cancel answers plain text, the editor and the conversion the coded form.
            EXPECT_EQ(answer.error(), c.action == "cancel" ? ordered_json(sentence) : coded(sentence));
            EXPECT_EQ(row_of(id), before);
            EXPECT_EQ(invoices_made_from(id), made_before);
            continue;
        }
        ASSERT_TRUE(answer.has_value()) << answer.error();
        if (c.action == "update") {
            // The number, direction and type stay a pro-forma's own; the content changes.
            EXPECT_EQ((*answer)["invoice"]["invoice_number"],
                      scalar("SELECT invoice_number FROM invoices WHERE id = ?", {id}));
            EXPECT_EQ((*answer)["invoice"]["issue_place"], "Kraków");
            // The columns are joined without separators: "issued", "VAT" and "pending". The
            // payload asked for the received direction, so "issued" shows that the request was
            // overruled.
            EXPECT_EQ(scalar("SELECT direction || invoice_type || proforma_status FROM invoices WHERE id = ?", {id}),
                      "issuedVATpending");
        } else if (c.action == "cancel") {
            // A successful cancel answers JSON null, so the new status can only be seen in the
            // row.
            EXPECT_EQ(*answer, ordered_json(nullptr));
            EXPECT_EQ(scalar("SELECT proforma_status FROM invoices WHERE id = ?", {id}), "cancelled");
        } else {
            const auto invoice = (*answer)["invoice"]["id"].get<std::int64_t>();
            // Also joined without separators: type ADVANCE, both paid flags 1, the date, then the
            // pro-forma's id. For id 12 the text is "ADVANCE112025-04-0112". A NULL in one of the
            // columns would make the whole text NULL and fail the comparison.
            EXPECT_EQ(scalar("SELECT invoice_type || is_paid || internal_is_paid || payment_date || parent_proforma_id "
                             "FROM invoices WHERE id = ?",
                             {invoice}),
                      "ADVANCE112025-04-01" + std::to_string(id));
            // Reads the link from the pro-forma's side too; the query above covered only the
            // invoice's parent_proforma_id.
            auto read = call("get_proforma_with_realized_invoice", {{"id", id}});
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ((*read)["realized_invoice"]["invoice"]["id"], invoice);
        }
    }
}

// The status test and the rewrite are two steps; the rewrite itself refuses a pro-forma that
// left pending in between, so a conversion is never followed by an edit of its pro-forma.
TEST_F(ProformaRows, AnEditLandingAfterAConversionIsRefused) {
    const auto id = in_status("realized");
    const std::string before = row_of(id);
    auto p = request();
    // The edit keeps the pro-forma's own number, so the issue place is the change that row_of
    // would reveal if the edit landed.
    p.invoice_number = scalar("SELECT invoice_number FROM invoices WHERE id = ?", {id});
    p.issue_place = "Kraków";
    // Called directly, without the command's status test in front, to stand for an edit that
    // passed that test just before the conversion. The error is the bare sentence, not the coded
    // form.
    auto edited = commands::invoices::update_invoice_unguarded(state().nbp, *sink_, pool(), a_.id, id, p);
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error(),
              "Nie można edytować pro-formy w statusie 'realized' — operacja możliwa tylko dla 'pending'");
    EXPECT_EQ(row_of(id), before);
}

TEST_F(ProformaRows, TwoConversionsAtOnceMakeOneInvoice) {
    // How two threads interleave differs from run to run, so the race is repeated, each round on a
    // fresh pro-forma.
    for (int round = 0; round < 5; ++round) {
        const auto id = create();
        // The vector gets its full size before a thread starts and never grows, so the references
        // held by the threads stay valid. Each thread writes only its own element, which needs no
        // lock.
        std::vector<app_shell::CommandResult> answers(2);
        std::vector<std::thread> threads;
        threads.reserve(answers.size());
        for (auto& answer : answers)
            threads.emplace_back([&, id] {
                answer = call("convert_proforma_to_invoice", {{"id", id}, {"request", {{"target_type", "vat"}}}});
            });
        // Both threads must have ended before the answers are read; join also makes their writes
        // visible here.
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(invoices_made_from(id), "1");
        // The two bools add up as integers: 1 means one success and one refusal, 2 would be a
        // double conversion and 0 none at all.
        EXPECT_EQ(answers[0].has_value() + answers[1].has_value(), 1);
        const auto& won = answers[0] ? answers[0] : answers[1];
        EXPECT_EQ(scalar("SELECT realized_as_invoice_id FROM invoices WHERE id = ?", {id}),
                  std::to_string((*won)["invoice"]["id"].get<std::int64_t>()));
    }
}

TEST_F(ProformaRows, PaymentDateIsACalendarDate) {
    struct Case {
        json request;
        std::string paid;  // is_paid and payment_date of the new invoice, or empty when refused
    };
    // A null date and a missing one both mean unpaid, while an empty string is refused.
    // "2025-02-29" has the right shape but does not exist, as 2025 is no leap year, so checking
    // the pattern alone would not pass.
    const std::vector<Case> cases{
        {{{"target_type", "vat"}, {"payment_date", "2025-03-01"}}, "1|2025-03-01"},
        {{{"target_type", "vat"}, {"payment_date", nullptr}}, "0|-"},
        {{{"target_type", "vat"}}, "0|-"},
        {{{"target_type", "vat"}, {"payment_date", "2025-02-29"}}, ""},
        {{{"target_type", "vat"}, {"payment_date", "01.03.2025"}}, ""},
        {{{"target_type", "vat"}, {"payment_date", "2025-3-1"}}, ""},
        {{{"target_type", "vat"}, {"payment_date", " 2025-03-01"}}, ""},
        {{{"target_type", "vat"}, {"payment_date", ""}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.dump());
        const auto id = create();
        // Counted after create(), because the pro-forma is itself a row of invoices.
        const std::string invoices = scalar("SELECT count(*) FROM invoices");
        auto answer = call("convert_proforma_to_invoice", {{"id", id}, {"request", c.request}});
        if (c.paid.empty()) {
            ASSERT_FALSE(answer.has_value());
            // The message quotes the input unchanged, including the leading space of "
            // 2025-03-01". Each refused case holds a string date, so get<std::string> fits them
            // all.
            EXPECT_EQ(answer.error(),
                      coded("Nieprawidłowa data płatności: '" + c.request["payment_date"].get<std::string>() +
                            "'. Oczekiwany format: YYYY-MM-DD"));
            EXPECT_EQ(scalar("SELECT count(*) FROM invoices"), invoices);
            EXPECT_EQ(scalar("SELECT proforma_status FROM invoices WHERE id = ?", {id}), "pending");
            continue;
        }
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(scalar("SELECT is_paid || '|' || ifnull(payment_date, '-') FROM invoices WHERE id = ?",
                         {(*answer)["invoice"]["id"].get<std::int64_t>()}),
                  c.paid);
    }
}

// The window's conversion passes the same rule: a pro-forma without a buyer stays pending.
TEST_F(ProformaRows, TheWindowDoesNotConvertAProformaWithoutABuyer) {
    // The whole buyer is cleared, not just the name. Creating such a pro-forma is still allowed;
    // only its conversion is refused.
    auto p = request();
    p.contractor_name.reset();
    p.contractor_nip.reset();
    p.contractor_street.reset();
    p.contractor_building_number.reset();
    p.contractor_postal_code.reset();
    p.contractor_city.reset();
    p.contractor_country_code.reset();
    auto made = call("create_proforma", {{"payload", records::to_json_value(p)}});
    ASSERT_TRUE(made) << made.error();
    const auto id = (*made)["invoice"]["id"].get<std::int64_t>();
    const std::string number = (*made)["invoice"]["invoice_number"];
    const std::string invoices = scalar("SELECT count(*) FROM invoices");
    auto answer = call("convert_proforma_to_invoice", {{"id", id}, {"request", {{"target_type", "vat"}}}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), coded("Pro-forma " + number +
                                    " nie ma nabywcy, a faktura musi go mieć. Wpisz kontrahenta w pro-formie i "
                                    "przekształć ją ponownie."));
    EXPECT_EQ(scalar("SELECT count(*) FROM invoices"), invoices);
    EXPECT_EQ(scalar("SELECT proforma_status FROM invoices WHERE id = ?", {id}), "pending");
}

TEST_F(ProformaRows, TheLargestSequenceHasNoSuccessor) {
    const std::string year = this_year();
    // 9223372036854775807 is 2^63 - 1, the largest signed 64-bit integer, so adding one would
    // overflow.
    run("UPDATE invoices SET invoice_number = ? WHERE id = ?", {"PF/9223372036854775807/" + year, a_.proforma});
    // Count and highest id together also reveal a row that was added while another was removed,
    // which the count alone would miss.
    const std::string invoices = scalar("SELECT count(*) || '/' || max(id) FROM invoices");
    const std::string sentence =
        "Numer kolejny pro-formy osiągnął największą możliwą wartość — zmień numer pro-formy o tej wartości";
    auto refused = call("create_proforma", {{"payload", payload()}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), coded(sentence));
    EXPECT_EQ(scalar("SELECT count(*) || '/' || max(id) FROM invoices"), invoices);
    // Asking for the next number fails with the same sentence, but as plain text where creating
    // uses the coded form.
    EXPECT_EQ(call("get_next_proforma_number").error(), ordered_json(sentence));

    // One below still has its successor; the other company numbers on its own.
    run("UPDATE invoices SET invoice_number = ? WHERE id = ?", {"PF/9223372036854775806/" + year, a_.proforma});
    // 9223372036854775806 plus one is exactly the largest value, so the limit itself may still be
    // given out.
    EXPECT_EQ(*call("get_next_proforma_number"), ordered_json("PF/9223372036854775807/" + year));
}

TEST_F(ProformaRows, AEuroProformaWithoutItsNbpRateIsStoredAndTold) {
    auto p = request();
    p.currency_code = "EUR";
    // The payload brings its own rate, yet the missing one is still reported. The lookup fails
    // because SetUp points it at a dead address, and that failure must not stop the pro-forma from
    // being stored.
    p.exchange_rate_info = db::models::ExchangeRateInfo{4.25, "2025-03-11", "049/A/NBP/2025"};
    p.vat_exchange_rate = 4.25;
    auto made = call("create_proforma", {{"payload", records::to_json_value(p)}});
    ASSERT_TRUE(made.has_value()) << made.error();
    const auto id = (*made)["invoice"]["id"].get<std::int64_t>();
    auto told = sink_->named("invoice:nbp-rate-missing");
    // Exactly one event is expected, and the test must stop otherwise, since told[0] is read
    // below.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].payload["invoice_id"], id);
    EXPECT_EQ(told[0].payload["invoice_number"], (*made)["invoice"]["invoice_number"]);
    EXPECT_EQ(told[0].payload["currency_code"], "EUR");
}

TEST_F(ProformaRows, ACreatedProformaIsAnIssuedVatProformaWithTheNextNumber) {
    auto p = request();
    // The number, direction and type are all set to values the command has to replace with its
    // own.
    p.invoice_number = "FV/WLASNY/1";
    p.direction = records::Direction::received;
    p.invoice_type = records::InvoiceType::ADVANCE;
    // Must be asked before creating: the new pro-forma takes this number, and a later call would
    // give the one after it.
    const std::string next = call("get_next_proforma_number")->get<std::string>();
    auto made = call("create_proforma", {{"payload", records::to_json_value(p)}});
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ((*made)["invoice"]["invoice_number"], next);
    EXPECT_EQ(scalar("SELECT direction || ' ' || invoice_type || ' ' || document_kind || ' ' || proforma_status || ' ' "
                     "|| ksef_status FROM invoices WHERE id = ?",
                     {(*made)["invoice"]["id"].get<std::int64_t>()}),
              "issued VAT proforma pending draft");
}

TEST_F(ProformaRows, ListShowsTheCompanysProformasOnly) {
    // A cancelled pro-forma stays in the list, next to the one the fixture already holds for
    // company A.
    const auto cancelled = in_status("cancelled");
    auto list = call("list_proformas");
    ASSERT_TRUE(list.has_value()) << list.error();
    std::vector<std::int64_t> ids;
    for (const auto& row : *list) ids.push_back(row["id"].get<std::int64_t>());
    // The order of the list is not part of this test, so the ids are sorted before the comparison.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{a_.proforma, cancelled}));
    // Another company's pro-forma is missing, an invoice is not a pro-forma.
    EXPECT_EQ(call("get_proforma_with_realized_invoice", {{"id", a_.issued.at("draft")}}).error(),
              ordered_json("Dokument o id=" + std::to_string(a_.issued.at("draft")) + " nie jest pro-formą"));
    // The same sentence covers an id that does not exist and one of another company, so the answer
    // does not tell the two apart.
    EXPECT_EQ(
        call("cancel_proforma", {{"id", b_.proforma}}).error(),
        ordered_json("Pro-forma o id=" + std::to_string(b_.proforma) + " nie istnieje lub nie należy do tej firmy"));
}

}  // namespace
}  // namespace fakton::test
