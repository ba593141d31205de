ALTER TABLE company_config ADD COLUMN address_line1 TEXT DEFAULT NULL;
ALTER TABLE company_config ADD COLUMN address_line2 TEXT DEFAULT NULL;
