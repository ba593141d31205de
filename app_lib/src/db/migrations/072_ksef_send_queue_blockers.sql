-- A lasting configuration fault that holds a company's send queue. No reference to
-- company_config: a missing company row is one of the faults.
CREATE TABLE ksef_send_queue_blockers (
    company_id INTEGER PRIMARY KEY,
    recorded_at TEXT NOT NULL,
    reason TEXT NOT NULL
);
