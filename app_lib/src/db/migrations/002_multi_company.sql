-- Several company profiles per file: the single-row check goes, every owned table gets company_id.

CREATE TABLE company_config_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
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
    accent_color TEXT NOT NULL DEFAULT 'blue' CHECK (accent_color IN ('blue', 'green', 'amber', 'red', 'purple', 'pink', 'teal', 'indigo', 'orange', 'cyan')),
    is_active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

INSERT INTO company_config_new (
    id, company_name, nip, regon, krs, street, building_number, apartment_number, postal_code, city,
    country_code, email, phone, ksef_token_encrypted, ksef_environment, invoice_number_pattern,
    next_invoice_sequence, created_at, updated_at)
SELECT
    id, company_name, nip, regon, krs, street, building_number, apartment_number, postal_code, city,
    country_code, email, phone, ksef_token_encrypted, ksef_environment, invoice_number_pattern,
    next_invoice_sequence, created_at, updated_at
FROM company_config;

DROP TABLE company_config;
ALTER TABLE company_config_new RENAME TO company_config;

ALTER TABLE invoices ADD COLUMN company_id INTEGER NOT NULL DEFAULT 1 REFERENCES company_config (id);
CREATE INDEX idx_invoices_company ON invoices (company_id);

ALTER TABLE bank_accounts ADD COLUMN company_id INTEGER NOT NULL DEFAULT 1 REFERENCES company_config (id);
CREATE INDEX idx_bank_accounts_company ON bank_accounts (company_id);

-- Existing contractors stay shared by all companies.
ALTER TABLE contractors ADD COLUMN company_id INTEGER DEFAULT NULL REFERENCES company_config (id);
CREATE INDEX idx_contractors_company ON contractors (company_id);

CREATE TABLE ksef_sync_state_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_id INTEGER NOT NULL DEFAULT 1 REFERENCES company_config (id),
    subject_type TEXT NOT NULL CHECK (subject_type IN ('Subject1', 'Subject2', 'Subject3', 'AuthorizedSubject')),
    permanent_storage_hwm_date TEXT DEFAULT NULL,
    last_permanent_storage_date TEXT DEFAULT NULL,
    last_sync_at TEXT DEFAULT NULL,
    last_export_reference TEXT DEFAULT NULL,
    is_truncated INTEGER NOT NULL DEFAULT 0,
    total_synced_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (company_id, subject_type)
);

INSERT INTO ksef_sync_state_new (
    id, subject_type, permanent_storage_hwm_date, last_permanent_storage_date, last_sync_at,
    last_export_reference, is_truncated, total_synced_count, created_at, updated_at)
SELECT
    id, subject_type, permanent_storage_hwm_date, last_permanent_storage_date, last_sync_at,
    last_export_reference, is_truncated, total_synced_count, created_at, updated_at
FROM ksef_sync_state;

DROP TABLE ksef_sync_state;
ALTER TABLE ksef_sync_state_new RENAME TO ksef_sync_state;

CREATE TABLE app_preferences (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

INSERT OR IGNORE INTO app_preferences (key, value) VALUES ('active_company_id', '1');
