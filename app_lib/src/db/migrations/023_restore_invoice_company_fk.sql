-- Gives invoices.company_id back its reference to company_config. Rows are first made
-- to satisfy the references, then the table is rebuilt with the same column order and
-- copied by position.
UPDATE invoices SET company_id = 1 WHERE company_id IS NULL;

UPDATE invoices
SET company_id = (SELECT MIN(id) FROM company_config)
WHERE company_id NOT IN (SELECT id FROM company_config)
  AND EXISTS (SELECT 1 FROM company_config);

UPDATE invoices
SET contractor_id = NULL
WHERE contractor_id IS NOT NULL AND contractor_id NOT IN (SELECT id FROM contractors);

UPDATE invoices
SET bank_account_id = NULL
WHERE bank_account_id IS NOT NULL AND bank_account_id NOT IN (SELECT id FROM bank_accounts);

CREATE TABLE invoices_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ksef_number TEXT UNIQUE DEFAULT NULL,
    ksef_reference_number TEXT DEFAULT NULL,
    direction TEXT NOT NULL CHECK (direction IN ('issued', 'received')),
    invoice_type TEXT NOT NULL DEFAULT 'VAT' CHECK (invoice_type IN ('VAT', 'VAT_CORRECTING', 'ADVANCE', 'ADVANCE_CORRECTING', 'SETTLEMENT', 'MARGIN', 'RR')),
    invoice_number TEXT NOT NULL,
    issue_date TEXT NOT NULL,
    sale_date TEXT DEFAULT NULL,
    due_date TEXT DEFAULT NULL,
    contractor_id INTEGER REFERENCES contractors (id),
    currency_code TEXT NOT NULL DEFAULT 'PLN',
    exchange_rate REAL DEFAULT NULL,
    exchange_rate_date TEXT DEFAULT NULL,
    net_total REAL NOT NULL DEFAULT 0,
    vat_total REAL NOT NULL DEFAULT 0,
    gross_total REAL NOT NULL DEFAULT 0,
    payment_method TEXT DEFAULT 'transfer' CHECK (payment_method IN ('transfer', 'cash', 'card', 'compensation', 'other')),
    bank_account_id INTEGER REFERENCES bank_accounts (id),
    is_paid INTEGER NOT NULL DEFAULT 0,
    is_split_payment INTEGER NOT NULL DEFAULT 0,
    ksef_status TEXT NOT NULL DEFAULT 'draft' CHECK (ksef_status IN ('draft', 'local', 'sending', 'pending', 'accepted', 'rejected', 'synced')),
    ksef_send_error TEXT DEFAULT NULL,
    xml_content TEXT DEFAULT NULL,
    notes TEXT DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    company_id INTEGER NOT NULL DEFAULT 1 REFERENCES company_config (id),
    exchange_rate_table_no TEXT DEFAULT NULL,
    contractor_name TEXT DEFAULT NULL,
    contractor_short_name TEXT DEFAULT NULL,
    contractor_nip TEXT DEFAULT NULL,
    contractor_tax_id_type TEXT DEFAULT NULL,
    contractor_tax_id_value TEXT DEFAULT NULL,
    contractor_street TEXT DEFAULT NULL,
    contractor_building_number TEXT DEFAULT NULL,
    contractor_apartment_number TEXT DEFAULT NULL,
    contractor_postal_code TEXT DEFAULT NULL,
    contractor_city TEXT DEFAULT NULL,
    contractor_country_code TEXT DEFAULT NULL,
    bank_account_name TEXT DEFAULT NULL,
    bank_account_number TEXT DEFAULT NULL,
    bank_iban TEXT DEFAULT NULL,
    bank_swift TEXT DEFAULT NULL,
    bank_name TEXT DEFAULT NULL,
    bank_opis_rachunku TEXT DEFAULT NULL,
    qr_code_url TEXT DEFAULT NULL,
    verification_code TEXT DEFAULT NULL,
    upo_timestamp TEXT DEFAULT NULL,
    upo_xml TEXT DEFAULT NULL,
    use_iban INTEGER NOT NULL DEFAULT 0,
    is_cash_accounting INTEGER NOT NULL DEFAULT 0,
    is_self_billing INTEGER NOT NULL DEFAULT 0,
    is_reverse_charge INTEGER NOT NULL DEFAULT 0,
    issue_place TEXT DEFAULT NULL,
    xml_creation_timestamp TEXT DEFAULT NULL,
    vat_exchange_rate REAL DEFAULT NULL,
    is_read INTEGER NOT NULL DEFAULT 0,
    margin_procedure_type TEXT DEFAULT NULL,
    nbp_rate REAL DEFAULT NULL,
    nbp_rate_date TEXT DEFAULT NULL,
    nbp_rate_table_no TEXT DEFAULT NULL
);

INSERT INTO invoices_new SELECT * FROM invoices;

DROP TABLE invoices;
ALTER TABLE invoices_new RENAME TO invoices;

CREATE INDEX idx_invoices_ksef_number ON invoices (ksef_number) WHERE ksef_number IS NOT NULL;
CREATE INDEX idx_invoices_direction ON invoices (direction);
CREATE INDEX idx_invoices_issue_date ON invoices (issue_date);
CREATE INDEX idx_invoices_contractor ON invoices (contractor_id);
CREATE INDEX idx_invoices_ksef_status ON invoices (ksef_status);
CREATE INDEX idx_invoices_company ON invoices (company_id);
