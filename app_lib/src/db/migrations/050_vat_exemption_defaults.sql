-- The exemption basis used last, offered as the default of the next line.
ALTER TABLE company_config ADD COLUMN last_vat_exemption_reason_type TEXT DEFAULT NULL;
ALTER TABLE company_config ADD COLUMN last_vat_exemption_reason TEXT DEFAULT NULL;
