-- Templates may name several live accounts, in display order.
CREATE TABLE template_bank_accounts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    template_id INTEGER NOT NULL REFERENCES invoice_templates (id) ON DELETE CASCADE,
    display_order INTEGER NOT NULL,
    bank_account_id INTEGER REFERENCES bank_accounts (id),
    opis_rachunku TEXT,
    UNIQUE (template_id, display_order)
);

CREATE INDEX idx_template_bank_accounts_template ON template_bank_accounts (template_id);

INSERT INTO template_bank_accounts (template_id, display_order, bank_account_id, opis_rachunku)
SELECT t.id, 0, t.bank_account_id, NULL
FROM invoice_templates AS t
WHERE t.bank_account_id IS NOT NULL
  AND NOT EXISTS (
      SELECT 1 FROM template_bank_accounts AS x WHERE x.template_id = t.id AND x.display_order = 0);
