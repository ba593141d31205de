-- KSeF limits requests per operation group, so a block is kept per company and group. A block
-- kept before groups were told apart stops every group ('*') until it ends.
CREATE TABLE ksef_rate_limits_by_group (
    company_id INTEGER NOT NULL,
    rate_group TEXT NOT NULL DEFAULT '*',
    blocked_until TEXT NOT NULL,
    PRIMARY KEY (company_id, rate_group)
);
INSERT INTO ksef_rate_limits_by_group (company_id, rate_group, blocked_until)
    SELECT company_id, '*', blocked_until FROM ksef_rate_limits;
DROP TABLE ksef_rate_limits;
ALTER TABLE ksef_rate_limits_by_group RENAME TO ksef_rate_limits;
