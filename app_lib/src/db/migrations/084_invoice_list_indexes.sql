-- The invoice list and the monthly totals read one company's invoices (or pro-formas) by the
-- date that places them in a month, newest first: the issue date, or in the sale mode the
-- sale date, else the earlier of the delivery period's end and the issue date. The
-- repeated-number marks read a company's issued numbers in (number, date) order.
CREATE INDEX idx_invoices_company_kind_issue_date ON invoices (company_id, document_kind, issue_date);
CREATE INDEX idx_invoices_company_kind_sale_month ON invoices (company_id, document_kind, COALESCE(sale_date, MIN(period_end, issue_date), issue_date));
CREATE INDEX idx_invoices_company_direction_number ON invoices (company_id, direction, document_kind, invoice_number, issue_date);
