-- An issued invoice number is unique within its company and issue year: the index below makes
-- the database refuse a second one, whoever writes it. Files written before it may already
-- hold such pairs; they are listed in invoice_number_clashes first, and every invoice of a
-- pair but the oldest gets its own number_clash_ordinal so the index can be built without
-- changing a number that may already be at the Ministry. A new row has ordinal 0 and so can
-- never take a number another row holds; a listed invoice given another number (or year)
-- leaves the list and drops back to 0, and is then held to the same rule.
ALTER TABLE invoices ADD COLUMN number_clash_ordinal INTEGER NOT NULL DEFAULT 0;

CREATE TABLE invoice_number_clashes (
    invoice_id INTEGER PRIMARY KEY REFERENCES invoices (id) ON DELETE CASCADE,
    company_id INTEGER NOT NULL,
    invoice_number TEXT NOT NULL,
    issue_year TEXT NOT NULL,
    first_invoice_id INTEGER NOT NULL,
    found_at TEXT NOT NULL DEFAULT (datetime('now'))
);

WITH numbered AS (
    SELECT id, company_id, trim(invoice_number, char(32, 9, 10, 11, 12, 13)) AS number,
           substr(issue_date, 1, 4) AS issue_year,
           ROW_NUMBER() OVER w - 1 AS ordinal, min(id) OVER w AS first_id,
           count(*) OVER w AS holders
    FROM invoices
    WHERE direction = 'issued' AND document_kind = 'invoice'
    WINDOW w AS (PARTITION BY company_id, trim(invoice_number, char(32, 9, 10, 11, 12, 13)),
                 substr(issue_date, 1, 4) ORDER BY id ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)
)
INSERT INTO invoice_number_clashes (invoice_id, company_id, invoice_number, issue_year, first_invoice_id)
SELECT id, company_id, number, issue_year, first_id FROM numbered WHERE holders > 1;

UPDATE invoices SET number_clash_ordinal = ranked.ordinal
FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY company_id, trim(invoice_number, char(32, 9, 10, 11, 12, 13)),
                                    substr(issue_date, 1, 4) ORDER BY id) - 1 AS ordinal
      FROM invoices WHERE direction = 'issued' AND document_kind = 'invoice') AS ranked
WHERE invoices.id = ranked.id AND ranked.ordinal > 0;

CREATE UNIQUE INDEX idx_invoices_issued_number_unique
ON invoices (company_id, trim(invoice_number, char(32, 9, 10, 11, 12, 13)), substr(issue_date, 1, 4),
             number_clash_ordinal)
WHERE direction = 'issued' AND document_kind = 'invoice';

CREATE TRIGGER invoices_number_clash_ordinal_reset
AFTER UPDATE OF company_id, direction, document_kind, issue_date, invoice_number ON invoices
WHEN (OLD.company_id IS NOT NEW.company_id OR OLD.direction IS NOT NEW.direction OR
      OLD.document_kind IS NOT NEW.document_kind OR substr(OLD.issue_date, 1, 4) IS NOT substr(NEW.issue_date, 1, 4) OR
      trim(OLD.invoice_number, char(32, 9, 10, 11, 12, 13)) IS NOT trim(NEW.invoice_number, char(32, 9, 10, 11, 12, 13)))
BEGIN
    UPDATE invoices SET number_clash_ordinal = 0 WHERE id = NEW.id AND number_clash_ordinal <> 0;
    DELETE FROM invoice_number_clashes WHERE invoice_id = NEW.id;
END;
