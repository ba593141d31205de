-- Free address lines (FA(3) AdresL1, AdresL2) for addresses outside Poland.
ALTER TABLE contractors ADD COLUMN address_line1 TEXT DEFAULT NULL;
ALTER TABLE contractors ADD COLUMN address_line2 TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_address_line1 TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_address_line2 TEXT DEFAULT NULL;
