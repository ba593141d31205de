-- A number held twice from before it was unique has one holder at ordinal 0, the one the
-- unique index guards; the others sit apart. When that holder goes (deleted, renumbered, moved
-- to another year, company, direction or kind), the next of them takes its place, so a new
-- invoice can still never be given the number.
CREATE TRIGGER invoices_number_clash_promotion_on_delete
AFTER DELETE ON invoices
WHEN OLD.direction = 'issued' AND OLD.document_kind = 'invoice' AND OLD.number_clash_ordinal = 0
BEGIN
    UPDATE invoices SET number_clash_ordinal = 0
    WHERE id = (SELECT id FROM invoices
                WHERE company_id = OLD.company_id AND direction = 'issued' AND document_kind = 'invoice' AND
                      trim(invoice_number, char(32, 9, 10, 11, 12, 13)) =
                          trim(OLD.invoice_number, char(32, 9, 10, 11, 12, 13)) AND
                      substr(issue_date, 1, 4) = substr(OLD.issue_date, 1, 4) AND number_clash_ordinal > 0
                ORDER BY number_clash_ordinal, id LIMIT 1);
END;

CREATE TRIGGER invoices_number_clash_promotion_on_update
AFTER UPDATE OF company_id, direction, document_kind, issue_date, invoice_number ON invoices
WHEN OLD.direction = 'issued' AND OLD.document_kind = 'invoice' AND OLD.number_clash_ordinal = 0 AND
     (OLD.company_id IS NOT NEW.company_id OR OLD.direction IS NOT NEW.direction OR
      OLD.document_kind IS NOT NEW.document_kind OR substr(OLD.issue_date, 1, 4) IS NOT substr(NEW.issue_date, 1, 4) OR
      trim(OLD.invoice_number, char(32, 9, 10, 11, 12, 13)) IS NOT trim(NEW.invoice_number, char(32, 9, 10, 11, 12, 13)))
BEGIN
    UPDATE invoices SET number_clash_ordinal = 0
    WHERE id = (SELECT id FROM invoices
                WHERE id <> NEW.id AND company_id = OLD.company_id AND direction = 'issued' AND
                      document_kind = 'invoice' AND
                      trim(invoice_number, char(32, 9, 10, 11, 12, 13)) =
                          trim(OLD.invoice_number, char(32, 9, 10, 11, 12, 13)) AND
                      substr(issue_date, 1, 4) = substr(OLD.issue_date, 1, 4) AND number_clash_ordinal > 0
                ORDER BY number_clash_ordinal, id LIMIT 1);
END;
