#pragma once

// Links between invoices: a settlement invoice settles advance invoices, a correction
// corrects original invoices (stored ones by id, others by number and date). The writers
// run inside the creating or updating transaction and stop at the first refused entry; the
// rows they already wrote are rolled back with the rest of that transaction.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/enums.hpp"
#include "db/models/invoice_payload_parts.hpp"
#include "db/models/line_item.hpp"
#include "db/models/links.hpp"
#include "db/pool.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::commands::invoices {

// Links the advances to a settlement, in list order. Each advance must be an ADVANCE invoice
// of the company that KSeF accepted (or that was synchronised).
util::Result<void> insert_advance_links_conn(db::Connection& conn, std::int64_t settlement_invoice_id,
                                             std::int64_t company_id, std::span<const std::int64_t> advance_ids);

// Links stored originals to a correction, in list order. Each must be an invoice of the
// company, of the correction's direction, not itself a correction, and known to KSeF.
util::Result<void> insert_correction_links_conn(db::Connection& conn, std::int64_t correction_invoice_id,
                                                std::int64_t company_id, std::span<const std::int64_t> original_ids,
                                                records::Direction correction_direction);

// Stores references to corrected invoices outside the database: number and KSeF number
// trimmed (a blank KSeF number as NULL), the date canonical. A reference repeating a stored
// number and date of this correction is skipped.
util::Result<void> insert_correction_refs_conn(db::Connection& conn, std::int64_t correction_invoice_id,
                                               std::span<const db::models::CorrectedInvoiceRefPayload> refs);

// Reads, in link order.
util::Result<std::vector<db::models::InvoiceAdvanceLink>> fetch_advance_links_conn(db::Connection& conn,
                                                                                   std::int64_t settlement_invoice_id);
util::Result<std::vector<db::models::InvoiceCorrectionLink>> fetch_correction_links_conn(
    db::Connection& conn, std::int64_t correction_invoice_id);
util::Result<std::vector<db::models::InvoiceAdvanceLink>> fetch_advance_links(const db::Pool& pool,
                                                                              std::int64_t settlement_invoice_id);
util::Result<std::vector<db::models::InvoiceCorrectionLink>> fetch_correction_links(const db::Pool& pool,
                                                                                    std::int64_t correction_invoice_id);

// A pooled connection, or "Nie udało się pobrać połączenia z bazą: …" (logged).
util::Result<db::PooledConnection> acquire_conn(const db::Pool& pool);

// What an update keeps of the stored links: the advance ids in link order; and the ids of
// the stored originals and the references of the others, each in link order.
util::Result<std::vector<std::int64_t>> stored_advance_ids(const db::Pool& pool, std::int64_t settlement_invoice_id);
struct StoredCorrectionFields {
    std::vector<std::int64_t> original_invoice_ids;
    std::vector<db::models::CorrectedInvoiceRefPayload> refs;
    bool operator==(const StoredCorrectionFields&) const = default;
};
util::Result<StoredCorrectionFields> stored_correction_fields(const db::Pool& pool, std::int64_t correction_invoice_id);

// Link rows; a missing `settlement_invoice_number` column (reads by settlement) gives none.
util::Result<db::models::InvoiceAdvanceLink> row_to_advance_link(SQLite::Statement& row);
util::Result<db::models::InvoiceCorrectionLink> row_to_correction_link(SQLite::Statement& row);

// The invoices of the company that a new correction may name: of the direction (issued when
// absent), of the contractor (by id, else by the trimmed NIP), not corrections, known to KSeF;
// newest issue date first.
util::Result<std::vector<db::models::CorrectableInvoice>> get_correctable_invoices(
    const db::Pool& pool, std::int64_t company_id, std::optional<std::int64_t> contractor_id,
    const std::optional<std::string>& contractor_nip, std::optional<records::Direction> direction);

// The issued advance invoices of the contractor (by id, else by the trimmed NIP) that KSeF
// accepted and no settlement has claimed yet, links of `exclude_settlement_id` aside, each with
// its VAT summary; newest issue date first.
util::Result<std::vector<db::models::AdvanceInvoiceForSettlement>> get_advance_invoices_for_settlement(
    const db::Pool& pool, std::int64_t company_id, std::optional<std::int64_t> contractor_id,
    const std::optional<std::string>& contractor_nip, std::optional<std::int64_t> exclude_settlement_id);

}  // namespace fakton::commands::invoices
