-- Numbering period of next_invoice_sequence; '' until the start-up fix-up fills it.
ALTER TABLE company_config ADD COLUMN last_sequence_period TEXT NOT NULL DEFAULT '';
