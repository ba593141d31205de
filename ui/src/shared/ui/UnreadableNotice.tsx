import { TriangleAlert } from "lucide-react";
import { unreadableColumns, unreadableNotice } from "../vocabulary";

// Stored codes the back-end could not read, quoted as plain text.
export function UnreadableNotice({ row }: { row: Record<string, unknown> }) {
  const columns = unreadableColumns(row);
  if (columns.length === 0) return null;
  return (
    <p role="note" className="flex items-center gap-1 text-xs text-warning-foreground">
      <TriangleAlert className="size-3.5 shrink-0" aria-hidden />
      {unreadableNotice(columns)}
    </p>
  );
}
