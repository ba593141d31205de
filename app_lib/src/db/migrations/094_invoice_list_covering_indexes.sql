-- The invoice list reads every invoice of a company in the order of the date that places it in
-- a month, newest first, then the higher id. Through a narrow index each row was looked up in
-- the table, and a stored invoice keeps its XML document (and its UPO) ahead of most of the
-- list's columns: each row read the document's overflow pages to reach them. These indexes
-- hold every column the list reads and filters on, in the list's order, so the list never
-- touches the table. They begin with the columns of the indexes they replace, and so serve
-- those indexes' other readers as well.
DROP INDEX idx_invoices_company_kind_issue_date;
DROP INDEX idx_invoices_company_kind_sale_month;
CREATE INDEX idx_invoices_list_issue_date ON invoices (
    company_id, document_kind, issue_date, id,
    direction, invoice_type, invoice_number, due_date, contractor_id, contractor_name, contractor_nip,
    currency_code, net_total, gross_total, ksef_status, ksef_number, ksef_send_error, is_paid,
    internal_is_paid, is_read, nbp_rate, nbp_rate_date, qr_code_url, proforma_status, realized_as_invoice_id);
CREATE INDEX idx_invoices_list_sale_month ON invoices (
    company_id, document_kind, COALESCE(sale_date, MIN(period_end, issue_date), issue_date), id,
    issue_date, sale_date, period_end,
    direction, invoice_type, invoice_number, due_date, contractor_id, contractor_name, contractor_nip,
    currency_code, net_total, gross_total, ksef_status, ksef_number, ksef_send_error, is_paid,
    internal_is_paid, is_read, nbp_rate, nbp_rate_date, qr_code_url, proforma_status, realized_as_invoice_id);
