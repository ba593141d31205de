// The window's list by id: `list_invoice_ids` names the list's rows in order, with their
// directions, month runs and unreadable rows; `list_invoices` with `ids` gives exactly those
// rows of the company, in the order asked, as the list gives them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_shell/id_list_expect.hpp"
#include "db/pool.hpp"
#include "support/command_db.hpp"

namespace fakton::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

class ListIdsTest : public CommandDb {
protected:
    ordered_json value_of(std::string_view command, const json& args) {
        const auto answer = call(command, args);
        EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().dump());
        return answer ? *answer : ordered_json();
    }

    // A copy of company A's received invoice under the given id.
    void copy_received_as(std::int64_t id) {
        std::string columns;
        const auto count = std::stoll(scalar("SELECT COUNT(*) FROM pragma_table_info('invoices')"));
        for (std::int64_t i = 0; i < count; ++i) {
            const std::string name = scalar("SELECT name FROM pragma_table_info('invoices') WHERE cid = ?", {i});
            if (name != "id") columns += (columns.empty() ? "" : ", ") + name;
        }
        run("INSERT INTO invoices (id, " + columns + ") SELECT ?, " + columns + " FROM invoices WHERE id = ?",
            {id, a_.received});
    }

    const json every_{{"showAllUnits", true}};
};

TEST_F(ListIdsTest, AnEmptyListHasNoIdsNoDirectionsAndNoMonths) {
    const auto list = value_of("list_invoice_ids", {{"invoiceNumberSearch", "nie ma takiej faktury"}});
    EXPECT_EQ(list, (ordered_json{{"count", 0},
                                  {"width", 0},
                                  {"ids", ""},
                                  {"directions", ""},
                                  {"months", ordered_json::array()},
                                  {"unreadable", ordered_json::array()}}));
}

// Each id takes as many base-64 digits as the list's highest id needs, no more.
TEST_F(ListIdsTest, EveryIdTakesTheDigitsTheHighestIdNeeds) {
    struct Width {
        std::int64_t highest;
        std::size_t width;
        const char* last;  // the highest id's digits
    };
    const std::vector<Width> widths{{63, 1, "_"},     {64, 2, "BA"},      {4095, 2, "__"},
                                    {4096, 3, "BAA"}, {262143, 3, "___"}, {262144, 4, "BAAA"}};
    for (const Width& w : widths) {
        SCOPED_TRACE(w.highest);
        copy_received_as(w.highest);
        const auto list = value_of("list_invoice_ids", every_);
        const auto rows = value_of("list_invoices", every_);
        EXPECT_EQ(list["width"], w.width);
        expect_ids_are_the_lists_rows(list, rows);
        const auto text = list["ids"].get<std::string>();
        const auto ids = read_list_ids(list);
        const auto at = static_cast<std::size_t>(std::ranges::find(ids, w.highest) - ids.begin());
        ASSERT_LT(at * w.width, text.size());
        EXPECT_EQ(text.substr(at * w.width, w.width), w.last);
        run("DELETE FROM invoices WHERE id = ?", {w.highest});
    }
}

// Month dates that do not read as a month go to a run of their own (null), and a code that
// does not read makes its row unreadable, as the list reports such rows.
TEST_F(ListIdsTest, OddMonthDatesAndUnreadableCodesAreToldAsTheListTellsThem) {
    const auto draft = a_.issued.at("draft");
    const auto local = a_.issued.at("local");
    const auto accepted = a_.issued.at("accepted");
    run("UPDATE invoices SET issue_date = '2026-1-05' WHERE id = ?", {draft});
    run("UPDATE invoices SET issue_date = 'wczoraj' WHERE id = ?", {local});
    run("UPDATE invoices SET issue_date = '1999-12-31' WHERE id = ?", {a_.received});
    {
        // Codes no version of the system writes, past the schema's checks.
        auto conn = pool().acquire();
        ASSERT_TRUE(conn.has_value());
        (*conn)->db().exec(
            "PRAGMA ignore_check_constraints = ON; UPDATE invoices SET ksef_status = 'zagubiona' WHERE id = " +
            std::to_string(accepted) + "; UPDATE invoices SET direction = 'w bok' WHERE id = " +
            std::to_string(a_.issued.at("synced")) + "; PRAGMA ignore_check_constraints = OFF");
    }
    const auto list = value_of("list_invoice_ids", every_);
    const auto rows = value_of("list_invoices", every_);
    expect_ids_are_the_lists_rows(list, rows);
    const auto unreadable = list["unreadable"].get<std::vector<std::int64_t>>();
    EXPECT_NE(std::ranges::find(unreadable, accepted), unreadable.end()) << list["unreadable"];
    EXPECT_NE(std::ranges::find(unreadable, a_.issued.at("synced")), unreadable.end()) << list["unreadable"];
    EXPECT_TRUE(std::ranges::any_of(list["months"], [](const auto& run) { return run[0].is_null(); }))
        << list["months"];
    EXPECT_NE(list["directions"].get<std::string>().find('?'), std::string::npos);
}

// The rows by id: of this company's invoices only, in the order asked, each as the list gives it.
TEST_F(ListIdsTest, RowsByIdAreTheCompanysInvoicesInTheOrderAsked) {
    const auto rows = value_of("list_invoices", every_);
    const auto row_of = [&](std::int64_t id) {
        for (const auto& row : rows)
            if (row["id"] == id) return row;
        ADD_FAILURE() << "no row " << id;
        return ordered_json();
    };
    const auto draft = a_.issued.at("draft");
    const std::vector<std::int64_t> asked{a_.received, b_.received, a_.proforma,
                                          9'999'999,   draft,       b_.issued.at("local")};
    const auto given = value_of("list_invoices", {{"ids", asked}});
    EXPECT_EQ(given, ordered_json::array({row_of(a_.received), row_of(draft)}));
    EXPECT_EQ(value_of("list_invoices", {{"ids", {draft, a_.received}}}),
              ordered_json::array({row_of(draft), row_of(a_.received)}));
    EXPECT_EQ(value_of("list_invoices", {{"ids", json::array()}}), ordered_json::array());
}

// A malformed `ids` is refused with a sentence that names the command and the field.
TEST_F(ListIdsTest, AMalformedIdsIsRefusedSayingWhere) {
    std::vector<std::int64_t> too_many(2001);
    for (std::size_t i = 0; i < too_many.size(); ++i) too_many[i] = static_cast<std::int64_t>(i) + 1;
    const std::vector<std::pair<const char*, json>> cases{
        {"a text", "1,2"},
        {"a text in the list", json::array({1, "dwa"})},
        {"a fraction", json::array({1.5})},
        {"an object", json::object()},
        {"too many", too_many},
    };
    for (const auto& [name, ids] : cases) {
        SCOPED_TRACE(name);
        const auto answer = call("list_invoices", {{"ids", ids}});
        ASSERT_FALSE(answer.has_value());
        ASSERT_TRUE(answer.error().is_string()) << answer.error();
        const auto text = answer.error().get<std::string>();
        EXPECT_NE(text.find("list_invoices"), std::string::npos) << text;
        EXPECT_NE(text.find("ids"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace fakton::test
