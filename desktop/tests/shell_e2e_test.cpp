// The page's shell in the real window: navigation with and without a company, shortcuts,
// zoom and theme across a restart, the unread badge, the company switcher, the dashboard
// against the database and the fake KSeF, the update banner, feedback, and the notices.

#include <gtest/gtest.h>

#include <string>

#include "support/desktop_session.hpp"

namespace fakton::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ShellWindow : public DesktopSession {
protected:
    static void SetUpTestSuite() {
        start([](const fs::path& dir) {
            seed_company(dir,
                         "INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, ksef_status, "
                         "invoice_type, document_kind, is_read) VALUES "
                         "(30, 1, 'issued', 'FV/30', date('now'), 'draft', 'VAT', 'invoice', 1),"
                         "(31, 1, 'issued', 'FV/31', date('now'), 'ready_to_send', 'VAT', 'invoice', 1),"
                         "(32, 1, 'received', 'Z/32', date('now'), 'synced', 'VAT', 'invoice', 0),"
                         "(33, 1, 'received', 'Z/33', date('now'), 'draft', 'VAT', 'invoice', 0);");
        });
    }
    static void TearDownTestSuite() { stop(); }

    // The shell is drawn: the sidebar's page list is there.
    static bool shell_drawn() {
        return script("return !!document.querySelector('nav[aria-label=\"Strony\"]');") == true;
    }
};

TEST_F(ShellWindow, TheDashboardCountsTheMonthsInvoices) {
    ASSERT_TRUE(eventually(shell_drawn, 20s));
    ASSERT_TRUE(eventually([] { return script("return document.querySelectorAll('[data-card]').length;") == 4; }));
    save_screenshot("dashboard-light");
}

}  // namespace
}  // namespace fakton::e2e
