// fakton-app driven end to end: a pro-forma made in the window and paid becomes an invoice, and
// the pro-forma names that invoice afterwards.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "db/pool.hpp"
#include "records/json_record.hpp"
#include "support/desktop_session.hpp"
#include "support/invoice_request.hpp"

namespace fakton::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Starts one app over a data folder seeded with a company and stops it after the suite's last
// test. Its test sends commands through invoke and passes the ids from each reply to the next
// call, so the steps depend on their order.
class DesktopProforma : public DesktopSession {
protected:
    static void SetUpTestSuite() {
        start([](const fs::path& dir) { seed_company(dir); });
    }
    static void TearDownTestSuite() { stop(); }
};

TEST_F(DesktopProforma, AConvertedProformaNamesItsInvoice) {
    const json created =
        invoke("create_proforma",
               {{"payload", records::to_json_value(test::issued_invoice_request("Klient sp. z o.o.", "2026-03-05"))}});
    // Fatal on purpose: the ids below are read from "v", and indexing a const json by a missing
    // key is undefined behaviour.
    ASSERT_EQ(created["ok"], true) << created;
    const auto proforma = created["v"]["invoice"]["id"].get<std::int64_t>();
    EXPECT_EQ(created["v"]["invoice"]["document_kind"], "proforma");
    // rfind from position 0 can match only at the start, so "PF/1/x" gives 0 and "x/PF/1/" gives
    // npos.
    EXPECT_EQ(created["v"]["invoice"]["invoice_number"].get<std::string>().rfind("PF/1/", 0), 0u) << created;

    const json converted =
        invoke("convert_proforma_to_invoice",
               {{"id", proforma}, {"request", {{"target_type", "vat"}, {"payment_date", "2026-03-06"}}}});
    ASSERT_EQ(converted["ok"], true) << converted;
    const auto invoice = converted["v"]["invoice"]["id"].get<std::int64_t>();
    EXPECT_EQ(converted["v"]["invoice"]["parent_proforma_id"], proforma);

    // Only the pro-forma's id goes in, so the invoice has to be found through the link the
    // conversion left.
    const json read = invoke("get_proforma_with_realized_invoice", {{"id", proforma}});
    ASSERT_EQ(read["ok"], true) << read;
    EXPECT_EQ(read["v"]["proforma"]["invoice"]["proforma_status"], "realized");
    EXPECT_EQ(read["v"]["realized_invoice"]["invoice"]["id"], invoice);
    // This date came with the conversion request; the pro-forma was made with 2026-03-05.
    EXPECT_EQ(read["v"]["realized_invoice"]["invoice"]["payment_date"], "2026-03-06");

    // Converted once, it is refused a second time in the coded form.
    const json again = invoke("convert_proforma_to_invoice", {{"id", proforma}, {"request", {{"target_type", "vat"}}}});
    EXPECT_EQ(again["ok"], false);
    EXPECT_EQ(again["e"]["code"], "UNKNOWN") << again;
}

}  // namespace
}  // namespace fakton::e2e
