-- Default quantity of a new line made from the product.
ALTER TABLE products ADD COLUMN quantity REAL DEFAULT NULL;
