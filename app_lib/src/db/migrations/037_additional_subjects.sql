-- Additional parties (FA(3) Podmiot3) of invoices and templates, and the JST/GV flags.
CREATE TABLE invoice_additional_subjects (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER NOT NULL REFERENCES invoices (id) ON DELETE CASCADE,
    contractor_id INTEGER REFERENCES contractors (id) ON DELETE SET NULL,
    name TEXT NOT NULL,
    short_name TEXT,
    nip TEXT,
    tax_id_type TEXT NOT NULL DEFAULT 'NIP',
    tax_id_value TEXT,
    country_code TEXT NOT NULL DEFAULT 'PL',
    street TEXT,
    building_number TEXT,
    apartment_number TEXT,
    postal_code TEXT,
    city TEXT,
    rola INTEGER NOT NULL,
    rola_inna TEXT,
    opis_roli TEXT,
    udzial TEXT,
    nr_klienta TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_invoice_additional_subjects_invoice_id ON invoice_additional_subjects (invoice_id);

CREATE TABLE template_additional_subjects (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    template_id INTEGER NOT NULL REFERENCES invoice_templates (id) ON DELETE CASCADE,
    contractor_id INTEGER REFERENCES contractors (id) ON DELETE SET NULL,
    name TEXT NOT NULL,
    short_name TEXT,
    nip TEXT,
    tax_id_type TEXT NOT NULL DEFAULT 'NIP',
    tax_id_value TEXT,
    country_code TEXT NOT NULL DEFAULT 'PL',
    street TEXT,
    building_number TEXT,
    apartment_number TEXT,
    postal_code TEXT,
    city TEXT,
    rola INTEGER NOT NULL,
    rola_inna TEXT,
    opis_roli TEXT,
    udzial TEXT,
    nr_klienta TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_template_additional_subjects_template_id ON template_additional_subjects (template_id);

ALTER TABLE contractors ADD COLUMN is_jst BOOLEAN NOT NULL DEFAULT 0;
ALTER TABLE contractors ADD COLUMN is_gv BOOLEAN NOT NULL DEFAULT 0;
ALTER TABLE invoices ADD COLUMN contractor_is_jst BOOLEAN NOT NULL DEFAULT 0;
ALTER TABLE invoices ADD COLUMN contractor_is_gv BOOLEAN NOT NULL DEFAULT 0;
ALTER TABLE invoice_templates ADD COLUMN contractor_is_jst BOOLEAN NOT NULL DEFAULT 0;
ALTER TABLE invoice_templates ADD COLUMN contractor_is_gv BOOLEAN NOT NULL DEFAULT 0;
