// The pro-formas page's vocabulary: statuses, conversion targets, the PDF's file name and the
// plain save of a back-end PDF.

import { formatError, knownValue, unreadableText } from "../shared/ipc";
import type { Tone } from "../shared/vocabulary";
import { savedFileNotice } from "../shared/openedFile";

export const PROFORMA_STATUSES = {
  pending: { label: "Oczekuje na wpłatę", tone: "blue" },
  realized: { label: "Zrealizowana", tone: "green" },
  cancelled: { label: "Anulowana", tone: "grey" },
} as const satisfies Record<string, { label: string; tone: Tone }>;
export type ProformaStatus = keyof typeof PROFORMA_STATUSES;

export const CONVERSION_TARGETS = [
  { target: "vat", label: "Faktura VAT", description: "Sprzedaż jest zakończona — towar dostarczony lub usługa wykonana." },
  { target: "advance", label: "Faktura zaliczkowa (ZAL)", description: "To zaliczka — dostawa lub usługa dopiero nastąpi." },
] as const;
export type ConversionTarget = (typeof CONVERSION_TARGETS)[number]["target"];

export type ProformaStatusView =
  | { kind: "known"; status: ProformaStatus }
  | { kind: "unreadable"; raw: string }
  | { kind: "missing" };

export function proformaStatusView(value: unknown): ProformaStatusView {
  const raw = unreadableText(value);
  if (raw !== undefined) return { kind: "unreadable", raw };
  const known = knownValue(value as string) as string | null | undefined;
  if (known && known in PROFORMA_STATUSES) return { kind: "known", status: known as ProformaStatus };
  // A stored text outside the table is shown as it came, like an unreadable one.
  if (known) return { kind: "unreadable", raw: known };
  return { kind: "missing" };
}

export function proformaPdfName(number: string | null | undefined): string {
  return `${number ? number.replaceAll("/", "-") : "proforma"}.pdf`;
}

export const todayLocal = (now: Date = new Date()) =>
  `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, "0")}-${String(now.getDate()).padStart(2, "0")}`;

export type PdfSaveDeps = {
  pickPath: (name: string) => Promise<string | null>;
  decode: (base64: string) => Uint8Array;
  write: (path: string, bytes: Uint8Array) => Promise<void>;
  open: (path: string) => Promise<unknown>;
  toast: (type: "success" | "error" | "info", text: string) => void;
};

// Saves a back-end PDF where the user picks and opens it; true when the file was written.
export async function savePdf(base64: string, fileName: string, description: string, deps: PdfSaveDeps): Promise<boolean> {
  let path: string | null;
  try {
    path = await deps.pickPath(fileName);
    if (!path) return false;
    await deps.write(path, deps.decode(base64));
  } catch (error) {
    console.error(`Failed to save ${description}:`, error);
    deps.toast("error", `Błąd zapisywania PDF: ${formatError(error)}`);
    return false;
  }
  try {
    const notice = savedFileNotice(await deps.open(path), path);
    deps.toast(notice.type, notice.text);
  } catch (error) {
    deps.toast("success", "PDF zapisany pomyślnie");
    deps.toast("error", `Błąd otwierania PDF: ${formatError(error)}`);
  }
  return true;
}
