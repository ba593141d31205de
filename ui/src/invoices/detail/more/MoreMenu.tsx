// "Więcej": new documents from this invoice — a copy, a correction (both handed to the
// editor), a template and a recurring schedule (both stored from dialogs here).

import { useQueryClient } from "@tanstack/react-query";
import { ChevronDown } from "lucide-react";
import { Popover as PopoverPrimitive } from "radix-ui";
import { useRef, useState, type ReactNode } from "react";
import { NumberField } from "../../../recurring/NumberField";
import { atLeastOne, INTERVAL_TYPES, MODES, paymentDaysFrom, WEEKDAYS } from "../../../recurring/recurring";
import { commands } from "../../../shared/commands";
import { formatError } from "../../../shared/ipc";
import { notify } from "../../../shared/notify";
import { refresh } from "../../../shared/queryClient";
import { queryKeys } from "../../../shared/queryKeys";
import { useCreateInvoiceTemplate, useMaxTemplatePaymentDays } from "../../../shared/templates";
import { todayLocal } from "../../../proformas/proformas";
import { Button } from "../../../shared/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "../../../shared/ui/dialog";
import { DEFAULT_DAY_LIMIT, LIMIT_UNAVAILABLE_WARNING, templatePaymentDays } from "../../editor/templatePayload";
import type { DetailData } from "./model";
import {
  copyPayload,
  correctionFromDetail,
  DEFAULT_RECURRING_VALUES,
  recurringParams,
  startingName,
  templateAccounts,
  templatePayload,
  type LiveAccount,
  type Payload,
  type RecurringDialogValues,
} from "./payloads";

type Entry = "recurring" | "correction" | "copy" | "template";
type Props = { details: DetailData; entries: Entry[]; onCopyAsNew: (payload: unknown) => void };

const LABELS: Record<Entry, string> = {
  copy: "Utwórz nową na podstawie",
  correction: "Wystaw korektę",
  template: "Zapisz jako szablon",
  recurring: "Utwórz cykliczną",
};

export function MoreMenu({ details, entries, onCopyAsNew }: Props) {
  const [open, setOpen] = useState(false);
  const [dialog, setDialog] = useState<"template" | "recurring" | null>(null);
  const [name, setName] = useState("");
  const [recurring, setRecurring] = useState<RecurringDialogValues>(DEFAULT_RECURRING_VALUES);
  if (entries.length === 0) return null;

  const hand = ({ payload, warning }: Payload) => {
    if (warning) {
      console.warn(warning);
      notify.warning(warning);
    }
    onCopyAsNew(payload);
  };
  const startCorrection = async () => {
    let payload: Payload;
    try {
      payload = await correctionFromDetail(details, todayLocal(), commands.getInvoiceLinesAsCorrected);
    } catch (error) {
      console.error("Failed to load the invoice as corrected:", error);
      notify.error(`Nie udało się pobrać pozycji faktury do korekty: ${formatError(error)}`);
      return;
    }
    hand(payload);
  };
  const choose = (entry: Entry) => {
    setOpen(false);
    if (entry === "copy") hand(copyPayload(details, todayLocal()));
    else if (entry === "correction") void startCorrection();
    else {
      if (entry === "template") setName(startingName(details));
      else setRecurring((values) => ({ ...values, name: startingName(details) }));
      setDialog(entry);
    }
  };

  return (
    <>
      <PopoverPrimitive.Root open={open} onOpenChange={setOpen}>
        <PopoverPrimitive.Trigger asChild>
          <Button variant="outline" data-slot="more-menu">
            Więcej <ChevronDown className="size-4" aria-hidden />
          </Button>
        </PopoverPrimitive.Trigger>
        <PopoverPrimitive.Portal>
          <PopoverPrimitive.Content
            align="end"
            sideOffset={6}
            className="z-50 w-60 rounded-md border border-border bg-popover p-1 text-popover-foreground shadow-md"
          >
            {entries.map((entry) => (
              <button key={entry} type="button" className="block w-full rounded px-2 py-1.5 text-left text-sm hover:bg-accent" onClick={() => choose(entry)}>
                {LABELS[entry]}
              </button>
            ))}
          </PopoverPrimitive.Content>
        </PopoverPrimitive.Portal>
      </PopoverPrimitive.Root>
      <TemplateDialog details={details} open={dialog === "template"} onClose={() => setDialog(null)} name={name} setName={setName} />
      <RecurringDialog
        invoiceId={details.invoice.id}
        open={dialog === "recurring"}
        onClose={() => setDialog(null)}
        values={recurring}
        setValues={setRecurring}
      />
    </>
  );
}

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="flex flex-col gap-1 text-sm">
      <span className="font-medium">{label}</span>
      {children}
    </label>
  );
}

const input = "h-9 rounded-md border border-border bg-background px-2 text-sm";

function TemplateDialog({
  details,
  open,
  onClose,
  name,
  setName,
}: {
  details: DetailData;
  open: boolean;
  onClose: () => void;
  name: string;
  setName: (name: string) => void;
}) {
  const create = useCreateInvoiceTemplate();
  const limit = useMaxTemplatePaymentDays();
  const [preparing, setPreparing] = useState(false);
  const preparingRef = useRef(false);

  const save = async () => {
    if (preparingRef.current) return;
    preparingRef.current = true;
    setPreparing(true);
    try {
      let live: LiveAccount[] | null = null;
      try {
        live = (await commands.listBankAccounts()) as LiveAccount[];
      } catch (error) {
        console.warn("Failed to list bank accounts for the template:", error);
        notify.warning("Nie udało się pobrać listy kont — szablon powstanie bez rachunków.");
      }
      const { accounts, warnings } = templateAccounts(details.bank_accounts, live);
      for (const warning of warnings) notify.warning(warning);
      let dayLimit = limit.data;
      if (typeof dayLimit !== "number") {
        dayLimit = DEFAULT_DAY_LIMIT;
        notify.warning(LIMIT_UNAVAILABLE_WARNING);
      }
      const days = templatePaymentDays(details.invoice.issue_date, details.invoice.due_date ?? "", dayLimit);
      if (days.warning) {
        console.warn(days.warning);
        notify.warning(days.warning);
      }
      try {
        await create.mutateAsync(templatePayload(details, name, accounts, days.days));
        notify.success("Szablon został utworzony");
        onClose();
      } catch (error) {
        notify.error(`Błąd tworzenia szablonu: ${formatError(error)}`);
      }
    } catch (error) {
      console.error("Failed to prepare template payload:", error);
      notify.error(`Błąd tworzenia szablonu: ${formatError(error)}`);
    } finally {
      preparingRef.current = false;
      setPreparing(false);
    }
  };
  const busy = preparing || create.isPending;

  return (
    <Dialog open={open} onOpenChange={(next) => !next && !busy && onClose()}>
      <DialogContent data-slot="template-dialog">
        <DialogTitle>Zapisz jako szablon</DialogTitle>
        <DialogDescription>
          Utworzy szablon faktury z danych tej faktury (kontrahent, waluta, pozycje). Daty i numer faktury nie zostaną zapisane.
        </DialogDescription>
        <Field label="Nazwa szablonu">
          <input className={input} placeholder="np. Faktura dla Klienta X" value={name} onChange={(event) => setName(event.target.value)} />
        </Field>
        <div className="flex justify-end gap-2">
          <Button variant="outline" disabled={busy} onClick={onClose}>
            Anuluj
          </Button>
          <Button disabled={busy || name.trim() === ""} onClick={() => void save()}>
            {create.isPending ? "Zapisywanie..." : "Zapisz"}
          </Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}

function RecurringDialog({
  invoiceId,
  open,
  onClose,
  values,
  setValues,
}: {
  invoiceId: number;
  open: boolean;
  onClose: () => void;
  values: RecurringDialogValues;
  setValues: (update: (values: RecurringDialogValues) => RecurringDialogValues) => void;
}) {
  const client = useQueryClient();
  const [running, setRunning] = useState(false);
  const set = (patch: Partial<RecurringDialogValues>) => setValues((current) => ({ ...current, ...patch }));

  const create = async () => {
    setRunning(true);
    try {
      await commands.createRecurringFromInvoice(invoiceId, recurringParams(values));
      await refresh(client, queryKeys.recurringInvoices);
      notify.success("Faktura cykliczna utworzona");
      onClose();
    } catch (error) {
      console.error("Failed to create recurring invoice:", error);
      notify.error(formatError(error));
    } finally {
      setRunning(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={(next) => !next && !running && onClose()}>
      <DialogContent data-slot="recurring-dialog">
        <DialogTitle>Utwórz fakturę cykliczną</DialogTitle>
        <DialogDescription>
          Dane faktury (kontrahent, pozycje, waluta) zostaną skopiowane z bieżącej faktury. Ustaw harmonogram generowania.
        </DialogDescription>
        <Field label="Nazwa">
          <input className={input} placeholder="np. Abonament miesięczny" value={values.name} onChange={(event) => set({ name: event.target.value })} />
        </Field>
        <Field label="Interwał">
          <select className={input} value={values.interval_type} onChange={(event) => set({ interval_type: event.target.value })}>
            {INTERVAL_TYPES.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </Field>
        {values.interval_type === "custom" && (
          <Field label="Co ile miesięcy">
            <NumberField min={1} className={input} value={values.interval_value} read={atLeastOne} onValue={(v) => set({ interval_value: v ?? 1 })} />
          </Field>
        )}
        {values.interval_type === "weekly" ? (
          <Field label="Dzień tygodnia">
            <select className={input} value={values.day_of_week} onChange={(event) => set({ day_of_week: Number(event.target.value) })}>
              {WEEKDAYS.map((label, day) => (
                <option key={day} value={day}>
                  {label}
                </option>
              ))}
            </select>
          </Field>
        ) : (
          <>
            <Field label="Dzień miesiąca">
              <NumberField min={1} max={31} className={input} value={values.day_of_month} read={atLeastOne} onValue={(v) => set({ day_of_month: v ?? 1 })} />
            </Field>
            <label className="flex items-center gap-2 text-sm">
              <input type="checkbox" checked={values.prefer_business_day} onChange={(event) => set({ prefer_business_day: event.target.checked })} />
              Przesuń na najbliższy dzień roboczy
            </label>
          </>
        )}
        <Field label="Tryb generowania">
          <select className={input} value={values.mode} onChange={(event) => set({ mode: event.target.value })}>
            {MODES.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Termin płatności (dni)">
          <NumberField min={0} className={input} value={values.payment_days} read={paymentDaysFrom} onValue={(v) => set({ payment_days: v })} />
        </Field>
        <div className="flex justify-end gap-2">
          <Button variant="outline" disabled={running} onClick={onClose}>
            Anuluj
          </Button>
          <Button disabled={running || values.name.trim() === ""} onClick={() => void create()}>
            {running ? "Tworzenie..." : "Utwórz"}
          </Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}
