/*
 * Offers the run of due recurring invoices as an MCP tool. process_recurring_route pairs the
 * tool's record with its handler, process_recurring. The handler takes a snapshot of the session,
 * checks the arguments and the company, runs the schedules and turns the results into one JSON
 * report.
 */
#include "cli/mcp/recurring_tool.hpp"

#include <algorithm>

#include "cli/mcp/routes.hpp"
#include "cli/registry/params.hpp"
#include "cli/mcp/server.hpp"
#include "commands/recurring.hpp"
#include "daemon/control.hpp"

namespace fakton::cli::mcp {

namespace {

namespace core = commands::recurring;

// This text promises the client the members and the error rule that process_recurring produces, so
// a change to either has to be made in both.
constexpr std::string_view kDescription =
    "Process all due recurring invoices — generates invoices for all schedules past their next_occurrence_date "
    "(Przetwórz zaległe faktury cykliczne). Returns `{ ok, generated_count, failed_count, generated: [...], failed: "
    "[...] }`: ALWAYS check `ok` and report every entry of `failed` (each has `recurring_id`, `recurring_name`, "
    "`error`) to the user — a schedule that failed got no invoice and may have been paused. A `generated` entry may "
    "carry `nbp_rate_missing` (foreign-currency invoice saved without the NBP rate for PLN totals, #994): mention it "
    "too, the invoice exists and the rate is filled at the next launch of the app. A run where some schedules "
    "succeeded and some failed is a success result with `ok: false`; the result is an error only when nothing was "
    "generated and at least one schedule failed. ⚠️ When the current environment is `production`, you MUST confirm "
    "with the user before calling this tool. Call `get_environment` first if unsure which environment is active or "
    "which company is selected (the active company can change mid-session via `switch_company`).\n"
    "A `generated` entry may also carry `warnings` (#1379): the invoice exists and\n"
    "`ok` stays true, but a write after creating it failed (e.g. it stayed a draft\n"
    "and will not be sent to KSeF on its own). Relay every warning to the user and\n"
    "do not generate that invoice again.";

// Arguments that can't be read leave as std::unexpected; the other failures are returned as an
// error result.
CallOutcome process_recurring(ToolCall& call) {
    FaktonMcpService& service = call.service;
    // The pool, company and environment all come from this one snapshot, so the run, the report
    // and the notification concern the same company.
    auto snapshot = service.current_snapshot();
    if (!snapshot) return error_result(std::move(snapshot.error()));
    if (auto args = read_arguments<registry::NoParams>(call); !args) return std::unexpected(std::move(args.error()));
    // It writes invoices, so a company deactivated in the desktop meanwhile takes none.
    if (auto refused = inactive_company_refusal(*snapshot)) return error_result(std::move(*refused));
    auto results = core::process_due_recurring_invoices_core(snapshot->pool, service.nbp(), snapshot->company_id,
                                                             core::format_schedule_date(core::local_today()));
    if (!results) return error_result(std::move(results.error()));
    // Sent even when every schedule failed, since a failure may have paused a schedule; with no
    // results there is nothing to announce.
    if (!results->empty()) daemon::control::notify_data_changed(service.data_dir(), snapshot->env);
    // Has to be computed before the results are moved into the report below. It is also true for
    // an empty run, which is why the error flag needs a failed entry as well: 0 generated and 0
    // failed is a success, 0 and 2 an error, 1 and 1 a success with `ok` false.
    const bool none_generated = std::none_of(results->begin(), results->end(), [](const auto& r) { return !r.error; });
    const auto report = core::RecurringRunReport::from_results(snapshot->company_id, std::move(*results));
    nlohmann::json value;
    try {
        value = {{"failed", records::to_json_value(report.failed)},
                 {"failed_count", report.failed.size()},
                 {"generated", records::to_json_value(report.generated)},
                 {"generated_count", report.generated.size()},
                 {"ok", report.failed.empty()}};
    } catch (const std::exception& e) {
        // The schedules have already been run by this point, so this error doesn't mean that no
        // invoice was created.
        return error_result("Błąd serializacji: " + std::string(e.what()));
    }
    nlohmann::json result = json_result(value);
    // Only a run that generated nothing and failed somewhere is an error; its text is the same object.
    if (none_generated && !report.failed.empty()) result["isError"] = true;
    return result;
}

}  // namespace

// The empty schema matches the NoParams the handler reads. The tool is marked destructive because
// a call creates invoices.
Route process_recurring_route() {
    return Route{.tool = tool_record({.name = "process_recurring", .description = kDescription, .destructive = true},
                                     empty_object_schema()),
                 .handler = process_recurring};
}

}  // namespace fakton::cli::mcp
