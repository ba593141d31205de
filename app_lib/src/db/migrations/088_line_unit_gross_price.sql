-- The unit gross price a line was priced from; such a line's gross is quantity × this price
-- and its net is what remains after the VAT inside it. NULL for lines priced from net and
-- for gross-priced lines stored before, whose amounts came from a derived net price.
ALTER TABLE invoice_line_items ADD COLUMN unit_gross_price REAL DEFAULT NULL;
