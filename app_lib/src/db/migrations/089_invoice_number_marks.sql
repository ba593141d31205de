-- The highest sequence among a company's issued invoices (drafts and rejected ones included)
-- of one numbering period whose number matches one pattern, so that a new number need not
-- read every number of its period. A row is either exact or absent: the triggers below drop
-- a company's rows whenever one of its issued invoices is added, removed, or changes a column
-- the sequence depends on, whoever writes; the invoice creation writes the row again inside its
-- own transaction. A migration that rebuilds the invoices table must create the triggers again.
CREATE TABLE invoice_number_marks (
    company_id INTEGER NOT NULL REFERENCES company_config (id) ON DELETE CASCADE,
    pattern TEXT NOT NULL,
    period TEXT NOT NULL,
    high_seq INTEGER,  -- NULL: no number of the period matches the pattern
    PRIMARY KEY (company_id, pattern, period)
) WITHOUT ROWID;

CREATE TRIGGER invoice_number_marks_on_insert AFTER INSERT ON invoices
WHEN NEW.direction = 'issued' AND NEW.document_kind = 'invoice'
BEGIN
    DELETE FROM invoice_number_marks WHERE company_id = NEW.company_id;
END;

CREATE TRIGGER invoice_number_marks_on_delete AFTER DELETE ON invoices
WHEN OLD.direction = 'issued' AND OLD.document_kind = 'invoice'
BEGIN
    DELETE FROM invoice_number_marks WHERE company_id = OLD.company_id;
END;

CREATE TRIGGER invoice_number_marks_on_update
AFTER UPDATE OF company_id, direction, document_kind, issue_date, invoice_number ON invoices
WHEN ((OLD.direction = 'issued' AND OLD.document_kind = 'invoice') OR
      (NEW.direction = 'issued' AND NEW.document_kind = 'invoice'))
 AND (OLD.company_id IS NOT NEW.company_id OR OLD.direction IS NOT NEW.direction OR
      OLD.document_kind IS NOT NEW.document_kind OR OLD.issue_date IS NOT NEW.issue_date OR
      OLD.invoice_number IS NOT NEW.invoice_number)
BEGIN
    DELETE FROM invoice_number_marks WHERE company_id IN (OLD.company_id, NEW.company_id);
END;
