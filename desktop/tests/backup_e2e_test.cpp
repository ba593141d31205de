// The backup archive written from the window: the page follows its progress events and gets
// the path back.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "db/pool.hpp"
#include "support/desktop_session.hpp"

namespace fakton::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The suite shares one app session over a freshly seeded company; the test reads its archive path
// from that session's home directory.
class BackupFile : public DesktopSession {
protected:
    static void SetUpTestSuite() {
        start([](const fs::path& dir) { seed_company(dir); });
    }
    static void TearDownTestSuite() { stop(); }
};

TEST_F(BackupFile, WrittenFromTheWindowWithItsProgress) {
    const fs::path destination = home->path() / "kopia.tar.gz";
    // The export is invoked only after listen has resolved, so the first progress events are not
    // missed. Success and failure both remove the listener and call done with the steps collected
    // so far, so a refused export still shows how far it got.
    const json reply = async_script(
        "const [path, done] = arguments;"
        "const steps = [];"
        "window.__faktonIpc.listen('backup:export-progress', e => steps.push(e.payload.step)).then(stop =>"
        "  window.__faktonIpc.invokeCommand('export_data', {destination: path})"
        "    .then(v => { stop(); done({ok: true, v, steps}); }, e => { stop(); done({ok: false, e, steps}); }));",
        {destination.string()});
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["v"], destination.string());
    // Array equality is exact: a missing, repeated or reordered step fails, and "done" has to come
    // last.
    EXPECT_EQ(reply["steps"], (json{"company", "contractors", "bank_accounts", "invoices", "invoice_links", "products",
                                    "templates", "recurring", "upo_data", "sync_state", "archive", "done"}));
    EXPECT_TRUE(fs::is_regular_file(destination));
}

}  // namespace
}  // namespace fakton::e2e
