/*
 * Generates the active company's due recurring invoices on a timer and reports the outcome through
 * the log and the event sink. The task loop waits, runs a tick and repeats until a sleep reports
 * the stop signal. A tick hands the company and today's local date to the recurring command and
 * turns its results into events. A failed run ends with one error event; otherwise the
 * missing-rate events go out first and a single summary last.
 */
#include "background/recurring.hpp"

#include <ctime>

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.hpp"
#include "commands/recurring.hpp"
#include "core_events/payload.hpp"
#include "core_events/sinks.hpp"
#include "util/log.hpp"

namespace fakton::background {
namespace {

// The machine's local calendar date of `at`, "YYYY-MM-DD".
std::string local_date(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&seconds, &local);
    // tm_year counts from 1900 and tm_mon from 0, so 126, 0 and 5 give "2026-01-05".
    return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// The user's sentence for a failed listing of the schedules.
std::string listing_failure_message(std::string_view error) {
    // Matches the error's text, case-sensitively, so an error worded differently gets the general
    // sentence below.
    if (error.find("locked") != std::string_view::npos || error.find("busy") != std::string_view::npos)
        return "Baza danych aplikacji była w tym momencie zajęta innym zapisem.";
    return "Wystąpił nieoczekiwany błąd. Jeśli się powtórzy, zgłoś go i dołącz szczegóły techniczne.";
}

}  // namespace

void run_recurring_tick(app_state::AppState& state, core_events::EventSink& sink) {
    const auto company = state.company_id();
    if (!company) return;
    auto logger = util::log::get("app_lib::background::recurring");
    auto hold = state.db_hold();
    const std::string today = local_date(state.clock().now());

    auto results = commands::recurring::process_due_recurring_invoices_core(*hold, state.nbp, *company, today);
    if (!results) {
        logger->error("Błąd przetwarzania faktur cyklicznych (firma {}): {}", *company, results.error());
        // Carries both the sentence for the user and the raw error text.
        sink.emit(records::Event::RecurringProcessingError,
                  core_events::to_payload(commands::recurring::RecurringRunError{
                      *company, listing_failure_message(results.error()), results.error()}));
        return;
    }
    for (const auto& result : *results)
        if (result.nbp_rate_missing)
            sink.emit(records::Event::InvoiceNbpRateMissing, core_events::to_payload(*result.nbp_rate_missing));

    // Moves the results away, so the loop that reads them has to run before this.
    auto report = commands::recurring::RecurringRunReport::from_results(*company, std::move(*results));
    if (report.generated.empty() && report.failed.empty()) {
        logger->debug("Brak zaległych faktur cyklicznych do wygenerowania");
    } else {
        if (!report.generated.empty()) logger->info("Wygenerowano {} faktur cyklicznych", report.generated.size());
        if (!report.failed.empty()) logger->error("Błąd generowania {} faktur cyklicznych", report.failed.size());
    }
    // Sent even when nothing was due, with both lists empty.
    sink.emit(records::Event::RecurringInvoicesGenerated, core_events::to_payload(report));
}

void run_recurring_task(const std::shared_ptr<app_state::AppState>& state, core_events::EventSink& sink,
                        const Stop& stop) {
    // A true result means stop, so a shutdown during the first delay runs no tick at all.
    if (stop.sleep(recurring_first_delay)) return;
    do {
        run_recurring_tick(*state, sink);
    } while (!stop.sleep(recurring_interval));
}

}  // namespace fakton::background
