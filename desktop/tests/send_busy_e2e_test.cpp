// fakton-app sending while another process holds the company's KSeF lease, driven through
// WebKitWebDriver: on every way the page sends (the first send, "Ponów wysyłanie"), the refusal
// after the lease wait is a warning that nothing went out, never a red send error, and the
// invoice keeps its status.

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "app_state/lease.hpp"
#include "commands/invoices/create.hpp"
#include "db/pool.hpp"
#include "nbp/rates.hpp"
#include "support/detail_session.hpp"
#include "support/e2e_files.hpp"
#include "support/invoice_request.hpp"
#include "util/clock.hpp"

namespace fakton::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class DesktopSendBusy : public DetailSession {
protected:
    static void SetUpTestSuite() {
        start([](const fs::path& dir) {
            db_path = dir / "fakton-production.db";
            pool.emplace(seed_company(dir));
            nbp::NbpRates rates(nbp::NbpSettings{.base_address = std::nullopt});
            const auto make = [&](const std::string& buyer) {
                auto made = commands::invoices::create_invoice_core(*pool, rates, 1, test::issued_invoice_request(buyer, local_day(0)));
                EXPECT_TRUE(made) << made.error();
                return made ? made->invoice.invoice.id : 0;
            };
            draft = make("Klient sp. z o.o.");
            rejected = make("Odbiorca S.A.");
        });
        ASSERT_EQ(invoke("ksef_save_token", {{"token", "test-ksef-token"}})["ok"], true);
        sqlite_text(db_path, "UPDATE invoices SET ksef_status = 'rejected', ksef_send_error = 'Błąd 450' WHERE id = " +
                                 std::to_string(rejected));
    }
    static void TearDownTestSuite() {
        stop();
        pool.reset();
    }

    static json notifications() {
        return script("return window.__faktonPage.stores.notificationStore.getState().items.map(i => ({type: i.type, message: i.message}));");
    }

    static inline fs::path db_path;
    static inline std::optional<db::Pool> pool;
    static inline std::int64_t draft = 0;
    static inline std::int64_t rejected = 0;
};

// Each way to send, with the company's lease held by a command-line run (this process).
TEST_F(DesktopSendBusy, ABusyCompanyIsAWarningOnEverySendPath) {
    auto held = app_state::try_acquire(*pool, 1, {"cli", static_cast<std::uint32_t>(::getpid())}, util::real_clock());
    ASSERT_TRUE(held && held->acquired()) << (held ? "held by another" : held.error());
    const std::string holder = "KSeF tej firmy obsługuje teraz ";

    struct Case {
        std::int64_t invoice;
        std::string button;
        std::string status;
    };
    for (const auto& [invoice, button, status] : std::vector<Case>{{draft, "Wyślij do KSeF", "draft"},
                                                                  {rejected, "Ponów wysyłanie", "rejected"}}) {
        SCOPED_TRACE(button);
        open_detail(invoice);
        script("window.__faktonPage.stores.notificationStore.getState().clear?.();");
        ASSERT_TRUE(eventually([&] { return status_shown() == status; }, 60s)) << status_shown();
        click_button(button);
        // The send waits a minute for the lease before it gives up; the rest of the limit is for
        // a machine busy with other work.
        ASSERT_TRUE(toast_shown(holder, 180s)) << app_log();
        json shown;
        for (const auto& item : notifications())
            if (item["message"].get<std::string>().find(holder) != std::string::npos) shown = item;
        EXPECT_EQ(shown["type"], "warning") << notifications();
        EXPECT_EQ(shown["message"].get<std::string>().find("Błąd wysyłki do KSeF"), std::string::npos) << shown;
        for (const auto& item : notifications()) EXPECT_NE(item["type"], "error") << item;
        EXPECT_TRUE(eventually([&] { return status_shown() == status; }, 60s)) << status_shown();
        save_screenshot("send-busy-" + status);
    }
    std::move(held->lease()).release();
}

}  // namespace
}  // namespace fakton::e2e
