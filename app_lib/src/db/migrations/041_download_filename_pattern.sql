ALTER TABLE company_config ADD COLUMN download_filename_pattern TEXT NOT NULL DEFAULT '{KIERUNEK}-{NUMER}';
