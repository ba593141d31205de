CREATE TABLE products (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_id INTEGER,
    name TEXT NOT NULL,
    unit TEXT DEFAULT 'szt.',
    unit_net_price REAL NOT NULL DEFAULT 0,
    vat_rate TEXT NOT NULL DEFAULT '23',
    pkwiu TEXT DEFAULT '',
    gtu_code TEXT DEFAULT '',
    cn_code TEXT DEFAULT '',
    currency_code TEXT NOT NULL DEFAULT 'PLN',
    discount_percent REAL,
    description TEXT DEFAULT '',
    vat_exemption_reason_type TEXT DEFAULT '',
    vat_exemption_reason TEXT DEFAULT '',
    notes TEXT DEFAULT '',
    is_active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (company_id) REFERENCES company_config (id)
);

CREATE INDEX idx_products_company ON products (company_id);
CREATE INDEX idx_products_name ON products (name);
