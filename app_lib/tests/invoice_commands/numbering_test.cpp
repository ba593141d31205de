// The number the editor proposes and the duplicate warning, over the company's stored numbers:
// every issued number pushes the proposal on, a draft's too, and nothing is reserved.

#include <gtest/gtest.h>

#include "support/command_db.hpp"

namespace fakton::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

class NumberingTest : public CommandDb {
protected:
    void SetUp() override {
        CommandDb::SetUp();
        year_ = scalar("SELECT strftime('%Y', 'now', 'localtime')");
        run("UPDATE company_config SET next_invoice_sequence = 7, last_sequence_period = ? WHERE id = ?",
            {year_, a_.id});
        number(a_.issued.at("accepted"), "FV/009/" + year_);
        number(a_.issued.at("draft"), "FV/020/" + year_);
    }
    void number(std::int64_t id, const std::string& text) {
        run("UPDATE invoices SET invoice_number = ?, issue_date = ? || '-01-10' WHERE id = ?", {text, year_, id});
    }
    std::string config() const {
        return scalar("SELECT next_invoice_sequence || last_sequence_period || updated_at FROM company_config WHERE "
                      "id = ?",
                      {a_.id});
    }
    std::string year_;
};

TEST_F(NumberingTest, ProposalPassesDraftsAndReservesNothing) {
    const std::string before = config();
    EXPECT_EQ(*call("get_next_invoice_number"), "FV/021/" + year_);
    EXPECT_EQ(*call("get_next_invoice_number", {{"invoiceType", nullptr}}), "FV/021/" + year_);
    EXPECT_EQ(config(), before);
    run("UPDATE company_config SET next_invoice_sequence = 32 WHERE id = ?", {a_.id});
    EXPECT_EQ(*call("get_next_invoice_number", {{"invoiceType", "VAT_CORRECTING"}}), "FV/032/" + year_);
    auto bad = call("get_next_invoice_number", {{"invoiceType", "VAT_KOREKTA"}});
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().get<std::string>().find("`invoiceType`"), std::string::npos) << bad.error();
}

TEST_F(NumberingTest, DuplicateWarningOffersTheNextFreeNumber) {
    const auto taken = a_.issued.at("accepted");
    const json check{{"invoiceNumber", " FV/009/" + year_ + " "}, {"direction", "issued"}};
    auto found = call("check_invoice_duplicate", check);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ((*found)["duplicate"]["id"], taken);
    EXPECT_EQ((*found)["duplicate"]["ksef_status"], "accepted");
    // Free also of the numbers drafts hold, so taking it does not warn again.
    EXPECT_EQ((*found)["suggested_next"], "FV/021/" + year_);

    json editing = check;
    editing["excludeId"] = taken;
    EXPECT_EQ(*call("check_invoice_duplicate", editing), (ordered_json{{"duplicate", nullptr}, {"suggested_next", nullptr}}));
    EXPECT_EQ(*call("check_invoice_duplicate", {{"invoiceNumber", "  "}, {"direction", "issued"}}),
              (ordered_json{{"duplicate", nullptr}, {"suggested_next", nullptr}}));

    // A clash is the same number in the same year among issued invoices, drafts included.
    auto clashes = call("get_invoice_number_clashes", {{"invoiceId", taken}});
    ASSERT_TRUE(clashes.has_value()) << clashes.error();
    EXPECT_EQ(*clashes, ordered_json::array());
    // Only a file from before numbers were unique holds such a pair.
    run("DROP TRIGGER invoices_number_clash_ordinal_reset");
    run("UPDATE invoices SET number_clash_ordinal = 1 WHERE id = ?", {a_.issued.at("rejected")});
    number(a_.issued.at("rejected"), "FV/009/" + year_ + " ");
    clashes = call("get_invoice_number_clashes", {{"invoiceId", taken}});
    ASSERT_EQ(clashes->size(), 1u);
    EXPECT_EQ((*clashes)[0]["id"], a_.issued.at("rejected"));
}

}  // namespace
}  // namespace fakton::test
