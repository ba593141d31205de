-- Removes company profiles that were never filled in (no name and no NIP), such as the
-- row the first schema created. A blank profile that documents, templates or KSeF
-- bookkeeping still name is kept: deleting it would leave those rows pointing at no
-- company (or let a later repair hand them to another company).
CREATE TEMP TABLE empty_companies AS
SELECT c.id
FROM company_config AS c
WHERE trim(COALESCE(c.company_name, ''), ' ' || char(9, 10, 13)) = ''
  AND trim(COALESCE(c.nip, ''), ' ' || char(9, 10, 13)) = ''
  AND NOT EXISTS (SELECT 1 FROM invoices AS i WHERE i.company_id = c.id)
  AND NOT EXISTS (SELECT 1 FROM invoice_templates AS t WHERE t.company_id = c.id)
  AND NOT EXISTS (SELECT 1 FROM ksef_sync_state AS s WHERE s.company_id = c.id)
  AND NOT EXISTS (SELECT 1 FROM ksef_synced_numbers AS n WHERE n.company_id = c.id);

UPDATE contractors SET company_id = NULL WHERE company_id IN (SELECT id FROM temp.empty_companies);
DELETE FROM bank_accounts WHERE company_id IN (SELECT id FROM temp.empty_companies);
DELETE FROM company_config WHERE id IN (SELECT id FROM temp.empty_companies);
DROP TABLE temp.empty_companies;

DELETE FROM app_preferences
WHERE key = 'active_company_id'
  AND NOT EXISTS (
      SELECT 1 FROM company_config AS c
      WHERE c.id = CAST(app_preferences.value AS INTEGER) AND c.is_active = 1);
