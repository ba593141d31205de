-- UPO data of accepted documents.
ALTER TABLE invoices ADD COLUMN qr_code_url TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN verification_code TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN upo_timestamp TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN upo_xml TEXT DEFAULT NULL;

CREATE INDEX idx_invoices_verification_code ON invoices (verification_code) WHERE verification_code IS NOT NULL;
