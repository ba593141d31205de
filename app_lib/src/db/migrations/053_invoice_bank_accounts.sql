-- An invoice may show several payment accounts; each is a frozen snapshot in display order.
CREATE TABLE invoice_bank_accounts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER NOT NULL REFERENCES invoices (id) ON DELETE CASCADE,
    display_order INTEGER NOT NULL,
    bank_account_id INTEGER REFERENCES bank_accounts (id),
    account_name TEXT,
    account_number TEXT,
    iban TEXT,
    swift TEXT,
    bank_name TEXT,
    opis_rachunku TEXT,
    currency_code TEXT,
    UNIQUE (invoice_id, display_order)
);

CREATE INDEX idx_invoice_bank_accounts_invoice ON invoice_bank_accounts (invoice_id);

-- Invoices that already carry a snapshot of their account keep it.
INSERT INTO invoice_bank_accounts (
    invoice_id, display_order, bank_account_id, account_name, account_number, iban, swift,
    bank_name, opis_rachunku, currency_code)
SELECT
    i.id, 0, i.bank_account_id, i.bank_account_name, i.bank_account_number, i.bank_iban,
    i.bank_swift, i.bank_name, i.bank_opis_rachunku,
    (SELECT b.currency_code FROM bank_accounts AS b WHERE b.id = i.bank_account_id)
FROM invoices AS i
WHERE (i.bank_account_name IS NOT NULL OR i.bank_account_number IS NOT NULL OR i.bank_iban IS NOT NULL
       OR i.bank_swift IS NOT NULL OR i.bank_name IS NOT NULL OR i.bank_opis_rachunku IS NOT NULL)
  AND NOT EXISTS (
      SELECT 1 FROM invoice_bank_accounts AS x WHERE x.invoice_id = i.id AND x.display_order = 0);

-- Invoices that only name an account get a snapshot of the account as it is now.
INSERT INTO invoice_bank_accounts (
    invoice_id, display_order, bank_account_id, account_name, account_number, iban, swift,
    bank_name, opis_rachunku, currency_code)
SELECT
    i.id, 0, b.id, b.account_name, NULLIF(b.account_number, ''), NULLIF(b.iban, ''), b.swift,
    b.bank_name,
    CASE WHEN b.send_opis_rachunku = 1 THEN NULLIF(b.account_name, '') ELSE NULL END,
    b.currency_code
FROM invoices AS i
JOIN bank_accounts AS b ON b.id = i.bank_account_id
WHERE i.bank_account_name IS NULL AND i.bank_account_number IS NULL AND i.bank_iban IS NULL
  AND i.bank_swift IS NULL AND i.bank_name IS NULL AND i.bank_opis_rachunku IS NULL
  AND NOT EXISTS (
      SELECT 1 FROM invoice_bank_accounts AS x WHERE x.invoice_id = i.id AND x.display_order = 0);
