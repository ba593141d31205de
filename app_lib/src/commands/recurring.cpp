/*
 * Turns recurring schedules into issued invoices, one occurrence at a time, and builds new
 * schedules from existing invoices. A run first collects the company's due schedules with their
 * dates, then passes each id and date to the generator, which re-reads the schedule, checks it and
 * builds a request. The schedule row is the shared state between processes: moving it to its next
 * date is a conditional update made in the same transaction as the invoice, so one date yields one
 * invoice. An occurrence ends as generated, failed or skipped, and skipped ones leave no entry in
 * the results.
 */
#include "commands/recurring.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <SQLiteCpp/Statement.h>
#include <spdlog/fmt/fmt.h>

#include "commands/invoices/copy.hpp"
#include "commands/invoices/create.hpp"
#include "commands/invoices/finalize.hpp"
#include "commands/invoices/read.hpp"
#include "db/pool.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"

namespace fakton::commands::recurring {

namespace {

namespace chr = std::chrono;
using db::models::CreateInvoicePayload;
using db::models::RecurringInvoice;

constexpr const char* kTarget = "app_lib::commands::recurring";
// Added to the type-block message only once the schedule has really been paused; a failed pause
// reports the database error instead.
constexpr const char* kRecreateHint = "Usuń go i utwórz nowy na podstawie faktury VAT, zaliczkowej albo z procedurą marży.";

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get(kTarget); }

// The returned view borrows the characters of `text`, so the argument must outlive it. The call
// below passes a field of the loaded schedule, which lives to the end of the generator.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// The invoice request of one occurrence dated `date`.
CreateInvoicePayload occurrence_request(const RecurringInvoice& s, const std::string& date) {
    // `date` serves as both issue and sale date. The remaining fields are taken from the schedule
    // as it stands now, so an edit to the schedule shows in its next invoice.
    CreateInvoicePayload request;
    request.direction = records::Direction::issued;
    request.invoice_type = s.invoice_type;
    request.issue_date = date;
    request.sale_date = date;
    // Without `payment_days` no due date is set here. With it, the days are counted on the
    // calendar: 2025-01-31 plus 14 days gives 2025-02-14. Going through sys_days is what carries
    // the sum over month and year ends.
    if (s.payment_days) {
        if (auto parsed = parse_schedule_date(date); parsed) {
            request.due_date = format_schedule_date(chr::year_month_day{chr::sys_days{*parsed} + chr::days{*s.payment_days}});
        } else {
            // An unreadable date does not stop the occurrence: the invoice falls due on its own
            // issue date, and the log entry is the only trace of it.
            logger()->warn("Nie udało się sparsować issue_date '{}' do obliczenia due_date: {}", date, parsed.error());
            request.due_date = date;
        }
    }
    request.contractor_id = s.contractor_id;
    request.currency_code = s.currency_code;
    request.payment_method = s.payment_method;
    request.payment_description = s.payment_description;
    request.bank_account_id = s.bank_account_id;
    request.is_split_payment = s.is_split_payment;
    request.use_iban = s.use_iban;
    request.is_cash_accounting = s.is_cash_accounting;
    request.is_self_billing = s.is_self_billing;
    request.is_reverse_charge = s.is_reverse_charge;
    request.margin_procedure_type = s.margin_procedure_type;
    request.issue_place = s.issue_place;
    request.notes = s.notes;
    request.line_items = db::models::invoice_line_requests(s.line_items);
    return request;
}

// A single write of two bound ids.
util::Result<void> exec_one(const db::Pool& pool, const char* sql, std::int64_t a, std::int64_t b) {
    // The ids bind in the order of the two placeholders, `a` first. The count of changed rows is
    // not looked at, so a statement that matches no row also counts as success; an exception from
    // the database becomes the error text.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto st = (*conn)->prepare(sql);
        st->bind(1, a);
        st->bind(2, b);
        st->exec();
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

// Splits the results by whether `error` is set and keeps their order within both lists. A result
// that carries warnings or a missing NBP rate but no error still counts as generated.
RecurringRunReport RecurringRunReport::from_results(std::int64_t company_id,
                                                    std::vector<RecurringGenerationResult> results) {
    RecurringRunReport report{.company_id = company_id, .generated = {}, .failed = {}};
    for (auto& result : results) (result.error ? report.failed : report.generated).push_back(std::move(result));
    return report;
}

std::string recurring_result_label(const RecurringGenerationResult& result) {
    // A name that is blank after trimming falls back to the id alone. With id 7, " Hosting " gives
    // `Harmonogram "Hosting" (#7)` and "   " gives `Harmonogram #7`.
    const std::string_view name = util::text_util::trim(result.recurring_name);
    if (name.empty()) return fmt::format("Harmonogram #{}", result.recurring_id);
    return fmt::format("Harmonogram \"{}\" (#{})", name, result.recurring_id);
}

// With `expected_date` the call generates that date or nothing; without it, it takes whatever date
// the schedule holds. The order of the steps matters: everything that can refuse without touching
// the invoice tables comes first, then the claim together with the invoice, then the work that may
// only warn.
OccurrenceOutcome generate_occurrence(const db::Pool& pool, nbp::NbpRates& rates, std::int64_t recurring_id,
                                      std::int64_t company_id, const std::optional<std::string>& expected_date) {
    // 1. The schedule.
    auto read = get_recurring_invoice_core(pool, recurring_id, company_id);
    if (!read) return OccurrenceFailed{std::move(read.error())};
    // `s` points into `read` and is a snapshot. The row can change after this line, which is why
    // the claim below compares it again.
    const RecurringInvoice& s = *read;

    // 2. A date another process has already generated.
    if (expected_date && s.next_occurrence_date != expected_date) {
        // This test stands before the status check on purpose. If another process generated the
        // last occurrence, the schedule is completed with no next date; that differs from the
        // expected date too, so it ends as a skip and not as a "not active" failure.
        logger()->info("Harmonogram #{}: termin {} wygenerował już inny proces — pominięty", recurring_id,
                       *expected_date);
        return OccurrenceSkipped{};
    }
    // 3. Only active schedules generate.
    if (s.status != records::RecurringStatus::active)
        return OccurrenceFailed{
            fmt::format("Faktura cykliczna nie jest aktywna (status: {})", records::to_code(s.status))};

    // 4. A type that schedules may not produce pauses the schedule.
    if (auto block = recurring_invoice_type_block(s.invoice_type)) {
        // The pause is a write of its own, outside the invoice transaction. Since the due query
        // selects active schedules, a paused one is no longer picked up and does not fail again on
        // every run.
        auto paused = exec_one(pool,
                               "UPDATE recurring_invoices SET status = 'paused', updated_at = datetime('now') "
                               "WHERE id = ? AND company_id = ?",
                               recurring_id, company_id);
        if (!paused) {
            logger()->error("Harmonogram #{}: nie udało się wstrzymać po strażniku typu: {}", recurring_id,
                            paused.error());
            return OccurrenceFailed{fmt::format("{} Nie udało się wstrzymać harmonogramu: {}", *block, paused.error())};
        }
        logger()->warn(
            "Harmonogram #{} wstrzymany: typ faktury {} poza harmonogramem, dokument nie został wygenerowany",
            recurring_id, records::to_code(s.invoice_type));
        return OccurrenceFailed{fmt::format("{} Aplikacja wstrzymała harmonogram. {}", *block, kRecreateHint)};
    }

    // 5. Nothing scheduled.
    if (!s.next_occurrence_date)
        return OccurrenceFailed{std::string("Brak zaplanowanej daty — faktura cykliczna może być zakończona")};
    // This one date is the issue date, the date of the rate lookup and the value the claim
    // compares against the row.
    const std::string date = *s.next_occurrence_date;

    // 6, 7. The request and what the schedule holds after this occurrence.
    CreateInvoicePayload request = occurrence_request(s, date);
    // The count as read. With 4 generated so far, the next date is computed for 5, the claim
    // writes 5, and it succeeds only if the row still says 4.
    const std::int64_t count = s.occurrences_generated;
    const std::optional<std::string> next =
        compute_next_date(date, s.interval_type, s.interval_value, s.day_of_month, s.day_of_week,
                          s.prefer_business_day, view(s.end_date), count + 1, s.max_occurrences);
    // No next date means this occurrence is the last one, so the claim closes the schedule in the
    // same update.
    const char* new_status = next ? "active" : "completed";

    // 8. A foreign currency needs its NBP rate before anything is written.
    if (!util::text_util::equals_ignore_ascii_case(s.currency_code, "PLN")) {
        // Only success matters here, the rate itself is not used. On failure the schedule has not
        // moved, so the same date remains due and a later run can try it again. The currency code
        // is compared without regard to case, so "pln" needs no rate either.
        if (auto rate = rates.fetch(s.currency_code, date); !rate)
            return OccurrenceFailed{
                fmt::format("Nie udało się pobrać kursu NBP dla {}: {}", s.currency_code, rate.error())};
    }

    // 9, 10. The claim and the invoice in one transaction: a crash between them loses nothing,
    // and a creation that fails leaves the slot as it was.
    bool lost_race = false;
    // Both lambdas capture local variables by reference, and the creation gets a pointer to
    // `claim`, so all of them must stay alive until that call returns.
    const invoices::InTransactionStep claim{
        .run = [&](db::Connection& conn) -> util::Result<std::optional<std::string>> {
            try {
                // A compare-and-set on status, date and count. Suppose two processes both read
                // 2025-03-01 with count 4: the first moves the row to 2025-04-01 and 5, and the
                // second then matches no row. A pause or a reschedule made after the read has the
                // same effect. Dropping any of these conditions would let a stale snapshot
                // overwrite the newer row.
                auto st = conn.prepare(
                    "UPDATE recurring_invoices SET occurrences_generated = ?, next_occurrence_date = ?, status = ?, "
                    "updated_at = datetime('now') WHERE id = ? AND company_id = ? AND status = 'active' "
                    "AND next_occurrence_date = ? AND occurrences_generated = ?");
                st->bind(1, count + 1);
                // Binding without a value stores NULL, the mark of a schedule with nothing left to
                // generate.
                if (next)
                    st->bind(2, *next);
                else
                    st->bind(2);
                st->bind(3, new_status);
                st->bind(4, recurring_id);
                st->bind(5, company_id);
                st->bind(6, date);
                st->bind(7, count);
                if (st->exec() != 1) {
                    // The flag separates a lost claim from a real error, as both leave the
                    // creation as a failure. The text "claim lost" is not reported, because the
                    // flag is tested before the error is read.
                    lost_race = true;
                    return std::unexpected(std::string("claim lost"));
                }
                return std::optional<std::string>{};
            } catch (const std::exception& e) {
                return std::unexpected(std::string(e.what()));
            }
        },
        .settles_number = false,
        // The schedule names its last invoice in the same commit as the claim: a reschedule
        // (resume, update) reads the claimed slot and the occurrence's date together and
        // never sets a date on or before it.
        .after_write = [&](db::Connection& conn, std::int64_t invoice_id) -> util::Result<void> {
            // The id alone is enough in the WHERE clause: the claim has already matched this row
            // with its company. An exception is passed on as an error and not just logged, because
            // the link to the last invoice belongs to the same commit as the claim.
            try {
                auto st = conn.prepare(
                    "UPDATE recurring_invoices SET last_generated_at = datetime('now'), last_generated_invoice_id = ?, "
                    "updated_at = datetime('now') WHERE id = ?");
                st->bind(1, invoice_id);
                st->bind(2, recurring_id);
                st->exec();
                return {};
            } catch (const std::exception& e) {
                logger()->error("Harmonogram #{}: nie zapisano faktury (ID {}) jako ostatnio wygenerowanej: {}",
                                recurring_id, invoice_id, e.what());
                return std::unexpected(std::string(e.what()));
            }
        },
    };
    // `request` is moved from here and must not be used afterwards. The claim decides whether this
    // invoice may exist at all, so it has to go in with the creation and cannot be run before or
    // after it.
    auto created = invoices::create_invoice_core_inner(pool, rates, company_id, std::move(request), {}, &claim);
    // Must come before the test of `created`, or a lost race would be reported to the user as a
    // failed schedule.
    if (lost_race) {
        logger()->info("Harmonogram #{}: termin {} zajął inny proces albo harmonogram zmienił się po odczycie — pominięty",
                       recurring_id, date);
        return OccurrenceSkipped{};
    }
    // Any other failure leaves the date unclaimed, so the occurrence stays due.
    if (!created) return OccurrenceFailed{std::move(created.error())};

    // 12. Generated; what follows only adds warnings.
    const auto& invoice = created->invoice.invoice;
    // From here on the invoice exists and the schedule has moved on. Returning a failure now would
    // hide a real invoice from the caller, so problems are collected as warnings.
    std::vector<std::string> warnings;

    // 13. Into the send queue through the same checks as a manual finalisation, which also
    // claims the number in the company's pool; an invoice that fails them stays a draft.
    if (s.mode == records::RecurringMode::ready_to_send) {
        if (auto queued = invoices::finalize_invoice_core(pool, rates, company_id, invoice.id); !queued) {
            logger()->error("Harmonogram #{}: faktura {} (ID {}) została szkicem, nie udało się oznaczyć jej do "
                            "wysyłki: {}",
                            recurring_id, invoice.invoice_number, invoice.id, queued.error());
            warnings.push_back(fmt::format(
                "Faktura powstała jako szkic: nie udało się oznaczyć jej do wysyłki, więc nie trafi do KSeF sama. "
                "Zatwierdź ją do wysyłki ręcznie. Przyczyna: {}",
                queued.error()));
        }
    }

    // 14. The result.
    RecurringGenerationResult result{
        .recurring_id = recurring_id,
        .recurring_name = s.name,
        .invoice_id = invoice.id,
        .invoice_number = invoice.invoice_number,
        .error = std::nullopt,
        .nbp_rate_missing = std::nullopt,
        .warnings = std::move(warnings),
    };
    // The creation can report a missing rate even after the earlier lookup succeeded. It travels
    // in its own field and leaves `error` empty, so the occurrence still counts as generated.
    if (const auto& rate_error = created->nbp_rate_error)
        result.nbp_rate_missing = nbp::nbp_rate_missing_payload(created->invoice, *rate_error);
    return result;
}

// The content of the schedule comes from the invoice, and its name, timing, mode and payment days
// come from `params`. Pro-formas and received invoices are refused before anything is written.
util::Result<RecurringInvoice> create_recurring_from_invoice_core(const db::Pool& pool, std::int64_t company_id,
                                                                  std::int64_t invoice_id,
                                                                  const CreateRecurringFromInvoiceParams& params,
                                                                  chr::year_month_day today) {
    // The lookup takes the company id as well as the invoice id; the bank account query further
    // down filters by invoice alone and relies on this check having passed.
    auto source = invoices::fetch_invoice_details(pool, invoice_id, company_id);
    if (!source) return std::unexpected(std::move(source.error()));
    const auto& invoice = source->invoice;
    if (invoice.document_kind == records::DocumentKind::proforma) {
        logger()->warn("create_recurring_from_invoice: odrzucono pro-formę id={}", invoice_id);
        return std::unexpected(invoices::proforma_source_error());
    }
    // A received invoice names the company's supplier as its buyer: a schedule made from it
    // would issue invoices to the seller.
    if (invoice.direction == records::Direction::received) {
        logger()->warn("create_recurring_from_invoice: odrzucono fakturę otrzymaną id={}", invoice_id);
        return std::unexpected(std::string("Fakturę cykliczną można utworzyć tylko na podstawie faktury wystawionej — "
                                           "kontrahentem faktury otrzymanej jest sprzedawca."));
    }

    std::vector<db::models::TemplateLineItem> lines;
    lines.reserve(source->line_items.size());
    for (const auto& l : source->line_items) lines.push_back(db::models::template_line_from(l));

    std::optional<std::int64_t> bank_account_id;
    {
        // The inner block limits the life of the connection, so it is not held while the schedule
        // is created through the same pool.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        try {
            // Of the accounts stored with the invoice, the one with display order 0 is taken. An
            // invoice without such a row gives a schedule without a bank account.
            auto st = (*conn)->prepare(
                "SELECT bank_account_id FROM invoice_bank_accounts WHERE invoice_id = ? AND display_order = 0");
            st->bind(1, invoice_id);
            if (st->executeStep()) {
                const auto column = st->getColumn(0);
                // An integer is used, a NULL quietly leaves the account empty, and any other type
                // leaves it empty with a warning. None of these cases stops the schedule from
                // being created.
                if (column.isInteger())
                    bank_account_id = column.getInt64();
                else if (!column.isNull())
                    logger()->warn(
                        "create_recurring_from_invoice: failed to read bank_account_id from invoice_bank_accounts for "
                        "invoice {}: {}; recurring schedule will be created without a bank account FK",
                        invoice_id, "not an integer");
            }
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }

    // Fields are copied one by one, so a new schedule field has no effect on this path until it is
    // assigned here too.
    db::models::CreateRecurringInvoicePayload payload;
    payload.name = params.name;
    payload.interval_type = params.interval_type;
    payload.interval_value = params.interval_value;
    payload.day_of_month = params.day_of_month;
    payload.day_of_week = params.day_of_week;
    payload.prefer_business_day = params.prefer_business_day;
    payload.end_date = params.end_date;
    payload.max_occurrences = params.max_occurrences;
    payload.mode = params.mode;
    payload.payment_days = params.payment_days;
    payload.contractor_id = invoice.contractor_id;
    payload.currency_code = invoice.currency_code;
    payload.payment_method = invoice.payment_method;
    payload.payment_description = invoice.payment_description;
    payload.is_split_payment = invoice.is_split_payment;
    payload.use_iban = invoice.use_iban;
    payload.is_cash_accounting = invoice.is_cash_accounting;
    payload.is_self_billing = invoice.is_self_billing;
    payload.is_reverse_charge = invoice.is_reverse_charge;
    payload.invoice_type = invoice.invoice_type;
    payload.margin_procedure_type = invoice.margin_procedure_type;
    payload.issue_place = invoice.issue_place;
    payload.notes = invoice.notes;
    payload.bank_account_id = bank_account_id;
    payload.line_items = std::move(lines);
    return create_recurring_invoice_core(pool, company_id, payload, today);
}

// Runs in two phases: list the due schedules, then generate. An error while listing fails the
// whole call, whereas an error in one schedule becomes an entry in the results and the others
// still run.
util::Result<std::vector<RecurringGenerationResult>> process_due_recurring_invoices_core(const db::Pool& pool,
                                                                                         nbp::NbpRates& rates,
                                                                                         std::int64_t company_id,
                                                                                         std::string_view today) {
    // Owns copies of its strings, as the statement they are read from is gone by the time they are
    // used.
    struct Due {
        std::int64_t id;
        std::string name;
        std::string date;
    };
    std::vector<Due> due;
    try {
        // Connection and statement end with this block, before generation starts to take
        // connections from the same pool.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(conn.error());
        // The dates are bound and read as text, so `today` must have the same zero-padded,
        // year-first form as the stored dates: "2025-02-09" sorts before "2025-02-10", but
        // "2025-2-9" would not. Rows with a NULL date never satisfy the comparison.
        auto query = (*conn)->prepare(
            "SELECT id, name, next_occurrence_date FROM recurring_invoices WHERE company_id = ? AND status = 'active' "
            "AND is_active = 1 AND next_occurrence_date <= ? ORDER BY next_occurrence_date ASC");
        query->bind(1, company_id);
        query->bind(2, std::string(today));
        while (query->executeStep())
            due.push_back({query->getColumn(0).getInt64(), query->getColumn(1).getString(),
                           query->getColumn(2).getString()});
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }

    std::vector<RecurringGenerationResult> results;
    for (const auto& schedule : due) {
        // Passing the listed date makes a schedule that moved in the meantime a skip. One call
        // generates at most one occurrence per schedule: if a monthly one is due on 2025-01-01 and
        // today is 2025-02-15, this call makes the January invoice, and a February date that is
        // already due waits for the next call.
        auto outcome = generate_occurrence(pool, rates, schedule.id, company_id, schedule.date);
        if (auto* generated = std::get_if<RecurringGenerationResult>(&outcome)) {
            results.push_back(std::move(*generated));
        } else if (auto* failed = std::get_if<OccurrenceFailed>(&outcome)) {
            logger()->error("Błąd generowania faktury cyklicznej #{}: {}", schedule.id, failed->error);
            // The name comes from the list read earlier, since a failure carries only its text.
            // Setting `error` is what puts the entry among the failed ones in the run report.
            results.push_back(RecurringGenerationResult{.recurring_id = schedule.id,
                                                        .recurring_name = schedule.name,
                                                        .error = failed->error});
        }
    }
    return results;
}

const records::RecordSpec<RecurringRunReport>& RecurringRunReport::json_spec() {
    using records::field;
    using Self = RecurringRunReport;
    // Built once, on the first call, and shared afterwards; the returned reference stays valid for
    // the rest of the program. The quoted names are the field names of the record, so they need
    // not follow a renamed member.
    static const auto spec =
        records::record_spec<Self>("RecurringRunReport", field("company_id", &Self::company_id),
                                   field("generated", &Self::generated), field("failed", &Self::failed));
    return spec;
}

const records::RecordSpec<RecurringRunError>& RecurringRunError::json_spec() {
    using records::field;
    using Self = RecurringRunError;
    static const auto spec =
        records::record_spec<Self>("RecurringRunError", field("company_id", &Self::company_id),
                                   field("message", &Self::message), field("details", &Self::details));
    return spec;
}

// A new parameter needs an entry here and also an assignment in
// create_recurring_from_invoice_core, otherwise it never reaches the schedule.
const records::RecordSpec<CreateRecurringFromInvoiceParams>& CreateRecurringFromInvoiceParams::json_spec() {
    using records::field;
    using P = CreateRecurringFromInvoiceParams;
    static const auto spec = records::record_spec<P>(
        "CreateRecurringFromInvoiceParams", field("name", &P::name), field("interval_type", &P::interval_type),
        field("interval_value", &P::interval_value), field("day_of_month", &P::day_of_month),
        field("day_of_week", &P::day_of_week), field("prefer_business_day", &P::prefer_business_day),
        field("end_date", &P::end_date), field("max_occurrences", &P::max_occurrences), field("mode", &P::mode),
        field("payment_days", &P::payment_days));
    return spec;
}

}  // namespace fakton::commands::recurring
