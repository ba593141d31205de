// The invoice editor's commands: a foreign-currency invoice saved while NBP is down is kept and
// the window told once; a pro-forma is never edited through the invoice editor.

#include <gtest/gtest.h>

#include <cstdlib>

#include "nbp/rates.hpp"
#include "records/json_record.hpp"
#include "support/command_db.hpp"

namespace fakton::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

class EditorTest : public CommandDb {
protected:
    void SetUp() override {
        // Nothing listens there: every lookup fails at once with a connection error.
        ::setenv(nbp::nbp_base_address_env, "http://127.0.0.1:1", 1);  // NOLINT(concurrency-mt-unsafe): no thread yet
        CommandDb::SetUp();
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's threads have ended
    void TearDown() override { ::unsetenv(nbp::nbp_base_address_env); }

    std::string row_of(std::int64_t id) const {
        return scalar(
            "SELECT invoice_number || '|' || currency_code || '|' || gross_total || '|' || updated_at || "
            "'|' || document_kind FROM invoices WHERE id = ?",
            {id});
    }
};

TEST_F(EditorTest, EuroInvoiceWithNbpDownIsStoredAndReportedOnce) {
    auto p = request();
    p.invoice_number = "FV/EUR/1";
    p.currency_code = "EUR";
    // Rates the parties agreed, so only the NBP rate after the commit is missing.
    p.exchange_rate_info = db::models::ExchangeRateInfo{4.25, "2025-03-11", "049/A/NBP/2025"};
    p.vat_exchange_rate = 4.25;
    auto answer = call("create_invoice", {{"payload", records::to_json_value(p)}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const auto id = (*answer)["invoice"]["id"].get<std::int64_t>();
    EXPECT_EQ((*answer)["invoice"]["currency_code"], "EUR");
    EXPECT_EQ(scalar("SELECT count(*) FROM invoices WHERE id = ? AND company_id = ?", {id, a_.id}), "1");

    const auto missing = sink_->named("invoice:nbp-rate-missing");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].payload["invoice_id"], id);
    EXPECT_EQ(missing[0].payload["invoice_number"], "FV/EUR/1");
    EXPECT_EQ(missing[0].payload["currency_code"], "EUR");
    EXPECT_EQ(missing[0].payload["issue_date"], "2025-03-12");
    // What the window shows: a sentence of the program's own, never the transport's words.
    EXPECT_EQ(missing[0].payload["error"],
              "Nie udało się połączyć z NBP, więc kursu nie pobrano: serwis NBP jest niedostępny albo nie ma "
              "połączenia z internetem. Spróbuj ponownie później.");

    // A PLN invoice tells nothing.
    sink_->clear();
    ASSERT_TRUE(call("create_invoice", {{"payload", records::to_json_value(request())}}).has_value());
    EXPECT_TRUE(sink_->named("invoice:nbp-rate-missing").empty());
}

TEST_F(EditorTest, ProformaIsRefusedAndInvoicesOfOtherCompaniesAreMissing) {
    auto p = request();
    p.invoice_number = "FV/ZMIANA/1";
    const json payload = records::to_json_value(p);
    const std::string proforma_before = row_of(a_.proforma);
    auto refused = call("update_invoice", {{"id", a_.proforma}, {"payload", payload}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Pro-formę edytuje się w zakładce Pro-formy.");
    EXPECT_EQ(row_of(a_.proforma), proforma_before);

    const std::string other_before = row_of(b_.issued.at("draft"));
    auto other = call("update_invoice", {{"id", b_.issued.at("draft")}, {"payload", payload}});
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(row_of(b_.issued.at("draft")), other_before);
    EXPECT_TRUE(sink_->events().empty());

    // The company's own draft takes the edit and the window hears of it.
    auto edited = call("update_invoice", {{"id", a_.issued.at("draft")}, {"payload", payload}});
    ASSERT_TRUE(edited.has_value()) << edited.error();
    EXPECT_EQ((*edited)["invoice"]["invoice_number"], "FV/ZMIANA/1");
    ASSERT_EQ(sink_->named("invoice:updated").size(), 1u);
    EXPECT_EQ(sink_->named("invoice:updated")[0].payload, a_.issued.at("draft"));
}

}  // namespace
}  // namespace fakton::test
