#pragma once

// Stored invoice rows into invoice records. Every mapper reads its columns by name from a
// whole row (SELECT *), so callers never depend on column positions. Each column is read
// strictly, tolerantly (logged, then a default) or fatally, as the invoice family's rows
// have been written over the years: columns added late may hold values older versions
// never checked, and one bad optional column must not make an invoice unreadable.

#include <optional>
#include <string>

#include "db/models/invoice.hpp"
#include "db/models/line_item.hpp"
#include "db/models/snapshots.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::commands::invoices {

// Log target of the mappers' warnings.
inline constexpr const char* kMappersLogTarget = "app_lib::commands::invoices::mappers";

// An `invoices` row. Fails on an unreadable stored enumeration, `amount_due` or `upo_xml`
// (and on a strict column the schema guarantees); every tolerant column that is unreadable
// before the failing one has logged its line.
util::Result<db::models::Invoice> row_to_invoice(SQLite::Statement& row);

// Whether the row carries a receipt document that is not blank.
util::Result<bool> row_has_upo_xml(SQLite::Statement& row);

// The contractor columns of the same row; none when `contractor_name` is NULL (or unreadable,
// which is logged). Never fails.
std::optional<db::models::ContractorSnapshot> row_to_contractor_snapshot(SQLite::Statement& row);

// An `invoice_line_items` row; `is_before_correction` and `calc_mode` fall back to false and
// "od_stu" after a warning.
util::Result<db::models::InvoiceLineItem> row_to_line_item(SQLite::Statement& row);

// An `invoice_vat_summary` row, all columns strict.
util::Result<db::models::InvoiceVatSummary> row_to_vat_summary(SQLite::Statement& row);

// The named column as optional text; an unreadable value is logged as a warning and reads
// as absent.
std::optional<std::string> try_get_optional_warn(SQLite::Statement& row, const char* column);

}  // namespace fakton::commands::invoices
