ALTER TABLE invoice_advance_links ADD COLUMN advance_ksef_number TEXT DEFAULT NULL;
