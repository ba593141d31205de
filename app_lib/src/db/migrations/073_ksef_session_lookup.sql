-- Data for fetching a UPO on demand. Entries concern KSeF numbers and sessions, which never
-- change, so they carry no reference to invoices and never age.
CREATE TABLE ksef_session_invoices (
    company_id INTEGER NOT NULL,
    ksef_number TEXT NOT NULL,
    session_reference_number TEXT NOT NULL,
    recorded_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (company_id, ksef_number)
);

CREATE TABLE ksef_scanned_sessions (
    company_id INTEGER NOT NULL,
    session_reference_number TEXT NOT NULL,
    scanned_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (company_id, session_reference_number)
);

CREATE TABLE ksef_upo_probe_misses (
    company_id INTEGER NOT NULL,
    ksef_number TEXT NOT NULL,
    session_reference_number TEXT NOT NULL,
    checked_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (company_id, ksef_number, session_reference_number)
);
