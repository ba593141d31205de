-- FA(3) fields kept for round trips: OpisPlatnosci, SystemInfo, NrKlienta of Podmiot2,
-- DodatkowyOpis (JSON array of {"key", "value"}) and Zamowienia.
ALTER TABLE invoices ADD COLUMN payment_description TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN system_info TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN client_number TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN additional_descriptions TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN order_number TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN order_date TEXT DEFAULT NULL;
