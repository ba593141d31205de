-- Documents the last finished synchronisation of a company failed to fetch.
CREATE TABLE ksef_last_sync_failures (
    company_id INTEGER PRIMARY KEY REFERENCES company_config (id),
    synced_at TEXT NOT NULL,
    failures_json TEXT NOT NULL DEFAULT '[]'
);
