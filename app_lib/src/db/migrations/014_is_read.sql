-- Invoices that exist now count as read.
ALTER TABLE invoices ADD COLUMN is_read INTEGER NOT NULL DEFAULT 1;
