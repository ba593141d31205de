// The editor's sections that tie an invoice to other documents or to amounts outside VAT:
// "Dane korekty", "Rozliczane faktury zaliczkowe" and "Rozliczenie (opcjonalnie)". They work
// on the editor's form (its form context) and take from the editor only what it owns: the
// copied-rate flag, the selected advance invoices and the extra corrected references.

import { useQueries, useQuery } from "@tanstack/react-query";
import { Plus, Trash2 } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { useFieldArray, useFormContext, useWatch } from "react-hook-form";
import { commands } from "../../../shared/commands";
import { formatError } from "../../../shared/ipc";
import { notify } from "../../../shared/notify";
import { queries } from "../../../shared/queries";
import { formatAmount, formatCurrency, formatDatePl } from "../../../shared/texts";
import { DecimalInput } from "../../../shared/ui/DecimalInput";
import { cn } from "../../../shared/ui/cn";
import { depositChargeGrosze } from "../amounts";
import { DateField } from "../DateField";
import { LatestOnly } from "../couplings";
import { Collapsible, Field, FieldError, IconButton, Section, TextInput, inputClass } from "../fields";
import { isCorrectionType, localDate, type CorrectedRef, type InvoiceFormValues } from "../formModel";
import type { LineUiStore } from "../lineUi";
import { useLines } from "../lineValues";
import {
  ADJUSTMENT_KINDS,
  advanceSelectionText,
  correctableEmptyText,
  correctionSelectionText,
  correctionStart,
  extraRefsNote,
  lacksKsefNumber,
  movedHighlight,
  neededRates,
  noSelectionLines,
  settlementLines,
  type AdvanceInvoice,
  type CorrectableInvoice,
  type Rates,
  type Suggestion,
} from "./corrections";

const Star = () => <span className="text-red-600">*</span>;
const Dashed = ({ children }: { children: string }) => (
  <p className="rounded-md border border-dashed border-border p-3 text-sm text-muted-foreground">{children}</p>
);

function useBuyer() {
  const { control } = useFormContext<InvoiceFormValues>();
  const [id, nip] = useWatch({ control, name: ["contractor_id", "contractor_nip"] });
  const contractorId = id.trim() !== "" && Number.isInteger(Number(id)) ? Number(id) : null;
  const contractorNip = nip.trim() === "" ? null : nip;
  return { contractorId, contractorNip, known: contractorId !== null || contractorNip !== null };
}

// ------------------------------------------------------------ "Dane korekty"

type CorrectionProps = {
  // The rate came from a corrected invoice; the editor clears it and fetches anew on request.
  rateCopied: boolean;
  onRateCopied: (copied: boolean) => void;
  onRefetchRate: () => void;
  extraRefs: readonly CorrectedRef[];
  // Set once the form was submitted: a new selection is checked at once.
  submitted?: boolean;
  // The stored correction being edited: the corrections of its day saved after it do not
  // stand before it.
  correctionId?: number;
  // Which corrections the lines it was opened with include (a correction begun elsewhere).
  initialNotes?: readonly string[];
  // Where the lines it starts keep the gross prices they show.
  lineUi?: LineUiStore;
};

export function CorrectionSection({ rateCopied, onRateCopied, onRefetchRate, extraRefs, submitted = false, correctionId, initialNotes = [], lineUi }: CorrectionProps) {
  const { control, setValue, getValues, register, formState, trigger } = useFormContext<InvoiceFormValues>();
  const [direction, type, selected, correctedIssueDate] = useWatch({
    control,
    name: ["direction", "invoice_type", "original_invoice_ids", "corrected_invoice_issue_date"],
  });
  const buyer = useBuyer();
  const fetches = useRef(new LatestOnly());
  // Which earlier corrections the lines started from include.
  const [startNotes, setStartNotes] = useState<string[]>(() => [...initialNotes]);
  const picker = useQuery({
    ...queries.correctableInvoices(buyer.contractorId, buyer.contractorNip, direction),
    enabled: buyer.known && isCorrectionType(type),
  });
  const invoices = (picker.data ?? []) as CorrectableInvoice[];

  // A change of direction cancels a pending fetch of corrected lines.
  useEffect(() => () => fetches.current.cancel(), [direction]);

  const choose = async (next: number[]) => {
    const ticket = fetches.current.begin();
    const previous = getValues("original_invoice_ids");
    setValue("original_invoice_ids", next, { shouldDirty: true });
    if (submitted) void trigger("original_invoice_ids");
    if (next.length === 0) {
      if (rateCopied) {
        onRateCopied(false);
        onRefetchRate();
      }
      setValue("line_items", noSelectionLines(), { shouldDirty: true });
      setStartNotes([]);
      return;
    }
    // A correction's before-state is each invoice as the finalised corrections issued by its
    // date left it: the save holds it to exactly that.
    const issueDate = getValues("issue_date").trim() || null;
    let details: unknown[];
    let asCorrected: unknown[];
    try {
      [details, asCorrected] = await Promise.all([
        Promise.all(next.map((id) => commands.getInvoiceDetails(id))),
        Promise.all(next.map((id) => commands.getInvoiceLinesAsCorrected(id, issueDate, correctionId ?? null))),
      ]);
    } catch (error) {
      if (!fetches.current.isLatest(ticket)) return;
      setValue("original_invoice_ids", previous, { shouldDirty: true });
      notify.error(`Nie udało się pobrać pozycji z korygowanej faktury: ${formatError(error)}`);
      return;
    }
    if (!fetches.current.isLatest(ticket)) return;
    const start = correctionStart(details, asCorrected);
    setStartNotes(start.notes);
    if (start.saleDate) setValue("sale_date", start.saleDate, { shouldDirty: true });
    if (start.rate) {
      for (const [field, value] of Object.entries(start.rate)) setValue(field as keyof InvoiceFormValues, value as never, { shouldDirty: true });
      onRateCopied(true);
    } else if (rateCopied) {
      onRateCopied(false);
      onRefetchRate();
    }
    if (start.lines.length > 0) {
      for (const [key, grossText] of Object.entries(start.grossTexts)) lineUi?.update(key, { grossText });
      setValue("line_items", start.lines, { shouldDirty: true });
    }
  };

  const toggle = (id: number, checked: boolean) => void choose(checked ? [...selected, id] : selected.filter((other) => other !== id));
  const error = (field: keyof InvoiceFormValues) => formState.errors[field]?.message as string | undefined;
  const correctionType = useWatch({ control, name: "correction_type" });

  let list;
  if (!buyer.known) list = <Dashed>Wybierz kontrahenta, aby zobaczyć dostępne faktury do korekty</Dashed>;
  else if (picker.isLoading) list = <p className="text-sm text-muted-foreground">Ładowanie faktur...</p>;
  else if (picker.isError) list = <p className="text-sm text-red-600">Nie udało się pobrać faktur: {formatError(picker.error)}</p>;
  else if (invoices.length === 0) list = <p className="text-sm text-muted-foreground">{correctableEmptyText(direction)}</p>;
  else
    list = (
      <div className="space-y-2">
        <ul className="max-h-56 divide-y divide-border overflow-auto rounded-md border border-border" id="correctable-invoices">
          {invoices.map((invoice) => (
            <li key={invoice.id}>
              <label className="flex cursor-pointer items-center gap-3 px-3 py-2 text-sm hover:bg-accent" data-invoice-id={invoice.id}>
                <input type="checkbox" className="size-4" checked={selected.includes(invoice.id)} onChange={(event) => toggle(invoice.id, event.currentTarget.checked)} />
                <span className="font-medium">{invoice.invoice_number}</span>
                <span className="text-muted-foreground">{formatDatePl(invoice.issue_date)}</span>
                {invoice.ksef_number && <span className="rounded bg-green-100 px-1.5 text-xs text-green-800 dark:bg-green-950 dark:text-green-300">KSeF</span>}
                {lacksKsefNumber(invoice) && <span className="rounded bg-amber-100 px-1.5 text-xs text-amber-800 dark:bg-amber-950 dark:text-amber-300">brak nr KSeF</span>}
                <span className="ml-auto tabular-nums">{formatCurrency(invoice.gross_total, invoice.currency_code || "PLN")}</span>
              </label>
            </li>
          ))}
        </ul>
        {selected.length > 0 && <p className="text-sm text-muted-foreground">{correctionSelectionText(selected.length)}</p>}
        {selected.length > 0 &&
          startNotes.map((note) => (
            <p key={note} className="text-sm text-muted-foreground" data-slot="correction-start-note">
              {note}
            </p>
          ))}
      </div>
    );

  return (
    <Section title="Dane korekty" id="correction-section">
      <div className="space-y-4">
        <div className="space-y-2">
          <p className="text-sm font-medium">Korygowane faktury</p>
          {list}
          <FieldError message={error("original_invoice_ids")} />
        </div>
        {direction === "received" && (
          <div className="space-y-2 rounded-md border border-border p-3">
            <p className="text-sm font-medium">Faktura korygowana spoza aplikacji</p>
            <p className="text-xs text-muted-foreground">Jeśli korygowanej faktury nie ma na liście, wpisz jej numer i datę wystawienia z dokumentu od kontrahenta.</p>
            <div className="grid gap-3 md:grid-cols-3">
              <Field label="Numer" htmlFor="corrected_invoice_number" error={error("corrected_invoice_number")}>
                <input id="corrected_invoice_number" className={inputClass} placeholder="np. FS/12/2026" {...register("corrected_invoice_number")} />
              </Field>
              <Field label="Data wystawienia" htmlFor="corrected_invoice_issue_date" error={error("corrected_invoice_issue_date")}>
                <DateField
                  id="corrected_invoice_issue_date"
                  value={correctedIssueDate}
                  onChange={(iso) => setValue("corrected_invoice_issue_date", iso, { shouldDirty: true, shouldValidate: formState.isSubmitted })}
                />
              </Field>
              <Field label="Numer KSeF (opcjonalnie)" htmlFor="corrected_invoice_ksef_number">
                <input id="corrected_invoice_ksef_number" className={inputClass} placeholder="jeśli faktura była w KSeF" {...register("corrected_invoice_ksef_number")} />
              </Field>
            </div>
            {extraRefs.length > 0 && <p className="text-sm text-muted-foreground">{extraRefsNote(extraRefs.map((ref) => ref.invoice_number))}</p>}
          </div>
        )}
        <Field label={<>Przyczyna korekty <Star /></>} htmlFor="correction_reason" error={error("correction_reason")}>
          <textarea id="correction_reason" rows={2} className={cn(inputClass, "h-auto py-2")} placeholder="Podaj przyczynę korekty..." {...register("correction_reason")} />
        </Field>
        <div className="grid gap-3 md:grid-cols-2">
          <Field label={<>Typ korekty <Star /></>} htmlFor="correction_type" error={error("correction_type")}>
            <select id="correction_type" className={inputClass} {...register("correction_type")}>
              <option value="">-- Wybierz --</option>
              <option value="1">Korekta w dacie pierwotnej</option>
              <option value="2">Korekta w dacie wystawienia korekty</option>
              <option value="3">Korekta w innej dacie</option>
            </select>
          </Field>
          {correctionType === "3" && (
            <Field label={<>Okres korekty <Star /></>} htmlFor="correction_period" error={error("correction_period")}>
              <input id="correction_period" className={inputClass} placeholder="np. 2024-01 lub 2024-01 - 2024-03" {...register("correction_period")} />
            </Field>
          )}
        </div>
      </div>
    </Section>
  );
}

// ------------------------------------------------------------ "Rozliczane faktury zaliczkowe"

type SettlementProps = {
  selected: readonly number[];
  onSelectedChange: (ids: number[]) => void;
  // The settlement's own id in edit mode, whose links stay offered.
  settlementId?: number;
};

export function SettlementSection({ selected, onSelectedChange, settlementId }: SettlementProps) {
  const { control, getValues, setValue } = useFormContext<InvoiceFormValues>();
  const [currencyCode, issueDate] = useWatch({ control, name: ["currency_code", "issue_date"] });
  const currency = currencyCode || "PLN";
  const date = issueDate || localDate();
  const buyer = useBuyer();
  const picker = useQuery({
    ...queries.advanceInvoicesForSettlement(buyer.contractorId, buyer.contractorNip, settlementId ?? null),
    enabled: buyer.known,
  });
  const advances = useMemo(() => (picker.data ?? []) as AdvanceInvoice[], [picker.data]);
  const needed = neededRates(advances, currency);
  const rateQueries = useQueries({
    queries: needed.map((code) => ({ ...queries.nbpRateAdvance(code, date), enabled: date.length === 10, staleTime: Infinity, gcTime: Infinity })),
  });
  const ratesLoading = rateQueries.some((query) => query.isLoading);
  const rateFailed = rateQueries.some((query) => query.isError);
  const rates: Rates = Object.fromEntries(
    needed.map((code, i) => [code, (rateQueries[i]?.data as { rate?: number } | undefined)?.rate]),
  );
  const ratesKey = JSON.stringify(rates);

  const apply = (ids: readonly number[]) => {
    const result = settlementLines(getValues("line_items"), ids, advances, currency, rates);
    for (const id of result.withoutSummary) console.error(`Faktura zaliczkowa ${id} nie ma podsumowania VAT — pominięto`);
    setValue("line_items", result.lines, { shouldDirty: true });
    if (result.selected.length !== ids.length || result.selected.some((id, i) => id !== ids[i])) onSelectedChange(result.selected);
  };

  // New rates or another currency recompute the deductions of a selection.
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    if (selected.length > 0) apply(selected);
    // The rates are read through their key.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ratesKey, currency]);

  const toggle = (id: number, checked: boolean) => {
    const next = checked ? [...selected, id] : selected.filter((other) => other !== id);
    onSelectedChange(next);
    apply(next);
  };

  let body;
  if (!buyer.known) body = <Dashed>Wybierz kontrahenta, aby zobaczyć dostępne faktury zaliczkowe</Dashed>;
  else if (picker.isLoading) body = <p className="text-sm text-muted-foreground">Ładowanie faktur zaliczkowych...</p>;
  else if (picker.isError) body = <p className="text-sm text-red-600">Nie udało się pobrać faktur zaliczkowych: {formatError(picker.error)}</p>;
  else if (advances.length === 0) body = <p className="text-sm text-muted-foreground">Brak dostępnych faktur zaliczkowych dla tego kontrahenta</p>;
  else
    body = (
      <div className="space-y-2">
        <ul className="max-h-56 divide-y divide-border overflow-auto rounded-md border border-border" id="advance-invoices">
          {advances.map((advance) => (
            <li key={advance.id}>
              <label className="flex cursor-pointer items-center gap-3 px-3 py-2 text-sm hover:bg-accent" data-invoice-id={advance.id}>
                <input
                  type="checkbox"
                  className="size-4"
                  disabled={ratesLoading}
                  checked={selected.includes(advance.id)}
                  onChange={(event) => toggle(advance.id, event.currentTarget.checked)}
                />
                <span className="font-medium">{advance.invoice_number}</span>
                <span className="text-muted-foreground">{formatDatePl(advance.issue_date)}</span>
                <span className="ml-auto tabular-nums">
                  {formatCurrency(advance.gross_total, advance.currency_code || "PLN")}
                  {advance.currency_code !== currency && <span className="text-muted-foreground"> → {currency}</span>}
                </span>
              </label>
            </li>
          ))}
        </ul>
        {ratesLoading && <p className="text-sm text-muted-foreground">Pobieranie kursów NBP...</p>}
        {rateFailed && <p className="text-sm text-red-600">Nie udało się pobrać kursów NBP — przeliczenie walut niedostępne</p>}
        {selected.length > 0 && <p className="text-sm text-muted-foreground">{advanceSelectionText(selected.length)}</p>}
      </div>
    );
  return (
    <Section title="Rozliczane faktury zaliczkowe" id="settlement-section">
      {body}
    </Section>
  );
}

// ------------------------------------------------------------ "Rozliczenie (opcjonalnie)"

export function AdjustmentsSection({ submitted = false }: { submitted?: boolean }) {
  const form = useFormContext<InvoiceFormValues>();
  const { control, formState, setValue, trigger } = form;
  const { fields, append, remove } = useFieldArray({ control, name: "payment_adjustments" });
  const lines = useLines(form);
  const [type, currencyCode] = useWatch({ control, name: ["invoice_type", "currency_code"] });
  const currency = currencyCode || "PLN";
  const deposit = depositChargeGrosze(lines, isCorrectionType(type));
  const [open, setOpen] = useState(fields.length > 0 || deposit > 0);
  const hadDeposit = useRef(deposit > 0);
  useEffect(() => {
    if (deposit > 0 && !hadDeposit.current) setOpen(true);
    hadDeposit.current = deposit > 0;
  }, [deposit]);
  const errors = formState.errors.payment_adjustments;
  const rowError = (i: number, field: "amount" | "reason") => (errors as Record<number, Record<string, { message?: string }>> | undefined)?.[i]?.[field]?.message;
  const listError = (errors as { message?: string; root?: { message?: string } } | undefined)?.message ?? (errors as { root?: { message?: string } } | undefined)?.root?.message;
  const count = fields.length + (deposit > 0 ? 1 : 0);
  const add = (kind: "charge" | "deduction") => {
    setOpen(true);
    append({ kind, amount: "", reason: "" });
  };
  const edited = (i: number) => {
    if (submitted || rowError(i, "amount") || rowError(i, "reason")) void trigger(`payment_adjustments.${i}` as const);
  };

  return (
    <Collapsible
      id="adjustments-section"
      title="Rozliczenie (opcjonalnie)"
      open={open}
      onToggle={() => setOpen(!open)}
      mark={count > 0 ? `(${count})` : undefined}
    >
      <div className="space-y-3">
        <p className="text-sm text-muted-foreground">
          Obciążenia i odliczenia poza VAT, np. kaucja za skrzynkę albo zwrot opakowań. Nie zmieniają netto, VAT ani sumy brutto, tylko kwotę do zapłaty.
        </p>
        {deposit > 0 && (
          <div className="grid grid-cols-[7rem_1fr_10rem_3rem_2.25rem] items-center gap-2 text-sm" id="deposit-charge">
            <span>Obciążenie</span>
            <div className="rounded-md border border-dashed border-border px-3 py-1.5">
              <p>Kaucja za opakowania objęte systemem kaucyjnym</p>
              <p className="text-xs text-muted-foreground">z pozycji faktury, liczona automatycznie</p>
            </div>
            <span className="text-right tabular-nums">+{formatAmount(deposit / 100)}</span>
            <span>{currency}</span>
            <span />
          </div>
        )}
        {fields.map((field, i) => {
          const kind = ADJUSTMENT_KINDS[field.kind];
          return (
            <div key={field.id} className="grid grid-cols-[7rem_1fr_10rem_3rem_2.25rem] items-start gap-2 text-sm" data-adjustment={i}>
              <span className="pt-2">{kind.label}</span>
              <div>
                <ReasonField
                  index={i}
                  kind={field.kind}
                  onTake={(suggestion) => {
                    setValue(`payment_adjustments.${i}.reason`, suggestion.reason, { shouldDirty: true });
                    setValue(`payment_adjustments.${i}.amount`, suggestion.amount.toFixed(2), { shouldDirty: true });
                    edited(i);
                  }}
                  onEdited={() => edited(i)}
                />
                <FieldError message={rowError(i, "reason")} />
              </div>
              <div>
                <div className="flex items-center gap-1">
                  <span aria-hidden>{kind.sign}</span>
                  <AmountField index={i} label={`Kwota (${kind.lower})`} onEdited={() => edited(i)} />
                </div>
                <FieldError message={rowError(i, "amount")} />
              </div>
              <span className="pt-2">{currency}</span>
              <IconButton aria-label={`Usuń pozycję: ${kind.lower}`} onClick={() => remove(i)}>
                <Trash2 className="size-4" />
              </IconButton>
            </div>
          );
        })}
        <FieldError message={listError} />
        <div className="flex gap-2">
          <button type="button" className="inline-flex items-center gap-1 rounded-md border border-border px-3 py-1.5 text-sm hover:bg-accent" onClick={() => add("charge")}>
            <Plus className="size-4" /> Dodaj obciążenie
          </button>
          <button type="button" className="inline-flex items-center gap-1 rounded-md border border-border px-3 py-1.5 text-sm hover:bg-accent" onClick={() => add("deduction")}>
            <Plus className="size-4" /> Dodaj odliczenie
          </button>
        </div>
      </div>
    </Collapsible>
  );
}

function AmountField({ index, label, onEdited }: { index: number; label: string; onEdited: () => void }) {
  const { control, setValue } = useFormContext<InvoiceFormValues>();
  const amount = useWatch({ control, name: `payment_adjustments.${index}.amount` as const });
  return (
    <DecimalInput
      id={`adjustment-${index}-amount`}
      aria-label={label}
      placeholder="0,00"
      maxDecimals={2}
      fixedDecimals={2}
      value={amount ?? ""}
      onValueChange={(text) => {
        setValue(`payment_adjustments.${index}.amount`, text, { shouldDirty: true });
        onEdited();
      }}
    />
  );
}

function ReasonField({ index, kind, onTake, onEdited }: { index: number; kind: "charge" | "deduction"; onTake: (s: Suggestion) => void; onEdited: () => void }) {
  const { control, setValue } = useFormContext<InvoiceFormValues>();
  const reason = useWatch({ control, name: `payment_adjustments.${index}.reason` as const }) ?? "";
  const [open, setOpen] = useState(false);
  const [highlight, setHighlight] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const suggestions = useQuery({ ...queries.adjustmentSuggestions(kind, reason.trim()), enabled: open });
  const entries = (suggestions.data ?? []) as unknown as Suggestion[];
  const info = ADJUSTMENT_KINDS[kind];

  useEffect(() => {
    if (!open) return;
    const outside = (event: MouseEvent) => {
      if (box.current && !box.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);

  const take = (entry: Suggestion | undefined) => {
    if (!entry) return;
    onTake(entry);
    setOpen(false);
  };

  return (
    <div ref={box} className="relative">
      <TextInput
        id={`adjustment-${index}-reason`}
        aria-label={`Powód (${info.lower})`}
        placeholder={info.placeholder}
        maxLength={256}
        autoComplete="off"
        role="combobox"
        aria-expanded={open && entries.length > 0}
        value={reason}
        onFocus={() => setOpen(true)}
        onValueChange={(text) => {
          setValue(`payment_adjustments.${index}.reason`, text, { shouldDirty: true });
          setOpen(true);
          setHighlight(0);
          onEdited();
        }}
        onKeyDown={(event) => {
          if (!open || entries.length === 0) return;
          if (event.key === "ArrowDown" || event.key === "ArrowUp") setHighlight((i) => movedHighlight(i, entries.length, event.key as "ArrowDown" | "ArrowUp"));
          else if (event.key === "Enter") take(entries[highlight]);
          else if (event.key === "Escape") setOpen(false);
          else return;
          event.preventDefault();
          event.stopPropagation();
        }}
      />
      {open && entries.length > 0 && (
        <ul role="listbox" className="absolute z-20 mt-1 max-h-56 w-full overflow-auto rounded-md border border-border bg-popover text-sm shadow">
          {entries.map((entry, i) => (
            <li
              key={`${entry.reason}-${entry.amount}`}
              role="option"
              aria-selected={i === highlight}
              className={cn("flex cursor-pointer justify-between gap-3 px-3 py-1.5", i === highlight && "bg-accent")}
              onMouseDown={(event) => {
                event.preventDefault();
                take(entry);
              }}
            >
              <span>{entry.reason}</span>
              <span className="tabular-nums text-muted-foreground">{formatAmount(entry.amount)}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
