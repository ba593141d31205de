/*
 * Looks up NBP exchange rates and keeps the rates stored on an invoice in step with its dates. The
 * window's commands read their JSON arguments, ask the shared NbpRates object and write through
 * short-lived pool connections; a background filling path does the same for drafts that were saved
 * without a rate. The day a rate belongs to comes from rate_reference_date, and rates_chosen_for
 * tells a rate taken from NBP from one agreed by the parties, which must survive. The pattern
 * throughout is read, release the connection, fetch, acquire again, write. Since the row may
 * change during the fetch, the date change and the rate filling repeat their conditions inside the
 * UPDATE.
 */
#include "commands/invoices/nbp.hpp"

#include <SQLiteCpp/Statement.h>
#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "app_state/app_state.hpp"
#include "commands/invoices/invoice_rules.hpp"
#include "commands/invoices/numbering.hpp"
#include "core_events/sinks.hpp"
#include "db/enums.hpp"
#include "db/pool.hpp"
#include "records/event.hpp"
#include "records/json_record.hpp"
#include "nbp/rates.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton::commands::invoices {

namespace {

using nlohmann::ordered_json;

// The two arguments that both rate commands share, owned here so they outlive the JSON they were
// read from.
struct RateArgs {
    std::string currency_code;
    std::string date;
};

// Reads the currency before the date and stops at the first failure, so a request with both
// arguments bad reports only the currency.
util::Result<RateArgs> rate_args(const nlohmann::json& args, std::string_view command) {
    auto code = records::read_ipc_arg<std::string>(args, "currencyCode", command);
    if (!code) return std::unexpected(std::move(code.error()));
    auto date = records::read_ipc_arg<std::string>(args, "date", command);
    if (!date) return std::unexpected(std::move(date.error()));
    return RateArgs{std::move(*code), std::move(*date)};
}

// The statuses an issue date may still change in: the invoice has not gone to KSeF.
constexpr std::array<records::KsefStatus, 3> kDateEditable{records::KsefStatus::draft, records::KsefStatus::local,
                                                           records::KsefStatus::rejected};

// Why no row took the new date: the invoice is missing, or its status refuses the change.
std::string date_refusal(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id) {
    // Also the sentence returned when the database itself fails, with the real cause handed to
    // log_and_err as the detail.
    constexpr std::string_view not_found = "Nie znaleziono faktury";
    auto conn = pool.acquire();
    if (!conn) return util::log_and_err(not_found, conn.error());
    try {
        auto st = (*conn)->prepare("SELECT ksef_status FROM invoices WHERE id = ? AND company_id = ?");
        st->bind(1, invoice_id);
        st->bind(2, company_id);
        if (!st->executeStep())
            return util::log_and_err(not_found, fmt::format("brak faktury o id={} w aktywnej firmie", invoice_id));
        // A stored status that cannot be read as an enumeration yields its own error text as the
        // refusal, not the "not found" sentence.
        auto status = db::try_get_enum<records::KsefStatus>(*st, "ksef_status");
        if (!status) return std::move(status.error());
        // This list must agree with the statuses named in the UPDATE of update_invoice_issue_date.
        // A status missing from the UPDATE but present here would fall through to the last return
        // and be told as a missing invoice.
        if (std::ranges::find(kDateEditable, *status) == kDateEditable.end())
            return "Można zmienić datę tylko na fakturach w statusie szkic, zewnętrzna lub odrzucone.";
    } catch (const std::exception& e) {
        return util::log_and_err(not_found, e.what());
    }
    // Reached when the row exists and its status does allow the change, for example when it became
    // editable only after the UPDATE had matched nothing.
    return fmt::format("Nie znaleziono faktury o id={}", invoice_id);
}

}  // namespace

util::Result<ordered_json> fetch_nbp_exchange_rate(app_state::AppState& state, const nlohmann::json& args) {
    auto request = rate_args(args, "fetch_nbp_exchange_rate");
    if (!request) return std::unexpected(std::move(request.error()));
    auto rate = state.nbp.fetch(request->currency_code, request->date);
    if (!rate) return std::unexpected(std::move(rate.error()));
    return records::to_ordered_json(*rate);
}

// Stores the fetched rate in the invoice's NBP rate and returns that same rate. The active company
// is asked for only after the fetch, so a failed lookup is reported before a missing company.
util::Result<ordered_json> update_invoice_nbp_rate(app_state::AppState& state, const nlohmann::json& args) {
    constexpr std::string_view command = "update_invoice_nbp_rate";
    auto invoice_id = records::read_ipc_arg<std::int64_t>(args, "id", command);
    if (!invoice_id) return std::unexpected(std::move(invoice_id.error()));
    auto request = rate_args(args, command);
    if (!request) return std::unexpected(std::move(request.error()));
    // The lookup comes first, so no pool access is held across the network.
    auto rate = state.nbp.fetch(request->currency_code, request->date);
    if (!rate) return std::unexpected(std::move(rate.error()));
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));
    // The condition values go in the order id, then company, to match the IdAndCompany target;
    // swapping them would address another row.
    const nbp::NbpConditionParam params[] = {*invoice_id, *company_id};
    auto changed = nbp::store_invoice_nbp_rate(state.db(), nbp::NbpRateTarget::IdAndCompany, *rate, params);
    if (!changed) return std::unexpected(std::move(changed.error()));
    // No row matched: the id is unknown or belongs to another company. Without this check the
    // window would be handed a rate that was never stored.
    if (*changed == 0) return std::unexpected(fmt::format("Nie znaleziono faktury o id={}", *invoice_id));
    return records::to_ordered_json(*rate);
}

namespace {

// What a change of the issue date reads of the invoice first: its dates and rates.
struct DatedRates {
    // Compared with "PLN" only after upper-casing, so a code stored in lower case is treated
    // alike.
    std::string currency_code;
    std::optional<std::string> sale_date;
    std::string issue_date;
    std::string status;
    // Empty means the column is NULL, which for a foreign draft marks a rate still owed; it is not
    // the same as zero.
    std::optional<double> exchange_rate;
    std::optional<std::string> exchange_rate_date;
    std::optional<double> vat_exchange_rate;
};

// SQLite reads NULL as 0.0 through getDouble, so the NULL test has to come first or a missing rate
// would look like a given one.
std::optional<double> opt_real(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getDouble();
}
// Keeps NULL apart from stored text, so that a missing sale date or rate date stays recognisable
// to the callers.
std::optional<std::string> opt_text(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

// The columns `dated_rates_of` reads, in its order.
constexpr std::string_view kDatedRatesSelect =
    "SELECT currency_code, sale_date, issue_date, ksef_status, exchange_rate, exchange_rate_date, "
    "vat_exchange_rate FROM invoices";

// Needs a statement already stepped onto a row. The values are copied out, so the result stays
// valid after the statement and its connection are gone, which the callers rely on while they ask
// NBP.
DatedRates dated_rates_of(SQLite::Statement& st) {
    return DatedRates{.currency_code = st.getColumn(0).getString(),
                      .sale_date = opt_text(st.getColumn(1)),
                      .issue_date = st.getColumn(2).getString(),
                      .status = st.getColumn(3).getString(),
                      .exchange_rate = opt_real(st.getColumn(4)),
                      .exchange_rate_date = opt_text(st.getColumn(5)),
                      .vat_exchange_rate = opt_real(st.getColumn(6))};
}

}  // namespace

// Works in stages: read the old dates and rates, decide which rates have to be renewed, write date
// and rates in one UPDATE, then fetch the NBP rate of the new issue date as a separate step. Only
// the stages up to the UPDATE can fail the command; trouble in the last one is logged.
util::Result<ordered_json> update_invoice_issue_date(app_state::AppState& state, core_events::EventSink& events,
                                                     const nlohmann::json& args) {
    constexpr std::string_view command = "update_invoice_issue_date";
    auto invoice_id = records::read_ipc_arg<std::int64_t>(args, "id", command);
    if (!invoice_id) return std::unexpected(std::move(invoice_id.error()));
    auto raw = records::read_ipc_arg<std::string>(args, "issueDate", command);
    if (!raw) return std::unexpected(std::move(raw.error()));
    const auto day = parse_issue_date(*raw);
    if (!day) return std::unexpected("Nieprawidłowy format daty: " + *raw);
    // Stored as read, without the blanks the parser allows: month filters compare the text.
    const std::string issue_date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day->year()),
                                               static_cast<unsigned>(day->month()), static_cast<unsigned>(day->day()));
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));
    const db::Pool pool = state.db();

    constexpr std::string_view update_failed = "Nie udało się zaktualizować daty wystawienia";
    // Stays empty when the company has no such invoice. The rate work is then skipped, the UPDATE
    // matches nothing and date_refusal words the error.
    std::optional<DatedRates> before;
    {
        // The connection lives only inside this block, so it is back before the network is used.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err(update_failed, conn.error()));
        try {
            auto st = (*conn)->prepare(
                std::string(kDatedRatesSelect) + " WHERE id = ? AND company_id = ?");
            st->bind(1, *invoice_id);
            st->bind(2, *company_id);
            if (st->executeStep())
                before = dated_rates_of(*st);
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err(update_failed, e.what()));
        }
    }

    // A rate the program chose for the old dates is chosen again for the new ones. NBP's
    // answer comes first, so no pool access is held across the network; without it a draft
    // owes the rate (its document waits for it), any other invoice keeps the rate it has.
    ChosenRates chosen;
    std::optional<nbp::NbpExchangeRate> renewed;
    // Set when the chosen rates must be erased and not replaced. The flags in `chosen` then stay
    // set while the new values stay unbound, which makes the UPDATE write NULL.
    bool drop_chosen = false;
    if (before && util::text_util::to_upper_ascii(before->currency_code) != "PLN") {
        // Rates depend on the reference date, not directly on the issue date. With a sale on
        // 2024-03-10, moving the issue date from 2024-03-12 to 2024-03-14 leaves the reference at
        // 2024-03-10 and the rates alone; moving it to 2024-03-08 makes that day the new
        // reference.
        const std::string old_reference = rate_reference_date(before->sale_date, before->issue_date);
        const std::string new_reference = rate_reference_date(before->sale_date, issue_date);
        if (old_reference != new_reference) {
            std::optional<std::string_view> rate_date;
            // This view points into `before`, which must stay unchanged until rates_chosen_for has
            // returned.
            if (before->exchange_rate_date) rate_date = *before->exchange_rate_date;
            chosen = rates_chosen_for(state.nbp, before->currency_code, old_reference, before->exchange_rate, rate_date,
                                      before->vat_exchange_rate);
        }
        // False as well when the reference date did not move or NBP could not confirm the old
        // rates; in those cases nothing is renewed.
        if (chosen.any()) {
            auto rate = state.nbp.fetch(before->currency_code, new_reference);
            if (rate) {
                renewed = std::move(*rate);
            } else {
                util::log::get("app_lib::commands::invoices::nbp")
                    ->warn("Invoice {}: the rate of {} for its new issue date was not fetched: {}", *invoice_id,
                           new_reference, rate.error());
                // The stored status is compared as raw text. It was read before the fetch, so it
                // only selects how the rates are treated; whether the row may change at all is
                // decided again by the UPDATE.
                drop_chosen = before->status == "draft";
                // Clearing both flags sends the UPDATE down its ELSE branches, so the old rates
                // stay although the issue date moves.
                if (!drop_chosen) chosen = {};
            }
        }
    }

    int changed = 0;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err(update_failed, conn.error()));
        try {
            // The status check is part of the change, so an invoice queued or sent in between
            // keeps its date. NBP's rate of the old issue date no longer stands either, nor an
            // issued invoice's document stored with the old date (a received one's is the
            // supplier's and stays).
            auto st = (*conn)->prepare(
                "UPDATE invoices SET issue_date = ?1, "
                "nbp_rate = CASE WHEN issue_date = ?1 THEN nbp_rate END, "
                "nbp_rate_date = CASE WHEN issue_date = ?1 THEN nbp_rate_date END, "
                "nbp_rate_table_no = CASE WHEN issue_date = ?1 THEN nbp_rate_table_no END, "
                "exchange_rate = CASE WHEN ?4 THEN ?5 ELSE exchange_rate END, "
                "exchange_rate_date = CASE WHEN ?4 THEN ?6 ELSE exchange_rate_date END, "
                "exchange_rate_table_no = CASE WHEN ?4 THEN ?7 ELSE exchange_rate_table_no END, "
                "vat_exchange_rate = CASE WHEN ?8 THEN ?5 ELSE vat_exchange_rate END, "
                "xml_content = CASE WHEN direction = 'issued' AND issue_date <> ?1 THEN NULL ELSE xml_content END, "
                "updated_at = datetime('now') WHERE id = ?2 AND company_id = ?3 "
                "AND ksef_status IN ('draft', 'local', 'rejected')");
            // SET expressions in SQLite see the row as it was before the UPDATE, so each
            // comparison of issue_date with ?1 is old date against new. Saving the same date again
            // therefore keeps the NBP rate and the stored document.
            st->bind(1, issue_date);
            st->bind(2, *invoice_id);
            st->bind(3, *company_id);
            // The two flags are independent, while ?5 carries the one new rate for both columns.
            // With an agreed rate of 4.25 and a VAT rate that was NBP's, ?4 is 0 and ?8 is 1: 4.25
            // stays with its date and table number, and only vat_exchange_rate is replaced.
            st->bind(4, chosen.exchange_rate ? 1 : 0);
            st->bind(8, chosen.vat_exchange_rate ? 1 : 0);
            // Parameters never bound are NULL in SQLite. When no rate was chosen they are NULL
            // too, but the zero flags keep them from being written.
            if (renewed && !drop_chosen) {
                st->bind(5, renewed->rate);
                st->bind(6, renewed->date);
                st->bind(7, renewed->table_no);
            }  // else NULL: the draft owes the rate
            changed = st->exec();
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err(update_failed, e.what()));
        }
    }
    // Zero rows covers a missing invoice, another company's invoice and a refused status;
    // date_refusal reads the row again to tell them apart.
    if (changed == 0) return std::unexpected(date_refusal(pool, *company_id, *invoice_id));
    // NBP's rate of the new issue date, as an edit takes it; without NBP the background pass
    // takes it at the next start.
    if (before && before->issue_date != issue_date && util::text_util::to_upper_ascii(before->currency_code) != "PLN") {
        // Asked for the issue date itself, not the reference date, because the invoice keeps this
        // rate separately from the one it is converted at. The date change is already stored, so a
        // failure here is only a warning and nbp_rate stays NULL.
        auto rate = state.nbp.fetch(before->currency_code, issue_date);
        const nbp::NbpConditionParam params[] = {*invoice_id, *company_id};
        if (!rate)
            util::log::get("app_lib::commands::invoices::nbp")
                ->warn("Invoice {}: NBP rate of the new issue date {} not fetched: {}", *invoice_id, issue_date,
                       rate.error());
        else if (auto stored = nbp::store_invoice_nbp_rate(pool, nbp::NbpRateTarget::IdAndCompany, *rate, params);
                 !stored)
            util::log::get("app_lib::commands::invoices::nbp")
                ->warn("Invoice {}: NBP rate of the new issue date not stored: {}", *invoice_id, stored.error());
    }
    // Emitted after both writes, so a listener that reloads the invoice finds the new date
    // together with any NBP rate stored for it.
    events.emit(records::Event::InvoiceUpdated, nlohmann::json(*invoice_id));
    return ordered_json(nullptr);
}

// Picks the earlier of the two dates, with blanks trimmed. A sale on 2024-03-10 and issue on
// 2024-03-12 give 2024-03-10; issue on 2024-03-08 gives 2024-03-08. A missing or blank sale date
// leaves the issue date, and a blank issue date never wins over a sale date.
std::string rate_reference_date(const std::optional<std::string>& sale_date, std::string_view issue_date) {
    const std::string_view issued = util::text_util::trim(issue_date);
    if (!sale_date || util::text_util::is_blank(*sale_date)) return std::string(issued);
    const std::string_view sold = util::text_util::trim(*sale_date);
    // Both are year-month-day texts: they compare as dates.
    return std::string(!issued.empty() && issued < sold ? issued : sold);
}

// Fetches NBP's rate for the reference date once and compares the stored values with it. The
// caller passes the reference date the rates were chosen under, which is the old one when dates
// are being changed.
ChosenRates rates_chosen_for(nbp::NbpRates& rates, std::string_view currency_code, std::string_view reference_date,
                             std::optional<double> exchange_rate, std::optional<std::string_view> exchange_rate_date,
                             std::optional<double> vat_exchange_rate) {
    // With no rate to judge, NBP is not asked at all.
    if (!exchange_rate && !vat_exchange_rate) return {};
    auto rate = rates.fetch(currency_code, reference_date);
    if (!rate) {
        util::log::get("app_lib::commands::invoices::nbp")
            ->warn("Whether the rates of {} were NBP's for {} is not known: {}", currency_code, reference_date,
                   rate.error());
        // An unanswered question counts as "not chosen", so a rate the user may have agreed is
        // neither replaced nor erased.
        return {};
    }
    // A rate read back from the database is the REAL that was stored: equal to NBP's "mid".
    const auto same = [&](double given) { return std::abs(given - rate->rate) < 1e-9; };
    // The exchange rate must match in value and in date, where the date is that of NBP's table and
    // not the reference date. For reference Monday 2024-03-11 and a table of Friday 2024-03-08, a
    // stored 4.3012 dated 2024-03-08 counts as chosen, but the same 4.3012 dated 2024-03-11 does
    // not. The VAT rate is passed without a date, so its value alone decides.
    return ChosenRates{
        .exchange_rate = exchange_rate && same(*exchange_rate) && exchange_rate_date &&
                         util::text_util::trim(*exchange_rate_date) == rate->date,
        .vat_exchange_rate = vat_exchange_rate && same(*vat_exchange_rate),
    };
}

// The flag picks which rate is named as missing: false gives "bez kursu wymiany EUR", true names
// the rate for stating VAT in PLN, since the agreed exchange rate is already there.
std::string saved_without_exchange_rate_notice(std::string_view currency_code, bool agreed_rate_given) {
    return fmt::format(
        "Szkic zapisano bez {} {}, bo nie udało się pobrać kursu z NBP. Kurs zostanie pobrany, gdy NBP "
        "będzie dostępny; bez niego faktury nie można zatwierdzić do wysyłki.",
        agreed_rate_given ? "kursu do przeliczenia VAT na złote dla waluty" : "kursu wymiany", currency_code);
}

// Offers both ways out, waiting for NBP or typing a rate, because either one ends the condition
// that blocks approval.
std::string missing_exchange_rate_error(std::string_view invoice_number, std::string_view currency_code) {
    return fmt::format(
        "Faktura {} w walucie {} nie ma jeszcze kursu wymiany, więc nie można jej zatwierdzić do wysyłki. Kurs NBP "
        "nie został pobrany — spróbuj ponownie, gdy NBP będzie dostępny, albo wpisz kurs w edycji faktury.",
        invoice_number, currency_code);
}

namespace {

// A foreign draft still owes a rate: its exchange rate, or, where it bears VAT (not under a
// margin scheme), the rate its VAT is stated in PLN at.
constexpr std::string_view kOwesRate =
    "ksef_status = 'draft' AND upper(currency_code) <> 'PLN' AND (exchange_rate IS NULL OR (vat_exchange_rate IS "
    "NULL AND margin_procedure_type IS NULL AND EXISTS (SELECT 1 FROM invoice_line_items l WHERE l.invoice_id = "
    "invoices.id AND l.vat_amount <> 0)))";

}  // namespace

// Collects the whole list before returning, so no statement or connection stays open while the
// caller fills the drafts one by one. An entry may be out of date by then;
// fill_missing_exchange_rate checks the condition again.
util::Result<std::vector<DraftOwingRate>> drafts_missing_exchange_rates(const db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        // Rows without a company are left out because the filling addresses a draft by id and
        // company, and a NULL company would read as 0 and match nothing.
        auto st = (*conn)->prepare(fmt::format(
            "SELECT id, company_id FROM invoices WHERE company_id IS NOT NULL AND {} ORDER BY id", kOwesRate));
        std::vector<DraftOwingRate> drafts;
        while (st->executeStep())
            drafts.push_back({.invoice_id = st->getColumn(0).getInt64(), .company_id = st->getColumn(1).getInt64()});
        return drafts;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

namespace {

// A draft issued before its sale that an earlier version filled with NBP's rate of the sale
// date (a day after the issue date, which the rules refuse) owes the rate the law names: the
// rates so chosen are let go, to be fetched again. A rate typed stays, and stays refused.
void release_rates_chosen_for_the_sale(const db::Pool& pool, nbp::NbpRates& rates, std::int64_t company_id,
                                       std::int64_t invoice_id) {
    auto logger = util::log::get("app_lib::commands::invoices::nbp");
    std::optional<DatedRates> stored;
    {
        auto conn = pool.acquire();
        // Given up without a log line; fill_missing_exchange_rate acquires a connection itself
        // right afterwards and returns the error if that fails too.
        if (!conn) return;
        try {
            // The date conditions compare text, which orders year-month-day correctly, and a NULL
            // date fails them. A draft issued 2024-03-05 for a sale on 2024-03-12 with a rate
            // dated 2024-03-11 qualifies; a rate dated 2024-03-04 does not, as it already precedes
            // the issue.
            auto st = (*conn)->prepare(
                std::string(kDatedRatesSelect) + " WHERE id = ? AND company_id = ? AND ksef_status = 'draft' AND "
                "upper(currency_code) <> 'PLN' AND exchange_rate_date > issue_date AND sale_date > issue_date");
            st->bind(1, invoice_id);
            st->bind(2, company_id);
            if (!st->executeStep()) return;
            stored = dated_rates_of(*st);
        } catch (const std::exception& e) {
            logger->warn("Invoice {}: the rates chosen for its sale date were not read: {}", invoice_id, e.what());
            return;
        }
    }
    std::optional<std::string_view> rate_date;
    if (stored->exchange_rate_date) rate_date = *stored->exchange_rate_date;
    const std::string sale_date(util::text_util::trim(stored->sale_date.value_or(std::string())));
    // The sale date is passed on purpose in place of rate_reference_date, which would give the
    // earlier issue date here. The question is whether the stored rates are NBP's for the sale; if
    // so they are let go, otherwise they count as typed.
    const ChosenRates chosen = rates_chosen_for(rates, stored->currency_code, sale_date, stored->exchange_rate,
                                                rate_date, stored->vat_exchange_rate);
    if (!chosen.any()) return;
    auto conn = pool.acquire();
    if (!conn) return;
    try {
        // Setting the chosen rates to NULL is what makes the draft match kOwesRate again, so the
        // caller's next query finds it. The draft status is tested once more because the
        // connection was released during the fetch.
        auto st = (*conn)->prepare(
            "UPDATE invoices SET exchange_rate = CASE WHEN ?1 THEN NULL ELSE exchange_rate END, exchange_rate_date = "
            "CASE WHEN ?1 THEN NULL ELSE exchange_rate_date END, exchange_rate_table_no = CASE WHEN ?1 THEN NULL ELSE "
            "exchange_rate_table_no END, vat_exchange_rate = CASE WHEN ?2 THEN NULL ELSE vat_exchange_rate END, "
            "xml_content = NULL, updated_at = datetime('now') WHERE id = ?3 AND company_id = ?4 AND ksef_status = "
            "'draft'");
        st->bind(1, chosen.exchange_rate ? 1 : 0);
        st->bind(2, chosen.vat_exchange_rate ? 1 : 0);
        st->bind(3, invoice_id);
        st->bind(4, company_id);
        if (st->exec() == 1)
            logger->info("Invoice {}: the rate of its sale date {} let go for that of its issue date {}", invoice_id,
                         sale_date, stored->issue_date);
    } catch (const std::exception& e) {
        logger->warn("Invoice {}: the rates chosen for its sale date were not let go: {}", invoice_id, e.what());
    }
}

}  // namespace

// Returns true only when a row was written and false when nothing is owed, so a draft already
// filled or already sent is not an error. A failed fetch is returned as an error and leaves the
// owed rate NULL for a later attempt.
util::Result<bool> fill_missing_exchange_rate(const db::Pool& pool, nbp::NbpRates& rates, std::int64_t company_id,
                                              std::int64_t invoice_id) {
    // Has to run before the query below: a draft that still holds the sale date's rate does not
    // look as if it owed one and would be passed over.
    release_rates_chosen_for_the_sale(pool, rates, company_id, invoice_id);
    struct Missing {
        std::string currency_code;
        std::optional<std::string> sale_date;
        std::string issue_date;
        // Whether nbp_rate is NULL, which decides if a rate for the issue date is looked up as
        // well.
        bool lacks_nbp_rate = false;
        std::optional<double> exchange_rate;
        std::optional<double> vat_exchange_rate;
    };
    std::optional<Missing> missing;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        try {
            auto st = (*conn)->prepare(fmt::format(
                "SELECT currency_code, sale_date, issue_date, nbp_rate IS NULL, exchange_rate, vat_exchange_rate FROM "
                "invoices WHERE id = ? AND company_id = ? AND {}",
                kOwesRate));
            st->bind(1, invoice_id);
            st->bind(2, company_id);
            if (st->executeStep())
                missing = Missing{.currency_code = st->getColumn(0).getString(),
                                  .sale_date = opt_text(st->getColumn(1)),
                                  .issue_date = st->getColumn(2).getString(),
                                  .lacks_nbp_rate = st->getColumn(3).getInt() != 0,
                                  .exchange_rate = opt_real(st->getColumn(4)),
                                  .vat_exchange_rate = opt_real(st->getColumn(5))};
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }
    // No row: the invoice is not this company's, is no longer a draft, or has its rates by now.
    if (!missing) return false;
    auto logger = util::log::get("app_lib::commands::invoices::nbp");
    // The database is not held across the fetches.
    const std::string reference_date = rate_reference_date(missing->sale_date, missing->issue_date);
    // One rate serves both owed columns, the exchange rate and the VAT rate.
    auto rate = rates.fetch(missing->currency_code, reference_date);
    if (!rate) return std::unexpected(std::move(rate.error()));
    // NBP's rate of the issue date is what the invoice keeps as its NBP rate (the same table
    // unless the sale came first); the rates given are judged by it once NBP cannot be asked.
    std::optional<nbp::NbpExchangeRate> kept;
    if (missing->lacks_nbp_rate) {
        // With a sale on 2024-03-12 and issue on 2024-03-15 the reference is 2024-03-12, so a
        // second lookup for 2024-03-15 is needed; with equal dates the first answer is reused. It
        // is copied, so moving out of of_issue leaves `rate` intact for the binds below. A failed
        // second lookup does not stop the filling.
        auto of_issue = reference_date == missing->issue_date ? rate : rates.fetch(missing->currency_code, missing->issue_date);
        if (of_issue)
            kept = std::move(*of_issue);
        else
            logger->warn("Invoice {}: NBP rate of the issue date {} not fetched: {}", invoice_id, missing->issue_date,
                         of_issue.error());
    }
    // The rates given are judged by NBP's now: the refusal comes when the document is made.
    if (auto judged = judge_rates_by_nbp(missing->currency_code, missing->exchange_rate, missing->vat_exchange_rate, *rate);
        !judged)
        logger->warn("Invoice {}: a rate given is far from NBP's: {}", invoice_id, judged.error());
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        // The rates given stay; only what is owed is filled (SET reads the row as it was). The
        // condition is read again, so a rate typed meanwhile is kept. A document stored for the
        // draft no longer states it, as after an edit.
        auto st = (*conn)->prepare(fmt::format(
            "UPDATE invoices SET exchange_rate_date = CASE WHEN exchange_rate IS NULL THEN ? ELSE "
            "exchange_rate_date END, exchange_rate_table_no = CASE WHEN exchange_rate IS NULL THEN ? ELSE "
            "exchange_rate_table_no END, exchange_rate = COALESCE(exchange_rate, ?), vat_exchange_rate = CASE WHEN "
            "vat_exchange_rate IS NULL AND margin_procedure_type IS NULL AND EXISTS (SELECT 1 FROM "
            "invoice_line_items l WHERE l.invoice_id = invoices.id AND l.vat_amount <> 0) THEN ? ELSE "
            "vat_exchange_rate END, nbp_rate_date = CASE WHEN nbp_rate IS NULL AND ? THEN ? ELSE nbp_rate_date END, "
            "nbp_rate_table_no = CASE WHEN nbp_rate IS NULL AND ? THEN ? ELSE nbp_rate_table_no END, nbp_rate = "
            "CASE WHEN nbp_rate IS NULL AND ? THEN ? ELSE nbp_rate END, xml_content = NULL, updated_at = datetime('now') "
            "WHERE id = ? AND company_id = ? AND {}",
            kOwesRate));
        // The placeholders are plain question marks, numbered by their place in the SQL text, so
        // the binds must follow that text exactly. A value used twice is bound twice: twelve
        // parameters in all.
        int index = 1;
        st->bind(index++, rate->date);
        st->bind(index++, rate->table_no);
        // COALESCE uses this only where exchange_rate is NULL, and the date and table number above
        // are guarded by the same test, so they keep describing the rate beside them. An agreed
        // 4.25 with NBP at 4.3012 stays 4.25 with its own date, while an owed VAT rate becomes
        // 4.3012.
        st->bind(index++, rate->rate);
        st->bind(index++, rate->rate);
        // Guards the three nbp_* columns: at 0 their CASE expressions keep the stored value, so
        // the NULLs left unbound below are not written.
        const int keep = kept ? 1 : 0;
        st->bind(index++, keep);
        // The index advances even when nothing is bound; otherwise each later value would land one
        // placeholder too early.
        if (kept) st->bind(index, kept->date);
        ++index;
        st->bind(index++, keep);
        if (kept) st->bind(index, kept->table_no);
        ++index;
        st->bind(index++, keep);
        if (kept) st->bind(index, kept->rate);
        ++index;
        st->bind(index++, invoice_id);
        st->bind(index++, company_id);
        // Zero rows means the draft stopped owing a rate during the fetch, for instance because
        // the user typed one; that is reported as false.
        const bool stored = st->exec() == 1;
        if (stored)
            logger->info("Invoice {}: missing exchange rate filled from NBP: {} {} ({}, {})", invoice_id,
                         missing->currency_code, rate->rate, rate->date, rate->table_no);
        return stored;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace fakton::commands::invoices
