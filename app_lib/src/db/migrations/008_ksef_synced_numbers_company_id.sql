-- Downloaded KSeF numbers are tracked per company. A number belongs to the company of the
-- invoice that carries it; numbers without an invoice go to the first company.
CREATE TABLE ksef_synced_numbers_new (
    company_id INTEGER NOT NULL REFERENCES company_config (id),
    ksef_number TEXT NOT NULL,
    synced_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (company_id, ksef_number)
);

INSERT OR IGNORE INTO ksef_synced_numbers_new (company_id, ksef_number, synced_at)
SELECT
    COALESCE((SELECT i.company_id FROM invoices AS i WHERE i.ksef_number = s.ksef_number LIMIT 1), 1),
    s.ksef_number,
    s.synced_at
FROM ksef_synced_numbers AS s;

DROP TABLE ksef_synced_numbers;
ALTER TABLE ksef_synced_numbers_new RENAME TO ksef_synced_numbers;
