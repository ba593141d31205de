-- The user's own paid mark, independent of the paid flag of the document data; it starts
-- out equal to it.
ALTER TABLE invoices ADD COLUMN internal_is_paid INTEGER NOT NULL DEFAULT 0;

UPDATE invoices SET internal_is_paid = is_paid;
