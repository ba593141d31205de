ALTER TABLE invoice_line_items ADD COLUMN vat_exemption_reason_type TEXT DEFAULT NULL CHECK (vat_exemption_reason_type IN ('statute', 'directive', 'other'));
ALTER TABLE invoice_line_items ADD COLUMN vat_exemption_reason TEXT DEFAULT NULL;
