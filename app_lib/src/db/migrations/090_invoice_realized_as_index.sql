-- The pro-forma → invoice link is a foreign key onto invoices: without an index every deleted
-- invoice and every moved link walked the whole invoices table (a duplicates clean-up of a few
-- thousand sets held the write lock for most of a minute).
CREATE INDEX idx_invoices_realized_as ON invoices (realized_as_invoice_id);
