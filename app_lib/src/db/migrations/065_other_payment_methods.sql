-- Payment channels other than bank accounts (wallets, foreign accounts without IBAN).
ALTER TABLE bank_accounts ADD COLUMN kind TEXT NOT NULL DEFAULT 'bank' CHECK (kind IN ('bank', 'other'));
ALTER TABLE bank_accounts ADD COLUMN identifier TEXT DEFAULT NULL;
ALTER TABLE bank_accounts ADD COLUMN description TEXT DEFAULT NULL;
ALTER TABLE invoice_bank_accounts ADD COLUMN kind TEXT NOT NULL DEFAULT 'bank' CHECK (kind IN ('bank', 'other'));
ALTER TABLE invoice_bank_accounts ADD COLUMN identifier TEXT DEFAULT NULL;
