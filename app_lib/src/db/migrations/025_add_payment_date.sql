-- FA(3) DataZaplaty, paired with is_paid.
ALTER TABLE invoices ADD COLUMN payment_date TEXT DEFAULT NULL;
