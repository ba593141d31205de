-- The account snapshots live in invoice_bank_accounts and template_bank_accounts now.
ALTER TABLE invoices DROP COLUMN bank_account_id;
ALTER TABLE invoices DROP COLUMN bank_account_name;
ALTER TABLE invoices DROP COLUMN bank_account_number;
ALTER TABLE invoices DROP COLUMN bank_iban;
ALTER TABLE invoices DROP COLUMN bank_swift;
ALTER TABLE invoices DROP COLUMN bank_name;
ALTER TABLE invoices DROP COLUMN bank_opis_rachunku;
ALTER TABLE invoice_templates DROP COLUMN bank_account_id;
