// Bulk actions of the invoice list: which selected rows each action takes, its texts, the
// outcome of a run, the ZIP format choice and the names of exported files. Pure, but for the
// remembered ZIP formats, which live in the page's local storage.

import { DEFAULT_DOWNLOAD_PATTERN, downloadFileName, isEditableStatus } from "../../shared/vocabulary";
import { readable, type InvoiceRow } from "./listModel";

export type BulkAction =
  | "pdf"
  | "xml"
  | "resync"
  | "delete"
  | "mark_read"
  | "mark_unread"
  | "finalize"
  | "mark_paid"
  | "mark_unpaid";

export type RunAction = BulkAction | "zip";
export type BulkRun = { action: RunAction; done: number; total: number };

const TAKES: Record<BulkAction, (row: InvoiceRow) => boolean> = {
  pdf: () => true,
  xml: (row) => !!row.ksef_number,
  resync: (row) => !!row.ksef_number && (row.ksef_status === "accepted" || row.ksef_status === "synced"),
  delete: (row) => isEditableStatus(row.ksef_status),
  mark_read: (row) => !row.is_read,
  mark_unread: (row) => row.is_read,
  finalize: (row) => row.ksef_status === "draft" && row.direction === "issued",
  mark_paid: (row) => !row.is_paid && !row.internal_is_paid,
  mark_unpaid: (row) => row.internal_is_paid && !row.is_paid,
};

export function rowsFor(action: BulkAction, selected: InvoiceRow[]): InvoiceRow[] {
  return selected.filter((row) => readable(row) && TAKES[action](row));
}

export type BulkCounts = Record<BulkAction, number>;

export function bulkCounts(selected: InvoiceRow[]): BulkCounts {
  const counts = {} as BulkCounts;
  for (const action of Object.keys(TAKES) as BulkAction[]) counts[action] = rowsFor(action, selected).length;
  return counts;
}

// Buttons of the bar in their order, after "PDF", "XML" and the ZIP control.
export const BAR_BUTTONS: { action: BulkAction; label: string }[] = [
  { action: "resync", label: "Resync" },
  { action: "mark_read", label: "Przeczytane" },
  { action: "mark_unread", label: "Nieprzeczytane" },
  { action: "mark_paid", label: "Zapłacone" },
  { action: "mark_unpaid", label: "Niezapłacone" },
  { action: "finalize", label: "Do wysyłki" },
  { action: "delete", label: "Usuń" },
];

export const ACTION_TEXTS: Record<RunAction, { progress: string; success: string; failure: string }> = {
  pdf: { progress: "Generowanie PDF", success: "Wygenerowano PDF", failure: "Generowanie PDF" },
  xml: { progress: "Eksport XML", success: "Pobrano XML", failure: "Eksport XML" },
  zip: { progress: "Pakowanie...", success: "", failure: "" },
  resync: { progress: "Resync z KSeF", success: "Resync wykonany", failure: "Resync" },
  delete: { progress: "Usuwanie", success: "Usunięto", failure: "Usuwanie" },
  mark_read: {
    progress: "Oznaczanie jako przeczytane...",
    success: "Oznaczono jako przeczytane",
    failure: "Oznaczanie jako przeczytane",
  },
  mark_unread: {
    progress: "Oznaczanie jako nieprzeczytane...",
    success: "Oznaczono jako nieprzeczytane",
    failure: "Oznaczanie jako nieprzeczytane",
  },
  finalize: { progress: "Zatwierdzanie do wysyłki", success: "Zatwierdzone do wysyłki", failure: "Zatwierdzanie do wysyłki" },
  mark_paid: {
    progress: "Oznaczanie jako zapłacone...",
    success: "Oznaczono jako zapłacone",
    failure: "Oznaczanie jako zapłacone",
  },
  mark_unpaid: {
    progress: "Oznaczanie jako niezapłacone...",
    success: "Oznaczono jako niezapłacone",
    failure: "Oznaczanie jako niezapłacone",
  },
};

export type MarkAction = "mark_read" | "mark_unread" | "mark_paid" | "mark_unpaid";

export const MARK_TEXTS: Record<MarkAction, { already: string; ending: string }> = {
  mark_read: { already: "Wszystkie zaznaczone faktury są już oznaczone jako przeczytane.", ending: "jako przeczytanych" },
  mark_unread: { already: "Wszystkie zaznaczone faktury są już oznaczone jako nieprzeczytane.", ending: "jako nieprzeczytanych" },
  mark_paid: { already: "Wszystkie zaznaczone faktury są już oznaczone jako zapłacone.", ending: "jako zapłaconych" },
  mark_unpaid: { already: "Wszystkie zaznaczone faktury są już oznaczone jako niezapłacone.", ending: "jako niezapłaconych" },
};

export const isMarkAction = (action: RunAction): action is MarkAction => action in MARK_TEXTS;

export const NOTHING_TO_DO = "Brak faktur, których dotyczy ta akcja, wśród zaznaczonych.";

export const progressText = (run: BulkRun) => `${ACTION_TEXTS[run.action].progress} (${run.done}/${run.total})`;

// ------------------------------------------------------------ outcome of a run

export type RowFailure = { id: number; invoiceNumber: string; error: string };
export type Toast = { type: "success" | "error" | "warning" | "info"; text: string };

export type Outcome = {
  toasts: Toast[];
  // The selection after the run, or none to keep it.
  selection: Set<number> | null;
};

// Failed rows stay selected by id: invoice numbers repeat across sellers and years.
export function runOutcome(
  action: BulkAction,
  successes: number,
  failures: RowFailure[],
  skipped: number,
  selection: ReadonlySet<number>,
): Outcome {
  const texts = ACTION_TEXTS[action];
  const note = action === "xml" && skipped > 0 ? `, pominięto ${skipped} (brak XML)` : "";
  const f = failures.length;
  const toasts: Toast[] = [];
  let next: Set<number> | null = null;
  const each = (type: Toast["type"]) =>
    failures.slice(0, 3).forEach((failure) => toasts.push({ type, text: `${failure.invoiceNumber}: ${failure.error}` }));
  if (f === 0) {
    toasts.push({ type: "success", text: `${texts.success} dla ${successes} ${successes === 1 ? "faktury" : "faktur"}${note}` });
    if (action === "delete") next = new Set();
  } else if (successes === 0) {
    toasts.push({ type: "error", text: `${texts.failure}: wszystkie ${f} operacje zakończyły się błędem${note}` });
    each("error");
  } else {
    const failed = new Set(failures.map((failure) => failure.id));
    next = new Set([...selection].filter((id) => failed.has(id)));
    toasts.push({ type: "warning", text: `${texts.failure}: ${successes} udało się, ${f} zakończyło się błędem${note}` });
    each("warning");
  }
  if (f > 3) toasts.push({ type: "info", text: `Dodatkowych ${f - 3} błędów w konsoli` });
  return { toasts, selection: next };
}

export function markFailureText(action: MarkAction, n: number, error: string): string {
  return `Nie udało się oznaczyć ${n} faktur ${MARK_TEXTS[action].ending}: ${error}`;
}

export const markPartialText = (count: number, n: number) =>
  `Zaktualizowano ${count} z ${n} faktur. Pozostałe były już w docelowym stanie lub zostały w międzyczasie zmienione.`;

export function bulkDeleteDescription(n: number): string {
  return `Czy na pewno chcesz usunąć ${n} ${n === 1 ? "fakturę" : "faktury"} (szkice)? Tej operacji nie można cofnąć.`;
}

// ------------------------------------------------------------ exported file names

// Files of the test and demo environments are told apart by their names.
export function environmentPrefix(environment: string): string {
  return environment === "test" || environment === "demo" ? `${environment}-` : "";
}

export function exportFileName(
  row: InvoiceRow,
  direction: "issued" | "received",
  pattern: string | null | undefined,
  extension: "pdf" | "xml",
  environment: string,
): string {
  return downloadFileName(
    pattern || DEFAULT_DOWNLOAD_PATTERN,
    {
      invoiceNumber: row.invoice_number,
      contractorName: row.contractor_name,
      issueDate: row.issue_date,
      ksefNumber: row.ksef_number,
      direction,
    },
    extension,
    environmentPrefix(environment),
  );
}

// ------------------------------------------------------------ the ZIP control

export type ZipFormat = "pdf" | "xml" | "attachments";
export const ZIP_FORMATS: { format: ZipFormat; label: string }[] = [
  { format: "pdf", label: "PDF" },
  { format: "xml", label: "XML" },
  { format: "attachments", label: "Załączniki" },
];
const ZIP_LABEL: Record<ZipFormat, string> = { pdf: "PDF", xml: "XML", attachments: "Załączniki" };
export const ZIP_DEFAULT_KEY = "bulk-export-zip-default-formats";

// Known codes in the fixed order; anything unreadable counts as none.
export function readZipDefault(storage: Pick<Storage, "getItem"> | undefined): ZipFormat[] {
  try {
    const raw = storage?.getItem(ZIP_DEFAULT_KEY);
    if (!raw) return [];
    const parsed: unknown = JSON.parse(raw);
    if (!Array.isArray(parsed)) return [];
    return ZIP_FORMATS.map(({ format }) => format).filter((format) => parsed.includes(format));
  } catch (cause) {
    console.warn("Nie udało się odczytać domyślnych formatów ZIP:", cause);
    return [];
  }
}

export function writeZipDefault(storage: Pick<Storage, "setItem"> | undefined, formats: ZipFormat[]): void {
  try {
    storage?.setItem(ZIP_DEFAULT_KEY, JSON.stringify(formats));
  } catch (cause) {
    console.warn("Nie udało się zapisać domyślnych formatów ZIP:", cause);
  }
}

// Attachments count as possible while their count is unknown.
export function availableZipFormats(xmlCount: number, attachmentCount: number | undefined): Set<ZipFormat> {
  const formats = new Set<ZipFormat>(["pdf"]);
  if (xmlCount > 0) formats.add("xml");
  if (attachmentCount === undefined || attachmentCount > 0) formats.add("attachments");
  return formats;
}

export const effectiveZipDefault = (remembered: ZipFormat[], available: Set<ZipFormat>) =>
  remembered.filter((format) => available.has(format));

export function zipMainLabel(formats: ZipFormat[]): string {
  if (formats.length >= 3) return `ZIP (${formats.length} formaty)`;
  return `ZIP ${formats.map((format) => ZIP_LABEL[format]).join(" + ")}`;
}

export function initialZipTicks(remembered: ZipFormat[], attachmentCount: number | undefined): Set<ZipFormat> {
  if (remembered.length > 0) return new Set();
  if (attachmentCount !== undefined && attachmentCount > 0) return new Set(["attachments"]);
  return new Set();
}

export function zipFormatTooltip(format: ZipFormat, available: boolean, attachmentCount: number | undefined): string | null {
  if (format === "attachments" && attachmentCount === undefined) return "Nie udało się sprawdzić liczby załączników — spróbuj mimo to";
  if (available) return null;
  if (format === "xml") return "Brak faktur z numerem KSeF wśród zaznaczonych";
  if (format === "attachments") return "Brak załączników w zaznaczeniu";
  return null;
}

export const unavailableZipText = (requested: ZipFormat[]) =>
  `Wybrane formaty (${requested.join(", ")}) nie są dostępne dla bieżącej selekcji`;

export type ZipResult = {
  pdfs_written: number;
  xmls_written: number;
  attachments_written: number;
  invoices_processed: number;
  skipped_invoice_ids: number[];
  missing_xml_invoice_ids: number[];
};

export function zipOutcome(result: ZipResult): Toast[] {
  const parts = [
    result.pdfs_written > 0 ? `${result.pdfs_written} PDF` : null,
    result.xmls_written > 0 ? `${result.xmls_written} XML` : null,
    result.attachments_written > 0 ? `${result.attachments_written} załączników` : null,
  ].filter((part): part is string => part !== null);
  const ids = (list: number[]) => list.map((id) => `#${id}`).join(", ");
  const toasts: Toast[] = [
    { type: "success", text: `Spakowano: ${parts.length > 0 ? parts.join(", ") : "0 plików"} z ${result.invoices_processed} faktur` },
  ];
  if (result.skipped_invoice_ids.length > 0)
    toasts.push({
      type: "warning",
      text: `Pominięto ${result.skipped_invoice_ids.length} faktur przy eksporcie: ${ids(result.skipped_invoice_ids)}`,
    });
  if (result.missing_xml_invoice_ids.length > 0)
    toasts.push({
      type: "warning",
      text: `Pominięto XML dla ${result.missing_xml_invoice_ids.length} faktur bez numeru KSeF: ${ids(result.missing_xml_invoice_ids)}`,
    });
  return toasts;
}

export const ascendingIds = (rows: InvoiceRow[]) => rows.map((row) => row.id).sort((a, b) => a - b);
