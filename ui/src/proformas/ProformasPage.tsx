// The pro-formas of the active company: the list, one pro-forma's detail with its PDF,
// cancellation and conversion into an invoice, and the invoice editor in its pro-forma mode.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { ArrowLeft, Download, FileText, Loader2 } from "lucide-react";
import { useState, type ReactNode } from "react";
import { DateField } from "../invoices/editor/DateField";
import { InvoiceEditor } from "../invoices/editor/InvoiceEditor";
import { decodeBase64 } from "../invoices/list/bulkRun";
import { commands } from "../shared/commands";
import { formatError } from "../shared/ipc";
import { notify } from "../shared/notify";
import { queries } from "../shared/queries";
import { invalidateProformas, logQueryFailure, useActiveCompanyId } from "../shared/queryClient";
import { saveDefaultPath, saveDialog, writeFile } from "../shared/shellServices";
import { formatCurrency, formatDatePl } from "../shared/texts";
import { Button } from "../shared/ui/button";
import { cn } from "../shared/ui/cn";
import { ConfirmDialog } from "../shared/ui/ConfirmDialog";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "../shared/ui/dialog";
import { Tooltip } from "../shared/ui/tooltip";
import { Loading } from "../shared/ui/WorkSign";
import { unreadableColumns, unreadableNotice } from "../shared/vocabulary";
import {
  CONVERSION_TARGETS,
  PROFORMA_STATUSES,
  proformaPdfName,
  proformaStatusView,
  savePdf,
  todayLocal,
  type ConversionTarget,
} from "./proformas";

type Mode = { kind: "list" } | { kind: "create" } | { kind: "edit"; id: number } | { kind: "detail"; id: number };

export function ProformasPage({ onOpenInvoice }: { onOpenInvoice: (id: number) => void }) {
  const [mode, setMode] = useState<Mode>({ kind: "list" });
  const toList = () => setMode({ kind: "list" });
  const toDetail = (id: number) => setMode({ kind: "detail", id });

  let content: ReactNode;
  if (mode.kind === "list") content = <ProformaList onOpen={toDetail} onCreate={() => setMode({ kind: "create" })} />;
  else if (mode.kind === "detail")
    content = <ProformaDetail id={mode.id} onBack={toList} onEdit={() => setMode({ kind: "edit", id: mode.id })} onOpenInvoice={onOpenInvoice} />;
  else if (mode.kind === "create") content = <InvoiceEditor documentKind="proforma" onCancel={toList} onSaved={toDetail} />;
  else
    content = (
      <InvoiceEditor key={mode.id} documentKind="proforma" invoiceId={mode.id} onCancel={() => toDetail(mode.id)} onSaved={toDetail} />
    );
  return (
    <div className="flex flex-col gap-4 p-6" data-slot="proformas-page">
      {content}
    </div>
  );
}

function ErrorBox({ children }: { children: ReactNode }) {
  return (
    <div role="alert" className="rounded-md border border-destructive p-3 text-sm text-destructive">
      {children}
    </div>
  );
}

const BADGE_TONES = {
  blue: "bg-blue-100 text-blue-700 dark:bg-blue-950 dark:text-blue-400",
  green: "bg-emerald-100 text-emerald-700 dark:bg-emerald-950 dark:text-emerald-400",
  grey: "bg-zinc-100 text-zinc-600 dark:bg-zinc-800 dark:text-zinc-400",
};

function StatusBadge({ status }: { status: keyof typeof PROFORMA_STATUSES }) {
  const { label, tone } = PROFORMA_STATUSES[status];
  return <span className={cn("inline-flex rounded-full px-2 py-0.5 text-xs font-medium", BADGE_TONES[tone])}>{label}</span>;
}

type ListItem = {
  id: number;
  invoice_number: string;
  issue_date: string;
  contractor_name: string | null;
  proforma_status: unknown;
  gross_total: number;
  currency_code: string;
};

function ProformaList({ onOpen, onCreate }: { onOpen: (id: number) => void; onCreate: () => void }) {
  const companyId = useActiveCompanyId();
  const list = useQuery(queries.proformas(companyId));
  logQueryFailure(list.isError, list.error, "load pro-formas");

  let body: ReactNode;
  if (list.isError) body = <ErrorBox>{formatError(list.error)}</ErrorBox>;
  else if (!list.data) body = <Loading />;
  else if (list.data.length === 0)
    body = (
      <div className="flex flex-col items-center gap-2 rounded-lg border border-border bg-card p-10 text-center" data-slot="proformas-empty">
        <FileText className="size-8 text-muted-foreground" aria-hidden />
        <p className="font-medium">Brak pro-form</p>
        <p className="text-sm text-muted-foreground">Wystaw pro-formę, aby wysłać klientowi wezwanie do zapłaty przed wystawieniem faktury.</p>
      </div>
    );
  else
    body = (
      <div className="rounded-lg border border-border bg-card">
        <table className="w-full text-sm">
          <thead className="text-left text-muted-foreground">
            <tr className="border-b border-border">
              <th className="px-3 py-2">Numer</th>
              <th className="px-3 py-2">Data wystawienia</th>
              <th className="px-3 py-2">Kontrahent</th>
              <th className="px-3 py-2">Status</th>
              <th className="px-3 py-2 text-right">Kwota brutto</th>
            </tr>
          </thead>
          <tbody>
            {(list.data as ListItem[]).map((item) => {
              const columns = unreadableColumns(item as unknown as Record<string, unknown>);
              const view = proformaStatusView(item.proforma_status);
              return (
                <tr
                  key={item.id}
                  data-proforma-id={item.id}
                  className="cursor-pointer border-b border-border last:border-0 hover:bg-muted/50"
                  onClick={() => onOpen(item.id)}
                >
                  <td className="px-3 py-2">
                    {item.invoice_number}
                    {columns.length > 0 && (
                      <Tooltip text={unreadableNotice(columns)}>
                        <span className="ml-1 text-amber-600 dark:text-amber-400" role="img" aria-label="Wiersz nie do końca czytelny" tabIndex={0}>
                          ⚠
                        </span>
                      </Tooltip>
                    )}
                  </td>
                  <td className="px-3 py-2">{formatDatePl(item.issue_date)}</td>
                  <td className="px-3 py-2">{item.contractor_name || "—"}</td>
                  <td className="px-3 py-2">
                    {view.kind === "known" && <StatusBadge status={view.status} />}
                    {view.kind === "unreadable" && (
                      <Tooltip text={unreadableNotice(columns.length > 0 ? columns : [{ column: "proforma_status", label: "status pro-formy", raw: view.raw }])}>
                        <span className="text-amber-600 dark:text-amber-400">{view.raw}</span>
                      </Tooltip>
                    )}
                    {view.kind === "missing" && (
                      <Tooltip text={`Pro-forma ${item.id} nie ma statusu — dane niespójne`}>
                        <span className="text-destructive">Błąd danych</span>
                      </Tooltip>
                    )}
                  </td>
                  <td className="px-3 py-2 text-right">{formatCurrency(item.gross_total, item.currency_code)}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
    );

  return (
    <>
      <div className="flex items-start justify-between gap-4">
        <div>
          <h1 className="text-2xl font-semibold">Pro-formy</h1>
          <p className="text-sm text-muted-foreground">
            Dokument handlowy poza KSeF — wezwanie do zapłaty lub oferta. Po otrzymaniu wpłaty przekształcisz go w fakturę VAT lub zaliczkową.
          </p>
        </div>
        <Button className="shrink-0" onClick={onCreate}>
          Nowa pro-forma
        </Button>
      </div>
      {body}
    </>
  );
}

type ProformaRead = {
  proforma: {
    invoice: {
      id: number;
      invoice_number: string | null;
      proforma_status: unknown;
      contractor_id: number | null;
      gross_total: number;
      currency_code: string;
      issue_date: string;
      due_date: string | null;
    };
    contractor_snapshot: { name: string; nip?: string | null } | null;
    line_items: { id: number; name: string; quantity: number | string; unit_net_price: number; gross_amount: number }[];
  };
  realized_invoice: { invoice: { id: number; invoice_number: string | null } } | null;
};

const pdfDeps = {
  pickPath: async (name: string) => saveDialog({ defaultPath: await saveDefaultPath(name), filters: [{ name: "PDF", extensions: ["pdf"] }] }),
  decode: decodeBase64,
  write: writeFile,
  open: (path: string) => commands.openFileInViewer(path),
  toast: (type: "success" | "error" | "info", text: string) => void notify[type](text),
};

function ProformaDetail({
  id,
  onBack,
  onEdit,
  onOpenInvoice,
}: {
  id: number;
  onBack: () => void;
  onEdit: () => void;
  onOpenInvoice: (id: number) => void;
}) {
  const client = useQueryClient();
  const query = useQuery(queries.proforma(id));
  logQueryFailure(query.isError, query.error, `load pro-forma ${id}`);
  const [pdfRunning, setPdfRunning] = useState(false);
  const [cancelOpen, setCancelOpen] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const [convertOpen, setConvertOpen] = useState(false);

  const back = (
    <Button variant="outline" className="self-start" onClick={onBack}>
      <ArrowLeft className="size-4" aria-hidden /> Wróć
    </Button>
  );
  if (query.isPending) return <Loading />;
  const data = query.data as ProformaRead | undefined;
  if (query.isError || !data)
    return (
      <>
        {back}
        <ErrorBox>{query.isError ? formatError(query.error) : "Nie udało się wczytać pro-formy"}</ErrorBox>
      </>
    );

  const { invoice, contractor_snapshot: snapshot, line_items: lines } = data.proforma;
  const number = invoice.invoice_number ?? "";
  const view = proformaStatusView(invoice.proforma_status);
  const pending = view.kind === "known" && view.status === "pending";
  const money = (amount: number) => formatCurrency(amount, invoice.currency_code);

  const downloadPdf = async () => {
    setPdfRunning(true);
    try {
      const base64 = await commands.generateInvoicePdf(id, "pl");
      await savePdf(base64, proformaPdfName(invoice.invoice_number), `pro-forma ${id} PDF`, pdfDeps);
    } catch (error) {
      console.error(`Failed to generate pro-forma ${id} PDF:`, error);
      notify.error(`Błąd generowania PDF: ${formatError(error)}`);
    } finally {
      setPdfRunning(false);
    }
  };
  const cancel = async () => {
    setCancelling(true);
    try {
      await commands.cancelProforma(id);
      setCancelOpen(false);
      notify.success(`Pro-forma ${number} anulowana`);
      await invalidateProformas(client, id);
    } catch (error) {
      console.error(`Failed to cancel pro-forma ${id}:`, error);
      notify.error(formatError(error));
    } finally {
      setCancelling(false);
    }
  };

  return (
    <div className="flex flex-col gap-4" data-slot="proforma-detail">
      <div className="flex flex-wrap items-center gap-3">
        {back}
        <h1 className="text-2xl font-semibold">{number}</h1>
        <span className="rounded bg-zinc-200 px-2 py-0.5 text-xs font-semibold text-zinc-700 dark:bg-zinc-700 dark:text-zinc-200">PRO-FORMA</span>
        {view.kind === "known" && <StatusBadge status={view.status} />}
        <div className="ml-auto flex flex-wrap gap-2">
          <Button variant="outline" disabled={pdfRunning} onClick={() => void downloadPdf()}>
            {pdfRunning ? <Loader2 className="size-4 animate-spin" aria-hidden /> : <Download className="size-4" aria-hidden />}
            {pdfRunning ? "Generowanie..." : "PDF"}
          </Button>
          {pending && (
            <>
              <Button variant="outline" onClick={onEdit}>
                Edytuj
              </Button>
              <Button variant="outline" disabled={cancelling} onClick={() => setCancelOpen(true)}>
                Anuluj pro-formę
              </Button>
              <Button onClick={() => setConvertOpen(true)}>Otrzymano wpłatę</Button>
            </>
          )}
        </div>
      </div>
      {data.realized_invoice && (
        <p className="rounded-md border border-emerald-300 bg-emerald-50 p-3 text-sm text-emerald-800 dark:border-emerald-800 dark:bg-emerald-950 dark:text-emerald-300">
          Wystawiono fakturę{" "}
          <button type="button" className="font-medium underline" onClick={() => onOpenInvoice(data.realized_invoice!.invoice.id)}>
            {data.realized_invoice.invoice.invoice_number}
          </button>{" "}
          z tej pro-formy.
        </p>
      )}
      {view.kind === "known" && view.status === "cancelled" && (
        <p className="rounded-md border border-border bg-muted p-3 text-sm text-muted-foreground">
          Ta pro-forma została anulowana i nie może już zostać przekształcona w fakturę.
        </p>
      )}
      <div className="grid gap-4 md:grid-cols-2">
        <section className="rounded-lg border border-border bg-card p-4">
          <h2 className="mb-2 font-semibold">Kontrahent</h2>
          <p>{snapshot?.name ?? (invoice.contractor_id != null ? String(invoice.contractor_id) : "—")}</p>
          {snapshot?.nip && <p className="text-sm text-muted-foreground">NIP: {snapshot.nip}</p>}
        </section>
        <section className="rounded-lg border border-border bg-card p-4">
          <h2 className="mb-2 font-semibold">Kwota</h2>
          <p className="text-2xl font-semibold">{money(invoice.gross_total)}</p>
          <p className="text-sm text-muted-foreground">
            Wystawiono: {formatDatePl(invoice.issue_date)}
            {invoice.due_date && ` · Termin: ${formatDatePl(invoice.due_date)}`}
          </p>
        </section>
      </div>
      {lines.length > 0 && (
        <div className="rounded-lg border border-border bg-card">
          <table className="w-full text-sm">
            <thead className="text-left text-muted-foreground">
              <tr className="border-b border-border">
                <th className="px-3 py-2">Nazwa</th>
                <th className="px-3 py-2 text-right">Ilość</th>
                <th className="px-3 py-2 text-right">Cena netto</th>
                <th className="px-3 py-2 text-right">Brutto</th>
              </tr>
            </thead>
            <tbody>
              {lines.map((line) => (
                <tr key={line.id} className="border-b border-border last:border-0">
                  <td className="px-3 py-2">{line.name}</td>
                  <td className="px-3 py-2 text-right">{line.quantity}</td>
                  <td className="px-3 py-2 text-right">{money(line.unit_net_price)}</td>
                  <td className="px-3 py-2 text-right">{money(line.gross_amount)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <ConfirmDialog
        open={cancelOpen}
        onOpenChange={setCancelOpen}
        title="Anulować pro-formę?"
        description={`Pro-forma ${number} zostanie oznaczona jako anulowana. Nie będzie już można przekształcić jej w fakturę. Dokument zostanie w historii.`}
        confirmLabel="Anuluj pro-formę"
        pending={cancelling}
        onConfirm={() => void cancel()}
      />
      {convertOpen && (
        <ConvertDialog
          id={id}
          number={number}
          amount={money(invoice.gross_total)}
          onClose={() => setConvertOpen(false)}
          onConverted={(invoiceId) => {
            setConvertOpen(false);
            onOpenInvoice(invoiceId);
          }}
        />
      )}
    </div>
  );
}

// Mounted anew each time it opens, so the choice is cleared and the date is today again.
function ConvertDialog({
  id,
  number,
  amount,
  onClose,
  onConverted,
}: {
  id: number;
  number: string;
  amount: string;
  onClose: () => void;
  onConverted: (invoiceId: number) => void;
}) {
  const client = useQueryClient();
  const [target, setTarget] = useState<ConversionTarget | null>(null);
  const [paymentDate, setPaymentDate] = useState(() => todayLocal());
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<unknown>(null);

  const convert = async () => {
    if (!target) return;
    setRunning(true);
    setError(null);
    try {
      const result = (await commands.convertProformaToInvoice(id, { target_type: target, payment_date: paymentDate })) as {
        invoice: { id: number; invoice_number: string | null };
      };
      notify.success(`Wystawiono fakturę ${result.invoice.invoice_number ?? ""} z pro-formy ${number}`);
      await invalidateProformas(client, id, true);
      onConverted(result.invoice.id);
    } catch (cause) {
      console.error(`Failed to convert pro-forma ${id}:`, cause);
      setError(cause);
    } finally {
      setRunning(false);
    }
  };

  return (
    <Dialog open onOpenChange={(open) => !open && !running && onClose()}>
      <DialogContent className="max-w-2xl" data-slot="convert-dialog">
        <DialogTitle>Otrzymano wpłatę</DialogTitle>
        <DialogDescription>
          Pro-forma {number} zostanie przekształcona w fakturę na pełną kwotę. Pro-forma zachowa się w historii ze statusem „zrealizowana".
        </DialogDescription>
        <fieldset className="flex flex-col gap-2" disabled={running}>
          <legend className="mb-1 text-sm font-medium">Rodzaj faktury</legend>
          {CONVERSION_TARGETS.map((option) => (
            <label
              key={option.target}
              className={cn(
                "flex cursor-pointer items-start gap-3 rounded-md border p-3",
                target === option.target ? "border-primary bg-primary/5" : "border-border",
              )}
            >
              <input type="radio" name="conversion-target" className="mt-1" checked={target === option.target} onChange={() => setTarget(option.target)} />
              <span>
                <span className="block font-medium">{option.label}</span>
                <span className="block text-sm text-muted-foreground">{option.description}</span>
              </span>
            </label>
          ))}
        </fieldset>
        <div className="grid grid-cols-2 gap-3 text-sm">
          <div className="flex flex-col gap-1">
            <label htmlFor="conversion-payment-date" className="font-medium">Data wpłaty</label>
            <DateField id="conversion-payment-date" disabled={running} value={paymentDate} onChange={setPaymentDate} />
          </div>
          <label className="flex flex-col gap-1">
            <span className="font-medium">Kwota</span>
            <input className="h-9 rounded-md border border-border bg-muted px-2" readOnly disabled={running} value={amount} />
          </label>
        </div>
        {error !== null && <ErrorBox>{formatError(error)}</ErrorBox>}
        <div className="flex justify-end gap-2">
          <Button variant="outline" disabled={running} onClick={onClose}>
            Anuluj
          </Button>
          <Button disabled={running || target === null} onClick={() => void convert()}>
            {running ? "Wystawianie..." : "Wystaw fakturę"}
          </Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}
