ALTER TABLE invoices ADD COLUMN correction_reason TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN correction_type TEXT DEFAULT NULL CHECK (correction_type IN ('1', '2', '3'));
ALTER TABLE invoices ADD COLUMN correction_period TEXT DEFAULT NULL;

-- The corrected invoice may not be stored locally (a synchronised correction can refer
-- to a document not downloaded yet), so its number and date are always kept.
CREATE TABLE invoice_correction_links (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    correction_invoice_id INTEGER NOT NULL REFERENCES invoices (id) ON DELETE CASCADE,
    original_invoice_id INTEGER REFERENCES invoices (id) ON DELETE RESTRICT,
    original_invoice_number TEXT NOT NULL,
    original_issue_date TEXT NOT NULL,
    original_ksef_number TEXT DEFAULT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (correction_invoice_id, original_invoice_number, original_issue_date)
);

CREATE INDEX idx_correction_links_correction ON invoice_correction_links (correction_invoice_id);
CREATE INDEX idx_correction_links_original ON invoice_correction_links (original_invoice_id);
