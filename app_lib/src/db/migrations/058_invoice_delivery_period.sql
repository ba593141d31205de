-- FA(3) P_6_Od and P_6_Do, separate from the sale date.
ALTER TABLE invoices ADD COLUMN period_start TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN period_end TEXT DEFAULT NULL;
