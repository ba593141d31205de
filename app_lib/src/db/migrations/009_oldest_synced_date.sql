-- Backward synchronisation boundary. Subjects already synchronised forward started at the
-- fixed date of that scheme, so those ranges are not fetched again.
ALTER TABLE ksef_sync_state ADD COLUMN oldest_synced_date TEXT DEFAULT NULL;

UPDATE ksef_sync_state
SET oldest_synced_date = '2026-01-01T00:00:00Z'
WHERE permanent_storage_hwm_date IS NOT NULL;
