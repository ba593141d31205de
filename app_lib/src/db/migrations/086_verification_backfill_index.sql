-- Invoices in KSeF still missing their verification code or link, found at every start
-- without visiting complete rows: the stored XML comes before these columns in the row, so
-- a scan of the table would read every document.
CREATE INDEX idx_invoices_verification_pending ON invoices (company_id, ksef_number, issue_date)
WHERE ksef_number IS NOT NULL AND xml_content IS NOT NULL AND xml_content <> ''
  AND (verification_code IS NULL OR qr_code_url IS NULL) AND document_kind = 'invoice';
