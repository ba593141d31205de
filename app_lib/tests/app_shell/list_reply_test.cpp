// The window's invoice list at 10,000 invoices: the reply text the bridge carries holds the
// same rows in the same order with the same fields as the list's JSON value, and the ids and
// the rows by id the page holds are the list's, for every filter the page sends.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_shell/id_list_expect.hpp"
#include "support/command_db.hpp"

namespace fakton::test {
namespace {

using nlohmann::json;

constexpr int kInvoices = 10'000;

class ListReplyTest : public CommandDb {
protected:
    void SetUp() override {
        CommandDb::SetUp();
        // Copies of company A's received invoice with numbers, dates, contractors, amounts,
        // statuses and payment marks that vary, half of them issued; every fifth with a line.
        std::string columns;
        std::string values;
        const std::vector<std::pair<std::string, std::string>> varied{
            {"direction", "CASE WHEN n % 2 = 0 THEN 'issued' ELSE 'received' END"},
            {"invoice_number", "printf('FV/%05d/%d', n % 4000, 2025 + n % 2)"},
            // Numbers repeat, as in a file from before they were unique: the repeats set apart.
            {"number_clash_ordinal", "n / 4000"},
            {"issue_date", "date('2025-01-01', '+' || (n % 700) || ' days')"},
            {"contractor_name", "printf('Kontrahent %03d', n % 300)"},
            {"contractor_nip", "printf('%010d', 5260000000 + n % 300)"},
            {"gross_total", "(n % 1000) * 12.3"},
            {"net_total", "(n % 1000) * 10.0"},
            {"ksef_status",
             "CASE n % 4 WHEN 0 THEN 'draft' WHEN 1 THEN 'accepted' WHEN 2 THEN 'local' ELSE 'synced' END"},
            {"ksef_number", "CASE WHEN n % 4 = 1 THEN printf('5260000000-20250101-%06d', n) END"},
            {"is_paid", "n % 3 = 0"},
            {"internal_is_paid", "n % 5 = 0"},
        };
        for (const std::string& column : column_names()) {
            if (column == "id") continue;
            std::string value = column;
            for (const auto& [name, expression] : varied)
                if (name == column) value = expression;
            columns += (columns.empty() ? "" : ", ") + column;
            values += (values.empty() ? "" : ", ") + value;
        }
        run("WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < " +
                std::to_string(kInvoices) + ") INSERT INTO invoices (" + columns + ") SELECT " + values +
                " FROM seq, invoices WHERE invoices.id = ?",
            {a_.received});
        run("INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit, unit_net_price, vat_rate, "
            "net_amount, vat_amount, gross_amount) SELECT id, 1000, printf('Usługa %d', id % 50), 1, 'szt', 10, '23', 10, "
            "2.3, 12.3 FROM invoices WHERE company_id = ? AND id % 5 = 0",
            {a_.id});
        // An internal unit, named by a few invoices.
        run("UPDATE company_config SET podmiot3_filter = 'U1' WHERE id = ?", {a_.id});
        run("INSERT INTO invoice_additional_subjects (invoice_id, name, tax_id_type, tax_id_value, rola) SELECT id, "
            "'Oddział', 'IDWEW', 'U1', CASE direction WHEN 'received' THEN 2 ELSE 5 END FROM invoices WHERE "
            "company_id = ? AND id % 7 = 0",
            {a_.id});
    }

    std::vector<std::string> column_names() const {
        std::vector<std::string> names;
        const auto count = std::stoll(scalar("SELECT COUNT(*) FROM pragma_table_info('invoices')"));
        names.reserve(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i)
            names.push_back(scalar("SELECT name FROM pragma_table_info('invoices') WHERE cid = ?", {i}));
        return names;
    }

    // The envelope text the window's bridge receives.
    std::string bridge_text(const json& args, app_shell::ListForm form = app_shell::ListForm::objects) {
        std::promise<std::string> answer;
        auto future = answer.get_future();
        EXPECT_TRUE(router_->dispatch_envelope(
            "list_invoices", args, [&answer](std::string text) { answer.set_value(std::move(text)); }, form));
        return future.get();
    }
};

struct Case {
    const char* name;
    json args;
    std::size_t at_least;  // rows of the answer; 0 where it refuses
};

// A coded column's indexes read from their text: the same count of base-64 digits a record.
std::vector<std::size_t> code_indexes(const nlohmann::ordered_json& codes, std::size_t count) {
    constexpr std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const auto text = codes.get<std::string>();
    std::vector<std::size_t> indexes;
    if (count == 0) return indexes;
    EXPECT_EQ(text.size() % count, 0U) << text.substr(0, 100);
    const std::size_t width = text.size() / count;
    for (std::size_t r = 0; r < count; ++r) {
        std::size_t index = 0;
        for (std::size_t d = 0; d < width; ++d) index = index * 64 + digits.find(text[r * width + d]);
        indexes.push_back(index);
    }
    return indexes;
}

// Every filter the page sends once.
std::vector<Case> page_filters() {
    const json none = json::object();
    return {
        {"every invoice", {{"showAllUnits", true}}, kInvoices},
        {"the company's unit", none, 100},
        {"issued", {{"direction", "issued"}, {"showAllUnits", true}}, kInvoices / 2},
        {"received", {{"direction", "received"}}, 100},
        {"statuses", {{"ksefStatuses", {"accepted", "synced"}}, {"showAllUnits", true}}, kInvoices / 2},
        {"no status", {{"ksefStatuses", json::array()}, {"showAllUnits", true}}, kInvoices},
        {"number", {{"invoiceNumberSearch", "/0012"}, {"showAllUnits", true}}, 10},
        {"contractor name", {{"contractorSearch", "kontrahent 01"}, {"showAllUnits", true}}, 100},
        {"contractor NIP", {{"contractorSearch", "5260000042"}, {"showAllUnits", true}}, 10},
        {"subject", {{"subjectSearch", "Usługa 1"}, {"showAllUnits", true}}, 10},
        {"free text", {{"freeText", "Usługa 4"}, {"showAllUnits", true}}, 10},
        {"value range", {{"valueFrom", 100.0}, {"valueTo", 2000.5}, {"showAllUnits", true}}, 100},
        {"unpaid", {{"onlyUnpaid", true}, {"showAllUnits", true}}, 1000},
        {"outside KSeF", {{"onlyOutsideKsef", true}, {"showAllUnits", true}}, 1000},
        {"whitelist alerts (unavailable here)", {{"onlyWhitelistAlerts", true}}, 0},
        {"the page's nulls",
         {{"direction", nullptr}, {"ksefStatuses", nullptr}, {"invoiceNumberSearch", nullptr},
          {"contractorSearch", nullptr}, {"subjectSearch", nullptr}, {"freeText", nullptr}, {"valueFrom", nullptr},
          {"valueTo", nullptr}, {"onlyUnpaid", nullptr}, {"onlyOutsideKsef", nullptr}, {"showAllUnits", nullptr},
          {"onlyWhitelistAlerts", nullptr}},
         100},
        {"a refused argument", {{"direction", "sideways"}}, 0},
    };
}

TEST_F(ListReplyTest, TheBridgeTextHoldsTheListsRowsForEveryFilterOfThePage) {
    const std::vector<Case> cases = page_filters();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = app_shell::reply_envelope(call("list_invoices", c.args));
        const std::string text = bridge_text(c.args);
        EXPECT_EQ(text, expected);
        const json reply = json::parse(text);
        if (c.at_least == 0) {
            EXPECT_EQ(reply["ok"], false);
            continue;
        }
        ASSERT_EQ(reply["ok"], true);
        EXPECT_GE(reply["value"].size(), c.at_least);
        // The list's order: newest month date first, then the higher id.
        const json& rows = reply["value"];
        for (std::size_t i = 1; i < rows.size(); ++i) {
            const auto before = std::make_pair(rows[i - 1]["month_assignment_date"].get<std::string>(),
                                               rows[i - 1]["id"].get<std::int64_t>());
            const auto after =
                std::make_pair(rows[i]["month_assignment_date"].get<std::string>(), rows[i]["id"].get<std::int64_t>());
            ASSERT_GT(before, after) << "at row " << i;
        }
    }
}

// The page holds the ids behind its filter and asks for the rows it shows by id: for every
// filter, the ids name the list's rows in order, and the rows by id (as many as one call takes)
// are the list's rows, field for field.
TEST_F(ListReplyTest, TheIdsAndTheRowsByIdAreTheListsRowsForEveryFilterOfThePage) {
    for (const Case& c : page_filters()) {
        SCOPED_TRACE(c.name);
        const auto rows = call("list_invoices", c.args);
        const auto ids = call("list_invoice_ids", c.args);
        if (c.at_least == 0) {
            EXPECT_FALSE(ids.has_value());
            continue;
        }
        ASSERT_TRUE(rows.has_value());
        ASSERT_TRUE(ids.has_value()) << ids.error();
        EXPECT_GE(rows->size(), c.at_least);
        expect_ids_are_the_lists_rows(*ids, *rows);
        const auto listed = read_list_ids(*ids);
        constexpr std::size_t kPart = 2000;
        for (std::size_t at = 0; at < listed.size(); at += kPart) {
            const std::vector<std::int64_t> part(
                listed.begin() + static_cast<std::ptrdiff_t>(at),
                listed.begin() + static_cast<std::ptrdiff_t>(std::min(at + kPart, listed.size())));
            const auto given = call("list_invoices", {{"ids", part}});
            ASSERT_TRUE(given.has_value()) << given.error();
            ASSERT_EQ(given->size(), part.size());
            for (std::size_t r = 0; r < part.size(); ++r)
                ASSERT_EQ((*given)[r], (*rows)[at + r]) << "at row " << at + r;
        }
    }
}

// Each row of a table (under its field list, a coded column read through its list of values)
// is the record's object of the plain reply, in the same order.
void expect_table_holds(const nlohmann::ordered_json& table, const nlohmann::ordered_json& objects,
                        std::size_t at_least) {
    const auto& fields = table["fields"];
    const auto& rows = table["rows"];
    const bool coded = table.contains("values");
    const nlohmann::ordered_json& lists = coded ? table["values"] : nlohmann::ordered_json();
    ASSERT_EQ(rows.size(), objects.size());
    if (coded) {
        ASSERT_EQ(lists.size(), fields.size());
    }
    EXPECT_GE(rows.size(), at_least);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        ASSERT_EQ(rows[r].size(), fields.size());
        nlohmann::ordered_json record = nlohmann::ordered_json::object();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto& value = rows[r][i];
            const auto& key = fields[i].get_ref<const std::string&>();
            record[key] = !coded || lists[i].is_null() ? value : lists[i].at(value.get<std::size_t>());
        }
        ASSERT_EQ(record, objects[r]) << "at row " << r;
    }
}

// The table the page asks for: ASCII, and each row read under the field list is the record's
// object of the list's value, key for key in the same order; refusals as they are.
TEST_F(ListReplyTest, TheTableThePageAsksForHoldsTheSameRecordsForEveryFilterOfThePage) {
    // A few letters beyond ASCII, and one beyond U+FFFF, in the rows.
    run("UPDATE invoices SET contractor_name = 'Zakład Łódź „Żuraw” \xF0\x9F\x98\x80', ksef_send_error = "
        "'Błąd: \"x\"\\n' WHERE company_id = ? AND id % 11 = 0",
        {a_.id});
    for (const Case& c : page_filters()) {
        SCOPED_TRACE(c.name);
        const std::string text = bridge_text(c.args, app_shell::ListForm::table);
        const nlohmann::ordered_json objects = nlohmann::ordered_json::parse(bridge_text(c.args));
        const nlohmann::ordered_json reply = nlohmann::ordered_json::parse(text);
        if (c.at_least == 0) {
            EXPECT_EQ(reply, objects);
            continue;
        }
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char ch) { return ch > 0 && ch < 0x7f; }));
        ASSERT_EQ(reply["ok"], true);
        expect_table_holds(reply["value"], objects["value"], c.at_least);
    }
}

// The coded table the window's page gets: each row read through the value lists is the record's
// object of the list's value, for every filter; refusals as they are.
TEST_F(ListReplyTest, TheCodedTableHoldsTheSameRecordsForEveryFilterOfThePage) {
    run("UPDATE invoices SET contractor_name = 'Zakład Łódź „Żuraw” \xF0\x9F\x98\x80', ksef_send_error = "
        "'Błąd: \"x\"\\n' WHERE company_id = ? AND id % 11 = 0",
        {a_.id});
    for (const Case& c : page_filters()) {
        SCOPED_TRACE(c.name);
        const std::string text = bridge_text(c.args, app_shell::ListForm::coded_table);
        const nlohmann::ordered_json objects = nlohmann::ordered_json::parse(bridge_text(c.args));
        const nlohmann::ordered_json reply = nlohmann::ordered_json::parse(text);
        if (c.at_least == 0) {
            EXPECT_EQ(reply, objects);
            continue;
        }
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char ch) { return ch > 0 && ch < 0x7f; }));
        ASSERT_EQ(reply["ok"], true);
        expect_table_holds(reply["value"], objects["value"], c.at_least);
    }
}

// The columns the window's page keeps: record by record, its fields are those of the record's
// object of the list's value that the page uses, in the same order and with the same values,
// for every filter; refusals as they are.
TEST_F(ListReplyTest, TheColumnsThePageKeepsHoldTheSameRecordsForEveryFilterOfThePage) {
    run("UPDATE invoices SET contractor_name = 'Zakład Łódź „Żuraw” \xF0\x9F\x98\x80', ksef_send_error = "
        "'Błąd: \"x\"\\n' WHERE company_id = ? AND id % 11 = 0",
        {a_.id});
    // The page's fields: what it shows and acts on, nothing it reads from the invoice itself.
    const std::vector<std::string> shown{
        "id",          "direction",   "invoice_type",    "invoice_number", "issue_date", "month_assignment_date",
        "contractor_name", "currency_code", "net_total", "gross_total", "ksef_status", "ksef_number",
        "ksef_send_error", "is_paid", "internal_is_paid", "is_read", "nbp_rate", "has_attachment", "document_kind", "proforma_status", "has_whitelist_alert", "has_number_clash"};
    for (const Case& c : page_filters()) {
        SCOPED_TRACE(c.name);
        const std::string text = bridge_text(c.args, app_shell::ListForm::columns);
        const nlohmann::ordered_json objects = nlohmann::ordered_json::parse(bridge_text(c.args));
        const nlohmann::ordered_json reply = nlohmann::ordered_json::parse(text);
        if (c.at_least == 0) {
            EXPECT_EQ(reply, objects);
            continue;
        }
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char ch) { return ch > 0 && ch < 0x7f; }));
        ASSERT_EQ(reply["ok"], true);
        const auto& table = reply["value"];
        const auto& records = objects["value"];
        ASSERT_EQ(table["fields"], nlohmann::ordered_json(shown));
        ASSERT_EQ(table["count"], records.size());
        ASSERT_EQ(table["columns"].size(), shown.size());
        EXPECT_GE(records.size(), c.at_least);
        for (std::size_t f = 0; f < shown.size(); ++f) {
            const auto& column = table["columns"][f];
            const bool listed = column.is_object();
            // Every value of a listed column once.
            if (listed) {
                const auto& values = column["values"];
                for (std::size_t v = 1; v < values.size(); ++v)
                    for (std::size_t w = 0; w < v; ++w) ASSERT_NE(values[v], values[w]) << shown[f];
            }
            const auto indexes = listed && column.contains("codes") ? code_indexes(column["codes"], records.size())
                                                                    : std::vector<std::size_t>(records.size(), 0);
            for (std::size_t r = 0; r < records.size(); ++r) {
                const auto& value = !listed ? column.at(r) : column["values"].at(indexes[r]);
                ASSERT_EQ(value, records[r].at(shown[f])) << shown[f] << " at row " << r;
            }
        }
    }
}

}  // namespace
}  // namespace fakton::test
