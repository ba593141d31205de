// The download formats of an invoice, the remembered choice, the summaries and file names,
// the decoding of the back-end's Base64 PDFs and the texts of a folder save.

import { DEFAULT_DOWNLOAD_PATTERN, downloadFileName } from "../../shared/vocabulary";

export type FormatId = "pdf-pl" | "pdf-en" | "pdf-de" | "pdf-ksef" | "xml";
export type PdfLanguage = "pl" | "en" | "de";

export type DownloadFormat = { id: FormatId; menu: string; short: string; language: PdfLanguage | null };

export const FORMATS: readonly DownloadFormat[] = [
  { id: "pdf-pl", menu: "PDF po polsku", short: "PDF PL", language: "pl" },
  { id: "pdf-en", menu: "PDF po angielsku", short: "PDF EN", language: "en" },
  { id: "pdf-de", menu: "PDF po niemiecku", short: "PDF DE", language: "de" },
  { id: "pdf-ksef", menu: "PDF z KSeF", short: "PDF KSeF", language: null },
  { id: "xml", menu: "XML", short: "XML", language: null },
];

const byId = new Map(FORMATS.map((format) => [format.id, format]));
const isFormatId = (value: unknown): value is FormatId => typeof value === "string" && byId.has(value as FormatId);

export type DownloadSource = { xml_content: string | null; ksef_number?: string | null };

export const hasKsefLayout = (source: DownloadSource) => !!source.xml_content && !!source.ksef_number;

export function offeredFormats(source: DownloadSource): FormatId[] {
  return FORMATS.filter(
    (format) => (format.id !== "pdf-ksef" || hasKsefLayout(source)) && (format.id !== "xml" || !!source.xml_content),
  ).map((format) => format.id);
}

export function effectiveFormats(stored: FormatId[], source: DownloadSource): FormatId[] {
  const offered = offeredFormats(source);
  const kept = stored.filter((id) => offered.includes(id));
  return kept.length > 0 ? kept : ["pdf-pl"];
}

export function previewLanguage(formats: FormatId[]): PdfLanguage {
  for (const id of formats) {
    const language = byId.get(id)?.language;
    if (language) return language;
  }
  return "pl";
}

export function formatsSummary(formats: FormatId[]): string {
  if (formats.length <= 2) return formats.map((id) => byId.get(id)!.short).join(" + ");
  return `${formats.length} pliki`;
}

// ------------------------------------------------------------ the remembered choice

export const DEFAULTS_KEY = "download-default-format";

type Storage = Pick<globalThis.Storage, "getItem" | "setItem">;

export function readDefaultFormats(storage: Storage | undefined): FormatId[] {
  try {
    const text = storage?.getItem(DEFAULTS_KEY);
    if (text === null || text === undefined) return [];
    const parsed = JSON.parse(text) as unknown;
    return Array.isArray(parsed) ? parsed.filter(isFormatId) : [];
  } catch (cause) {
    console.warn("Failed to read download format defaults from localStorage:", cause);
    return [];
  }
}

export function writeDefaultFormats(storage: Storage | undefined, formats: FormatId[]): void {
  try {
    storage?.setItem(DEFAULTS_KEY, JSON.stringify(formats));
  } catch (cause) {
    console.warn("Failed to persist download format defaults:", cause);
  }
}

// ------------------------------------------------------------ file names

export type NameInputs = {
  pattern: string | null | undefined;
  environment: string | null | undefined;
  invoiceNumber: string | null | undefined;
  contractorName: string | null | undefined;
  issueDate: string | null | undefined;
  ksefNumber: string | null | undefined;
  direction: string | null | undefined;
};

export const environmentPrefix = (environment: string | null | undefined) =>
  environment === "test" ? "test-" : environment === "demo" ? "demo-" : "";

const SUFFIXES: Record<FormatId, string> = { "pdf-pl": "", "pdf-en": "-en", "pdf-de": "-de", "pdf-ksef": "-ksef", xml: "" };

// The file name of one format; "-ksef" only in a folder save, where it sits beside the others.
export function formatFileName(inputs: NameInputs, format: FormatId, inFolder: boolean): string {
  if (!inputs.issueDate || !inputs.direction) console.warn("Brak daty wystawienia lub kierunku faktury w nazwie pliku");
  const extension = format === "xml" ? "xml" : "pdf";
  const name = downloadFileName(
    inputs.pattern || DEFAULT_DOWNLOAD_PATTERN,
    {
      invoiceNumber: inputs.invoiceNumber,
      contractorName: inputs.contractorName,
      issueDate: inputs.issueDate || "0000-00-00",
      ksefNumber: inputs.ksefNumber,
      direction: inputs.direction || "issued",
    },
    extension,
    environmentPrefix(inputs.environment),
  );
  const suffix = format === "pdf-ksef" && !inFolder ? "" : SUFFIXES[format];
  return suffix === "" ? name : `${name.slice(0, -".pdf".length)}${suffix}.pdf`;
}

// ------------------------------------------------------------ Base64 PDFs

export const BAD_PDF_DATA = "Otrzymano nieprawidłowe dane PDF z serwera. Spróbuj wygenerować PDF ponownie.";

export function decodePdfBase64(text: string): Uint8Array {
  const compact = text.replace(/\s+/g, "");
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(compact) || compact.length % 4 !== 0) {
    console.error("PDF base64 decode failed:", "niepoprawny tekst Base64");
    throw new Error(BAD_PDF_DATA);
  }
  try {
    const binary = atob(compact);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  } catch (cause) {
    console.error("PDF base64 decode failed:", cause);
    throw new Error(BAD_PDF_DATA);
  }
}

// ------------------------------------------------------------ the report of a folder save

export type FolderReport = { saved: number; total: number; skipped: string[]; failed: FormatId[] };

export function folderSaveToasts(report: FolderReport): { type: "success" | "error"; message: string }[] {
  const toasts: { type: "success" | "error"; message: string }[] = [];
  if (report.saved > 0)
    toasts.push({
      type: "success",
      message: report.saved === report.total ? `Zapisano ${report.saved} pliki` : `Zapisano ${report.saved} z ${report.total} plików`,
    });
  if (report.skipped.length > 0)
    toasts.push({ type: "error", message: `Pominięto: ${report.skipped.join(", ")} — brak wymaganych danych.` });
  if (report.failed.length > 0) toasts.push({ type: "error", message: `Nie udało się zapisać: ${report.failed.join(", ")}` });
  if (report.saved === 0 && report.skipped.length === 0 && report.failed.length === 0)
    toasts.push({ type: "error", message: "Nie udało się zapisać żadnego pliku." });
  return toasts;
}

export const shortLabel = (id: FormatId) => byId.get(id)!.short;
export const menuLabel = (id: FormatId) => byId.get(id)!.menu;
export const languageOf = (id: FormatId) => byId.get(id)!.language;
