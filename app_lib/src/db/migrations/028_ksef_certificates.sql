-- KSeF certificates of a company; certificate and private key are stored encrypted.
CREATE TABLE ksef_certificates (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_id INTEGER NOT NULL REFERENCES company_config (id),
    certificate_der_encrypted TEXT DEFAULT NULL,
    private_key_encrypted TEXT DEFAULT NULL,
    serial_number TEXT DEFAULT NULL,
    subject TEXT DEFAULT NULL,
    issuer TEXT DEFAULT NULL,
    valid_from TEXT DEFAULT NULL,
    valid_to TEXT DEFAULT NULL,
    enrollment_reference TEXT DEFAULT NULL,
    enrollment_status TEXT NOT NULL DEFAULT 'pending' CHECK (enrollment_status IN ('pending', 'generating', 'submitted', 'ready', 'active', 'revoked', 'expired', 'failed')),
    enrollment_error TEXT DEFAULT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (company_id, serial_number)
);
