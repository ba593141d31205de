// The recurring and template rows as the page calls them: a schedule rescheduled on the day it
// generated never invoices that day again, a pause, resume or rename racing the due pass never
// doubles an occurrence, and every row answers in its own error form.

#include "commands/recurring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commands/recurring_schedules.hpp"
#include "records/json_record.hpp"
#include "support/command_db.hpp"

namespace fakton::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace recurring = commands::recurring;

// Fixture for the recurring rows: on top of the base database it adds one contractor owned by the
// company `a_`, which each schedule payload points at. Helpers either go through `call`, as the
// page does, or read the tables with plain SQL, so a test can set a command's answer against what
// was really stored. The database is shared by the cases and rounds inside a test, so tests
// compare today's invoice count with one taken earlier instead of with a fixed number.
class RecurringRows : public CommandDb {
protected:
    void SetUp() override {
        CommandDb::SetUp();
        contractor_ =
            run("INSERT INTO contractors (name, nip, tax_id_type, tax_id_value, country_code, company_id, street, "
                "building_number, postal_code, city) VALUES ('Klient Sp.', '1234563218', 'NIP', '1234563218', 'PL', ?, "
                "'Prosta', '1', '00-001', 'Warszawa')",
                {a_.id});
    }

    // A monthly schedule whose first occurrence is today.
    json schedule_payload(const std::string& name) const {
        // The day of month is today's own and business-day shifting is off, so the first
        // occurrence falls on today even at a weekend. On the 31st this still holds, since the
        // current month then has that day.
        return {{"name", name},
                {"interval_type", "monthly"},
                {"day_of_month", static_cast<unsigned>(today_.day())},
                {"prefer_business_day", false},
                {"contractor_id", contractor_},
                {"payment_method", "transfer"},
                {"line_items",
                 json::array({{{"name", "Abonament"}, {"quantity", 1}, {"unit_net_price", 100}, {"vat_rate", "23"}}})}};
    }

    std::int64_t create(const std::string& name) {
        auto made = call("create_recurring_invoice", {{"payload", schedule_payload(name)}});
        // A function that returns a value cannot use the ASSERT macros, so a failed creation is
        // recorded here and answered with 0 as the id.
        if (!made) {
            ADD_FAILURE() << made.error();
            return 0;
        }
        // The tests below rest on this: a schedule starting on a later day would not be due, and
        // the checks against double invoicing would pass without testing anything.
        EXPECT_EQ((*made)["next_occurrence_date"], today_text_);
        return (*made)["id"].get<std::int64_t>();
    }

    std::int64_t invoices_of_today() const {
        // Counts the whole table, whichever schedule or company an invoice came from. The value
        // comes back as text, hence the conversion.
        return std::stoll(scalar("SELECT count(*) FROM invoices WHERE issue_date = ?", {today_text_}));
    }
    std::string next_date(std::int64_t id) const {
        // A null date becomes '-', which sorts before the digits, so a schedule left without a
        // next date fails a "later than today" check instead of slipping through it.
        return scalar("SELECT ifnull(next_occurrence_date, '-') FROM recurring_invoices WHERE id = ?", {id});
    }

    const std::chrono::year_month_day today_ = recurring::local_today();
    // Must stay below `today_`: members are initialised in order of declaration, and this one is
    // formatted from it.
    const std::string today_text_ = recurring::format_schedule_date(today_);
    std::int64_t contractor_ = 0;
};

TEST_F(RecurringRows, ARescheduleOnTheOccurrenceDayStepsPastIt) {
    struct Case {
        std::string name;
        // Command names with their arguments, still without the id, which exists only once the
        // schedule has been created.
        std::vector<std::pair<std::string, json>> calls;
    };
    const std::vector<Case> cases{
        {"rename", {{"update_recurring_invoice", {{"payload", {{"name", "Nowa nazwa"}}}}}}},
        {"pause and resume",
         {{"pause_recurring_invoice", json::object()}, {"resume_recurring_invoice", json::object()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = create(c.name);
        // Taken anew for each case, so an invoice left by the previous one does not count: if that
        // left 1, this case expects 2.
        const auto before = invoices_of_today();
        auto generated = call("generate_recurring_invoice", {{"id", id}});
        ASSERT_TRUE(generated.has_value()) << generated.error();
        EXPECT_EQ(invoices_of_today(), before + 1);
        // Read back from the row instead of worked out here, so the test does not depend on month
        // lengths.
        const std::string following = next_date(id);
        EXPECT_GT(following, today_text_);

        // The pair is copied on purpose: `cases` is const, and the id is written into the copy of
        // the arguments.
        for (auto [command, args] : c.calls) {
            args["id"] = id;
            auto answer = call(command, args);
            ASSERT_TRUE(answer.has_value()) << command << ": " << answer.error();
        }
        // The first date after the generated one, not today again.
        EXPECT_EQ(next_date(id), following);
        // Were the date back on today, this pass would generate the second invoice. The empty
        // answer shows nothing was due; the count after it would also catch an invoice made but
        // not reported.
        auto due = call("process_due_recurring_invoices");
        ASSERT_TRUE(due.has_value()) << due.error();
        EXPECT_EQ(*due, ordered_json::array());
        EXPECT_EQ(invoices_of_today(), before + 1);
        ASSERT_TRUE(call("delete_recurring_invoice", {{"id", id}}).has_value());
    }
}

// The due pass against a pause and resume, or a rename, of the same schedule; then the next
// hourly pass. Whoever wins, the day is invoiced at most once.
TEST_F(RecurringRows, ReschedulingRacingTheDuePassNeverInvoicesADayTwice) {
    // The core functions are called directly from two threads here, so they need the typed
    // payload. It is read once and serves all rounds.
    auto read = records::read_json_value<db::models::CreateRecurringInvoicePayload>(schedule_payload("Wyścig"));
    ASSERT_TRUE(read) << read.error();
    const auto& payload = *read;
    // Only the name is set; the rename carries no schedule field of its own.
    db::models::UpdateRecurringInvoicePayload rename;
    rename.name = "Wyścig po zmianie";
    const db::Pool& db = pool();
    // The delay below is `round * 37 % 50 * 100` microseconds. As 37 and 50 share no factor, 50
    // rounds in a row meet each delay from 0 to 4900 once. Fifty rounds later the delay repeats
    // while `round % 4` has moved by 2, so the other branch gets it. Over 200 rounds each delay
    // meets each branch twice.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        auto schedule = recurring::create_recurring_invoice_core(db, a_.id, payload, today_);
        ASSERT_TRUE(schedule) << schedule.error();
        const auto id = schedule->id;
        const auto before = invoices_of_today();
        // Holds both threads back until they exist, so the time spent starting them does not
        // decide the race. They capture it by reference, so they must be joined before the round
        // ends.
        std::atomic<bool> go{false};
        // The pass has to succeed whoever wins: losing the schedule to the other thread is no
        // error for the whole pass.
        std::thread due([&] {
            while (!go) std::this_thread::yield();
            auto results = recurring::process_due_recurring_invoices_core(db, state().nbp, a_.id, today_text_);
            EXPECT_TRUE(results) << results.error();
        });
        std::thread reschedule([&] {
            while (!go) std::this_thread::yield();
            // Spread over the generation: before its read, between read and claim, after it.
            std::this_thread::sleep_for(std::chrono::microseconds(round * 37 % 50 * 100));
            // Rounds 0 and 1 pause and resume, 2 and 3 rename, and so on: round 3 renames after
            // 111 % 50 = 11, that is 1100 microseconds. Failures are ignored because losing the
            // race is a permitted outcome; a resume is tried only after a pause that worked.
            if (round % 4 < 2) {
                if (recurring::pause_recurring_invoice_core(db, a_.id, id))
                    (void)recurring::resume_recurring_invoice_core(db, a_.id, id, today_);
            } else {
                (void)recurring::update_recurring_invoice_core(db, a_.id, id, rename, today_);
            }
        });
        go = true;
        // Both joins come before the next ASSERT, which returns on failure: destroying a thread
        // that is still joinable ends the program.
        due.join();
        reschedule.join();
        // The race may leave today as the next date without a second invoice yet. This pass would
        // then make it, so the count below sees the mistake.
        ASSERT_TRUE(recurring::process_due_recurring_invoices_core(db, state().nbp, a_.id, today_text_));
        // An upper bound, not an equality: the rule checked is that the day is not invoiced twice.
        // The next date is printed to help explain a failure.
        ASSERT_LE(invoices_of_today(), before + 1) << next_date(id);
        // Keeps this schedule out of the later rounds' passes, where an invoice of its own would
        // be counted against the new one.
        ASSERT_TRUE(recurring::delete_recurring_invoice_core(db, a_.id, id));
    }
}

TEST_F(RecurringRows, EachRowAnswersInItsErrorForm) {
    const std::string no_schedule = "Faktura cykliczna nie istnieje lub nie należy do aktywnej firmy";
    const std::string no_template = "Szablon nie istnieje lub nie należy do aktywnej firmy";
    // The object form of an error, for the commands that answer with a code beside the message;
    // the others answer with the bare text.
    const auto coded = [](const std::string& message) {
        return ordered_json{{"code", "UNKNOWN"}, {"message", message}};
    };
    auto bad_interval = schedule_payload("Zły");
    // The rest of the payload is valid, so the interval is the one thing to refuse.
    bad_interval["interval_value"] = 0;
    const json line = {{"name", "Usługa"}, {"quantity", 1}, {"unit_net_price", 10}, {"vat_rate", "23"}};
    struct Case {
        std::string command;
        json args;
        ordered_json error;
    };
    // The same missing schedule is a bare string from get, delete and pause but a coded object
    // from update, resume and generate. The template commands here all use the bare string. A
    // change of form breaks a caller even when the text stays the same.
    const std::vector<Case> cases{
        {"get_recurring_invoice", {{"id", 999999}}, ordered_json(no_schedule)},
        {"delete_recurring_invoice", {{"id", 999999}}, ordered_json(no_schedule)},
        {"pause_recurring_invoice", {{"id", 999999}}, ordered_json(no_schedule)},
        {"update_recurring_invoice", {{"id", 999999}, {"payload", json::object()}}, coded(no_schedule)},
        {"resume_recurring_invoice", {{"id", 999999}}, coded(no_schedule)},
        {"generate_recurring_invoice", {{"id", 999999}}, coded(no_schedule)},
        {"create_recurring_invoice", {{"payload", bad_interval}}, coded("Wartość interwału musi być >= 1, podano: 0")},
        {"create_recurring_from_invoice",
         {{"invoiceId", a_.proforma}, {"params", {{"name", "Z pro-formy"}}}},
         coded("Nie można utworzyć dokumentu na podstawie pro-formy. Użyj akcji \"Otrzymano wpłatę\", aby "
               "przekształcić ją w fakturę VAT lub zaliczkową.")},
        {"create_recurring_from_invoice",
         {{"invoiceId", a_.received}, {"params", {{"name", "Od dostawcy"}}}},
         coded("Fakturę cykliczną można utworzyć tylko na podstawie faktury wystawionej — kontrahentem faktury "
               "otrzymanej jest sprzedawca.")},
        {"get_invoice_template", {{"id", 999999}}, ordered_json(no_template)},
        {"update_invoice_template", {{"id", 999999}, {"payload", json::object()}}, ordered_json(no_template)},
        {"delete_invoice_template", {{"id", 999999}}, ordered_json(no_template)},
        {"create_invoice_template",
         {{"payload", {{"name", "Korekta"}, {"invoice_type", "VAT_CORRECTING"}, {"line_items", {line}}}}},
         ordered_json("Szablon nie obsługuje typu faktury VAT_CORRECTING. Dozwolone typy: VAT, ADVANCE, MARGIN.")},
        {"set_max_template_payment_days",
         {{"days", 0}},
         ordered_json("Maksymalny termin płatności w szablonie musi wynosić co najmniej 1 dzień, podano: 0")},
    };
    for (const auto& c : cases) {
        auto answer = call(c.command, c.args);
        // Must stop the test on an unexpected success, since reading `error()` of a result that
        // holds a value is undefined.
        ASSERT_FALSE(answer.has_value()) << c.command;
        EXPECT_EQ(answer.error(), c.error) << c.command;
    }
    // Both counts are text, so `+` joins them: "00" means both tables are empty, while one
    // leftover schedule would give "10".
    EXPECT_EQ(scalar("SELECT count(*) FROM recurring_invoices") + scalar("SELECT count(*) FROM invoice_templates"),
              "00");
}

TEST_F(RecurringRows, ListOrdersByStatusThenDateAndForgetsDeleted) {
    const auto active = create("Aktywna");
    const auto paused = create("Wstrzymana");
    const auto deleted = create("Usunięta");
    ASSERT_TRUE(call("pause_recurring_invoice", {{"id", paused}}).has_value());
    // A repeated delete passes; the row stays, hidden.
    EXPECT_EQ(*call("delete_recurring_invoice", {{"id", deleted}}), ordered_json(nullptr));
    EXPECT_EQ(*call("delete_recurring_invoice", {{"id", deleted}}), ordered_json(nullptr));
    // Deleting only clears the flag, so the row can still be found by SQL although the commands no
    // longer show it.
    EXPECT_EQ(scalar("SELECT is_active FROM recurring_invoices WHERE id = ?", {deleted}), "0");
    auto list = call("list_recurring_invoices");
    ASSERT_TRUE(list.has_value()) << list.error();
    // Fatal, because indexing a mutable JSON array past its end fills it with nulls instead of
    // failing.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0]["id"], active);
    EXPECT_EQ((*list)[1]["id"], paused);
    EXPECT_EQ((*list)[1]["status"], "paused");
    // A deleted schedule is answered just like an id that was never there.
    EXPECT_EQ(call("get_recurring_invoice", {{"id", deleted}}).error(),
              ordered_json("Faktura cykliczna nie istnieje lub nie należy do aktywnej firmy"));
}

}  // namespace
}  // namespace fakton::test
