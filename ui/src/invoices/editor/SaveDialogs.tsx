// The dialogs of saving: a number already taken, a missing due date, and saving as a template.

import { Loader2 } from "lucide-react";
import { useState } from "react";
import { notify, notifyFailure } from "../../shared/notify";
import { useCreateInvoiceTemplate, useMaxTemplatePaymentDays } from "../../shared/templates";
import { ksefStatusInfo } from "../../shared/vocabulary";
import { Button } from "../../shared/ui/button";
import { ConfirmDialog } from "../../shared/ui/ConfirmDialog";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "../../shared/ui/dialog";
import { Checkbox, Field, TextInput } from "./fields";
import type { InvoiceFormValues, LiveAccount } from "./formModel";
import { ACCOUNT_WITHOUT_ID_WARNING } from "./payload";
import { DEFAULT_DAY_LIMIT, LIMIT_UNAVAILABLE_WARNING, templatePayload, templatePaymentDays, templateTypeRefusal } from "./templatePayload";
import type { FoundDuplicate } from "./useSave";
import { isoToShown } from "./dates";

type DuplicateProps = { found: FoundDuplicate | null; onCancel: () => void; onSaveAnyway: () => void; onUseNext: () => void };

export function DuplicateDialog({ found, onCancel, onSaveAnyway, onUseNext }: DuplicateProps) {
  const invoice = found?.invoice;
  const received = invoice?.direction === "received";
  return (
    <Dialog open={found !== null} onOpenChange={(open) => !open && onCancel()}>
      <DialogContent onEscapeKeyDown={(event) => event.preventDefault()} onInteractOutside={(event) => event.preventDefault()}>
        <DialogTitle>Znaleziono fakturę o tym samym numerze</DialogTitle>
        {invoice && (
          <>
            <DialogDescription>
              {received
                ? `Faktura otrzymana o numerze ${invoice.invoice_number} od tego kontrahenta już istnieje:`
                : `Faktura wystawiona o numerze ${invoice.invoice_number} już istnieje. Dwie faktury wystawione nie mogą mieć tego samego numeru — zmień numer albo użyj następnego wolnego:`}
            </DialogDescription>
            <div className="rounded-md border border-border bg-muted/40 p-3 text-sm" id="duplicate-box">
              <p className="font-semibold">{invoice.invoice_number}</p>
              <p>Data wystawienia: {isoToShown(invoice.issue_date) || invoice.issue_date}</p>
              {invoice.contractor_name && <p>Kontrahent: {invoice.contractor_name}</p>}
              <p>Status: {ksefStatusInfo(String(invoice.ksef_status)).label}</p>
            </div>
            <div className="flex flex-wrap justify-end gap-2">
              <Button variant="outline" onClick={onCancel}>
                Anuluj
              </Button>
              {received && (
                <Button variant="outline" id="duplicate-save-anyway" onClick={onSaveAnyway}>
                  Zapisz mimo to
                </Button>
              )}
              {!received && found?.suggestedNext && (
                <Button id="duplicate-use-next" onClick={onUseNext}>
                  Użyj następnego: {found.suggestedNext}
                </Button>
              )}
            </div>
          </>
        )}
      </DialogContent>
    </Dialog>
  );
}

type ReminderProps = { open: boolean; dontAsk: boolean; pending: boolean; onDontAsk: (value: boolean) => void; onCancel: () => void; onConfirm: () => void };

export function DueDateReminder({ open, dontAsk, pending, onDontAsk, onCancel, onConfirm }: ReminderProps) {
  return (
    <ConfirmDialog
      open={open}
      onOpenChange={(next) => !next && onCancel()}
      title="Zapisać bez terminu płatności?"
      description="Ta faktura nie ma ustawionego terminu płatności. Możesz wrócić i go uzupełnić albo zapisać mimo to."
      confirmLabel="Zapisz mimo to"
      confirmVariant="default"
      pending={pending}
      onConfirm={onConfirm}
    >
      <Checkbox id="due-reminder-dont-ask" label="Nie pytaj ponownie" checked={dontAsk} onCheckedChange={onDontAsk} />
    </ConfirmDialog>
  );
}

type TemplateProps = { open: boolean; onOpenChange: (open: boolean) => void; values: () => InvoiceFormValues; accounts: readonly LiveAccount[]; initialName: string; type: string };

export function TemplateDialog({ open, onOpenChange, values, accounts, initialName, type }: TemplateProps) {
  const [name, setName] = useState("");
  const [opened, setOpened] = useState(false);
  const limit = useMaxTemplatePaymentDays();
  const create = useCreateInvoiceTemplate();
  if (open && !opened) {
    setOpened(true);
    setName(initialName);
  }
  if (!open && opened) setOpened(false);
  const saving = create.isPending;

  const save = async () => {
    const form = values();
    const refusal = templateTypeRefusal(form.invoice_type);
    if (refusal) {
      notify.error(refusal);
      return;
    }
    const dayLimit = typeof limit.data === "number" ? limit.data : undefined;
    if (dayLimit === undefined) notify.warning(LIMIT_UNAVAILABLE_WARNING);
    const days = templatePaymentDays(form.issue_date, form.due_date, dayLimit ?? DEFAULT_DAY_LIMIT);
    if (days.warning) notify.warning(days.warning);
    const { payload, droppedDescription } = templatePayload(name, form, accounts, days.days);
    if (droppedDescription) notify.warning(ACCOUNT_WITHOUT_ID_WARNING);
    try {
      await create.mutateAsync(payload);
      notify.success("Szablon został utworzony");
      setName("");
      onOpenChange(false);
    } catch (error) {
      notifyFailure("Błąd tworzenia szablonu", error);
    }
  };

  return (
    <Dialog open={open} onOpenChange={(next) => !saving && onOpenChange(next)}>
      <DialogContent>
        <DialogTitle>Zapisz jako szablon</DialogTitle>
        <DialogDescription>Utworzy szablon faktury z danych tego formularza (kontrahent, waluta, pozycje). Daty i numer faktury nie zostaną zapisane.</DialogDescription>
        <Field label="Nazwa szablonu" htmlFor="template-name">
          <TextInput id="template-name" placeholder="np. Faktura dla Klienta X" value={name} onValueChange={setName} />
        </Field>
        <div className="flex justify-end gap-2">
          <Button variant="outline" disabled={saving} onClick={() => onOpenChange(false)}>
            Anuluj
          </Button>
          <Button disabled={name.trim() === "" || saving || type === ""} onClick={() => void save()}>
            {saving ? (
              <>
                <Loader2 className="size-4 animate-spin" /> Zapisywanie...
              </>
            ) : (
              "Zapisz"
            )}
          </Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}

