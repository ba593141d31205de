-- Authentication (type 1) and offline-signing (type 2) certificates; one live certificate
-- of each type per company.
ALTER TABLE ksef_certificates ADD COLUMN certificate_type TEXT NOT NULL DEFAULT 'authentication' CHECK (certificate_type IN ('authentication', 'offline'));

CREATE UNIQUE INDEX idx_ksef_certificates_company_type ON ksef_certificates (company_id, certificate_type) WHERE enrollment_status IN ('active', 'ready');
