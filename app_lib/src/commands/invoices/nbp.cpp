#include "commands/invoices/nbp.hpp"

#include <SQLiteCpp/Statement.h>
#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <array>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "app_state/app_state.hpp"
#include "commands/invoices/numbering.hpp"
#include "core_events/sinks.hpp"
#include "db/enums.hpp"
#include "db/pool.hpp"
#include "records/event.hpp"
#include "records/json_record.hpp"
#include "nbp/rates.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::commands::invoices {

namespace {

using nlohmann::ordered_json;

struct RateArgs {
    std::string currency_code;
    std::string date;
};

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
    constexpr std::string_view not_found = "Nie znaleziono faktury";
    auto conn = pool.acquire();
    if (!conn) return util::log_and_err(not_found, conn.error());
    try {
        auto st = (*conn)->prepare("SELECT ksef_status FROM invoices WHERE id = ? AND company_id = ?");
        st->bind(1, invoice_id);
        st->bind(2, company_id);
        if (!st->executeStep())
            return util::log_and_err(not_found, fmt::format("brak faktury o id={} w aktywnej firmie", invoice_id));
        auto status = db::try_get_enum<records::KsefStatus>(*st, "ksef_status");
        if (!status) return std::move(status.error());
        if (std::ranges::find(kDateEditable, *status) == kDateEditable.end())
            return "Można zmienić datę tylko na fakturach w statusie szkic, zewnętrzna lub odrzucone.";
    } catch (const std::exception& e) {
        return util::log_and_err(not_found, e.what());
    }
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
    const nbp::NbpConditionParam params[] = {*invoice_id, *company_id};
    auto changed = nbp::store_invoice_nbp_rate(state.db(), nbp::NbpRateTarget::IdAndCompany, *rate, params);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) return std::unexpected(fmt::format("Nie znaleziono faktury o id={}", *invoice_id));
    return records::to_ordered_json(*rate);
}

util::Result<ordered_json> update_invoice_issue_date(const app_state::AppState& state, core_events::EventSink& events,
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
    int changed = 0;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err(update_failed, conn.error()));
        try {
            // The status check is part of the change, so an invoice queued or sent in between
            // keeps its date.
            auto st = (*conn)->prepare(
                "UPDATE invoices SET issue_date = ?, updated_at = datetime('now') WHERE id = ? AND company_id = ? "
                "AND ksef_status IN ('draft', 'local', 'rejected')");
            st->bind(1, issue_date);
            st->bind(2, *invoice_id);
            st->bind(3, *company_id);
            changed = st->exec();
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err(update_failed, e.what()));
        }
    }
    if (changed == 0) return std::unexpected(date_refusal(pool, *company_id, *invoice_id));
    events.emit(records::Event::InvoiceUpdated, nlohmann::json(*invoice_id));
    return ordered_json(nullptr);
}

std::string saved_without_exchange_rate_notice(std::string_view currency_code, bool agreed_rate_given) {
    return fmt::format(
        "Szkic zapisano bez {} {}, bo nie udało się pobrać kursu z NBP. Kurs zostanie pobrany, gdy NBP "
        "będzie dostępny; bez niego faktury nie można zatwierdzić do wysyłki.",
        agreed_rate_given ? "kursu do przeliczenia VAT na złote dla waluty" : "kursu wymiany", currency_code);
}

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

util::Result<std::vector<DraftOwingRate>> drafts_missing_exchange_rates(const db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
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

util::Result<bool> fill_missing_exchange_rate(const db::Pool& pool, nbp::NbpRates& rates, std::int64_t company_id,
                                              std::int64_t invoice_id) {
    struct Missing {
        std::string currency_code;
        std::string rate_date;
    };
    std::optional<Missing> missing;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        try {
            auto st = (*conn)->prepare(fmt::format(
                "SELECT currency_code, COALESCE(NULLIF(sale_date, ''), issue_date) FROM invoices WHERE id = ? AND "
                "company_id = ? AND {}",
                kOwesRate));
            st->bind(1, invoice_id);
            st->bind(2, company_id);
            if (st->executeStep()) missing = Missing{st->getColumn(0).getString(), st->getColumn(1).getString()};
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }
    if (!missing) return false;
    // The database is not held across the fetch.
    auto rate = rates.fetch(missing->currency_code, missing->rate_date);
    if (!rate) return std::unexpected(std::move(rate.error()));
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        // The rates given stay; only what is owed is filled (SET reads the row as it was). The
        // condition is read again, so a rate typed meanwhile is kept.
        auto st = (*conn)->prepare(fmt::format(
            "UPDATE invoices SET exchange_rate_date = CASE WHEN exchange_rate IS NULL THEN ? ELSE "
            "exchange_rate_date END, exchange_rate_table_no = CASE WHEN exchange_rate IS NULL THEN ? ELSE "
            "exchange_rate_table_no END, exchange_rate = COALESCE(exchange_rate, ?), vat_exchange_rate = CASE WHEN "
            "vat_exchange_rate IS NULL AND margin_procedure_type IS NULL AND EXISTS (SELECT 1 FROM "
            "invoice_line_items l WHERE l.invoice_id = invoices.id AND l.vat_amount <> 0) THEN ? ELSE "
            "vat_exchange_rate END, updated_at = datetime('now') WHERE id = ? AND company_id = ? AND {}",
            kOwesRate));
        st->bind(1, rate->date);
        st->bind(2, rate->table_no);
        st->bind(3, rate->rate);
        st->bind(4, rate->rate);
        st->bind(5, invoice_id);
        st->bind(6, company_id);
        const bool stored = st->exec() == 1;
        if (stored)
            util::log::get("app_lib::commands::invoices::nbp")
                ->info("Invoice {}: missing exchange rate filled from NBP: {} {} ({}, {})", invoice_id,
                       missing->currency_code, rate->rate, rate->date, rate->table_no);
        return stored;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace fakton::commands::invoices
