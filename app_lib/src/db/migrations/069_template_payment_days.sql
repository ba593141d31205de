-- Payment term in days after the issue date; NULL: no default term.
ALTER TABLE invoice_templates ADD COLUMN payment_days INTEGER DEFAULT NULL;
