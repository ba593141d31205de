-- Rate-limit block of a company after a 429 reply, shared by all processes on the file.
CREATE TABLE ksef_rate_limits (
    company_id INTEGER PRIMARY KEY,
    blocked_until TEXT NOT NULL
);
