// What a new correction or settlement may refer to: accepted advances not claimed by another
// settlement, found by the contractor's id or its NIP (trimmed in both commands).

#include <gtest/gtest.h>

#include "support/command_db.hpp"

namespace fakton::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

class SettlementTest : public CommandDb {
protected:
    // Gives the ids in the order of the answer, so the comparisons below check the sorting as well
    // as the rows. A refused command is recorded as a failure and yields an empty list, because
    // the rows are read only when there is an answer.
    std::vector<std::int64_t> ids_of(const app_shell::CommandResult& answer) const {
        EXPECT_TRUE(answer.has_value()) << answer.error();
        std::vector<std::int64_t> ids;
        if (answer)
            for (const auto& row : *answer) ids.push_back(row["id"].get<std::int64_t>());
        return ids;
    }
    // Claims an advance for a settlement. The copied number, totals and VAT summary are fixed
    // fillers, as the tests rely on the two ids alone.
    void link(std::int64_t settlement, std::int64_t advance) {
        run("INSERT INTO invoice_advance_links (settlement_invoice_id, advance_invoice_id, advance_vat_summary, "
            "advance_invoice_number, advance_net_total, advance_vat_total, advance_gross_total) VALUES (?, ?, '[]', "
            "'ZAL', 0, 0, 0)",
            {settlement, advance});
    }
};

TEST_F(SettlementTest, AdvancesOfTheContractorNotClaimedElsewhere) {
    const auto accepted = a_.issued.at("accepted");
    const auto synced = a_.issued.at("synced");
    // The pending invoice becomes an advance too, yet no expected list below has it: the type
    // alone does not make an invoice eligible. Company B's rows change the same way and must stay
    // out as well.
    for (std::string_view status : {"accepted", "synced", "pending"})
        run("UPDATE invoices SET invoice_type = 'ADVANCE' WHERE id IN (?, ?)",
            {a_.issued.at(std::string(status)), b_.issued.at(std::string(status))});
    run("UPDATE invoices SET issue_date = '2025-03-20' WHERE id = ?", {synced});
    const auto settlement = a_.issued.at("draft");
    link(settlement, accepted);

    const json by_nip{{"contractorNip", " 1234563218 "}};
    EXPECT_EQ(ids_of(call("get_advance_invoices_for_settlement", by_nip)), std::vector<std::int64_t>{synced});
    json editing = by_nip;
    // The settlement being edited gets its own advance back, so both ids are offered.
    editing["excludeSettlementId"] = settlement;
    EXPECT_EQ(ids_of(call("get_advance_invoices_for_settlement", editing)),
              (std::vector<std::int64_t>{synced, accepted}));
    // With any other id the claim holds again and the accepted advance drops out.
    editing["excludeSettlementId"] = settlement + 1000;
    EXPECT_EQ(ids_of(call("get_advance_invoices_for_settlement", editing)), std::vector<std::int64_t>{synced});

    auto offered = call("get_advance_invoices_for_settlement", by_nip);
    ASSERT_TRUE(offered.has_value());
    const auto& vat = (*offered)[0]["vat_summary"];
    ASSERT_EQ(vat.size(), 1u) << *offered;
    EXPECT_EQ(vat[0]["vat_amount"], 23.0);

    // The same padded NIP finds the correction candidates, the advances among them.
    const auto correctable = ids_of(call("get_correctable_invoices", by_nip));
    EXPECT_EQ(correctable.size(), 3u);  // pending, accepted and synced

    // A NIP of blanks is trimmed to nothing and must be refused exactly like a missing one.
    for (const json& args : {json{{"contractorNip", "   "}}, json::object()})
        for (const char* command : {"get_advance_invoices_for_settlement", "get_correctable_invoices"}) {
            auto refused = call(command, args);
            ASSERT_FALSE(refused.has_value()) << command;
            EXPECT_EQ(refused.error(), "Wymagany contractor_id lub contractor_nip");
        }
}

}  // namespace
}  // namespace fakton::test
