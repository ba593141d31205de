-- NULL: never synchronised in the background, so the first loop tick takes the company.
ALTER TABLE company_config ADD COLUMN last_background_sync_at TEXT;
