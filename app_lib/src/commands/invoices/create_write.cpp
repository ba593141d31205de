/*
 * Stores one new invoice as a header row plus its child rows, on a connection whose transaction
 * the caller opens and ends. The header goes in first because the id SQLite gives it is the key
 * that the later inserts carry. The steps then run in a fixed order, and the first error ends the
 * work and goes back to the caller. Exceptions from the statements run here are turned into error
 * results. The line, summary and settled-once functions need just a connection and an invoice id,
 * so they also work on an invoice that already exists.
 */
#include "commands/invoices/create_write.hpp"

#include <algorithm>
#include <exception>

#include <spdlog/fmt/fmt.h>
#include <SQLiteCpp/Statement.h>

#include "commands/invoices/bank_accounts.hpp"
#include "commands/invoices/settlement_links.hpp"
#include "db/pool.hpp"
#include "db/payment_adjustments.hpp"
#include "util/money.hpp"

namespace fakton::commands::invoices {

namespace {

using db::models::CreateInvoiceLinePayload;
using db::models::CreateInvoicePayload;

// The placeholders are bound by position: 1 to 34 one by one in `apply_create`, the contractor
// columns from 35 by `ContractorSnapshot::bind_all`, and the last two from the index it returns. A
// column added or moved here shifts the numbers after it, so the list, the question marks and the
// binds have to change together.
constexpr const char* kInsertInvoiceSql =
    "INSERT INTO invoices (direction, invoice_type, invoice_number, issue_date, sale_date, period_start, period_end, "
    "due_date, contractor_id, currency_code, exchange_rate, exchange_rate_date, exchange_rate_table_no, "
    "vat_exchange_rate, net_total, vat_total, gross_total, payment_method, is_paid, payment_date, "
    "payment_description, is_split_payment, use_iban, is_cash_accounting, is_self_billing, is_reverse_charge, "
    "issue_place, margin_procedure_type, notes, correction_reason, correction_type, correction_period, company_id, "
    "ksef_status, contractor_name, contractor_short_name, contractor_nip, contractor_tax_id_type, "
    "contractor_tax_id_value, contractor_street, contractor_building_number, contractor_apartment_number, "
    "contractor_postal_code, contractor_city, contractor_country_code, contractor_is_jst, contractor_is_gv, "
    "contractor_address_line1, contractor_address_line2, document_kind, proforma_status) VALUES (?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?)";

// The 21 columns match the bind numbers 1 to 21 in `insert_line_items_conn`. A new column is least
// disruptive at the end, where no existing number moves.
constexpr const char* kInsertLineSql =
    "INSERT INTO invoice_line_items (invoice_id, line_number, is_before_correction, name, pkwiu, gtu_code, unit, "
    "quantity, unit_net_price, net_amount, vat_rate, vat_amount, gross_amount, discount_percent, cn_code, "
    "description, vat_exemption_reason_type, vat_exemption_reason, calc_mode, deposit_per_unit, unit_gross_price) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// A missing value goes in as SQL NULL, through the one-argument `bind`, so that "not given" stays
// distinct in the table from an empty text or a zero.
void bind_opt(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
    if (value)
        st.bind(index, *value);
    else
        st.bind(index);
}

void bind_opt(SQLite::Statement& st, int index, const std::optional<double>& value) {
    if (value)
        st.bind(index, *value);
    else
        st.bind(index);
}

void bind_opt(SQLite::Statement& st, int index, const std::optional<std::int64_t>& value) {
    if (value)
        st.bind(index, *value);
    else
        st.bind(index);
}

// Folds the two empty states of the list, not sent at all and sent as null, into one empty span,
// so the link writers need no case for either. The span looks into the request's own list, which
// must outlive it.
template <class T>
std::span<const T> list_or_empty(const db::models::ThreeStateList<T>& list) {
    if (list && *list) return **list;
    return {};
}

}  // namespace

// Writes the rows through one prepared statement. Names, codes and quantities come from the
// request line, while prices and amounts come from the priced entry at the same position, so the
// two lists must be in the same order.
util::Result<void> insert_line_items_conn(db::Connection& conn, std::int64_t invoice_id,
                                          std::span<const CreateInvoiceLinePayload> lines, const PricedLines& priced) {
    // The shortest of the three lists bounds the loop, so no index runs past the prices or
    // amounts. A line beyond that length gets no row. With no lines nothing is inserted and the
    // result is success.
    const std::size_t count = std::min({lines.size(), priced.prices.size(), priced.amounts.size()});
    try {
        auto st = conn.prepare(kInsertLineSql);
        for (std::size_t i = 0; i < count; ++i) {
            const CreateInvoiceLinePayload& line = lines[i];
            // SQLite refuses new bindings on a statement that has run and was not reset. Clearing
            // the bindings as well sets them back to NULL, so nothing of the previous line can
            // carry over into this one.
            st->reset();
            st->clearBindings();
            st->bind(1, invoice_id);
            st->bind(2, static_cast<std::int64_t>(i + 1));
            st->bind(3, line.is_before_correction.value_or(false) ? 1 : 0);
            st->bind(4, line.name);
            bind_opt(*st, 5, line.pkwiu);
            bind_opt(*st, 6, line.gtu_code);
            // A line without a unit is stored with "szt.", so the column gets a text in either
            // case.
            st->bind(7, line.unit.value_or("szt."));
            st->bind(8, line.quantity);
            st->bind(9, priced.prices[i].unit_net_price);
            st->bind(10, priced.amounts[i].net);
            st->bind(11, line.vat_rate);
            st->bind(12, priced.amounts[i].vat);
            st->bind(13, priced.amounts[i].gross);
            bind_opt(*st, 14, line.discount_percent);
            bind_opt(*st, 15, line.cn_code);
            bind_opt(*st, 16, line.description);
            bind_opt(*st, 17, line.vat_exemption_reason_type);
            bind_opt(*st, 18, line.vat_exemption_reason);
            st->bind(19, priced.prices[i].calc_mode);
            bind_opt(*st, 20, line.deposit_per_unit);
            bind_opt(*st, 21, priced.prices[i].unit_gross_price);
            st->exec();
        }
    } catch (const std::exception& e) {
        // The rows inserted before the failure stay in the open transaction until the caller rolls
        // it back.
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

// The map's sums are left as they are and rounded just in the values bound. An empty summary
// writes no row and succeeds.
util::Result<void> insert_vat_summary_conn(db::Connection& conn, std::int64_t invoice_id,
                                           const VatSummaryMap& summary) {
    try {
        auto st = conn.prepare(
            "INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, gross_amount) "
            "VALUES (?, ?, ?, ?, ?)");
        for (const auto& [rate, sums] : summary) {
            st->reset();
            st->clearBindings();
            st->bind(1, invoice_id);
            st->bind(2, rate);
            st->bind(3, util::round_money(sums.net));
            st->bind(4, util::round_money(sums.vat));
            st->bind(5, util::round_money(sums.gross));
            st->exec();
        }
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

// Joins the links table to itself: `l` is a link of this settlement, `o` a link of another
// settlement to the same advance, and `s` that other settlement. If settlements 20 and 31 both
// link advance 7, the check for 31 finds 20 and names it in the refusal. Run before this
// settlement's links are inserted, `l` would be empty and the check would pass without having
// compared anything. The ordering with LIMIT 1 makes the conflict reported the same one on each
// run.
util::Result<void> ensure_advances_settled_once_conn(db::Connection& conn, std::int64_t settlement_invoice_id,
                                                     std::int64_t company_id) {
    try {
        auto st = conn.prepare(
            "SELECT l.advance_invoice_number, s.invoice_number, s.id FROM invoice_advance_links l "
            "JOIN invoice_advance_links o ON o.advance_invoice_id = l.advance_invoice_id "
            "AND o.settlement_invoice_id != l.settlement_invoice_id "
            "JOIN invoices s ON s.id = o.settlement_invoice_id "
            "WHERE l.settlement_invoice_id = ? AND s.company_id = ? AND s.ksef_status != 'rejected' "
            "ORDER BY l.id, s.id LIMIT 1");
        st->bind(1, settlement_invoice_id);
        st->bind(2, company_id);
        // No row means that no other counted settlement shares an advance with this one.
        if (!st->executeStep()) return {};
        return std::unexpected(fmt::format(
            "Zaliczka nr {} jest już rozliczona fakturą {} (id: {}). Jedną zaliczkę rozlicza się tylko raz — usuń "
            "tamtą fakturę rozliczeniową albo wybierz inną zaliczkę.",
            st->getColumn(0).getString(), st->getColumn(1).getString(), st->getColumn(2).getInt64()));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// `in.request` and `in.priced` are dereferenced without a null test, so the caller must set both
// and keep them alive through the call. The totals, the line amounts and the VAT summary written
// below come from that same `PricedLines`, which keeps the header and its child rows consistent.
util::Result<std::int64_t> apply_create(db::Connection& conn, const NewInvoiceWrite& in) {
    const CreateInvoicePayload& request = *in.request;
    std::int64_t id = 0;

    // 1. The invoice row.
    try {
        auto st = conn.prepare(kInsertInvoiceSql);
        db::bind_enum(*st, 1, in.direction);
        db::bind_enum(*st, 2, in.invoice_type);
        st->bind(3, in.invoice_number);
        st->bind(4, request.issue_date);
        bind_opt(*st, 5, request.sale_date);
        bind_opt(*st, 6, request.period_start);
        bind_opt(*st, 7, request.period_end);
        bind_opt(*st, 8, request.due_date);
        bind_opt(*st, 9, in.contractor_id);
        st->bind(10, in.currency_code);
        // The rate, its date and its table number are written from one object or are NULL
        // together. The table number alone may be missing while a rate is present.
        if (request.exchange_rate_info) {
            st->bind(11, request.exchange_rate_info->rate);
            st->bind(12, request.exchange_rate_info->date);
            bind_opt(*st, 13, request.exchange_rate_info->table_no);
        } else {
            st->bind(11);
            st->bind(12);
            st->bind(13);
        }
        // The VAT rate is bound apart from the exchange rate above, so either can be stored
        // without the other.
        bind_opt(*st, 14, request.vat_exchange_rate);
        // The totals go in as the pricing gave them. Unlike the VAT summary sums, they are not
        // rounded here.
        st->bind(15, in.priced->net_total);
        st->bind(16, in.priced->vat_total);
        st->bind(17, in.priced->gross_total);
        st->bind(18, in.payment_method);
        st->bind(19, request.is_paid ? 1 : 0);
        bind_opt(*st, 20, request.payment_date);
        bind_opt(*st, 21, in.payment_description);
        // A flag the request leaves out is stored as 0, the same as an explicit false.
        st->bind(22, request.is_split_payment.value_or(false) ? 1 : 0);
        st->bind(23, request.use_iban.value_or(false) ? 1 : 0);
        st->bind(24, request.is_cash_accounting ? 1 : 0);
        st->bind(25, request.is_self_billing ? 1 : 0);
        st->bind(26, request.is_reverse_charge ? 1 : 0);
        bind_opt(*st, 27, request.issue_place);
        bind_opt(*st, 28, request.margin_procedure_type);
        bind_opt(*st, 29, request.notes);
        bind_opt(*st, 30, request.correction_reason);
        bind_opt(*st, 31, request.correction_type);
        bind_opt(*st, 32, request.correction_period);
        st->bind(33, in.company_id);
        // A received invoice starts as "local" and any other direction as "draft".
        st->bind(34, in.direction == records::Direction::received ? "local" : "draft");
        // `bind_all` fills the contractor columns and returns the index after them. The two
        // columns that follow use that index instead of fixed numbers, so they move with the
        // snapshot's width.
        const int next = db::models::ContractorSnapshot::bind_all(*st, 35, in.contractor);
        db::bind_enum(*st, next,
                      request.is_proforma ? records::DocumentKind::proforma : records::DocumentKind::invoice);
        // A pro-forma starts as pending. For an invoice the column is explicitly NULL.
        if (request.is_proforma)
            db::bind_enum(*st, next + 1, records::ProformaStatus::pending);
        else
            st->bind(next + 1);
        st->exec();
        // The id has to be read before any child row is written: each successful insert into a
        // rowid table on this connection replaces the last row id, and a later read would give a
        // child's id.
        id = conn.db().getLastInsertRowid();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }

    // 2. Bank accounts.
    if (auto ok = insert_invoice_bank_accounts_conn(conn, id, in.bank_accounts, in.bank_account_ids); !ok)
        return std::unexpected(std::move(ok.error()));

    // 3. A contractor shared by all companies becomes the company's own.
    if (in.contractor_id) {
        // The condition `company_id IS NULL` limits the claim to a contractor that nobody owns
        // yet. One that already has a company is left untouched, and an update that matches no row
        // is not an error.
        try {
            auto st = conn.prepare("UPDATE contractors SET company_id = ? WHERE id = ? AND company_id IS NULL");
            st->bind(1, in.company_id);
            st->bind(2, *in.contractor_id);
            st->exec();
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }

    // 4, 5. Lines and the VAT summary.
    if (auto ok = insert_line_items_conn(conn, id, request.line_items, *in.priced); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = insert_vat_summary_conn(conn, id, in.priced->vat_summary); !ok)
        return std::unexpected(std::move(ok.error()));

    // 6. Advance links of a settlement.
    if (in.invoice_type == records::InvoiceType::SETTLEMENT) {
        // The links are written before the settled-once check because that check reads them back
        // from the table. A conflict therefore shows up after the insert, and the error it returns
        // relies on the caller's rollback to remove them.
        if (auto ok = insert_advance_links_conn(conn, id, in.company_id, list_or_empty(request.advance_invoice_ids));
            !ok)
            return std::unexpected(std::move(ok.error()));
        if (auto ok = ensure_advances_settled_once_conn(conn, id, in.company_id); !ok)
            return std::unexpected(std::move(ok.error()));
    }

    // 7. Correction links: stored originals first, then references by number.
    if (db::models::is_correcting(in.invoice_type)) {
        // A correction that names no stored originals, or no references, passes an empty span here
        // and does not fail on the missing list.
        if (auto ok = insert_correction_links_conn(conn, id, in.company_id, list_or_empty(request.original_invoice_ids),
                                                   in.direction);
            !ok)
            return std::unexpected(std::move(ok.error()));
        if (auto ok = insert_correction_refs_conn(conn, id, list_or_empty(request.corrected_invoice_refs)); !ok)
            return std::unexpected(std::move(ok.error()));
    }

    // 8. Additional subjects.
    if (!request.additional_subjects.empty()) {
        if (auto ok = additional_subjects::insert_subjects_conn(conn, additional_subjects::SubjectOwner::Invoice, id,
                                                                request.additional_subjects, in.subject_mode,
                                                                in.stored_subject_codes);
            !ok)
            return std::unexpected(std::move(ok.error()));
    }

    // 9. Payment adjustments and the amount due.
    if (auto ok = db::payment_adjustments::recompute_conn(conn, id, request.payment_adjustments); !ok)
        return std::unexpected(std::move(ok.error()));

    // Reached when all the steps have succeeded. The id becomes lasting only with the caller's
    // commit.
    return id;
}

}  // namespace fakton::commands::invoices
