ALTER TABLE company_config ADD COLUMN logo_filename TEXT DEFAULT NULL;
ALTER TABLE company_config ADD COLUMN invoice_extra_text TEXT DEFAULT NULL;
