-- For a NIP snapshot the NIP and the tax identifier are one value; the identifier wins
-- when they disagree. Other identifier types carry no NIP.
UPDATE invoices
SET contractor_nip = contractor_tax_id_value
WHERE contractor_tax_id_type = 'NIP'
  AND COALESCE(contractor_nip, '') = ''
  AND COALESCE(contractor_tax_id_value, '') != '';

UPDATE invoices
SET contractor_tax_id_value = contractor_nip
WHERE contractor_tax_id_type = 'NIP'
  AND COALESCE(contractor_tax_id_value, '') = ''
  AND COALESCE(contractor_nip, '') != '';

UPDATE invoices
SET contractor_nip = contractor_tax_id_value
WHERE contractor_tax_id_type = 'NIP'
  AND COALESCE(contractor_nip, '') != ''
  AND COALESCE(contractor_tax_id_value, '') != ''
  AND contractor_nip != contractor_tax_id_value;

UPDATE invoices
SET contractor_nip = NULL
WHERE COALESCE(contractor_tax_id_type, '') NOT IN ('', 'NIP');
