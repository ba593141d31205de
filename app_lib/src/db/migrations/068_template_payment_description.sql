ALTER TABLE invoice_templates ADD COLUMN payment_description TEXT DEFAULT NULL;
ALTER TABLE recurring_invoices ADD COLUMN payment_description TEXT DEFAULT NULL;
