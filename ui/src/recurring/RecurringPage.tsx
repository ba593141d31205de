// The recurring schedules of the active company: the list and one schedule's detail with its
// timing form.

import { useQuery } from "@tanstack/react-query";
import { ArrowLeft, Check, Loader2, Pause, Pencil, Play, Trash2, X, Zap } from "lucide-react";
import { useState, type ReactNode } from "react";
import { DateField } from "../invoices/editor/DateField";
import { useActionBarSpace } from "../shared/ui/actionBarSpace";
import { formatError, knownValue, unreadableText } from "../shared/ipc";
import { queries } from "../shared/queries";
import { logQueryFailure } from "../shared/queryClient";
import { formatAmount, formatDatePl, formatTimestampPl } from "../shared/texts";
import { Button } from "../shared/ui/button";
import { ConfirmDialog } from "../shared/ui/ConfirmDialog";
import { Tooltip } from "../shared/ui/tooltip";
import { Loading } from "../shared/ui/WorkSign";
import { RECURRING_ROW_COLUMNS, unreadableColumns, unreadableNotice } from "../shared/vocabulary";
import { RecurringRunBanner, RecurringStatusBadge } from "../shell/failures/RecurringFailures";
import {
  atLeastOne,
  editValuesFrom,
  generatedText,
  intervalText,
  INTERVAL_TYPES,
  MODES,
  modeText,
  paymentMethodText,
  paymentDaysFrom,
  rowActions,
  rowProblem,
  updatePayload,
  WEEKDAYS,
  type EditValues,
  type RowAction,
  type Schedule,
  type ScheduleRow,
} from "./recurring";
import { invoiceTypeLabel, scheduleStatusFollowUp } from "./scheduleTypeRule";
import { NumberField } from "./NumberField";
import { useScheduleActions } from "./useScheduleActions";

export function RecurringPage() {
  const [openId, setOpenId] = useState<number | null>(null);
  return (
    <div className="flex flex-col gap-4 p-6" data-slot="recurring-page">
      {openId === null ? <ScheduleList onOpen={setOpenId} /> : <ScheduleDetail id={openId} onBack={() => setOpenId(null)} />}
    </div>
  );
}

const amber = "text-amber-600 dark:text-amber-400";
const iconBase = "inline-flex size-8 items-center justify-center rounded-md hover:bg-accent disabled:pointer-events-none disabled:opacity-50";
const iconButton = `${iconBase} text-muted-foreground hover:text-foreground`;

function StatusCell({ status }: { status: ScheduleRow["status"] }) {
  const raw = unreadableText(status);
  if (raw !== undefined) return <span className={amber}>{raw}</span>;
  return <RecurringStatusBadge status={status as string} />;
}

function RowMarkers({ row }: { row: ScheduleRow }) {
  const columns = unreadableColumns(row as unknown as Record<string, unknown>, RECURRING_ROW_COLUMNS);
  const problem = rowProblem(row);
  return (
    <>
      {columns.length > 0 && (
        <Tooltip text={unreadableNotice(columns)}>
          <span className={`ml-1 ${amber}`} role="img" aria-label="Wiersz nie do końca czytelny" tabIndex={0}>
            ⚠
          </span>
        </Tooltip>
      )}
      {problem && (
        <Tooltip text={problem}>
          <span className={`ml-1 ${amber}`} role="img" aria-label="Harmonogram nie wygeneruje faktur" tabIndex={0}>
            ⚠
          </span>
        </Tooltip>
      )}
    </>
  );
}

const ACTION_BUTTONS: Record<RowAction, { label: string; icon: ReactNode }> = {
  generate: { label: "Generuj teraz", icon: <Zap className="size-4" aria-hidden /> },
  pause: { label: "Wstrzymaj", icon: <Pause className="size-4" aria-hidden /> },
  resume: { label: "Wznów", icon: <Play className="size-4" aria-hidden /> },
  delete: { label: "Usuń", icon: <Trash2 className="size-4" aria-hidden /> },
};

function ScheduleList({ onOpen }: { onOpen: (id: number) => void }) {
  const list = useQuery(queries.recurringInvoices());
  logQueryFailure(list.isError, list.error, "load recurring invoice list");
  const actions = useScheduleActions(false);
  const [deleting, setDeleting] = useState<number | null>(null);

  const head = (
    <div>
      <h1 className="text-2xl font-semibold">Faktury cykliczne</h1>
      <p className="text-sm text-muted-foreground">Aby utworzyć fakturę cykliczną, otwórz fakturę szkic i wybierz „Utwórz cykliczną".</p>
    </div>
  );
  if (list.isPending) return <>{head}<Loading /></>;
  if (list.isError) return <>{head}<p className="text-destructive">Błąd: {formatError(list.error)}</p></>;
  const rows = list.data as ScheduleRow[];

  return (
    <>
      {head}
      <RecurringRunBanner />
      {rows.length === 0 ? (
        <div className="rounded-lg border border-border bg-card p-10 text-center" data-slot="recurring-empty">
          <p className="font-medium">Brak faktur cyklicznych</p>
          <p className="text-sm text-muted-foreground">
            Otwórz fakturę szkic i wybierz „Utwórz cykliczną", aby automatycznie generować faktury.
          </p>
        </div>
      ) : (
        <div className="rounded-lg border border-border bg-card">
          <table className="w-full text-sm">
            <thead className="text-left text-muted-foreground">
              <tr className="border-b border-border">
                <th className="px-3 py-2">Nazwa</th>
                <th className="px-3 py-2">Interwał</th>
                <th className="px-3 py-2">Następna data</th>
                <th className="px-3 py-2">Status</th>
                <th className="px-3 py-2 text-right">Wygenerowane</th>
                <th className="px-3 py-2 text-right">Akcje</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((row) => (
                <tr
                  key={row.id}
                  data-schedule-id={row.id}
                  className="cursor-pointer border-b border-border last:border-0 hover:bg-muted/50"
                  onClick={() => onOpen(row.id)}
                >
                  <td className="px-3 py-2">
                    {row.name}
                    <RowMarkers row={row} />
                  </td>
                  <td className="px-3 py-2">{intervalText(row.interval_type)}</td>
                  <td className="px-3 py-2">{formatDatePl(row.next_occurrence_date) || "—"}</td>
                  <td className="px-3 py-2">
                    <StatusCell status={row.status} />
                  </td>
                  <td className="px-3 py-2 text-right">{generatedText(row)}</td>
                  <td className="px-3 py-2 text-right" onClick={(event) => event.stopPropagation()}>
                    <span className="inline-flex gap-1">
                      {rowActions(row).map((action) => (
                        <Tooltip key={action} text={ACTION_BUTTONS[action].label}>
                          <button
                            type="button"
                            className={action === "delete" ? `${iconBase} text-destructive` : iconButton}
                            aria-label={ACTION_BUTTONS[action].label}
                            disabled={actions.running?.id === row.id}
                            onClick={() => (action === "delete" ? setDeleting(row.id) : void actions.run(row.id, action))}
                          >
                            {actions.running?.id === row.id && actions.running.action === action ? (
                              <Loader2 className="size-4 animate-spin" aria-hidden />
                            ) : (
                              ACTION_BUTTONS[action].icon
                            )}
                          </button>
                        </Tooltip>
                      ))}
                    </span>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <ConfirmDialog
        open={deleting !== null}
        onOpenChange={(open) => !open && setDeleting(null)}
        title="Usunąć fakturę cykliczną?"
        pending={actions.running?.action === "delete"}
        onConfirm={() => deleting !== null && void actions.run(deleting, "delete").then((done) => done && setDeleting(null))}
      />
    </>
  );
}

function Term({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex justify-between gap-4 py-1 text-sm">
      <dt className="text-muted-foreground">{label}</dt>
      <dd className="text-right">{children}</dd>
    </div>
  );
}

const card = "rounded-lg border border-border bg-card p-4";
const field = "h-9 w-full rounded-md border border-border bg-background px-2 text-sm";

function ScheduleDetail({ id, onBack }: { id: number; onBack: () => void }) {
  const actionBar = useActionBarSpace();
  const query = useQuery(queries.recurringInvoice(id));
  logQueryFailure(query.isError, query.error, "load recurring invoice");
  const schedule = query.data as Schedule | undefined;
  const contractor = useQuery(queries.contractor(schedule?.contractor_id ?? undefined));
  logQueryFailure(contractor.isError, contractor.error, "load contractor for recurring invoice");
  const actions = useScheduleActions(true);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [editing, setEditing] = useState<EditValues | null>(null);

  const back = (
    <Button variant="outline" className="self-start" onClick={onBack}>
      <ArrowLeft className="size-4" aria-hidden /> Wróć do listy
    </Button>
  );
  if (query.isError) return <>{back}<p className="text-destructive">Błąd: {formatError(query.error)}</p></>;
  if (!schedule) return <>{back}<Loading /></>;

  const status = knownValue(schedule.status) as string | undefined;
  const problem = rowProblem(schedule);
  const interval = knownValue(schedule.interval_type) as string | undefined;
  const contractorName = (contractor.data as { name?: string } | undefined)?.name;
  const busy = actions.running !== null;

  const save = async () => {
    if (editing && (await actions.run(id, "update", updatePayload(editing)))) setEditing(null);
  };
  const set = (patch: Partial<EditValues>) => setEditing((current) => (current ? { ...current, ...patch } : current));

  return (
    <div className="flex min-h-full flex-col gap-4" data-slot="recurring-detail">
      {back}
      <div className="flex items-center gap-3">
        <h1 className="text-2xl font-semibold">{schedule.name}</h1>
        <StatusCell status={schedule.status} />
      </div>
      {problem && (
        <div role="alert" className="rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900 dark:border-amber-800 dark:bg-amber-950 dark:text-amber-200">
          <p className="font-medium">Ten harmonogram nie wygeneruje faktur</p>
          <p>
            {problem} {scheduleStatusFollowUp(status ?? "")}
          </p>
        </div>
      )}
      <div className="grid gap-4 md:grid-cols-2">
        <section className={card} data-slot="schedule-card">
          <div className="mb-2 flex items-center justify-between">
            <h2 className="font-semibold">Harmonogram</h2>
            {editing ? (
              <span className="flex gap-1">
                <button type="button" className={iconButton} aria-label="Zapisz" disabled={busy} onClick={() => void save()}>
                  <Check className="size-4" aria-hidden />
                </button>
                <button type="button" className={iconButton} aria-label="Anuluj" onClick={() => setEditing(null)}>
                  <X className="size-4" aria-hidden />
                </button>
              </span>
            ) : (
              <button type="button" className={iconButton} aria-label="Edytuj harmonogram" onClick={() => setEditing(editValuesFrom(schedule))}>
                <Pencil className="size-4" aria-hidden />
              </button>
            )}
          </div>
          {editing ? (
            <EditForm values={editing} set={set} />
          ) : (
            <dl>
              <Term label="Interwał">
                {intervalText(schedule.interval_type)}
                {interval === "custom" && ` (co ${schedule.interval_value} mies.)`}
              </Term>
              {interval === "weekly" ? (
                <Term label="Dzień tygodnia">{WEEKDAYS[schedule.day_of_week ?? 0]}</Term>
              ) : (
                <>
                  <Term label="Dzień miesiąca">{schedule.day_of_month}</Term>
                  <Term label="Dzień roboczy">{schedule.prefer_business_day ? "Tak" : "Nie"}</Term>
                </>
              )}
              <Term label="Następna data">{formatDatePl(schedule.next_occurrence_date) || "—"}</Term>
              <Term label="Tryb">{modeText(schedule.mode)}</Term>
              {schedule.payment_days != null && <Term label="Termin płatności">{schedule.payment_days} dni</Term>}
            </dl>
          )}
        </section>
        <section className={card}>
          <h2 className="mb-2 font-semibold">Postęp</h2>
          <dl>
            <Term label="Wygenerowane">{generatedText(schedule)}</Term>
            {schedule.end_date && <Term label="Data końcowa">{formatDatePl(schedule.end_date)}</Term>}
            <Term label="Ostatnia generacja">{schedule.last_generated_at ? formatTimestampPl(schedule.last_generated_at) : "—"}</Term>
          </dl>
        </section>
        <section className={`${card} md:col-span-2`}>
          <h2 className="mb-2 font-semibold">Dane faktury</h2>
          <dl>
            <Term label="Kontrahent">
              {schedule.contractor_id == null ? "—" : (contractorName ?? `#${schedule.contractor_id}`)}
            </Term>
            <Term label="Waluta">{schedule.currency_code}</Term>
            <Term label="Metoda płatności">
              {paymentMethodText(schedule.payment_method)}
            </Term>
            {schedule.payment_description && <Term label="Opis płatności">{schedule.payment_description}</Term>}
            <Term label="Typ faktury">
              {typeof schedule.invoice_type === "string" ? invoiceTypeLabel(schedule.invoice_type) : unreadableText(schedule.invoice_type)}
            </Term>
            <Term label="Pozycje">{schedule.line_items.length}</Term>
          </dl>
          {schedule.line_items.length > 0 && (
            <table className="mt-3 w-full text-sm">
              <thead className="text-left text-muted-foreground">
                <tr>
                  <th className="py-1">Nazwa</th>
                  <th className="py-1 text-right">Ilość</th>
                  <th className="py-1 text-right">Cena netto</th>
                  <th className="py-1 text-right">VAT</th>
                </tr>
              </thead>
              <tbody>
                {schedule.line_items.map((line, index) => (
                  <tr key={index} className="border-t border-border">
                    <td className="py-1">{line.name}</td>
                    <td className="py-1 text-right">
                      {line.quantity} {line.unit ?? ""}
                    </td>
                    <td className="py-1 text-right">{formatAmount(line.unit_net_price)}</td>
                    <td className="py-1 text-right">{line.vat_rate}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </section>
      </div>
      <div ref={actionBar} className="sticky bottom-0 mt-auto flex gap-2 border-t border-border bg-background py-3" data-slot="recurring-footer">
        {rowActions(schedule)
          .filter((action) => action !== "delete")
          .map((action) => (
            <Button key={action} variant="outline" disabled={busy} onClick={() => void actions.run(id, action)}>
              {ACTION_BUTTONS[action].icon} {ACTION_BUTTONS[action].label}
            </Button>
          ))}
        <Button variant="destructive" className="ml-auto" disabled={busy} onClick={() => setConfirmDelete(true)}>
          <Trash2 className="size-4" aria-hidden /> Usuń
        </Button>
      </div>
      <ConfirmDialog
        open={confirmDelete}
        onOpenChange={setConfirmDelete}
        title="Usunąć fakturę cykliczną?"
        pending={actions.running?.action === "delete"}
        onConfirm={() =>
          void actions.run(id, "delete").then((done) => {
            setConfirmDelete(false);
            if (done) onBack();
          })
        }
      />
    </div>
  );
}

function Labelled({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="flex flex-col gap-1 text-sm">
      <span className="text-muted-foreground">{label}</span>
      {children}
    </label>
  );
}

function EditForm({ values, set }: { values: EditValues; set: (patch: Partial<EditValues>) => void }) {
  return (
    <div className="flex flex-col gap-3" data-slot="schedule-form">
      <Labelled label="Nazwa">
        <input className={field} value={values.name} onChange={(event) => set({ name: event.target.value })} />
      </Labelled>
      <Labelled label="Interwał">
        <select className={field} value={values.interval_type} onChange={(event) => set({ interval_type: event.target.value })}>
          {INTERVAL_TYPES.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </Labelled>
      {values.interval_type === "custom" && (
        <Labelled label="Co ile miesięcy">
          <NumberField min={1} className={field} value={values.interval_value} read={atLeastOne} onValue={(v) => set({ interval_value: v ?? 1 })} />
        </Labelled>
      )}
      {values.interval_type === "weekly" ? (
        <Labelled label="Dzień tygodnia">
          <select className={field} value={values.day_of_week} onChange={(event) => set({ day_of_week: Number(event.target.value) })}>
            {WEEKDAYS.map((label, day) => (
              <option key={day} value={day}>
                {label}
              </option>
            ))}
          </select>
        </Labelled>
      ) : (
        <>
          <Labelled label="Dzień miesiąca">
            <NumberField min={1} max={31} className={field} value={values.day_of_month} read={atLeastOne} onValue={(v) => set({ day_of_month: v ?? 1 })} />
          </Labelled>
          <label className="flex items-center gap-2 text-sm">
            <input
              type="checkbox"
              checked={values.prefer_business_day}
              onChange={(event) => set({ prefer_business_day: event.target.checked })}
            />
            Przesuń na dzień roboczy
          </label>
        </>
      )}
      <fieldset className="flex flex-col gap-1 text-sm">
        <legend className="text-muted-foreground">Warunek zakończenia</legend>
        {(
          [
            ["none", "Brak"],
            ["date", "Data"],
            ["count", "Po N cyklach"],
          ] as const
        ).map(([value, label]) => (
          <label key={value} className="flex items-center gap-2">
            <input type="radio" name="end-condition" checked={values.end === value} onChange={() => set({ end: value })} />
            {label}
          </label>
        ))}
        {values.end === "date" && (
          <DateField id="schedule-end-date" ariaLabel="Data końcowa" value={values.end_date} onChange={(iso) => set({ end_date: iso })} />
        )}
        {values.end === "count" && (
          <NumberField
            min={1}
            aria-label="Liczba cykli"
            className={field}
            value={values.max_occurrences}
            read={atLeastOne}
            onValue={(v) => set({ max_occurrences: v ?? 1 })}
          />
        )}
      </fieldset>
      <Labelled label="Tryb generowania">
        <select className={field} value={values.mode} onChange={(event) => set({ mode: event.target.value })}>
          {MODES.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </Labelled>
      <Labelled label="Termin płatności (dni)">
        <NumberField min={0} className={field} value={values.payment_days} read={paymentDaysFrom} onValue={(v) => set({ payment_days: v })} />
      </Labelled>
    </div>
  );
}
