-- Internal unit (IDWew) that narrows the profile's invoice views.
ALTER TABLE company_config ADD COLUMN podmiot3_filter TEXT DEFAULT NULL;
