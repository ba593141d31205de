// The report tools against a small hand-computed fixture, and the NBP rate tool on the
// loopback NBP fake.

#include <ctime>

#include <gtest/gtest.h>

#include "cli/registry/registry.hpp"
#include "cli_fixture.hpp"
#include "nbp/rates.hpp"
#include "support/fake_nbp.hpp"

namespace fakton::test {
namespace {

using namespace fakton::cli::registry;

// Some tool names have two entries that differ in exposure, so the name alone does not identify
// one. Returns nullptr when no entry has this combination, which call() uses to choose between
// them.
const Entry* by_name(std::string_view name, Exposure exposure) {
    for (const Entry* e : all())
        if (e->name() == name && e->exposure() == exposure) return e;
    return nullptr;
}

// Adds rows straight to the test machine's database and runs the tools in two ways: as subcommands
// and, through call(), as an agent would.
class Reports : public CliTest {
protected:
    // One invoice row of the company.
    void add(const std::string& direction, const std::string& status, const std::string& issue_date,
             const std::string& currency, double gross, const std::string& nbp_rate = "NULL",
             const std::string& sale_date = "NULL") {
        // sale_date and nbp_rate go into the SQL as they stand, so that NULL can be passed bare; a
        // date must therefore bring its own quotes, as in "'2026-02-27'". The gross is split at a
        // 23% rate: 123 becomes 100 net and 23 VAT. The counter gives each row a number of its own
        // (N1, N2 and so on).
        machine_.exec("INSERT INTO invoices (company_id, invoice_number, issue_date, sale_date, direction, ksef_status, "
                      "currency_code, net_total, vat_total, gross_total, nbp_rate) VALUES (" +
                      std::to_string(company_) + ", 'N" + std::to_string(++counter_) + "', '" + issue_date + "', " +
                      sale_date + ", '" + direction + "', '" + status + "', '" + currency + "', " +
                      std::to_string(gross / 1.23) + ", " + std::to_string(gross - gross / 1.23) + ", " +
                      std::to_string(gross) + ", " + nbp_rate + ")");
    }
    // Runs a tool to its end: prepare_mcp reads the arguments and returns a handler, which is then
    // called while ctx is still in scope. A refusal by the reader is reduced to its message, so
    // tests see it in the same form as a handler's error.
    util::Result<nlohmann::json> call(std::string_view tool, const nlohmann::json& args, nbp::NbpRates& nbp) {
        // Kept in a member so that the path lives as long as the fixture.
        data_dir_ = machine_.data_dir();
        Ctx ctx{.data_dir = data_dir_, .company_id = company_, .pool = machine_.pool(), .nbp = nbp, .via_mcp = true};
        // Prefers the entry meant for agents alone and falls back to the shared one. A tool with
        // neither exposure cannot be called through this helper.
        auto handler = by_name(tool, Exposure::mcp_only) ? by_name(tool, Exposure::mcp_only)->prepare_mcp(ctx, args)
                                                         : by_name(tool, Exposure::both)->prepare_mcp(ctx, args);
        if (!handler) return std::unexpected(handler.error().message);
        return (*handler)();
    }

    int counter_ = 0;
    std::filesystem::path data_dir_;
    // Has no base address; it fills the context for the tools here that are not meant to fetch a
    // rate.
    nbp::NbpRates no_rates_{nbp::NbpSettings{.base_address = std::nullopt}};
};

// The rows are chosen so that each wrongly counted one would change a total: the excluded amounts
// differ clearly from the expected sums.
TEST_F(Reports, MonthlySummaryCountsAcceptedDocumentsOnly) {
    add("issued", "accepted", "2026-02-03", "PLN", 123);
    add("issued", "synced", "2026-02-27", "PLN", 246);
    add("issued", "draft", "2026-02-10", "PLN", 1000);      // not counted
    add("issued", "local", "2026-02-10", "PLN", 1000);      // issued locally: not counted
    add("received", "local", "2026-02-11", "PLN", 61.5);    // received locally: counted
    add("issued", "accepted", "2026-02-12", "EUR", 100, "4.25");
    add("issued", "accepted", "2026-02-13", "USD", 10);    // no rate: the USD group has no PLN value
    add("issued", "accepted", "2026-03-01", "PLN", 500);    // another month
    const auto feb = data({"monthly-summary", "--month", "2026-02"});
    // 425 is the EUR invoice converted, 100 at 4.25. The USD invoice has no rate, so it adds
    // nothing to this sum and is reported in the missing count instead.
    EXPECT_DOUBLE_EQ(feb["issued_gross_pln"].get<double>(), 123 + 246 + 425);
    EXPECT_EQ(feb["issued_missing_rate_count"], 1);
    EXPECT_DOUBLE_EQ(feb["received_gross_pln"].get<double>(), 61.5);
    // The groups come sorted by currency code, so the indexes below stand for EUR, PLN and USD.
    // The size is asserted first because they are read by position.
    ASSERT_EQ(feb["issued_by_currency"].size(), 3u);
    EXPECT_EQ(feb["issued_by_currency"][0]["currency_code"], "EUR");
    EXPECT_EQ(feb["issued_by_currency"][1]["currency_code"], "PLN");
    // 369 is 123 + 246, the two issued PLN invoices of February that count.
    EXPECT_DOUBLE_EQ(feb["issued_by_currency"][1]["gross_total"].get<double>(), 369);
    // A group without a rate gives null, which keeps an unknown value apart from zero.
    EXPECT_TRUE(feb["issued_by_currency"][2]["gross_pln"].is_null());
    // The alias and the MCP entry must give the same JSON as the subcommand, although the agent
    // passes year and month as two integers instead of one text.
    EXPECT_EQ(data({"summary", "--month", "2026-02"}), feb);
    EXPECT_EQ((*call("monthly_summary", {{"year", 2026}, {"month", 2}}, no_rates_)), feb);

    struct Case {
        nlohmann::json args;
        std::string error;
    };
    // The first case breaks both limits and expects the month's message, which fixes the order of
    // the checks. The third has the lowest allowed year, so only its month is at fault.
    for (const Case& c : {Case{{{"year", 1999}, {"month", 13}}, "Niepoprawny miesiąc: 13. Oczekiwana wartość 1-12."},
                          Case{{{"year", 2101}, {"month", 1}}, "Niepoprawny rok: 2101. Oczekiwana wartość 2000-2100."},
                          Case{{{"year", 2000}, {"month", 0}}, "Niepoprawny miesiąc: 0. Oczekiwana wartość 1-12."},
                          Case{{{"month", 1}}, "failed to deserialize parameters: Brak wymaganego pola „year”."}}) {
        auto result = call("monthly_summary", c.args, no_rates_);
        ASSERT_FALSE(result) << c.args;
        EXPECT_EQ(result.error(), c.error);
    }
    // Both upper limits are inclusive.
    EXPECT_TRUE(call("monthly_summary", {{"year", 2100}, {"month", 12}}, no_rates_));
    // The command line takes the month as one text and so has its own message. The error is read
    // as JSON from standard output.
    const auto bad = machine_.run({"--env", "test", "monthly-summary", "--month", "2026-13"});
    EXPECT_EQ(stdout_json(bad)["error"], "Niepoprawny format miesiąca: '2026-13'. Oczekiwany: YYYY-MM (miesiąc spoza zakresu 01-12)");

    // By sale date, an invoice issued in March but sold in February moves to February.
    add("issued", "accepted", "2026-03-02", "PLN", 10, "NULL", "'2026-02-27'");
    // Still 123 + 246 + 425 = 794: as long as the preference is unset the issue date decides, and
    // the new invoice belongs to March.
    EXPECT_DOUBLE_EQ(data({"monthly-summary", "--month", "2026-02"})["issued_gross_pln"].get<double>(), 794);
    machine_.exec("INSERT OR REPLACE INTO app_preferences (key, value) VALUES ('invoice_month_date', 'sale')");
    // Now 794 + 10. The other February rows have no sale date and are still counted, so a missing
    // sale date must not drop an invoice.
    EXPECT_DOUBLE_EQ(data({"monthly-summary", "--month", "2026-02"})["issued_gross_pln"].get<double>(), 804);
}

// Checks the dashboard counts, then the status report on the same rows, then the list of
// templates, which starts empty.
TEST_F(Reports, DashboardStatusAndTemplates) {
    // This month by the machine's local clock.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // Room for the ten characters of the date and the terminating zero.
    char this_month[16];
    // The day is a literal 01, which exists in every month.
    std::strftime(this_month, sizeof this_month, "%Y-%m-01", &local);
    add("issued", "draft", this_month, "PLN", 1);
    add("issued", "ready_to_send", this_month, "PLN", 1);
    add("received", "ready_to_send", this_month, "PLN", 1);
    add("received", "draft", this_month, "PLN", 1);
    add("issued", "draft", "2000-01-01", "PLN", 1);
    // Both figures for this month leave out the row from 2000. Both ready_to_send rows count, the
    // received one included, yet only one of the three drafts does, so drafts is narrower than the
    // status alone.
    EXPECT_EQ(data({"dashboard"}), (nlohmann::json{{"issued_this_month", 2}, {"received_this_month", 2},
                                                   {"drafts", 1}, {"ready_to_send", 2}}));

    const auto status = data({"status"});
    EXPECT_EQ(status["environment"], "test");
    // Counts all five rows, whatever their date, direction or status.
    EXPECT_EQ(status["invoice_count"], 5);
    EXPECT_EQ(status["company"]["company_name"], "Firma");
    // Looks for the directory within the path, which leaves the name of the database file open.
    EXPECT_NE(status["db_path"].get<std::string>().find(machine_.data_dir().string()), std::string::npos);

    EXPECT_EQ(data({"list-templates"}), nlohmann::json::array());
    const std::string c = std::to_string(company_);
    // Zeta goes in before Alfa, so insertion order and name order differ and the check below
    // proves the sorting. The third template is inactive and must not be listed.
    machine_.exec("INSERT INTO invoice_templates (company_id, name) VALUES (" + c + ", 'Zeta')");
    machine_.exec("INSERT INTO invoice_templates (company_id, name) VALUES (" + c + ", 'Alfa')");
    machine_.exec("INSERT INTO invoice_templates (company_id, name, is_active) VALUES (" + c + ", 'Stary', 0)");
    const auto templates = data({"list-templates"});
    ASSERT_EQ(templates.size(), 2u);
    EXPECT_EQ(templates[0]["name"], "Alfa");
    EXPECT_EQ(templates[1]["name"], "Zeta");
}

// Covers a date without a published rate, then two requests that are refused because of their
// arguments.
TEST_F(Reports, FetchNbpRateOnTheLoopbackFake) {
    FakeNbp fake;
    // Replies are given in this order: the first query finds no rate and the second does. That
    // makes the tool look further back, from the requested 8 March 2026, a Sunday, to the table of
    // Friday the 6th.
    fake.script({NbpReply::status_only(404), NbpReply::rate("USD", "2026-03-06", 3.9876, "046/A/NBP/2026")});
    nbp::NbpRates rates(nbp::NbpSettings{.base_address = fake.base_address()});
    // The code is passed in lower case on purpose; it has to be accepted like USD.
    auto rate = call("fetch_nbp_rate", {{"currency_code", "usd"}, {"date", "2026-03-08"}}, rates);
    ASSERT_TRUE(rate) << rate.error();
    // The result carries the date of the table that was found, not the date that was asked for.
    EXPECT_EQ(*rate, (nlohmann::json{{"date", "2026-03-06"}, {"rate", 3.9876}, {"table_no", "046/A/NBP/2026"}}));
    // Counted before the calls below, so the two requests belong to this one fetch.
    EXPECT_EQ(fake.request_count(), 2u);
    EXPECT_EQ(call("fetch_nbp_rate", {{"currency_code", "USD"}}, rates).error(),
              "failed to deserialize parameters: Brak wymaganego pola „date”.");
    // The złoty needs no exchange rate, in lower case either. Both scripted replies are used up by
    // now, so the message cannot come from one of them.
    EXPECT_EQ(call("fetch_nbp_rate", {{"currency_code", "pln"}, {"date", "2026-03-08"}}, rates).error(),
              "Kurs wymiany nie jest wymagany dla PLN");
}

}  // namespace
}  // namespace fakton::test
