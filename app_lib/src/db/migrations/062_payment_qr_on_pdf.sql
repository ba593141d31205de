ALTER TABLE company_config ADD COLUMN payment_qr_on_pdf INTEGER NOT NULL DEFAULT 0;
