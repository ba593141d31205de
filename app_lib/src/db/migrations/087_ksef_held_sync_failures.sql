-- Downloaded documents this version of the application could not take over. They stay listed
-- across later synchronisations (the forward marker moves past them) until a later sync
-- stores them or the user dismisses them.
CREATE TABLE ksef_held_sync_failures (
    company_id INTEGER NOT NULL REFERENCES company_config (id) ON DELETE CASCADE,
    file_name TEXT NOT NULL,
    failure_json TEXT NOT NULL,
    first_seen_at TEXT NOT NULL DEFAULT (datetime('now')),
    last_seen_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (company_id, file_name)
);
