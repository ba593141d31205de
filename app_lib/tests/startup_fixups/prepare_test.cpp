// Start-up preparation on a real database: the queue check sends back only queued issued
// corrections without a corrected invoice, once, and the window takes the notice once.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "app_shell/managed_state.hpp"
#include "startup_fixups/prepare.hpp"
#include "app_shell/router.hpp"
#include "app_shell/worker_pool.hpp"
#include "app_state/app_state.hpp"
#include "db/pool.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "usage/usage.hpp"

namespace fakton::startup_fixups {
namespace {

// The window takes the parked notices through its command router.
using namespace app_shell;

using nlohmann::json;

// One row for seed(). The defaults describe an issued ordinary invoice, so a row spells out
// direction or kind only when that field is what should keep it out of the check.
struct Invoice {
    std::int64_t id;
    const char* type;
    const char* status;
    const char* direction = "issued";
    const char* kind = "invoice";
};

// Creates the production database in dir and fills it. It returns void because ASSERT_TRUE needs
// that; a failed assertion leaves only this function, not the calling test. The pool is local, so
// each test opens its own on the same directory afterwards.
void seed(const std::filesystem::path& dir) {
    auto pool = db::create_pool(dir, records::KsefEnvironment::production);
    ASSERT_TRUE(pool) << pool.error();
    auto conn = *pool->acquire();
    conn.db().exec("INSERT INTO company_config (id, company_name, nip, is_active) VALUES (1, 'Firma', '5260250274', 1)");
    const Invoice invoices[]{
        {10, "VAT_CORRECTING", "ready_to_send"},                   // no link: goes back
        {11, "VAT_CORRECTING", "ready_to_send"},                   // linked to 12: stays
        {12, "VAT", "ready_to_send"},                              // not a correction
        {13, "ADVANCE_CORRECTING", "draft"},                       // not queued
        {14, "VAT_CORRECTING", "ready_to_send", "received"},       // received
        {15, "VAT_CORRECTING", "ready_to_send", "issued", "proforma"},
        {16, "SETTLEMENT_CORRECTING", "ready_to_send"},            // no link: goes back
    };
    for (const auto& invoice : invoices) {
        SQLite::Statement insert(conn.db(),
                                 "INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, "
                                 "ksef_status, invoice_type, document_kind) VALUES (?, 1, ?, ?, '2026-03-01', ?, ?, ?)");
        // Bind positions count only the question marks. company_id is the literal 1 in the SQL, so
        // position 2 is direction, not the company; for id 10 position 3 becomes "FV/10".
        insert.bind(1, invoice.id);
        insert.bind(2, invoice.direction);
        insert.bind(3, "FV/" + std::to_string(invoice.id));
        insert.bind(4, invoice.status);
        insert.bind(5, invoice.type);
        insert.bind(6, invoice.kind);
        insert.exec();
    }
    // Invoice 11 gets the only link, which makes it differ from 10 in nothing else that the check
    // could go by.
    conn.db().exec("INSERT INTO invoice_correction_links (correction_invoice_id, original_invoice_id, original_invoice_number, original_issue_date) VALUES (11, 12, 'FV/12', '2026-03-01')");
}

// Reads the status straight from the table, and the stored send error too when error is given. A
// NULL error column comes back as an empty string. The id must be one that seed() inserted, since
// the columns are read without looking at whether a row was found.
std::string status_of(const db::Pool& pool, std::int64_t id, std::string* error = nullptr) {
    auto conn = *pool.acquire();
    SQLite::Statement st(conn.db(), "SELECT ksef_status, ksef_send_error FROM invoices WHERE id = ?");
    st.bind(1, id);
    st.executeStep();
    if (error != nullptr) *error = st.getColumn(1).isNull() ? "" : st.getColumn(1).getString();
    return st.getColumn(0).getString();
}

TEST(QueueCheck, SendsBackOnlyUnlinkedIssuedCorrectionsOnce) {
    test::TempDir dir;
    seed(dir.path());
    auto pool = db::create_pool(dir.path(), records::KsefEnvironment::production);
    ASSERT_TRUE(pool);
    test::LogCapture capture;
    const auto returned = return_unlinked_queued_corrections(*pool);
    // Fatal on purpose: the lines below index returned[0] and returned[1].
    ASSERT_EQ(returned.size(), 2u);
    EXPECT_EQ(returned[0].invoice_id, 10);
    EXPECT_EQ(returned[0].invoice_number, "FV/10");
    EXPECT_NE(returned[0].reason.find("Korekta FV/10 nie wskazuje faktury korygowanej"), std::string::npos);
    EXPECT_EQ(returned[1].invoice_id, 16);
    std::string stored_reason;
    EXPECT_EQ(status_of(*pool, 10, &stored_reason), "draft");
    // The reason handed to the caller and the one saved on the invoice must be the same text.
    EXPECT_EQ(stored_reason, returned[0].reason);
    // 13 is left out because it was seeded as a draft, so its status could not show whether the
    // check touched it.
    for (std::int64_t stays : {11, 12, 14, 15}) EXPECT_EQ(status_of(*pool, stays), "ready_to_send") << stays;
    EXPECT_TRUE(capture.contains("app_lib::db::maintenance",
                                 "Sprawdzenie kolejki wysyłki przy starcie: korekta FV/10 (id=10) bez faktury "
                                 "korygowanej wróciła do szkicu"));
    // 10 and 16 are drafts by now, so a second run finds nothing queued without a link.
    EXPECT_TRUE(return_unlinked_queued_corrections(*pool).empty());
}

TEST(QueueCheck, AnUnreadableTypeIsSkippedAndTheRestChecked) {
    test::TempDir dir;
    seed(dir.path());
    auto pool = db::create_pool(dir.path(), records::KsefEnvironment::production);
    ASSERT_TRUE(pool);
    {
        auto conn = *pool->acquire();
        conn.db().exec("PRAGMA ignore_check_constraints = ON; UPDATE invoices SET invoice_type = 'ODD' WHERE id = 10");
    }
    test::LogCapture capture;
    const auto returned = return_unlinked_queued_corrections(*pool);
    // Of the two unlinked corrections, 10 now has the unreadable type, so only 16 is returned.
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned[0].invoice_id, 16);
    EXPECT_TRUE(capture.contains("app_lib::db::maintenance", "faktura id=10 pominięta"));
}

// Turns the router's callback into a blocking call. The responder captures this, so the Answer
// must stay alive and in place until the reply arrives. It serves one dispatch: a promise can be
// set once and its future taken once.
struct Answer {
    std::promise<CommandResult> promise;
    Responder responder() {
        return [this](CommandResult result) { promise.set_value(std::move(result)); };
    }
    CommandResult get() { return promise.get_future().get(); }
};

TEST(Prepare, BuildsTheStateWithTheNoticesParkedForOneTake) {
    test::TempDir dir;
    seed(dir.path());
    auto state = prepare(dir.path(), "gui", records::KsefEnvironment::production);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)->company_id(), 1);
    EXPECT_EQ((*state)->process_name(), "gui");

    ManagedState managed;
    managed.put<app_state::AppState>(*state);
    WorkerPool workers(1);
    Router router(command_rows(), managed, workers);
    Answer first;
    router.dispatch("take_queue_returned_notices", json::object(), first.responder());
    const json taken = *first.get();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0]["invoice_id"], 10);
    // Plain json keeps object keys sorted, so begin() is the alphabetically smallest key, and
    // "invoice_id" sorts ahead of "invoice_number".
    EXPECT_EQ(taken[0].begin().key(), "invoice_id");
    Answer second;
    router.dispatch("take_queue_returned_notices", json::object(), second.responder());
    // The first take emptied the parked notices; a later one gets an empty array, not null or an
    // error.
    EXPECT_EQ(*second.get(), nlohmann::ordered_json::array());
    Answer environment;
    router.dispatch("get_current_environment", json::object(), environment.responder());
    EXPECT_EQ(*environment.get(), "production");
}

TEST(Prepare, ADatabaseThatCannotOpenIsTheError) {
    test::TempDir dir;
    // A directory sitting under the database's file name makes SQLite fail to open it.
    std::filesystem::create_directory(dir / "fakton-production.db");
    EXPECT_FALSE(prepare(dir.path(), "gui", records::KsefEnvironment::production).has_value());
}

TEST(ResetUsageTag, ReplacesTheTagOnDiskAndInMemory) {
    test::TempDir dir;
    auto state = prepare(dir.path(), "gui", records::KsefEnvironment::demo);
    ASSERT_TRUE(state);
    // Shared ownership lets the test look at the same object that the command changes through
    // managed.
    auto info = std::make_shared<usage::UsageInfo>(usage::init(dir.path(), FAKTON_VERSION));
    const std::string before = info->install_tag();
    ManagedState managed;
    managed.put<app_state::AppState>(*state);
    managed.put<usage::UsageInfo>(info);
    WorkerPool workers(1);
    Router router(command_rows(), managed, workers);
    Answer answer;
    router.dispatch("reset_usage_tag", json::object(), answer.responder());
    // get() also waits for the command to finish, so the checks below see its result.
    EXPECT_EQ(*answer.get(), nlohmann::ordered_json(nullptr));
    EXPECT_NE(info->install_tag(), before);
    // Reads the tag again from disk, to show that file and memory agree.
    EXPECT_EQ(usage::read_install_tag(dir.path()), info->install_tag());
    EXPECT_EQ(info->event(), "install");
}

TEST(ExitCheckpoint, WithoutStateOnlyWarns) {
    test::LogCapture capture;
    // A null state must be tolerated here: the call returns after logging the warning.
    checkpoint_database_on_exit(nullptr);
    EXPECT_TRUE(capture.contains("app_lib::startup",
                                 "Wyjście bez checkpointu WAL: brak AppState (start nie doszedł do bazy)"));
}

}  // namespace
}  // namespace fakton::startup_fixups
