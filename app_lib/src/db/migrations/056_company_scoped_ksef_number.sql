-- A KSeF number is unique per company, not per file: two profiles of one file (issuer
-- and buyer) may both hold the same document. A table left over by an interrupted earlier
-- form of this rebuild is dropped first.

DROP TABLE IF EXISTS invoices_new;

CREATE TABLE invoices_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ksef_number TEXT DEFAULT NULL,
    ksef_reference_number TEXT DEFAULT NULL,
    direction TEXT NOT NULL CHECK (direction IN ('issued', 'received')),
    invoice_type TEXT NOT NULL DEFAULT 'VAT' CHECK (invoice_type IN ('VAT', 'VAT_CORRECTING', 'ADVANCE', 'ADVANCE_CORRECTING', 'SETTLEMENT', 'SETTLEMENT_CORRECTING', 'MARGIN', 'RR')),
    invoice_number TEXT NOT NULL,
    issue_date TEXT NOT NULL,
    sale_date TEXT DEFAULT NULL,
    due_date TEXT DEFAULT NULL,
    contractor_id INTEGER REFERENCES contractors (id),
    currency_code TEXT NOT NULL DEFAULT 'PLN',
    exchange_rate REAL DEFAULT NULL,
    exchange_rate_date TEXT DEFAULT NULL,
    net_total REAL NOT NULL DEFAULT 0,
    vat_total REAL NOT NULL DEFAULT 0,
    gross_total REAL NOT NULL DEFAULT 0,
    payment_method TEXT DEFAULT 'transfer' CHECK (payment_method IN ('transfer', 'cash', 'card', 'compensation', 'other')),
    is_paid INTEGER NOT NULL DEFAULT 0,
    is_split_payment INTEGER NOT NULL DEFAULT 0,
    ksef_status TEXT NOT NULL DEFAULT 'draft' CHECK (ksef_status IN ('draft', 'local', 'ready_to_send', 'sending', 'pending', 'accepted', 'rejected', 'synced')),
    ksef_send_error TEXT DEFAULT NULL,
    xml_content TEXT DEFAULT NULL,
    notes TEXT DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    company_id INTEGER NOT NULL DEFAULT 1 REFERENCES company_config (id),
    exchange_rate_table_no TEXT DEFAULT NULL,
    contractor_name TEXT DEFAULT NULL,
    contractor_short_name TEXT DEFAULT NULL,
    contractor_nip TEXT DEFAULT NULL,
    contractor_tax_id_type TEXT DEFAULT NULL,
    contractor_tax_id_value TEXT DEFAULT NULL,
    contractor_street TEXT DEFAULT NULL,
    contractor_building_number TEXT DEFAULT NULL,
    contractor_apartment_number TEXT DEFAULT NULL,
    contractor_postal_code TEXT DEFAULT NULL,
    contractor_city TEXT DEFAULT NULL,
    contractor_country_code TEXT DEFAULT NULL,
    qr_code_url TEXT DEFAULT NULL,
    verification_code TEXT DEFAULT NULL,
    upo_timestamp TEXT DEFAULT NULL,
    upo_xml TEXT DEFAULT NULL,
    use_iban INTEGER NOT NULL DEFAULT 0,
    is_cash_accounting INTEGER NOT NULL DEFAULT 0,
    is_self_billing INTEGER NOT NULL DEFAULT 0,
    is_reverse_charge INTEGER NOT NULL DEFAULT 0,
    issue_place TEXT DEFAULT NULL,
    xml_creation_timestamp TEXT DEFAULT NULL,
    vat_exchange_rate REAL DEFAULT NULL,
    is_read INTEGER NOT NULL DEFAULT 0,
    margin_procedure_type TEXT DEFAULT NULL,
    nbp_rate REAL DEFAULT NULL,
    nbp_rate_date TEXT DEFAULT NULL,
    nbp_rate_table_no TEXT DEFAULT NULL,
    payment_date TEXT DEFAULT NULL,
    payment_description TEXT DEFAULT NULL,
    system_info TEXT DEFAULT NULL,
    client_number TEXT DEFAULT NULL,
    additional_descriptions TEXT DEFAULT NULL,
    order_number TEXT DEFAULT NULL,
    order_date TEXT DEFAULT NULL,
    correction_reason TEXT DEFAULT NULL,
    correction_type TEXT DEFAULT NULL CHECK (correction_type IN ('1', '2', '3')),
    correction_period TEXT DEFAULT NULL,
    contractor_is_jst BOOLEAN NOT NULL DEFAULT 0,
    contractor_is_gv BOOLEAN NOT NULL DEFAULT 0,
    internal_is_paid INTEGER NOT NULL DEFAULT 0
);

INSERT INTO invoices_new (
    id, ksef_number, ksef_reference_number, direction, invoice_type, invoice_number, issue_date,
    sale_date, due_date, contractor_id, currency_code, exchange_rate, exchange_rate_date,
    net_total, vat_total, gross_total, payment_method, is_paid, is_split_payment, ksef_status,
    ksef_send_error, xml_content, notes, created_at, updated_at, company_id,
    exchange_rate_table_no, contractor_name, contractor_short_name, contractor_nip,
    contractor_tax_id_type, contractor_tax_id_value, contractor_street, contractor_building_number,
    contractor_apartment_number, contractor_postal_code, contractor_city, contractor_country_code,
    qr_code_url, verification_code, upo_timestamp, upo_xml, use_iban, is_cash_accounting,
    is_self_billing, is_reverse_charge, issue_place, xml_creation_timestamp, vat_exchange_rate,
    is_read, margin_procedure_type, nbp_rate, nbp_rate_date, nbp_rate_table_no, payment_date,
    payment_description, system_info, client_number, additional_descriptions, order_number,
    order_date, correction_reason, correction_type, correction_period, contractor_is_jst,
    contractor_is_gv, internal_is_paid)
SELECT
    id, ksef_number, ksef_reference_number, direction, invoice_type, invoice_number, issue_date,
    sale_date, due_date, contractor_id, currency_code, exchange_rate, exchange_rate_date,
    net_total, vat_total, gross_total, payment_method, is_paid, is_split_payment, ksef_status,
    ksef_send_error, xml_content, notes, created_at, updated_at, company_id,
    exchange_rate_table_no, contractor_name, contractor_short_name, contractor_nip,
    contractor_tax_id_type, contractor_tax_id_value, contractor_street, contractor_building_number,
    contractor_apartment_number, contractor_postal_code, contractor_city, contractor_country_code,
    qr_code_url, verification_code, upo_timestamp, upo_xml, use_iban, is_cash_accounting,
    is_self_billing, is_reverse_charge, issue_place, xml_creation_timestamp, vat_exchange_rate,
    is_read, margin_procedure_type, nbp_rate, nbp_rate_date, nbp_rate_table_no, payment_date,
    payment_description, system_info, client_number, additional_descriptions, order_number,
    order_date, correction_reason, correction_type, correction_period, contractor_is_jst,
    contractor_is_gv, internal_is_paid
FROM invoices;

DROP TABLE invoices;
ALTER TABLE invoices_new RENAME TO invoices;

CREATE INDEX idx_invoices_ksef_number ON invoices (ksef_number) WHERE ksef_number IS NOT NULL;
CREATE INDEX idx_invoices_direction ON invoices (direction);
CREATE INDEX idx_invoices_issue_date ON invoices (issue_date);
CREATE INDEX idx_invoices_contractor ON invoices (contractor_id);
CREATE INDEX idx_invoices_ksef_status ON invoices (ksef_status);
CREATE INDEX idx_invoices_company ON invoices (company_id);
CREATE INDEX idx_invoices_verification_code ON invoices (verification_code) WHERE verification_code IS NOT NULL;
CREATE UNIQUE INDEX idx_invoices_company_ksef ON invoices (company_id, ksef_number) WHERE ksef_number IS NOT NULL;
