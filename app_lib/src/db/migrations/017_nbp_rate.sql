-- NBP table A mid rate taken for the document currency.
ALTER TABLE invoices ADD COLUMN nbp_rate REAL;
ALTER TABLE invoices ADD COLUMN nbp_rate_date TEXT;
ALTER TABLE invoices ADD COLUMN nbp_rate_table_no TEXT;
