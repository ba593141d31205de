// A send under way when the window switches the KSeF environment stops at its next check and
// writes nothing into the new environment's file.

#include <gtest/gtest.h>

#include "app_shell/environment_switch.hpp"
#include "db/pool.hpp"
#include "ksef_send/send_core.hpp"
#include "send_fixture.hpp"
#include "support/sql.hpp"

namespace fakton::send_test {
namespace {

using namespace ksef_send;

class SwitchDuringSend : public SendFixture {};

TEST_F(SwitchDuringSend, TheSendEndsWithTheSwitchNoticeAndLeavesTheNewFileAlone) {
    const std::int64_t id = create_invoice();
    std::optional<util::Result<records::KsefEnvironment>> switched;
    // The window switches during the first wait after the invoice went out.
    clock_->set_on_sleep([&](auto) {
        if (!switched && !sink_.payloads("ksef:send-progress").empty())
            switched = app_shell::switch_environment(*state_, sink_, records::KsefEnvironment::demo);
    });

    auto sent = send_invoice_core(*state_, sink_, state_->environment_generation.load(), company_, id, false);

    ASSERT_TRUE(switched && switched->has_value());
    EXPECT_EQ(sent, std::unexpected(std::string(kEnvironmentChangedDuring)));
    EXPECT_EQ(state_->environment.get(), records::KsefEnvironment::demo);
    // The old file keeps the invoice as it went out; the new one holds nothing of it.
    auto old_file = db::create_pool(dir_.path(), records::KsefEnvironment::test);
    ASSERT_TRUE(old_file) << old_file.error();
    EXPECT_EQ(test::sql_scalar(*old_file, "SELECT ksef_status FROM invoices WHERE id = ?", {id}), "sending");
    for (const char* table : {"invoices", "ksef_session_invoices", "invoice_upo_data"})
        EXPECT_EQ(test::sql_scalar(state_->db(), std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
}

}  // namespace
}  // namespace fakton::send_test
