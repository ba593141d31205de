ALTER TABLE company_config ADD COLUMN background_enabled INTEGER NOT NULL DEFAULT 1;

-- Credential error of a company, shared by all processes on the file.
CREATE TABLE ksef_credential_errors (
    company_id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('token_rejected', 'certificate_rejected', 'no_permission', 'blocked')),
    message TEXT NOT NULL,
    occurred_at TEXT NOT NULL,
    credential_fingerprint TEXT NOT NULL
);
