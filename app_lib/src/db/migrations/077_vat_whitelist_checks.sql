-- Journals of VAT white-list queries; every query is a row of its own, failures included.
CREATE TABLE whitelist_subject_checks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_id INTEGER NOT NULL REFERENCES company_config (id) ON DELETE CASCADE,
    nip TEXT NOT NULL,
    check_date TEXT NOT NULL,
    checked_at TEXT NOT NULL,
    source TEXT NOT NULL CHECK (source IN ('auto', 'manual')),
    found INTEGER NOT NULL DEFAULT 0,
    status_vat TEXT,
    removal_date TEXT,
    restoration_date TEXT,
    has_virtual_accounts INTEGER NOT NULL DEFAULT 0,
    account_numbers TEXT NOT NULL DEFAULT '[]',
    request_id TEXT,
    request_date_time TEXT,
    error_kind TEXT,
    error TEXT
);

CREATE INDEX idx_whitelist_subject_checks_nip ON whitelist_subject_checks (company_id, nip, check_date);

CREATE TABLE whitelist_account_checks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_id INTEGER NOT NULL REFERENCES company_config (id) ON DELETE CASCADE,
    nip TEXT NOT NULL,
    nrb TEXT NOT NULL,
    check_date TEXT NOT NULL,
    checked_at TEXT NOT NULL,
    source TEXT NOT NULL CHECK (source IN ('auto', 'manual')),
    account_assigned TEXT CHECK (account_assigned IN ('TAK', 'NIE')),
    request_id TEXT,
    request_date_time TEXT,
    error_kind TEXT,
    error TEXT
);

CREATE INDEX idx_whitelist_account_checks_nrb ON whitelist_account_checks (company_id, nip, nrb);
