-- What a send wrote down before its document left: the online session it went out in and the
-- SHA-256 (Base64) of the exact bytes sent, KSeF's "invoiceHash". When the outcome of a send is
-- unknown, the session's invoice list is searched for that hash before anything goes out again.
ALTER TABLE invoices ADD COLUMN ksef_session_reference_number TEXT;
ALTER TABLE invoices ADD COLUMN ksef_document_hash TEXT;
