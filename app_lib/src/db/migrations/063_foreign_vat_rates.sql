-- Adds the rates '0 KR', '0 WDT', '0 EX', 'np I' and 'np II'; the older '0' and 'np'
-- stay valid and stored values are not rewritten.
CREATE TABLE invoice_line_items_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER NOT NULL REFERENCES invoices (id) ON DELETE CASCADE,
    line_number INTEGER NOT NULL,
    is_before_correction BOOLEAN NOT NULL DEFAULT 0,
    name TEXT NOT NULL,
    pkwiu TEXT DEFAULT '',
    gtu_code TEXT DEFAULT '',
    unit TEXT DEFAULT 'szt.',
    quantity REAL NOT NULL DEFAULT 1,
    unit_net_price REAL NOT NULL DEFAULT 0,
    net_amount REAL NOT NULL DEFAULT 0,
    vat_rate TEXT NOT NULL DEFAULT '23' CHECK (vat_rate IN ('23', '22', '8', '7', '5', '4', '3', '0', '0 KR', '0 WDT', '0 EX', 'zw', 'np', 'np I', 'np II', 'oo')),
    vat_amount REAL NOT NULL DEFAULT 0,
    gross_amount REAL NOT NULL DEFAULT 0,
    discount_percent REAL DEFAULT NULL,
    cn_code TEXT DEFAULT '',
    description TEXT DEFAULT '',
    vat_exemption_reason_type TEXT DEFAULT NULL CHECK (vat_exemption_reason_type IN ('statute', 'directive', 'other')),
    vat_exemption_reason TEXT DEFAULT NULL,
    calc_mode TEXT NOT NULL DEFAULT 'od_stu' CHECK (calc_mode IN ('od_stu', 'w_stu')),
    UNIQUE (invoice_id, line_number, is_before_correction)
);

INSERT INTO invoice_line_items_new (
    id, invoice_id, line_number, is_before_correction, name, pkwiu, gtu_code, unit, quantity,
    unit_net_price, net_amount, vat_rate, vat_amount, gross_amount, discount_percent, cn_code,
    description, vat_exemption_reason_type, vat_exemption_reason, calc_mode)
SELECT
    id, invoice_id, line_number, is_before_correction, name, pkwiu, gtu_code, unit, quantity,
    unit_net_price, net_amount, vat_rate, vat_amount, gross_amount, discount_percent, cn_code,
    description, vat_exemption_reason_type, vat_exemption_reason, calc_mode
FROM invoice_line_items;

DROP TABLE invoice_line_items;
ALTER TABLE invoice_line_items_new RENAME TO invoice_line_items;

CREATE INDEX idx_line_items_invoice ON invoice_line_items (invoice_id);
