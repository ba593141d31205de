-- All three NULL: corrections take numbers from the regular pool.
ALTER TABLE company_config ADD COLUMN correction_number_pattern TEXT;
ALTER TABLE company_config ADD COLUMN next_correction_sequence INTEGER;
ALTER TABLE company_config ADD COLUMN last_correction_period TEXT;
