CREATE TABLE invoice_attachments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER NOT NULL,
    company_id INTEGER NOT NULL,
    attachment_type TEXT NOT NULL DEFAULT 'invoice',
    filename TEXT NOT NULL,
    original_name TEXT NOT NULL,
    mime_type TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (invoice_id) REFERENCES invoices (id) ON DELETE CASCADE
);

CREATE INDEX idx_invoice_attachments_invoice_id ON invoice_attachments (invoice_id);
CREATE UNIQUE INDEX idx_invoice_attachments_unique_type ON invoice_attachments (invoice_id, attachment_type);
