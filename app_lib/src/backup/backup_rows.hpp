#pragma once

// The rows of the backup export's queries as archive records. Products and recurring
// schedules leave as free JSON objects with their keys sorted; the other readers fill records
// of backup/backup_archive.hpp or of the invoice records. A column that the schema declares
// NOT NULL and that holds NULL or a value of another kind fails its reader with a sentence
// naming the column, so the export stops instead of writing a wrong value.

#include <nlohmann/json.hpp>

#include "backup/backup_archive.hpp"
#include "db/models/invoice_template.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::backup {

// A `products` row: its 20 columns as keys.
util::Result<nlohmann::json> product_row_to_json(SQLite::Statement& row);

// A `recurring_invoices` row: 35 keys, `line_items_json` parsed under `line_items` (an empty
// array, with a warning in the log, when the text is no JSON).
util::Result<nlohmann::json> row_to_recurring_json(SQLite::Statement& row);

// An `invoice_templates` row: the template with its lines read from `line_items_json` and its
// invoice type checked; accounts and subjects left empty for the export to fill.
util::Result<db::models::InvoiceTemplate> row_to_invoice_template_export(SQLite::Statement& row);

util::Result<AttachmentMetadata> attachment_from_row(SQLite::Statement& row);
util::Result<db::models::InvoiceAdvanceLink> advance_link_from_row(SQLite::Statement& row);
util::Result<db::models::InvoiceCorrectionLink> correction_link_from_row(SQLite::Statement& row);
// An `invoice_upo_data` row with its receipt document; its `created_at` stays behind.
util::Result<UpoDataExport> upo_data_from_row(SQLite::Statement& row);
util::Result<UpoRow> upo_row_from_row(SQLite::Statement& row);
util::Result<SyncStateRow> sync_state_from_row(SQLite::Statement& row);
util::Result<SyncedNumberRow> synced_number_from_row(SQLite::Statement& row);

}  // namespace fakton::backup
