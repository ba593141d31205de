-- Charges and deductions outside VAT (FA(3) Rozliczenie) and the resulting amount due.
CREATE TABLE invoice_payment_adjustments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER NOT NULL REFERENCES invoices (id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('charge', 'deduction')),
    amount REAL NOT NULL CHECK (amount > 0),
    reason TEXT NOT NULL,
    origin TEXT NOT NULL DEFAULT 'manual' CHECK (origin IN ('manual', 'line_deposits')),
    display_order INTEGER NOT NULL,
    UNIQUE (invoice_id, kind, display_order)
);

CREATE INDEX idx_invoice_payment_adjustments_invoice ON invoice_payment_adjustments (invoice_id);

-- NULL: no Rozliczenie section, the amount due is gross_total.
ALTER TABLE invoices ADD COLUMN amount_due REAL DEFAULT NULL;
