-- Domestic account numbers (NRB, 26 digits) get their own column; iban keeps only real IBANs.
ALTER TABLE bank_accounts ADD COLUMN account_number TEXT NOT NULL DEFAULT '';

UPDATE bank_accounts
SET account_number = iban,
    iban = ''
WHERE length(iban) = 26 AND iban NOT GLOB '*[^0-9]*';
