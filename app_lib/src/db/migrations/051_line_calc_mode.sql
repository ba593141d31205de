-- 'od_stu': amounts from the net price; 'w_stu': net derived back from the gross price.
-- Existing lines keep the net-based calculation.
ALTER TABLE invoice_line_items ADD COLUMN calc_mode TEXT NOT NULL DEFAULT 'od_stu' CHECK (calc_mode IN ('od_stu', 'w_stu'));
