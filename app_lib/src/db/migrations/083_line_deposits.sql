-- Deposit per packaging unit; it does not change a line's amounts.
ALTER TABLE invoice_line_items ADD COLUMN deposit_per_unit REAL DEFAULT NULL;
ALTER TABLE products ADD COLUMN deposit_per_unit REAL DEFAULT NULL;
