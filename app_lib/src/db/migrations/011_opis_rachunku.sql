-- When set, the account name goes into the FA(3) XML as the account description.
ALTER TABLE bank_accounts ADD COLUMN send_opis_rachunku INTEGER NOT NULL DEFAULT 0;
ALTER TABLE invoices ADD COLUMN bank_opis_rachunku TEXT;
