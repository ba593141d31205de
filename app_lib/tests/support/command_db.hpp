#pragma once

// The desktop commands against a real environment database: two companies, each holding an
// issued invoice in every KSeF status, a pending pro-forma and a received invoice (all made by
// the creation core, so their documents can be written), with the window shell's managed
// state as the desktop registers it — the shared state, a recording event sink, a recording
// window emitter, a recording file opener and the shell's file scope — and the real command
// router over it.
// Company A is the active one. The cache directory points into the fixture's folder.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_shell/managed_state.hpp"
#include "app_shell/permissions.hpp"
#include "app_shell/router.hpp"
#include "app_shell/worker_pool.hpp"
#include "app_state/app_state.hpp"
#include "db/models/invoice_payload.hpp"
#include "support/recording_emitter.hpp"
#include "support/recording_opener.hpp"
#include "support/recording_sink.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace fakton::test {

class CommandDb : public ::testing::Test {
public:
    // Every status an invoice can be stored in.
    static constexpr std::array<std::string_view, 8> kStatuses{"draft",   "local",    "ready_to_send", "sending",
                                                               "pending", "accepted", "synced",        "rejected"};

    struct Company {
        std::int64_t id = 0;
        std::string nip;
        std::map<std::string, std::int64_t, std::less<>> issued;  // by status
        std::int64_t proforma = 0;                                // pending
        std::int64_t received = 0;                                // local
    };

protected:
    void SetUp() override;

    app_state::AppState& state() { return *state_; }
    const db::Pool& pool() const { return *pool_; }
    // The application data directory of the state (the database, the attachments folder).
    std::filesystem::path data_dir() const { return dir_.path() / "data"; }
    // The application's cache directory, where previews go.
    std::filesystem::path cache_dir() const;

    // The command through the router as the page calls it; waits for its one answer.
    app_shell::CommandResult call(std::string_view command, const nlohmann::json& args = nlohmann::json::object());

    std::int64_t run(const std::string& sql, const std::vector<SqlValue>& values = {}) const;
    std::string scalar(const std::string& sql, const std::vector<SqlValue>& values = {}) const;

    // An issued VAT invoice of the company with one line of 100.00 at 23 %, a complete buyer.
    db::models::CreateInvoicePayload request() const;
    // Made by the creation core as a draft of the company; fails the test on an error.
    std::int64_t add_draft(std::int64_t company);
    std::string status_of(std::int64_t invoice_id) const;

    test::TempDir dir_;
    std::optional<db::Pool> pool_;
    std::shared_ptr<app_state::AppState> state_;
    std::shared_ptr<test_support::RecordingSink> sink_ = std::make_shared<test_support::RecordingSink>();
    std::shared_ptr<test_support::RecordingEmitter> window_ = std::make_shared<test_support::RecordingEmitter>();
    std::shared_ptr<test_support::RecordingOpener> opener_ = std::make_shared<test_support::RecordingOpener>();
    // The window shell's file scope over the fixture's folders.
    std::shared_ptr<app_shell::FileScope> scope_;
    app_shell::ManagedState managed_;
    std::unique_ptr<app_shell::WorkerPool> workers_;
    std::unique_ptr<app_shell::Router> router_;
    Company a_;
    Company b_;

private:
    Company add_company(const std::string& name, const std::string& nip, const std::string& environment);
};

}  // namespace fakton::test
