-- UPO data per KSeF document and company, kept apart from the invoice row so it survives
-- the deletion and re-download of the invoice.
CREATE TABLE invoice_upo_data (
    ksef_number TEXT NOT NULL,
    company_id INTEGER NOT NULL,
    ksef_reference_number TEXT,
    verification_code TEXT NOT NULL,
    upo_timestamp TEXT NOT NULL,
    qr_code_url TEXT,
    upo_xml TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (ksef_number, company_id)
);
