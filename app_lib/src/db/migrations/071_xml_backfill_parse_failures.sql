-- Invoices whose stored XML a backfill pass could not parse.
CREATE TABLE xml_backfill_parse_failures (
    backfill TEXT NOT NULL,
    invoice_id INTEGER NOT NULL REFERENCES invoices (id) ON DELETE CASCADE,
    app_version INTEGER NOT NULL,
    PRIMARY KEY (backfill, invoice_id)
);

-- Run these two passes once more in full, so that they record what they cannot parse.
DELETE FROM _migrations WHERE name IN ('026_backfill_xml_fields', '064_backfill_payment_method');
