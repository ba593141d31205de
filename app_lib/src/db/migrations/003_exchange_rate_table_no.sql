-- NBP table number of the exchange rate, such as "029/A/NBP/2026".
ALTER TABLE invoices ADD COLUMN exchange_rate_table_no TEXT DEFAULT NULL;
