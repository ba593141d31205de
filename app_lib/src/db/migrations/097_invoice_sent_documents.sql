-- The SHA-256 (Base64) of each document a send of the invoice wrote down before it left, one a
-- line, the latest last (at most 32): a document KSeF holds under the invoice's number is this
-- invoice's own when its bytes are one of these, though the document stored now was built again
-- since (a retry builds it anew, with another creation time). An edit of the invoice empties
-- the list: what was sent before it is no longer this invoice's content.
ALTER TABLE invoices ADD COLUMN ksef_sent_document_hashes TEXT;
