// The command router: its rows against the page's command catalogue, exact matching, argument
// refusals before a body runs, and a synchronous call that never waits for an asynchronous one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_shell/managed_state.hpp"
#include "app_shell/router.hpp"
#include "app_shell/worker_pool.hpp"
#include "app_state/app_state.hpp"
#include "commands/invoices/dock_badge.hpp"
#include "core_events/sinks.hpp"
#include "ksef_sync/held_failures.hpp"
#include "support/temp_dir.hpp"

namespace fakton::app_shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The page's 191 commands: the 6 that run on the main loop, then the asynchronous ones.
const std::set<std::string> kSyncCommands{"set_dock_badge",  "default_payment_file_name", "open_file_in_viewer",
                                          "reset_usage_tag", "restart_for_update",        "take_corrupt_preferences_notices"};
// A command added to the table must be listed here or in the synchronous set, whichever fits its
// mode, or the table test fails and prints its name.
const std::set<std::string> kAsyncCommands{
    "attach_file_to_invoice", "check_invoice_duplicate", "copy_invoice", "count_invoices_with_attachments",
    "create_invoice", "default_zip_archive_name", "delete_invoice", "export_payment_file", "export_to_zip",
    "fetch_nbp_exchange_rate", "finalize_invoice", "generate_invoice_pdf", "generate_invoice_xml",
    "get_advance_invoices_for_settlement", "get_attachments_dir", "get_correctable_invoices", "get_dashboard_stats",
    "get_invoice", "get_invoice_details", "get_invoice_lines_as_corrected", "get_invoice_number_clashes",
    "get_invoice_upo_file", "get_monthly_amount_summary", "get_next_invoice_number", "get_payment_qr",
    "get_unread_count", "get_xml_content", "list_invoices", "list_invoice_ids", "list_payment_adjustment_suggestions", "mark_invoice_read",
    "mark_invoices_paid",
    "mark_invoices_read", "open_attachment", "parse_invoice_xml", "preview_invoice_pdf", "remove_attachment",
    "set_attachments_dir", "set_invoice_paid", "unfinalize_invoice", "update_invoice", "update_invoice_issue_date",
    "update_invoice_nbp_rate", "assign_pending_name", "background_prompt_status", "daemon_start", "daemon_status",
    "daemon_stop", "delete_profile_route", "dismiss_held_failure", "get_current_environment", "get_send_queue_blocker",
    "get_split_profiles_enabled", "ksef_authenticate", "ksef_check_auth", "ksef_delete_certificate",
    "ksef_fetch_missing_upo", "ksef_get_certificate_status", "ksef_get_last_sync_failures", "ksef_get_outage_status",
    "ksef_get_sync_state", "ksef_get_token_status", "ksef_logout", "ksef_rate_limit_remaining",
    "ksef_refetch_invoice", "ksef_retry_send_invoice", "ksef_save_token", "ksef_send_invoice", "ksef_sync_invoices",
    "ksef_sync_older_invoices", "ksef_upload_certificate", "list_background_states",
    "list_pending_assignment_groups", "list_profile_routes", "preview_backfill_duplicates", "reassign_profile_route",
    "record_background_prompt", "retry_company_background_work", "rewind_ksef_sync", "run_backfill_duplicates",
    "set_background_mode", "set_company_background_enabled", "set_daemon_disabled", "set_split_profiles_enabled",
    "switch_environment", "take_queue_returned_notices", "take_sending_recovery_notice", "check_contractor_duplicate",
    "create_bank_account", "create_company", "create_contractor", "create_product", "delete_bank_account",
    "delete_company", "delete_contractor", "delete_product", "export_config", "get_active_company",
    "get_allowed_currencies", "get_auto_exchange_rate", "get_company_config", "get_company_logo_data_url",
    "get_contractor", "get_due_date_reminder_dismissed", "get_invoice_month_date", "get_product",
    "get_sidebar_logo_data_url", "get_sync_preferences", "import_config", "list_bank_accounts", "list_companies",
    "list_contractors", "list_products", "remove_company_logo", "remove_sidebar_logo", "save_vat_exemption_defaults",
    "set_allowed_currencies", "set_auto_exchange_rate", "set_default_bank_account", "set_due_date_reminder_dismissed",
    "set_invoice_month_date", "set_sync_preferences", "switch_company", "unset_default_bank_account",
    "update_auth_context_idwew", "update_bank_account", "update_company", "update_company_config",
    "update_contractor", "update_invoice_extra_text", "update_payment_qr_on_pdf", "update_podmiot3_filter",
    "update_product", "upload_company_logo", "upload_sidebar_logo", "cancel_proforma", "convert_proforma_to_invoice",
    "create_invoice_template", "create_proforma", "create_recurring_from_invoice", "create_recurring_invoice",
    "delete_invoice_template", "delete_recurring_invoice", "generate_recurring_invoice", "get_invoice_template",
    "get_max_template_payment_days", "get_next_proforma_number", "get_proforma_with_realized_invoice",
    "get_recurring_invoice", "list_invoice_templates", "list_proformas", "list_recurring_invoices",
    "pause_recurring_invoice", "process_due_recurring_invoices", "resume_recurring_invoice",
    "set_max_template_payment_days", "update_invoice_template", "update_proforma", "update_recurring_invoice",
    "check_for_updates", "check_invoice_account_whitelist", "check_invoices_whitelist", "clear_event_log",
    "cli_get_status", "cli_install", "cli_uninstall", "export_data", "get_event_log_config", "get_event_log_size",
    "get_invoice_whitelist", "get_log_tail", "get_mcp_write_settings", "get_webhook_url", "get_whitelist_availability",
    "import_data", "install_update", "preflight_payment_whitelist", "search_company_by_nip", "send_invoice_email",
    "set_event_log_config", "set_mcp_production_writes", "set_webhook_url", "smtp_get_config", "smtp_save_config",
    "smtp_test_connection", "test_webhook"};

// Collects the one answer of a call.
struct Answer {
    // The responder keeps a pointer to this object, so an Answer must stay where it is until the
    // call has been answered. A promise takes one value, so a second answer to the same call would
    // throw.
    std::promise<CommandResult> promise;
    Responder responder() {
        return [this](CommandResult result) { promise.set_value(std::move(result)); };
    }
    CommandResult get() {
        // get_future() may be called once per promise, so get() is for one use and each dispatch
        // needs its own Answer. A synchronous call has already set the value by now, and the
        // future then returns it at once.
        auto future = promise.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        return future.get();
    }
};

// Checks the table in two directions: each row must be a known command of the right mode, and the
// commands named at the end must have a row.
TEST(CommandTable, EveryRowIsAPageCommandWithItsMode) {
    ASSERT_EQ(kSyncCommands.size() + kAsyncCommands.size(), 192u);
    std::set<std::string_view> seen;
    for (const auto& row : command_rows()) {
        EXPECT_TRUE(seen.insert(row.name).second) << row.name << " twice";
        const std::string name(row.name);
        // The bounds are the shortest and longest names in the two sets: "cli_install" has 11
        // characters and "list_payment_adjustment_suggestions" has 35.
        EXPECT_GE(name.size(), 11u);
        EXPECT_LE(name.size(), 35u);
        // The mode picks the set to search, so switching a command between synchronous and
        // asynchronous means moving its name as well.
        if (row.mode == Mode::Sync)
            EXPECT_TRUE(kSyncCommands.contains(name)) << name << " is not a synchronous page command";
        else
            EXPECT_TRUE(kAsyncCommands.contains(name)) << name << " is not an asynchronous page command";
    }
    // The loop above sees only rows that exist and would pass if one were dropped. These names
    // must be present.
    for (const char* built : {"take_corrupt_preferences_notices", "set_dock_badge", "reset_usage_tag",
                              "get_current_environment", "take_queue_returned_notices", "take_sending_recovery_notice",
                              "finalize_invoice", "unfinalize_invoice", "copy_invoice", "ksef_fetch_missing_upo",
                              "get_invoice_upo_file", "ksef_sync_invoices", "ksef_sync_older_invoices", "rewind_ksef_sync",
                              "ksef_refetch_invoice", "ksef_get_last_sync_failures", "delete_invoice",
                              "get_xml_content", "generate_invoice_xml", "generate_invoice_pdf", "preview_invoice_pdf",
                              "parse_invoice_xml", "attach_file_to_invoice", "open_attachment", "remove_attachment",
                              "get_attachments_dir", "set_attachments_dir", "open_file_in_viewer"})
        EXPECT_TRUE(seen.contains(built)) << built;
    for (const char* built :
         {"create_invoice", "update_invoice", "get_next_invoice_number", "list_invoices", "list_invoice_ids",
          "get_monthly_amount_summary",
          "get_dashboard_stats", "get_invoice_number_clashes", "check_invoice_duplicate", "get_invoice",
          "get_invoice_details", "get_invoice_lines_as_corrected", "list_payment_adjustment_suggestions",
          "get_correctable_invoices",
          "get_advance_invoices_for_settlement", "get_unread_count", "mark_invoice_read", "mark_invoices_read",
          "mark_invoices_paid", "set_invoice_paid", "fetch_nbp_exchange_rate", "update_invoice_nbp_rate",
          "update_invoice_issue_date"})
        EXPECT_TRUE(seen.contains(built)) << built;
}

// Each test gets an empty state, and registers only what its commands need.
class RouterTest : public ::testing::Test {
protected:
    // The router is built from the state and the workers, so it comes after them and is destroyed
    // before them. Tests put objects into the state after the router exists, and its commands
    // still find them.
    ManagedState state;
    WorkerPool workers{2};
    Router router{command_rows(), state, workers};
};

// For an unknown name dispatch returns false and leaves the responder alone, so the caller has to
// answer by itself, with command_not_found for the text.
TEST_F(RouterTest, OnlyTheExactNameIsDispatched) {
    // The near misses are another case, a trailing space, a missing last letter, an empty name, 36
    // characters (one more than the longest command) and a plug-in key.
    for (const std::string& near : std::vector<std::string>{"TAKE_CORRUPT_PREFERENCES_NOTICES", "take_corrupt_preferences_notices ",
                                   "take_corrupt_preferences_notice", "", std::string(36, 'a'), "plugin:app|version"}) {
        bool called = false;
        EXPECT_FALSE(router.dispatch(near, json::object(), [&](CommandResult) { called = true; })) << near;
        EXPECT_FALSE(called);
    }
    // The name is quoted unchanged: its trailing space is why two spaces stand before "not found".
    EXPECT_EQ(command_not_found("list_invoices "), "Command list_invoices  not found");
}

// Reading the notices also removes them. The second call answers with an empty array rather than
// null or an error.
TEST_F(RouterTest, NoticesAreTakenOnce) {
    Answer first;
    ASSERT_TRUE(router.dispatch("take_corrupt_preferences_notices", json::object(), first.responder()));
    ASSERT_TRUE(first.get().has_value());
    Answer second;
    router.dispatch("take_corrupt_preferences_notices", json::object(), second.responder());
    EXPECT_EQ(*second.get(), ordered_json::array());
}

TEST_F(RouterTest, BadArgumentsRefuseBeforeTheBodyRuns) {
    std::atomic<int> badge_calls = 0;
    state.put<commands::invoices::BadgeCountShell>(std::make_shared<commands::invoices::BadgeCountShell>(
        [&](const commands::invoices::BadgeCountRequest&) -> util::Result<void> {
            ++badge_calls;
            return {};
        }));
    struct Case {
        const char* command;
        json args;
        const char* expected;
    };
    // Nothing is converted: the text "3" is no count and "7" is no invoice id. The copy_invoice
    // row has a valid invoiceId, so its refusal can only come from issueDate. No AppState is
    // registered, yet the errors name the argument, so arguments are read before the state is
    // needed.
    for (const Case& c : {Case{"set_dock_badge", json::object(), "missing required key count"},
                          Case{"set_dock_badge", {{"count", -1}}, "`count`"},
                          Case{"set_dock_badge", {{"count", "3"}}, "`count`"},
                          Case{"finalize_invoice", {{"invoiceId", "7"}}, "`invoiceId`"},
                          Case{"copy_invoice", {{"invoiceId", 7}, {"issueDate", 5}}, "`issueDate`"}}) {
        Answer answer;
        // A refusal for bad arguments still counts as dispatched: the result is true and the error
        // arrives through the responder.
        ASSERT_TRUE(router.dispatch(c.command, c.args, answer.responder()));
        auto result = answer.get();
        ASSERT_FALSE(result.has_value()) << c.command;
        EXPECT_NE(result.error().get<std::string>().find(c.expected), std::string::npos) << result.error();
    }
    EXPECT_EQ(badge_calls, 0);
    // One good call shows that the counter is really connected; without it, the zero above would
    // prove nothing.
    Answer good;
    router.dispatch("set_dock_badge", {{"count", 3}}, good.responder());
    EXPECT_EQ(*good.get(), ordered_json(nullptr));
    EXPECT_EQ(badge_calls, 1);
}

// Nothing was put into the state, so the command finds no object to work on. The error carries the
// command's name, which tells which call came too early.
TEST_F(RouterTest, StateNotRegisteredYetIsAnErrorNotACrash) {
    Answer answer;
    router.dispatch("get_current_environment", json::object(), answer.responder());
    auto result = answer.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().get<std::string>().find("get_current_environment"), std::string::npos);
}

// Drops each event, for commands that need a sink in the state while the test looks only at their
// answers.
struct NullSink final : core_events::EventSink {
    void emit(records::Event, nlohmann::json) noexcept override {}
};

// Runs whole commands through the router against a real database in a temporary folder, comparing
// both values and error texts.
TEST_F(RouterTest, UpoCommandsReachTheirOperations) {
    test::TempDir dir;
    auto pool = db::create_pool(dir.path(), records::KsefEnvironment::test);
    ASSERT_TRUE(pool) << pool.error();
    // The 1 given here matches the id of the company inserted below and the number passed to
    // hold_failures, so the seeded rows and the held failure are found by the commands.
    state.put<app_state::AppState>(std::shared_ptr<app_state::AppState>(
        app_state::AppState::create(*pool, records::KsefEnvironment::test, dir.path(), 1)));
    state.put<core_events::EventSink>(std::make_shared<NullSink>());
    {
        // The connection lives only in this block, so it is gone before the commands run on the
        // workers and need the pool.
        auto conn = pool->acquire();
        // Invoice 7 serves two cases. Its ksef_number and upo_xml give the file name and content
        // for get_invoice_upo_file, and its direction 'received' makes ksef_fetch_missing_upo
        // refuse.
        conn->db().exec(
            "INSERT INTO company_config (id, company_name, nip) VALUES (1, 'A', '5260250274');"
            "INSERT INTO invoices (id, company_id, invoice_number, issue_date, direction, ksef_status, ksef_number, "
            "upo_xml) VALUES (7, 1, 'FV/7', '2026-01-02', 'received', 'synced', '5260250274-20260102-ABC', '<UPO/>')");
    }
    // A document only a newer version can read, kept listed until the user hides it.
    ksef_sync::hold_failures(
        *pool, 1,
        std::vector{ksef::SyncFailure{
            .kind = ksef::SyncFailureKind::needs_app_update, .file_name = "held.xml", .message = "Nieznany schemat"}});
    struct Case {
        const char* command;
        json args;
        CommandResult expected;
    };
    // The cases share one database and run in this order. The first dismissal of held.xml answers
    // true and removes it, so the same call then answers false. The last sync failures are asked
    // for while the file is still held and are null all the same. The rewind date lies one second
    // before 2026-02-01.
    const Case cases[] = {
        {"get_invoice_upo_file", {{"invoiceId", 7}},
         ordered_json{{"file_name", "UPO_5260250274-20260102-ABC.xml"}, {"xml", "<UPO/>"}}},
        {"get_invoice_upo_file", {{"invoiceId", 8}},
         std::unexpected(json("Faktura nie istnieje lub nie należy do aktywnej firmy"))},
        {"rewind_ksef_sync", {{"targetDate", "2026-01-31T23:59:59Z"}},
         std::unexpected(json("Data 2026-01-31T23:59:59Z jest wcześniejsza niż obowiązkowy start KSeF (2026-02-01). "
                              "Wybierz późniejszą datę."))},
        {"ksef_get_last_sync_failures", json::object(), ordered_json(nullptr)},
        {"dismiss_held_failure", {{"fileName", "held.xml"}}, json(true)},
        {"dismiss_held_failure", {{"fileName", "held.xml"}}, json(false)},
        // A received invoice: refused before anything is contacted.
        {"ksef_fetch_missing_upo", {{"invoiceId", 7}},
         std::unexpected(json("UPO faktury otrzymanej dostaje tylko jej wystawca. Fakturę sprawdzisz linkiem "
                              "\"Weryfikacja faktury w KSeF\"."))},
    };
    for (const Case& c : cases) {
        // A new Answer for each case, since each holds a single result.
        Answer answer;
        ASSERT_TRUE(router.dispatch(c.command, c.args, answer.responder()));
        EXPECT_EQ(answer.get(), c.expected) << c.command << " " << c.args;
    }
    // Invoice 7 exists, but the text "7" is refused with the argument's name and not looked up.
    for (const char* command : {"get_invoice_upo_file", "ksef_fetch_missing_upo"}) {
        Answer answer;
        router.dispatch(command, {{"invoiceId", "7"}}, answer.responder());
        auto result = answer.get();
        ASSERT_FALSE(result) << command;
        EXPECT_NE(result.error().get<std::string>().find("`invoiceId`"), std::string::npos) << result.error();
    }
}

// Holds one asynchronous command on a worker, then makes a synchronous call. Were that call queued
// or made to wait for the first, it would not be answered by the time dispatch returns.
TEST(RouterModes, ASynchronousCallIsNotDelayedByABusyAsynchronousOne) {
    std::promise<void> release;
    // A shared_future can be copied into the row's lambda, and wait() on it works from a const
    // callable.
    std::shared_future<void> released = release.get_future().share();
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id sync_thread;
    // The rows are declared before the router so that they outlive it, as do the state and the
    // workers.
    const CommandRow rows[]{
        {"slow_async_command", Mode::Async, {},
         [released](const ManagedState&, const json&) -> CommandResult {
             // Keeps a worker busy until the test releases it, so the result does not depend on
             // timing or sleeps.
             released.wait();
             return json("slow");
         }},
        {"quick_sync_command", Mode::Sync, {},
         [&](const ManagedState&, const json&) -> CommandResult {
             // Written without a lock, because a synchronous body runs on the thread that called
             // dispatch; the comparison with caller below checks just that.
             sync_thread = std::this_thread::get_id();
             return json("quick");
         }},
    };
    ManagedState state;
    WorkerPool workers(2);
    Router router(rows, state, workers);
    Answer slow;
    ASSERT_TRUE(router.dispatch("slow_async_command", json::object(), slow.responder()));
    // A plain bool is enough, as the responder of a synchronous call runs inside dispatch on this
    // thread.
    bool quick_answered = false;
    ASSERT_TRUE(router.dispatch("quick_sync_command", json::object(), [&](CommandResult r) {
        quick_answered = r.has_value() && *r == "quick";
    }));
    EXPECT_TRUE(quick_answered);  // answered before dispatch returned, on the caller's thread
    EXPECT_EQ(sync_thread, caller);
    // Must come before slow.get(): the slow body waits for this value, so asking first would only
    // run into the time limit.
    release.set_value();
    EXPECT_EQ(*slow.get(), "slow");
}

TEST(ReplyEnvelope, KeepsTheKeyOrderOfTheRecord) {
    // A record's reply travels in its declaration order, not sorted.
    const ordered_json attachment{{"id", 1}, {"invoice_id", 2}, {"attachment_type", "invoice"}};
    // Compared as text, because parsing into json sorts the keys and would hide a wrong order.
    // Sorted, attachment_type would come before id.
    EXPECT_EQ(reply_envelope(attachment),
              R"({"ok":true,"value":{"id":1,"invoice_id":2,"attachment_type":"invoice"}})");
}

TEST(ReplyEnvelope, KeepsACodedErrorAnObject) {
    // Parsed before comparing, so only the content counts here. Success gives ok and value,
    // failure gives ok and error.
    EXPECT_EQ(json::parse(reply_envelope(json{{"a", 1}})), (json{{"ok", true}, {"value", {{"a", 1}}}}));
    EXPECT_EQ(json::parse(reply_envelope(std::unexpected(json("Zły NIP")))), (json{{"ok", false}, {"error", "Zły NIP"}}));
    // An error with a code must reach the page as an object, so that it can read the code. A plain
    // text error, as in the line above, stays a string.
    const json coded{{"code", "NO_ACTIVE_COMPANY"}, {"message", "Brak"}};
    EXPECT_EQ(json::parse(reply_envelope(std::unexpected(coded)))["error"], coded);
}

}  // namespace
}  // namespace fakton::app_shell
