ALTER TABLE invoices ADD COLUMN margin_procedure_type TEXT DEFAULT NULL;
