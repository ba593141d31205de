-- The Polish e-mail body with its Polish letters: the column's default, and the body of every
-- company that still has the old default text (a body the company wrote stays as it is).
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
    template_subject_pl TEXT NOT NULL DEFAULT 'Faktura {NUMER} od {FIRMA}',
    template_body_pl TEXT NOT NULL DEFAULT 'Dzień dobry,

w załączeniu przesyłamy fakturę nr {NUMER} z dnia {DATA}.
Kwota brutto: {KWOTA}.

Z poważaniem,
{FIRMA}',
    template_subject_en TEXT NOT NULL DEFAULT 'Invoice {NUMER} from {FIRMA}',
    template_body_en TEXT NOT NULL DEFAULT 'Dear Sir/Madam,

Please find attached invoice no. {NUMER} dated {DATA}.
Total amount: {KWOTA}.

Best regards,
{FIRMA}',
    template_subject_de TEXT NOT NULL DEFAULT 'Rechnung {NUMER} von {FIRMA}',
    template_body_de TEXT NOT NULL DEFAULT 'Sehr geehrte Damen und Herren,

anbei erhalten Sie die Rechnung Nr. {NUMER} vom {DATA}.
Bruttobetrag: {KWOTA}.

Mit freundlichen Grüßen,
{FIRMA}',
    FOREIGN KEY (company_id) REFERENCES company_config (id) ON DELETE CASCADE
);

INSERT INTO smtp_config_new (
    id, company_id, host, port, encryption, username, password_encrypted, sender_email, sender_name, enabled,
    auto_send_after_ksef, created_at, updated_at, template_subject_pl, template_body_pl, template_subject_en,
    template_body_en, template_subject_de, template_body_de)
SELECT
    id, company_id, host, port, encryption, username, password_encrypted, sender_email, sender_name, enabled,
    auto_send_after_ksef, created_at, updated_at, template_subject_pl,
    CASE WHEN template_body_pl = 'Dzien dobry,

w zalaczeniu przesylamy fakture nr {NUMER} z dnia {DATA}.
Kwota brutto: {KWOTA}.

Z powazaniem,
{FIRMA}' THEN 'Dzień dobry,

w załączeniu przesyłamy fakturę nr {NUMER} z dnia {DATA}.
Kwota brutto: {KWOTA}.

Z poważaniem,
{FIRMA}' ELSE template_body_pl END,
    template_subject_en, template_body_en, template_subject_de, template_body_de
FROM smtp_config;

DROP TABLE smtp_config;
ALTER TABLE smtp_config_new RENAME TO smtp_config;
