-- First schema: one company profile, master data, invoices and the KSeF bookkeeping.

CREATE TABLE IF NOT EXISTS company_config (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    company_name TEXT NOT NULL DEFAULT '',
    nip TEXT NOT NULL DEFAULT '',
    regon TEXT DEFAULT '',
    krs TEXT DEFAULT '',
    street TEXT NOT NULL DEFAULT '',
    building_number TEXT NOT NULL DEFAULT '',
    apartment_number TEXT DEFAULT '',
    postal_code TEXT NOT NULL DEFAULT '',
    city TEXT NOT NULL DEFAULT '',
    country_code TEXT NOT NULL DEFAULT 'PL',
    email TEXT DEFAULT '',
    phone TEXT DEFAULT '',
    ksef_token_encrypted TEXT DEFAULT '',
    ksef_environment TEXT NOT NULL DEFAULT 'production' CHECK (ksef_environment IN ('test', 'demo', 'production')),
    invoice_number_pattern TEXT NOT NULL DEFAULT 'FV/{YYYY}/{MM}/{NNN}',
    next_invoice_sequence INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

INSERT OR IGNORE INTO company_config (id) VALUES (1);

CREATE TABLE IF NOT EXISTS contractors (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    short_name TEXT DEFAULT '',
    nip TEXT DEFAULT '',
    tax_id_type TEXT DEFAULT 'NIP' CHECK (tax_id_type IN ('NIP', 'PESEL', 'VAT_EU', 'OTHER', 'NONE')),
    tax_id_value TEXT DEFAULT '',
    regon TEXT DEFAULT '',
    street TEXT DEFAULT '',
    building_number TEXT DEFAULT '',
    apartment_number TEXT DEFAULT '',
    postal_code TEXT DEFAULT '',
    city TEXT DEFAULT '',
    country_code TEXT NOT NULL DEFAULT 'PL',
    email TEXT DEFAULT '',
    phone TEXT DEFAULT '',
    notes TEXT DEFAULT '',
    is_active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_contractors_nip ON contractors (nip) WHERE nip != '';
CREATE INDEX IF NOT EXISTS idx_contractors_name ON contractors (name);

CREATE TABLE IF NOT EXISTS bank_accounts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account_name TEXT NOT NULL,
    iban TEXT NOT NULL,
    swift TEXT DEFAULT '',
    bank_name TEXT DEFAULT '',
    currency_code TEXT NOT NULL DEFAULT 'PLN',
    is_default INTEGER NOT NULL DEFAULT 0,
    is_active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS invoices (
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
    ksef_status TEXT NOT NULL DEFAULT 'draft' CHECK (ksef_status IN ('draft', 'sending', 'pending', 'accepted', 'rejected', 'synced')),
    ksef_send_error TEXT DEFAULT NULL,
    xml_content TEXT DEFAULT NULL,
    notes TEXT DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_invoices_ksef_number ON invoices (ksef_number) WHERE ksef_number IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_invoices_direction ON invoices (direction);
CREATE INDEX IF NOT EXISTS idx_invoices_issue_date ON invoices (issue_date);
CREATE INDEX IF NOT EXISTS idx_invoices_contractor ON invoices (contractor_id);
CREATE INDEX IF NOT EXISTS idx_invoices_ksef_status ON invoices (ksef_status);

CREATE TABLE IF NOT EXISTS invoice_line_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER NOT NULL REFERENCES invoices (id) ON DELETE CASCADE,
    line_number INTEGER NOT NULL,
    name TEXT NOT NULL,
    pkwiu TEXT DEFAULT '',
    gtu_code TEXT DEFAULT '',
    unit TEXT DEFAULT 'szt.',
    quantity REAL NOT NULL DEFAULT 1,
    unit_net_price REAL NOT NULL DEFAULT 0,
    net_amount REAL NOT NULL DEFAULT 0,
    vat_rate TEXT NOT NULL DEFAULT '23' CHECK (vat_rate IN ('23', '22', '8', '7', '5', '4', '3', '0', 'zw', 'np', 'oo')),
    vat_amount REAL NOT NULL DEFAULT 0,
    gross_amount REAL NOT NULL DEFAULT 0,
    discount_percent REAL DEFAULT NULL,
    cn_code TEXT DEFAULT '',
    description TEXT DEFAULT '',
    UNIQUE (invoice_id, line_number)
);

CREATE INDEX IF NOT EXISTS idx_line_items_invoice ON invoice_line_items (invoice_id);

CREATE TABLE IF NOT EXISTS invoice_vat_summary (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER NOT NULL REFERENCES invoices (id) ON DELETE CASCADE,
    vat_rate TEXT NOT NULL,
    net_amount REAL NOT NULL DEFAULT 0,
    vat_amount REAL NOT NULL DEFAULT 0,
    gross_amount REAL NOT NULL DEFAULT 0,
    UNIQUE (invoice_id, vat_rate)
);

CREATE TABLE IF NOT EXISTS ksef_sync_state (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    subject_type TEXT NOT NULL CHECK (subject_type IN ('Subject1', 'Subject2', 'Subject3', 'AuthorizedSubject')),
    permanent_storage_hwm_date TEXT DEFAULT NULL,
    last_permanent_storage_date TEXT DEFAULT NULL,
    last_sync_at TEXT DEFAULT NULL,
    last_export_reference TEXT DEFAULT NULL,
    is_truncated INTEGER NOT NULL DEFAULT 0,
    total_synced_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (subject_type)
);

CREATE TABLE IF NOT EXISTS ksef_synced_numbers (
    ksef_number TEXT PRIMARY KEY,
    synced_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS invoice_upo (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER NOT NULL REFERENCES invoices (id),
    ksef_reference_number TEXT NOT NULL,
    upo_xml TEXT DEFAULT NULL,
    downloaded_at TEXT NOT NULL DEFAULT (datetime('now'))
);
