// "Edytuj" and "Usuń" of an editable invoice; both held while the invoice is being sent.

import { useQueryClient } from "@tanstack/react-query";
import { Pencil, Trash2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button } from "../../../shared/ui/button";
import { ConfirmDialog } from "../../../shared/ui/ConfirmDialog";
import { deleteInvoice } from "./actions";
import type { DetailData } from "./model";

type Props = { details: DetailData; onEdit: (id: number) => void; onBack: () => void; deleteRequest: number; sending?: boolean };

const SENDING_TITLE = "Faktura jest właśnie wysyłana do KSeF — poczekaj na wynik wysyłki.";

export function EditDeleteButtons({ details, onEdit, onBack, deleteRequest, sending = false }: Props) {
  const client = useQueryClient();
  const [confirm, setConfirm] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const seen = useRef(deleteRequest);
  useEffect(() => {
    if (deleteRequest !== seen.current && !sending) setConfirm(true);
    seen.current = deleteRequest;
  }, [deleteRequest, sending]);
  const id = details.invoice.id;

  const remove = async () => {
    setDeleting(true);
    const done = await deleteInvoice(client, id);
    setDeleting(false);
    setConfirm(false);
    if (done) onBack();
  };
  return (
    <>
      <Button variant="outline" disabled={sending} title={sending ? SENDING_TITLE : undefined} onClick={() => onEdit(id)}>
        <Pencil className="size-4" aria-hidden /> Edytuj
      </Button>
      <Button variant="destructive" disabled={deleting || sending} title={sending ? SENDING_TITLE : undefined} onClick={() => setConfirm(true)}>
        <Trash2 className="size-4" aria-hidden /> {deleting ? "Usuwanie..." : "Usuń"}
      </Button>
      <ConfirmDialog
        open={confirm && !sending}
        onOpenChange={setConfirm}
        title="Usuń fakturę"
        description="Czy na pewno chcesz usunąć tę fakturę? Tej operacji nie można cofnąć."
        pending={deleting}
        onConfirm={() => void remove()}
      />
    </>
  );
}
