-- Rebuilds smtp_config so that its reference names company_config, whatever an earlier
-- release left in the stored definition.
CREATE TABLE smtp_config_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_id INTEGER NOT NULL UNIQUE,
    host TEXT NOT NULL DEFAULT '',
    port INTEGER NOT NULL DEFAULT 587,
    encryption TEXT NOT NULL DEFAULT 'starttls',
    username TEXT NOT NULL DEFAULT '',
    password_encrypted TEXT NOT NULL DEFAULT '',
    sender_email TEXT NOT NULL DEFAULT '',
    sender_name TEXT NOT NULL DEFAULT '',
    enabled INTEGER NOT NULL DEFAULT 0,
    auto_send_after_ksef INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (company_id) REFERENCES company_config (id) ON DELETE CASCADE
);

INSERT OR IGNORE INTO smtp_config_new (
    id, company_id, host, port, encryption, username, password_encrypted, sender_email,
    sender_name, enabled, auto_send_after_ksef, created_at, updated_at)
SELECT
    id, company_id, host, port, encryption, username, password_encrypted, sender_email,
    sender_name, enabled, auto_send_after_ksef, created_at, updated_at
FROM smtp_config;

DROP TABLE smtp_config;
ALTER TABLE smtp_config_new RENAME TO smtp_config;
