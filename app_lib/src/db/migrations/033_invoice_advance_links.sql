-- Settlement invoices and the advance invoices they settle, with a snapshot of each advance.
CREATE TABLE invoice_advance_links (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    settlement_invoice_id INTEGER NOT NULL REFERENCES invoices (id) ON DELETE CASCADE,
    advance_invoice_id INTEGER NOT NULL REFERENCES invoices (id) ON DELETE RESTRICT,
    advance_vat_summary TEXT NOT NULL,
    advance_invoice_number TEXT NOT NULL,
    advance_net_total REAL NOT NULL,
    advance_vat_total REAL NOT NULL,
    advance_gross_total REAL NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (settlement_invoice_id, advance_invoice_id)
);
