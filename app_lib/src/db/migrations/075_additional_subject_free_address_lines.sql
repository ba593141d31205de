ALTER TABLE invoice_additional_subjects ADD COLUMN address_line1 TEXT DEFAULT NULL;
ALTER TABLE invoice_additional_subjects ADD COLUMN address_line2 TEXT DEFAULT NULL;
ALTER TABLE template_additional_subjects ADD COLUMN address_line1 TEXT DEFAULT NULL;
ALTER TABLE template_additional_subjects ADD COLUMN address_line2 TEXT DEFAULT NULL;
