-- A new number reads every issued number of its period (the month or year of its pattern)
-- to find the highest sequence in use: the period is a range of issue dates, and the index
-- holds the number too, so the rows themselves are not visited.
CREATE INDEX idx_invoices_company_issued_period ON invoices (company_id, direction, document_kind, issue_date, invoice_number);
