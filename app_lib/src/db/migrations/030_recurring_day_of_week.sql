-- Day of the week of weekly schedules.
ALTER TABLE recurring_invoices ADD COLUMN day_of_week INTEGER;
