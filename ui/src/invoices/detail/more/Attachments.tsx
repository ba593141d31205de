// Attachments of an invoice: the add button and the card of chips that open or remove one.

import { useQueryClient } from "@tanstack/react-query";
import { ExternalLink, FileText, Loader2, Paperclip, X } from "lucide-react";
import { useState } from "react";
import { Button } from "../../../shared/ui/button";
import { ConfirmDialog } from "../../../shared/ui/ConfirmDialog";
import { Tooltip } from "../../../shared/ui/tooltip";
import { attachFile, openAttachment, removeAttachment } from "./actions";
import type { DetailData } from "./model";

export function AttachButton({ invoiceId }: { invoiceId: number }) {
  const client = useQueryClient();
  const [running, setRunning] = useState(false);
  return (
    <Button
      variant="outline"
      disabled={running}
      onClick={() => {
        setRunning(true);
        void attachFile(client, invoiceId).finally(() => setRunning(false));
      }}
    >
      {running ? <Loader2 className="size-4 animate-spin" aria-hidden /> : <Paperclip className="size-4" aria-hidden />}
      {running ? "Dodawanie..." : "Dodaj załącznik"}
    </Button>
  );
}

export function AttachmentsCard({ details }: { details: DetailData }) {
  const client = useQueryClient();
  const [removing, setRemoving] = useState<number | null>(null);
  const [running, setRunning] = useState(false);
  if (details.attachments.length === 0) return null;
  const invoiceId = details.invoice.id;

  return (
    <section className="rounded-lg border border-border bg-card p-4" data-slot="attachments-card">
      <h2 className="mb-1 font-semibold">Załączniki</h2>
      <p className="mb-2 text-xs text-muted-foreground">Załączniki są przechowywane lokalnie i nie są wysyłane do KSeF.</p>
      <ul className="flex flex-wrap gap-2">
        {details.attachments.map((attachment) => (
          <li
            key={attachment.id}
            data-attachment-id={attachment.id}
            className="flex max-w-64 items-center gap-1 rounded-full border border-border px-2 py-1 text-sm"
          >
            <FileText className="size-4 shrink-0" aria-hidden />
            <span className="truncate" title={attachment.original_name}>
              {attachment.original_name}
            </span>
            <Tooltip text="Otwórz">
              <button type="button" aria-label="Otwórz" className="rounded p-0.5 hover:bg-accent" onClick={() => void openAttachment(attachment.id)}>
                <ExternalLink className="size-3.5" aria-hidden />
              </button>
            </Tooltip>
            <Tooltip text="Usuń">
              <button type="button" aria-label="Usuń" className="rounded p-0.5 text-destructive hover:bg-accent" onClick={() => setRemoving(attachment.id)}>
                <X className="size-3.5" aria-hidden />
              </button>
            </Tooltip>
          </li>
        ))}
      </ul>
      <ConfirmDialog
        open={removing !== null}
        onOpenChange={(open) => !open && setRemoving(null)}
        title="Usuń załącznik"
        description="Czy na pewno chcesz usunąć ten załącznik? Plik zostanie usunięty z dysku."
        pending={running}
        onConfirm={() => {
          if (removing === null) return;
          setRunning(true);
          void removeAttachment(client, invoiceId, removing).finally(() => {
            setRunning(false);
            setRemoving(null);
          });
        }}
      />
    </section>
  );
}
