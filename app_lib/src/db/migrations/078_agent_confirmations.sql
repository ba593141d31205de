-- One-time confirmation tokens for production writes requested by an AI agent.
CREATE TABLE agent_confirmations (
    token TEXT PRIMARY KEY,
    invoice_id INTEGER,
    kind TEXT NOT NULL CHECK (kind IN ('finalize_invoice', 'payment_file')),
    content_hash TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    used_at TEXT
);
