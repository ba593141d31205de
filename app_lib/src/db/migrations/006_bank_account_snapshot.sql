-- Invoices keep a copy of the bank account they show.
ALTER TABLE invoices ADD COLUMN bank_account_name TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN bank_account_number TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN bank_iban TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN bank_swift TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN bank_name TEXT DEFAULT NULL;

-- Inactive accounts included: the invoice still names them.
UPDATE invoices
SET bank_account_name = b.account_name,
    bank_account_number = b.account_number,
    bank_iban = b.iban,
    bank_swift = b.swift,
    bank_name = b.bank_name
FROM bank_accounts AS b
WHERE b.id = invoices.bank_account_id;
