/*
 * Loads an invoice with everything attached to it and, when a window asks for it, marks it as
 * read. fetch_invoice_details_conn gathers the parts one query after another on a single
 * connection, and the first failure ends the whole load, so a caller gets complete details or an
 * error. fetch_invoice_details adds the taking of a connection from the pool. get_invoice builds
 * on that: it reads first, then updates the read flag on a second connection, and tells the
 * windows about the change. Once the details are loaded, trouble with the flag or the event is
 * logged and does not fail the call.
 */
#include "commands/invoices/read.hpp"

#include <SQLiteCpp/Statement.h>
#include <spdlog/fmt/fmt.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "commands/additional_subjects.hpp"
#include "commands/invoices/bank_accounts.hpp"
#include "commands/invoices/mappers.hpp"
#include "commands/invoices/settlement_links.hpp"
#include "core_events/sinks.hpp"
#include "db/models/contractor.hpp"
#include "db/models/invoice_upo_attachment.hpp"
#include "db/payment_adjustments.hpp"
#include "db/pool.hpp"
#include "ksef/types.hpp"
#include "records/json_record.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::commands::invoices {

namespace {

using db::models::InvoiceWithDetails;

constexpr const char* kReadLogTarget = "app_lib::commands::invoices::read";

// Runs `sql` with `first` bound first (and `more` after it) and maps every row;
// the first failure, of the query or of a row, becomes "<context>: <cause>".
template <class T, class Mapper>
util::Result<std::vector<T>> read_rows(db::Connection& conn, const char* sql, std::int64_t first,
                                       std::optional<std::int64_t> more, const std::string& context, Mapper map) {
    // The try covers preparing, binding, stepping and any exception thrown by the mapper. A mapper
    // that returns an error instead is handled in the loop, and the rows mapped before it are
    // dropped. No matching row is a success with an empty vector.
    try {
        auto st = conn.prepare(sql);
        st->bind(1, first);
        // Must be given exactly when the query has a second placeholder: left unbound, it is NULL
        // in SQLite, and an equality test against NULL matches no row.
        if (more) st->bind(2, *more);
        std::vector<T> out;
        while (st->executeStep()) {
            auto item = map(*st);
            if (!item) return std::unexpected(util::log_and_err(context, item.error()));
            out.push_back(std::move(*item));
        }
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err(context, e.what()));
    }
}

}  // namespace

// The first query has to stay first. It is the one that proves the invoice belongs to the company;
// several later steps, such as the lines, VAT rows, links and adjustments, go by the invoice id
// alone and rely on that proof. No transaction is started here, so a caller that needs all parts
// from one snapshot must already hold one.
util::Result<InvoiceWithDetails> fetch_invoice_details_conn(db::Connection& conn, std::int64_t invoice_id,
                                                            std::int64_t company_id) {
    InvoiceWithDetails details;

    // 1, 2: the row and its two mappings.
    try {
        auto st = conn.prepare("SELECT * FROM invoices WHERE id = ? AND company_id = ?");
        st->bind(1, invoice_id);
        st->bind(2, company_id);
        // An unknown id and an invoice of another company get the same message, so the answer does
        // not tell them apart.
        if (!st->executeStep()) {
            auto message = fmt::format("Faktura o id={} nie istnieje lub nie należy do tej firmy", invoice_id);
            util::log::get(kReadLogTarget)->error("{}", message);
            return std::unexpected(std::move(message));
        }
        // Both mappings read the same current row, so they have to run before the statement steps
        // on or leaves scope.
        auto invoice = row_to_invoice(*st);
        if (!invoice) return std::unexpected(std::move(invoice.error()));
        details.invoice = std::move(*invoice);
        details.contractor_snapshot = row_to_contractor_snapshot(*st);
    } catch (const std::exception& e) {
        return std::unexpected(
            util::log_and_err(fmt::format("Nie udało się pobrać faktury id={}", invoice_id), e.what()));
    }

    // 3: bank-account snapshots.
    auto accounts = load_invoice_bank_accounts_conn(conn, invoice_id);
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    details.bank_accounts = std::move(*accounts);

    // 4, 5: lines (before-correction rows first within a number) and VAT rows.
    auto lines = read_rows<db::models::InvoiceLineItem>(
        conn, "SELECT * FROM invoice_line_items WHERE invoice_id = ? ORDER BY line_number, is_before_correction DESC",
        invoice_id, std::nullopt, fmt::format("Nie udało się pobrać pozycji faktury id={}", invoice_id),
        [](SQLite::Statement& row) { return row_to_line_item(row); });
    if (!lines) return std::unexpected(std::move(lines.error()));
    details.line_items = std::move(*lines);

    auto vat = read_rows<db::models::InvoiceVatSummary>(
        conn, "SELECT * FROM invoice_vat_summary WHERE invoice_id = ? ORDER BY vat_rate", invoice_id, std::nullopt,
        fmt::format("Nie udało się pobrać podsumowania VAT faktury id={}", invoice_id),
        [](SQLite::Statement& row) { return row_to_vat_summary(row); });
    if (!vat) return std::unexpected(std::move(vat.error()));
    details.vat_summary = std::move(*vat);

    // 6: the live contractor, deactivated or shared ones included; none is no failure.
    if (details.invoice.contractor_id) {
        // The parentheses in the condition matter. AND binds tighter than OR, so without them the
        // query would return every contractor with no company, and the front row could be an
        // unrelated one. When nothing matches, the contractor field stays unset and the snapshot
        // taken from the invoice row is still there to show.
        auto contractor = read_rows<db::models::Contractor>(
            conn, "SELECT * FROM contractors WHERE id = ? AND (company_id = ? OR company_id IS NULL)",
            *details.invoice.contractor_id, company_id,
            fmt::format("Nie udało się pobrać kontrahenta faktury id={}", invoice_id),
            [](SQLite::Statement& row) { return db::models::row_to_contractor(row); });
        if (!contractor) return std::unexpected(std::move(contractor.error()));
        if (!contractor->empty()) details.contractor = std::move(contractor->front());
    }

    // 7: attachments of the invoice within the company.
    auto attachments = read_rows<db::models::InvoiceAttachment>(
        conn,
        "SELECT id, invoice_id, attachment_type, filename, original_name, mime_type, created_at FROM "
        "invoice_attachments WHERE invoice_id = ? AND company_id = ?",
        invoice_id, company_id, fmt::format("Nie udało się pobrać załączników faktury id={}", invoice_id),
        [](SQLite::Statement& row) { return db::models::row_to_attachment(row); });
    if (!attachments) return std::unexpected(std::move(attachments.error()));
    details.attachments = std::move(*attachments);

    // 8: the stored document, and the advances this invoice settles.
    details.xml_content = details.invoice.xml_content;
    auto advance_links = fetch_advance_links_conn(conn, invoice_id);
    if (!advance_links) return std::unexpected(std::move(advance_links.error()));
    details.advance_links = std::move(*advance_links);

    // 9: the settlements of this invoice as an advance; the invoice itself was found within
    // the company above.
    try {
        // The mirror of the previous step: there this invoice is the settling side, here it is the
        // advance. The inner join supplies the number of the settling invoice, and a link whose
        // settling invoice no longer exists drops out. Ordering by link id keeps the list stable
        // between calls.
        auto st = conn.prepare(
            "SELECT ial.*, i.invoice_number AS settlement_invoice_number FROM invoice_advance_links ial JOIN invoices "
            "i ON i.id = ial.settlement_invoice_id WHERE ial.advance_invoice_id = ? ORDER BY ial.id");
        st->bind(1, invoice_id);
        while (st->executeStep()) {
            auto link = row_to_advance_link(*st);
            if (!link) return std::unexpected(std::move(link.error()));
            details.settlement_links.push_back(std::move(*link));
        }
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }

    // 10 to 12.
    auto corrections = fetch_correction_links_conn(conn, invoice_id);
    if (!corrections) return std::unexpected(std::move(corrections.error()));
    details.correction_links = std::move(*corrections);

    auto subjects = additional_subjects::get_invoice_additional_subjects_conn(conn, invoice_id);
    if (!subjects) return std::unexpected(std::move(subjects.error()));
    details.additional_subjects = std::move(*subjects);

    auto adjustments = db::payment_adjustments::load(conn, invoice_id);
    if (!adjustments) return std::unexpected(std::move(adjustments.error()));
    details.payment_adjustments = std::move(*adjustments);

    return details;
}

// The connection is held for the whole series of queries and goes out of scope on return, so
// get_invoice no longer holds it when it asks the pool for another one.
util::Result<InvoiceWithDetails> fetch_invoice_details(const db::Pool& pool, std::int64_t invoice_id,
                                                       std::int64_t company_id) {
    auto conn = pool.acquire();
    if (!conn)
        return std::unexpected(util::log_and_err(
            fmt::format("Nie udało się pobrać połączenia z bazą (faktura id={})", invoice_id), conn.error()));
    return fetch_invoice_details_conn(**conn, invoice_id, company_id);
}

// The argument and the selected company are checked before the database is touched. The company
// comes from the state, not from the arguments, so a window cannot name another one.
util::Result<nlohmann::ordered_json> get_invoice(const app_state::AppState& state, core_events::WindowEmitter& window,
                                                 const nlohmann::json& args) {
    auto invoice_id = records::read_ipc_arg<std::int64_t>(args, "id", "get_invoice");
    if (!invoice_id) return std::unexpected(std::move(invoice_id.error()));
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));
    const db::Pool pool = state.db();
    auto details = fetch_invoice_details(pool, *invoice_id, *company_id);
    if (!details) return std::unexpected(std::move(details.error()));
    // The usual path for an invoice opened before: no write and no event.
    if (details->invoice.is_read) return records::to_ordered_json(*details);

    const auto logger = util::log::get(kReadLogTarget);
    // Collects a failed acquire and a failed update alike, so both continue below instead of
    // ending the call; the details are already loaded and are returned either way.
    std::optional<std::string> failure;
    int changed = 0;
    if (auto conn = pool.acquire(); !conn) {
        failure = conn.error();
    } else {
        try {
            // The is_read = 0 condition lets a single call win when two open the same unread
            // invoice at once. Both loaded it as unread; the first update changes one row, the
            // second finds none, leaves updated_at alone and sends no event.
            auto st = (*conn)->prepare(
                "UPDATE invoices SET is_read = 1, updated_at = datetime('now') WHERE id = ? AND company_id = ? AND "
                "is_read = 0");
            st->bind(1, *invoice_id);
            st->bind(2, *company_id);
            changed = st->exec();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    // The details were loaded before the update, so the flag is set here by hand instead of
    // reading the invoice again. This happens after a failed update too; the stored flag is then
    // still 0, and the next call tries again.
    details->invoice.is_read = true;
    if (failure) logger->error("Failed to auto-mark invoice {} as read: {}", *invoice_id, *failure);
    // Three outcomes meet here. One changed row sends the event; a failure sends it as well,
    // matching the flag returned to the caller; zero rows without a failure only leaves a debug
    // line, since the call that did change the row announces it.
    if (!failure && changed == 0) {
        logger->debug(
            "get_invoice: auto-mark-as-read UPDATE for invoice {} matched 0 rows (likely already marked by a "
            "concurrent call)",
            *invoice_id);
    } else {
        const auto payload = records::to_json_value(ksef::InvoiceReadStatusChangedPayload{*invoice_id, true});
        // A failed emit is only a warning: windows that missed the event show the old flag until
        // they load the invoice again. The two texts let a log reader tell whether the database
        // had failed as well.
        if (auto sent = window.emit_to_all("invoice:read-status-changed", payload); !sent) {
            if (failure)
                logger->warn("Failed to emit invoice:read-status-changed after DB error for invoice {}: {}",
                             *invoice_id, sent.error());
            else
                logger->warn("Failed to emit invoice:read-status-changed for invoice {}: {}", *invoice_id,
                             sent.error());
        }
    }
    return records::to_ordered_json(*details);
}

}  // namespace fakton::commands::invoices
