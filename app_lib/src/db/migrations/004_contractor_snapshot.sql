-- Invoices keep their own copy of the counterparty, so later edits of the contractor
-- do not change issued documents.
ALTER TABLE invoices ADD COLUMN contractor_name TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_short_name TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_nip TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_tax_id_type TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_tax_id_value TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_street TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_building_number TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_apartment_number TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_postal_code TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_city TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_country_code TEXT DEFAULT NULL;

-- Inactive contractors included: the invoice still names them.
UPDATE invoices
SET contractor_name = c.name,
    contractor_short_name = c.short_name,
    contractor_nip = c.nip,
    contractor_tax_id_type = c.tax_id_type,
    contractor_tax_id_value = c.tax_id_value,
    contractor_street = c.street,
    contractor_building_number = c.building_number,
    contractor_apartment_number = c.apartment_number,
    contractor_postal_code = c.postal_code,
    contractor_city = c.city,
    contractor_country_code = c.country_code
FROM contractors AS c
WHERE c.id = invoices.contractor_id;
