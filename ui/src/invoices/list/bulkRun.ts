// Running a bulk action over the selected rows: one call for the marks, one call per invoice
// for the rest, with the progress count, the outcome toasts and the refresh afterwards. The
// page's services come in as `BulkDeps`, so a run can be driven without the window.

import { formatError, knownValue } from "../../shared/ipc";
import {
  ACTION_TEXTS,
  ascendingIds,
  unavailableZipText,
  zipOutcome,
  type ZipFormat,
  type ZipResult,
  isMarkAction,
  MARK_TEXTS,
  markFailureText,
  markPartialText,
  NOTHING_TO_DO,
  rowsFor,
  runOutcome,
  exportFileName,
  type BulkAction,
  type BulkRun,
  type MarkAction,
  type RowFailure,
  type Toast,
} from "./bulk";
import type { InvoiceRow } from "./listModel";

export type BulkDeps = {
  markRead: (ids: number[], isRead: boolean) => Promise<unknown>;
  markPaid: (ids: number[], isPaid: boolean) => Promise<unknown>;
  refetch: (id: number) => Promise<unknown>;
  remove: (id: number) => Promise<unknown>;
  finalize: (id: number) => Promise<unknown>;
  invoiceDetails: (id: number) => Promise<unknown>;
  backendPdf: (id: number) => Promise<string>;
  xmlContent: (id: number) => Promise<string | null>;
  // The KSeF-layout PDF of an FA XML text.
  visualise: (xml: string, extra: { nrKSeF: string; qrCode?: string }) => Promise<unknown>;
  pickFolder: (title: string) => Promise<string | null>;
  writeFile: (path: string, bytes: Uint8Array) => Promise<void>;
  environment: string | undefined;
  filenamePattern: string | null | undefined;
  toast: (toast: Toast) => void;
  setRun: (run: BulkRun | null) => void;
  setSelection: (selection: Set<number>) => void;
  refreshAfter: (action: BulkAction) => Promise<unknown> | void;
};

class RowError extends Error {}

export function decodeBase64(text: string): Uint8Array {
  const clean = text.replace(/\s+/g, "");
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(clean) || clean.length % 4 === 1)
    throw new RowError("Serwer zwrócił nieprawidłowe dane PDF (błąd dekodowania base64)");
  let binary: string;
  try {
    binary = atob(clean);
  } catch {
    throw new RowError("Serwer zwrócił nieprawidłowe dane PDF (błąd dekodowania base64)");
  }
  const bytes = new Uint8Array(binary.length);
  for (let at = 0; at < binary.length; at++) bytes[at] = binary.charCodeAt(at);
  return bytes;
}

type Details = { xml_content?: string | null; invoice?: { ksef_number?: string | null; qr_code_url?: string | null } };

// The PDF of a KSeF invoice is drawn in the page from its FA XML; any other comes from the back-end.
export async function pdfBytes(row: InvoiceRow, deps: BulkDeps): Promise<Uint8Array> {
  let xml: string | null = null;
  let ksefNumber: string | null = null;
  let qrCode: string | null = null;
  if (row.ksef_number) {
    const details = ((await deps.invoiceDetails(row.id)) ?? {}) as Details;
    if (!("xml_content" in details)) console.warn(`Faktura ${row.id}: odpowiedź bez pola xml_content`);
    xml = details.xml_content ?? null;
    ksefNumber = details.invoice?.ksef_number ?? null;
    // The invoice's link for its QR code, as stored: the list does not carry it.
    qrCode = details.invoice?.qr_code_url ?? null;
  }
  if (xml) {
    if (!ksefNumber) throw new RowError("Faktura ma XML KSeF, ale brak numeru KSeF. Skontaktuj się z obsługą.");
    const made = await deps.visualise(xml, qrCode ? { nrKSeF: ksefNumber, qrCode } : { nrKSeF: ksefNumber });
    if (!(made instanceof Blob)) throw new RowError("Generator PDF zwrócił nieprawidłowy wynik. Spróbuj ponownie.");
    try {
      return new Uint8Array(await made.arrayBuffer());
    } catch (cause) {
      throw new RowError(`Nie udało się odczytać wygenerowanego PDF z pamięci: ${formatError(cause)}`);
    }
  }
  if (row.ksef_number) console.warn(`Faktura ${row.id} ma numer KSeF, ale brak XML — PDF z back-endu`);
  return decodeBase64(await deps.backendPdf(row.id));
}

function readableDirection(row: InvoiceRow): "issued" | "received" {
  const direction = knownValue(row.direction);
  if (direction !== "issued" && direction !== "received") throw new RowError("Nie da się odczytać kierunku faktury.");
  return direction;
}

async function writeInto(deps: BulkDeps, folder: string, name: string, bytes: Uint8Array) {
  try {
    await deps.writeFile(`${folder}/${name}`, bytes);
  } catch (cause) {
    throw new RowError(`Nie udało się zapisać pliku: ${formatError(cause)}`);
  }
}

type Step = (row: InvoiceRow) => Promise<"done" | "skipped">;

function stepFor(action: Exclude<BulkAction, MarkAction>, deps: BulkDeps, folder: string): Step {
  switch (action) {
    case "pdf":
      return async (row) => {
        const bytes = await pdfBytes(row, deps);
        const name = exportFileName(row, readableDirection(row), deps.filenamePattern, "pdf", deps.environment!);
        await writeInto(deps, folder, name, bytes);
        return "done";
      };
    case "xml":
      return async (row) => {
        const xml = await deps.xmlContent(row.id);
        if (!xml) {
          console.warn(`Faktura ${row.id}: brak zapisanego XML, pominięto`);
          return "skipped";
        }
        const name = exportFileName(row, readableDirection(row), deps.filenamePattern, "xml", deps.environment!);
        await writeInto(deps, folder, name, new TextEncoder().encode(xml));
        return "done";
      };
    case "resync":
      return async (row) => (await deps.refetch(row.id), "done");
    case "delete":
      return async (row) => (await deps.remove(row.id), "done");
    case "finalize":
      return async (row) => (await deps.finalize(row.id), "done");
  }
}

async function runMark(action: MarkAction, rows: InvoiceRow[], deps: BulkDeps): Promise<void> {
  const n = rows.length;
  const ids = rows.map((row) => row.id);
  deps.setRun({ action, done: 0, total: n });
  let changed: number;
  try {
    const on = action === "mark_read" || action === "mark_paid";
    const answer = action === "mark_read" || action === "mark_unread" ? await deps.markRead(ids, on) : await deps.markPaid(ids, on);
    changed = typeof answer === "number" ? answer : 0;
  } catch (cause) {
    deps.toast({ type: "error", text: markFailureText(action, n, formatError(cause)) });
    return;
  }
  deps.setRun({ action, done: n, total: n });
  if (changed === 0) {
    console.warn(`${action}: żadna z ${n} faktur nie zmieniła stanu`);
    deps.toast({ type: "info", text: MARK_TEXTS[action].already });
    return;
  }
  if (changed < n) {
    console.warn(`${action}: zmieniono ${changed} z ${n} faktur`);
    deps.toast({ type: "warning", text: markPartialText(changed, n) });
  }
  for (const toast of runOutcome(action, changed, [], 0, new Set()).toasts) deps.toast(toast);
}

export async function runBulk(
  action: BulkAction,
  selected: InvoiceRow[],
  selection: ReadonlySet<number>,
  deps: BulkDeps,
): Promise<void> {
  const rows = rowsFor(action, selected);
  if (rows.length === 0) {
    console.warn(`Akcja zbiorcza ${action}: brak faktur, których dotyczy`);
    deps.toast({ type: "info", text: isMarkAction(action) ? MARK_TEXTS[action].already : NOTHING_TO_DO });
    return;
  }
  let folder = "";
  if (action === "pdf" || action === "xml") {
    if (!deps.environment) {
      deps.toast({
        type: "error",
        text: "Nie można wykonać eksportu: środowisko KSeF nie zostało załadowane. Odśwież stronę i spróbuj ponownie.",
      });
      return;
    }
    let picked: string | null;
    try {
      picked = await deps.pickFolder(`Wybierz folder do zapisania ${action === "pdf" ? "PDF" : "XML"}`);
    } catch (cause) {
      deps.toast({ type: "error", text: `Nie udało się otworzyć okna wyboru folderu: ${formatError(cause)}` });
      return;
    }
    if (!picked) return;
    folder = picked;
  }
  let successes = 0;
  let skipped = 0;
  const failures: RowFailure[] = [];
  try {
    if (isMarkAction(action)) await runMark(action, rows, deps);
    else {
      const step = stepFor(action, deps, folder);
      for (const [index, row] of rows.entries()) {
        deps.setRun({ action, done: index, total: rows.length });
        try {
          if ((await step(row)) === "done") successes++;
          else skipped++;
        } catch (cause) {
          failures.push({ id: row.id, invoiceNumber: row.invoice_number, error: formatError(cause) });
        }
      }
      for (const failure of failures)
        console.error(`${ACTION_TEXTS[action].failure}: ${failure.invoiceNumber} (id ${failure.id}):`, failure.error);
      const outcome = runOutcome(action, successes, failures, skipped, selection);
      for (const toast of outcome.toasts) deps.toast(toast);
      if (outcome.selection) deps.setSelection(outcome.selection);
    }
  } catch (cause) {
    console.error(`Akcja zbiorcza ${action}: nieoczekiwany błąd po ${successes} udanych i ${failures.length} nieudanych:`, cause);
    deps.toast({ type: "error", text: `Nieoczekiwany błąd akcji zbiorczej: ${formatError(cause)}` });
  } finally {
    deps.setRun(null);
    await deps.refreshAfter(action);
  }
}

// ------------------------------------------------------------ the ZIP export

export type ZipDeps = {
  archiveName: () => Promise<string>;
  // The save dialog opened on that name in the default save folder.
  pickArchive: (name: string) => Promise<string | null>;
  exportToZip: (ids: number[], formats: ZipFormat[], destPath: string) => Promise<ZipResult>;
  // The back-end's count of the invoices packed, {done, total}, until the returned stop.
  onProgress: (handler: (progress: { done: number; total: number }) => void) => Promise<() => void>;
  toast: (toast: Toast) => void;
  setRun: (run: BulkRun | null) => void;
};

// Requested formats that the selection cannot give are dropped; the list is not refreshed.
export async function runZip(
  requested: ZipFormat[],
  available: Set<ZipFormat>,
  selected: InvoiceRow[],
  deps: ZipDeps,
): Promise<void> {
  const formats = requested.filter((format) => available.has(format));
  if (requested.length > 0 && formats.length === 0) {
    console.warn("ZIP: żaden z wybranych formatów nie jest dostępny", requested);
    deps.toast({ type: "warning", text: unavailableZipText(requested) });
    return;
  }
  if (formats.length === 0 || selected.length === 0) return;
  let name: string;
  try {
    name = await deps.archiveName();
  } catch (cause) {
    deps.toast({ type: "error", text: `Nie udało się ustalić nazwy archiwum: ${formatError(cause)}` });
    return;
  }
  let path: string | null;
  try {
    path = await deps.pickArchive(name);
  } catch (cause) {
    deps.toast({ type: "error", text: `Nie udało się otworzyć okna zapisu: ${formatError(cause)}` });
    return;
  }
  if (!path) return;
  // The count is of invoices, as the back-end packs them; until its first word, of the selection.
  const ids = ascendingIds(selected);
  deps.setRun({ action: "zip", done: 0, total: ids.length });
  let running = true;
  let stop: (() => void) | null = null;
  try {
    stop = await deps.onProgress(({ done, total }) => {
      if (running && Number.isFinite(done) && Number.isFinite(total) && total > 0) deps.setRun({ action: "zip", done, total });
    });
  } catch (cause) {
    console.warn("ZIP: nie udało się śledzić postępu pakowania", cause);
  }
  try {
    const result = await deps.exportToZip(ids, formats, path);
    for (const toast of zipOutcome(result)) deps.toast(toast);
  } catch (cause) {
    deps.toast({ type: "error", text: `Błąd pakowania ZIP: ${formatError(cause)}` });
  } finally {
    running = false;
    stop?.();
    deps.setRun(null);
  }
}
