-- The list's search looks for its text in every line of an invoice as well: row by row, ten
-- lines an invoice made a search of 100,000 invoices test a million lines, twice each. Each
-- invoice's line names and descriptions are kept here as one text, joined by line feeds, so
-- that a search tests one text an invoice. The searched text never holds a line
-- feed (the search applies the lines themselves then), so no match spans two fields.
-- Triggers keep the text with the lines; a migration that rebuilds invoice_line_items must
-- create them again. No foreign key: an invoice's deletion removes its lines, and their
-- triggers the text, in the same statement.
CREATE TABLE invoice_line_text (
    invoice_id INTEGER PRIMARY KEY,
    text TEXT NOT NULL
);
INSERT INTO invoice_line_text (invoice_id, text)
SELECT invoice_id, group_concat(name || char(10) || COALESCE(description, ''), char(10))
FROM invoice_line_items GROUP BY invoice_id;
CREATE TRIGGER invoice_line_text_on_insert AFTER INSERT ON invoice_line_items BEGIN
    INSERT OR REPLACE INTO invoice_line_text (invoice_id, text)
    SELECT invoice_id, group_concat(name || char(10) || COALESCE(description, ''), char(10))
    FROM invoice_line_items WHERE invoice_id = NEW.invoice_id GROUP BY invoice_id;
END;
CREATE TRIGGER invoice_line_text_on_update AFTER UPDATE OF invoice_id, name, description ON invoice_line_items BEGIN
    DELETE FROM invoice_line_text WHERE invoice_id IN (OLD.invoice_id, NEW.invoice_id);
    INSERT INTO invoice_line_text (invoice_id, text)
    SELECT invoice_id, group_concat(name || char(10) || COALESCE(description, ''), char(10))
    FROM invoice_line_items WHERE invoice_id IN (OLD.invoice_id, NEW.invoice_id) GROUP BY invoice_id;
END;
CREATE TRIGGER invoice_line_text_on_delete AFTER DELETE ON invoice_line_items BEGIN
    DELETE FROM invoice_line_text WHERE invoice_id = OLD.invoice_id;
    INSERT INTO invoice_line_text (invoice_id, text)
    SELECT invoice_id, group_concat(name || char(10) || COALESCE(description, ''), char(10))
    FROM invoice_line_items WHERE invoice_id = OLD.invoice_id GROUP BY invoice_id;
END;
