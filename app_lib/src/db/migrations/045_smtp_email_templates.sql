-- Subject and body templates of invoice e-mails per language. {NUMER}, {FIRMA}, {DATA} and
-- {KWOTA} stand for the invoice number, the company name, the issue date and the gross amount.
ALTER TABLE smtp_config ADD COLUMN template_subject_pl TEXT NOT NULL DEFAULT 'Faktura {NUMER} od {FIRMA}';
ALTER TABLE smtp_config ADD COLUMN template_body_pl TEXT NOT NULL DEFAULT 'Dzien dobry,

w zalaczeniu przesylamy fakture nr {NUMER} z dnia {DATA}.
Kwota brutto: {KWOTA}.

Z powazaniem,
{FIRMA}';
ALTER TABLE smtp_config ADD COLUMN template_subject_en TEXT NOT NULL DEFAULT 'Invoice {NUMER} from {FIRMA}';
ALTER TABLE smtp_config ADD COLUMN template_body_en TEXT NOT NULL DEFAULT 'Dear Sir/Madam,

Please find attached invoice no. {NUMER} dated {DATA}.
Total amount: {KWOTA}.

Best regards,
{FIRMA}';
ALTER TABLE smtp_config ADD COLUMN template_subject_de TEXT NOT NULL DEFAULT 'Rechnung {NUMER} von {FIRMA}';
ALTER TABLE smtp_config ADD COLUMN template_body_de TEXT NOT NULL DEFAULT 'Sehr geehrte Damen und Herren,

anbei erhalten Sie die Rechnung Nr. {NUMER} vom {DATA}.
Bruttobetrag: {KWOTA}.

Mit freundlichen Grüßen,
{FIRMA}';
