// The invoice screens' one vocabulary: labels of types, KSeF statuses, directions and tax
// identifier types, the status predicates, the reading of unreadable stored codes and the
// download file name.

import { unreadableText } from "./ipc";

export const INVOICE_TYPE_LABELS = {
  VAT: "VAT",
  VAT_CORRECTING: "Korekta VAT",
  ADVANCE: "Zaliczkowa",
  ADVANCE_CORRECTING: "Korekta zaliczkowej",
  SETTLEMENT: "Rozliczeniowa (końcowa)",
  SETTLEMENT_CORRECTING: "Korekta rozliczeniowej",
  MARGIN: "Marża",
  RR: "VAT RR",
  SIMPLIFIED: "Uproszczona",
} as const;

export type InvoiceType = keyof typeof INVOICE_TYPE_LABELS;

export const EDITOR_INVOICE_TYPES: InvoiceType[] = [
  "VAT",
  "VAT_CORRECTING",
  "ADVANCE",
  "ADVANCE_CORRECTING",
  "SETTLEMENT",
  "SETTLEMENT_CORRECTING",
  "MARGIN",
];
export const TEMPLATE_INVOICE_TYPES: InvoiceType[] = ["VAT", "ADVANCE", "MARGIN"];
export const REFERENCING_INVOICE_TYPES: InvoiceType[] = [
  "VAT_CORRECTING",
  "ADVANCE_CORRECTING",
  "SETTLEMENT",
  "SETTLEMENT_CORRECTING",
];
const CORRECTION_TYPES: string[] = ["VAT_CORRECTING", "ADVANCE_CORRECTING", "SETTLEMENT_CORRECTING"];

export type Tone = "neutral" | "orange" | "violet" | "blue" | "amber" | "green" | "red" | "grey";
export type StatusInfo = { label: string; description: string; tone: Tone; known: boolean };

export const KSEF_STATUSES = {
  draft: { label: "Szkic", description: "Faktura robocza, nie wysłana do KSeF", tone: "neutral" },
  ready_to_send: { label: "Do wysłania", description: "Faktura gotowa do automatycznego wysłania do KSeF", tone: "orange" },
  local: { label: "Zewnętrzna", description: "Faktura spoza KSeF, wprowadzona ręcznie", tone: "violet" },
  sending: { label: "Wysyłanie", description: "Trwa wysyłanie faktury do KSeF", tone: "blue" },
  pending: { label: "Oczekuje", description: "Oczekuje na przetworzenie przez KSeF", tone: "amber" },
  accepted: { label: "Zaakceptowana", description: "Faktura zaakceptowana przez KSeF", tone: "green" },
  rejected: { label: "Odrzucona", description: "Faktura odrzucona przez KSeF", tone: "red" },
  synced: { label: "Zsynchronizowana", description: "Zsynchronizowana z KSeF", tone: "blue" },
} as const satisfies Record<string, Omit<StatusInfo, "known">>;

export type KsefStatus = keyof typeof KSEF_STATUSES;

export function ksefStatusInfo(status: string): StatusInfo {
  if (Object.hasOwn(KSEF_STATUSES, status)) return { ...KSEF_STATUSES[status as KsefStatus], known: true };
  console.error(`Nieznany status KSeF "${status}" — front-end może wymagać aktualizacji`);
  return { label: status, description: `Nieznany status: ${status}`, tone: "grey", known: false };
}

export function isEditableStatus(status: unknown): boolean {
  return status === "draft" || status === "local" || status === "rejected";
}

export function canIssueCorrection(invoice: { direction: unknown; invoice_type: unknown; ksef_status: unknown }): boolean {
  return (
    invoice.direction === "issued" &&
    typeof invoice.invoice_type === "string" &&
    !CORRECTION_TYPES.includes(invoice.invoice_type) &&
    (invoice.ksef_status === "pending" || invoice.ksef_status === "accepted" || invoice.ksef_status === "synced")
  );
}

export const DIRECTION_LABELS = { issued: "Wystawiona", received: "Otrzymana" } as const;

// The direction of the invoice list as `list_invoices` takes it.
export function directionParam(direction: string): "issued" | "received" | null {
  if (direction === "all") return null;
  if (direction === "issued" || direction === "received") return direction;
  throw new Error(`directionParam: nieznany kierunek ${direction}`);
}

export const PARTY_TAX_ID_TYPES = [
  { value: "NIP", label: "NIP" },
  { value: "PESEL", label: "PESEL" },
  { value: "VAT_EU", label: "VAT UE" },
  { value: "OTHER", label: "Inny" },
  { value: "NONE", label: "Brak" },
] as const;

export const SUBJECT_TAX_ID_TYPES = [
  { value: "NIP", label: "NIP" },
  { value: "IDWEW", label: "ID wewnętrzny" },
  { value: "VAT_EU", label: "VAT UE" },
  { value: "OTHER", label: "Inny" },
  { value: "NONE", label: "Brak" },
] as const;

export const IDWEW_PATTERN = /^[1-9]((\d[1-9])|([1-9]\d))\d{7}-\d{5}$/;

export function normalizeTaxIdType(value: string | null | undefined): string {
  const known = [...PARTY_TAX_ID_TYPES, ...SUBJECT_TAX_ID_TYPES].some((type) => type.value === value);
  if (known) return value!;
  if (value) console.warn(`Nieznany typ identyfikatora podatkowego "${value}", przyjęto NIP`);
  return "NIP";
}

export const BANK_ACCOUNT_PAYMENT_METHODS = ["transfer", "card", "other"];

// ------------------------------------------------------------ unreadable stored codes

export const INVOICE_ROW_COLUMNS = [
  ["direction", "kierunek"],
  ["invoice_type", "rodzaj faktury"],
  ["ksef_status", "status KSeF"],
  ["document_kind", "rodzaj dokumentu"],
  ["proforma_status", "status pro-formy"],
] as const;

export const RECURRING_ROW_COLUMNS = [
  ["status", "status"],
  ["mode", "tryb"],
  ["interval_type", "częstotliwość"],
  ["invoice_type", "typ faktury"],
] as const;

export type UnreadableColumn = { column: string; label: string; raw: string };

export function unreadableColumns(
  row: Record<string, unknown>,
  columns: readonly (readonly [string, string])[] = INVOICE_ROW_COLUMNS,
): UnreadableColumn[] {
  const found: UnreadableColumn[] = [];
  for (const [column, label] of columns) {
    const raw = unreadableText(row[column]);
    if (raw !== undefined) found.push({ column, label, raw });
  }
  return found;
}

export function isFullyReadable(row: Record<string, unknown>): boolean {
  return unreadableColumns(row).length === 0;
}

export function unreadableNotice(columns: UnreadableColumn[]): string {
  const pairs = columns.map(({ label, raw }) => `${label}: "${raw}"`).join(", ");
  return `Nie wszystkie dane tego wiersza dało się odczytać (${pairs}). Otwarcie szczegółów zwróci błąd.`;
}

// ------------------------------------------------------------ download file names

export const DEFAULT_DOWNLOAD_PATTERN = "{KIERUNEK}-{NUMER}";
const MAX_NAME_BYTES = 200;

export type DownloadNameFields = {
  invoiceNumber: string | null | undefined;
  contractorName: string | null | undefined;
  issueDate: string;
  ksefNumber: string | null | undefined;
  direction: string;
};

// Characters a file system or common tools refuse, and control characters.
// eslint-disable-next-line no-control-regex
const UNSAFE = /["*/:<>?\\|\u0000-\u001f\u007f]/g;

// "-" and white space off both ends until none is left: " -x" must not keep its dash.
function stripEnds(text: string): string {
  let before;
  do {
    before = text;
    text = text.replace(/^-+|-+$/g, "").trim();
  } while (text !== before);
  return text;
}

// At most 200 bytes of UTF-8, cut between characters.
function cutToBytes(text: string, limit: number): string {
  const encoder = new TextEncoder();
  if (encoder.encode(text).length <= limit) return text;
  let out = "";
  let bytes = 0;
  for (const character of text) {
    const size = encoder.encode(character).length;
    if (bytes + size > limit) break;
    out += character;
    bytes += size;
  }
  return out;
}

function sanitize(raw: string): string {
  const dashed = raw.replace(UNSAFE, "-").replace(/-{2,}/g, "-");
  return stripEnds(cutToBytes(stripEnds(dashed), MAX_NAME_BYTES));
}

// The same name the back-end gives an invoice's files: unsafe characters (control characters
// too) become "-", the ends are stripped until stable, the name is cut to 200 bytes (a name of
// 200 Polish letters would pass the file system's limit), and a pattern that leaves nothing
// falls back to the number made safe the same way.
export function downloadFileName(pattern: string, fields: DownloadNameFields, extension: string, prefix = ""): string {
  const numberPart = fields.invoiceNumber ? fields.invoiceNumber.replaceAll("/", "-") : "faktura";
  const date = fields.issueDate;
  if (date === "0000-00-00" || !/^\d{4}-\d{2}-\d{2}$/.test(date))
    console.warn(`downloadFileName: nieoczekiwana data wystawienia "${date}"`);
  const tokens: [string, string][] = [
    ["{NUMER}", numberPart],
    ["{KONTRAHENT}", fields.contractorName ?? ""],
    ["{DATA}", date],
    ["{YYYY}", date.length >= 4 ? date.slice(0, 4) : "0000"],
    ["{MM}", date.length >= 7 ? date.slice(5, 7) : "00"],
    ["{DD}", date.length >= 10 ? date.slice(8, 10) : "00"],
    ["{KSEF}", fields.ksefNumber ?? ""],
    ["{KIERUNEK}", fields.direction === "issued" ? "wystawiona" : "otrzymana"],
  ];
  let expanded = pattern;
  for (const [token, value] of tokens) expanded = expanded.replaceAll(token, value);
  let name = sanitize(expanded);
  if (name === "") {
    console.warn("downloadFileName: wzorzec nie dał nazwy, użyto numeru faktury");
    name = sanitize(numberPart) || "faktura";
  }
  return `${prefix}${name}.${extension}`;
}
