ALTER TABLE company_config ADD COLUMN sidebar_logo_filename TEXT DEFAULT NULL;
