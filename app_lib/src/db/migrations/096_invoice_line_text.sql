-- The list's search looks for its text in every line of an invoice as well: row by row, ten
-- lines an invoice made a search of 100,000 invoices test a million lines, twice each. Each
-- invoice's line names and descriptions are kept here as one text, joined by line feeds, so
-- that a search tests one text an invoice and the lines of those it matches only. The text
-- holds at least every line's name and description: a line's insert or change appends its
-- own (no rescan of the invoice's lines, which made a long invoice cost the square of its
-- lines), a deleted or changed line's old words may stay until the invoice has no lines left,
-- so the search confirms a match on the lines themselves. Past 16 KiB the text gives way to
-- NULL, "ask the lines": appending to a long text would cost the square of its length again. The searched text never holds a
-- line feed (the search tests the lines alone then), so no match spans two fields.
-- Triggers keep the text with the lines; a migration that rebuilds invoice_line_items must
-- create them again. No foreign key: an invoice's deletion removes its lines, and their
-- triggers the text, in the same statement.
CREATE TABLE invoice_line_text (
    invoice_id INTEGER PRIMARY KEY,
    text TEXT
);
INSERT INTO invoice_line_text (invoice_id, text)
SELECT invoice_id, CASE WHEN length(joined) > 16384 THEN NULL ELSE joined END
FROM (SELECT invoice_id, group_concat(name || char(10) || COALESCE(description, ''), char(10)) AS joined
      FROM invoice_line_items GROUP BY invoice_id);
CREATE TRIGGER invoice_line_text_on_insert AFTER INSERT ON invoice_line_items BEGIN
    INSERT INTO invoice_line_text (invoice_id, text)
    VALUES (NEW.invoice_id, NEW.name || char(10) || COALESCE(NEW.description, ''))
    ON CONFLICT (invoice_id) DO UPDATE
    SET text = CASE WHEN text IS NULL OR length(text) > 16384 THEN NULL ELSE text || char(10) || excluded.text END;
END;
CREATE TRIGGER invoice_line_text_on_update AFTER UPDATE OF invoice_id, name, description ON invoice_line_items BEGIN
    INSERT INTO invoice_line_text (invoice_id, text)
    VALUES (NEW.invoice_id, NEW.name || char(10) || COALESCE(NEW.description, ''))
    ON CONFLICT (invoice_id) DO UPDATE
    SET text = CASE WHEN text IS NULL OR length(text) > 16384 THEN NULL ELSE text || char(10) || excluded.text END;
END;
CREATE TRIGGER invoice_line_text_on_delete AFTER DELETE ON invoice_line_items
WHEN NOT EXISTS (SELECT 1 FROM invoice_line_items WHERE invoice_id = OLD.invoice_id) BEGIN
    DELETE FROM invoice_line_text WHERE invoice_id = OLD.invoice_id;
END;
