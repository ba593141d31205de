-- Pro-formas live in invoices, told apart by document_kind; existing rows are invoices.
ALTER TABLE invoices ADD COLUMN document_kind TEXT NOT NULL DEFAULT 'invoice' CHECK (document_kind IN ('invoice', 'proforma'));
ALTER TABLE invoices ADD COLUMN parent_proforma_id INTEGER REFERENCES invoices (id) ON DELETE SET NULL;
ALTER TABLE invoices ADD COLUMN proforma_status TEXT CHECK (proforma_status IN ('pending', 'realized', 'cancelled'));
ALTER TABLE invoices ADD COLUMN realized_as_invoice_id INTEGER REFERENCES invoices (id) ON DELETE SET NULL;

CREATE INDEX idx_invoices_document_kind ON invoices (document_kind);
CREATE INDEX idx_invoices_parent_proforma ON invoices (parent_proforma_id);
