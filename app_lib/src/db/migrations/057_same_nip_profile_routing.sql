-- Profiles sharing one NIP: documents are routed by the own-party name written in them.
CREATE TABLE profile_name_routes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    nip TEXT NOT NULL,
    party_name TEXT NOT NULL,
    company_id INTEGER NOT NULL REFERENCES company_config (id) ON DELETE CASCADE,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (nip, party_name)
);

CREATE INDEX idx_profile_name_routes_nip ON profile_name_routes (nip);

-- Downloaded documents whose own-party name has no route yet; the raw XML waits here
-- until the user assigns it.
CREATE TABLE pending_invoice_assignments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    nip TEXT NOT NULL,
    party_name TEXT NOT NULL,
    direction TEXT NOT NULL CHECK (direction IN ('issued', 'received')),
    ksef_ref TEXT NOT NULL,
    raw_xml TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (nip, ksef_ref)
);

CREATE INDEX idx_pending_assignments_nip ON pending_invoice_assignments (nip);

ALTER TABLE invoices ADD COLUMN own_party_name TEXT DEFAULT NULL;
