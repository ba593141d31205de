ALTER TABLE contractors ADD COLUMN email_language TEXT NOT NULL DEFAULT 'pl';
