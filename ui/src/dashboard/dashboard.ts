// The dashboard's numbers and words: month names, today's heading, the counter cards with the
// list filter each opens, month paging and the summary's footnotes.

export const MONTHS_NOMINATIVE = [
  "Styczeń", "Luty", "Marzec", "Kwiecień", "Maj", "Czerwiec",
  "Lipiec", "Sierpień", "Wrzesień", "Październik", "Listopad", "Grudzień",
] as const;

export const MONTHS_GENITIVE = [
  "stycznia", "lutego", "marca", "kwietnia", "maja", "czerwca",
  "lipca", "sierpnia", "września", "października", "listopada", "grudnia",
] as const;

// "19 grudnia"; an invalid date gives an empty text.
export function formatTodayHeader(date: Date): string {
  if (Number.isNaN(date.getTime())) {
    console.error("formatTodayHeader: invalid date", date);
    return "";
  }
  return `${date.getDate()} ${MONTHS_GENITIVE[date.getMonth()]}`;
}

export function monthKey(date: Date): string {
  return `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, "0")}`;
}

export type Stats = { issued_this_month?: number; received_this_month?: number; drafts?: number; ready_to_send?: number };

export type Card = {
  label: string;
  field: keyof Stats;
  direction: "issued" | "received";
  statusFilter: string[] | null;
  warnAbove0?: boolean;
};

export const COUNTER_CARDS: readonly Card[] = [
  { label: "Wystawione", field: "issued_this_month", direction: "issued", statusFilter: null },
  { label: "Otrzymane", field: "received_this_month", direction: "received", statusFilter: null },
  { label: "Wersje robocze", field: "drafts", direction: "issued", statusFilter: ["draft"], warnAbove0: true },
  { label: "Oczekujące na wysyłkę", field: "ready_to_send", direction: "issued", statusFilter: ["ready_to_send"] },
];

export type YearMonth = { year: number; month: number };

export function shiftMonth({ year, month }: YearMonth, by: -1 | 1): YearMonth {
  const index = year * 12 + (month - 1) + by;
  return { year: Math.floor(index / 12), month: (index % 12) + 1 };
}

export type CurrencyRow = { currency_code: string; net_total: number; vat_total: number; gross_total: number; gross_pln: number | null };

export type MonthlySummary = {
  issued_gross_pln: number;
  received_gross_pln: number;
  issued_missing_rate_count: number;
  received_missing_rate_count: number;
  issued_by_currency: CurrencyRow[];
  received_by_currency: CurrencyRow[];
};

// "* bez kwot w EUR, USD — brak kursu NBP dla 2 faktur"; none while every currency has a PLN amount.
export function missingRateFootnote(rows: CurrencyRow[], missing: number): string | null {
  const codes = rows.filter((row) => row.gross_pln === null || row.gross_pln === undefined).map((row) => row.currency_code);
  if (codes.length === 0) return null;
  return `* bez kwot w ${codes.join(", ")} — brak kursu NBP dla ${missing} ${missing === 1 ? "faktury" : "faktur"}`;
}

export type KsefButton =
  | { kind: "failed"; text: "Błąd połączenia z KSeF" }
  | { kind: "checking"; text: "Sprawdzanie..." }
  | { kind: "sync"; text: string; spinner: boolean; disabled: boolean }
  | { kind: "configure"; text: "Skonfiguruj KSeF" };

export type SyncProgress = { kind: string; processed?: number; total?: number } | null;

export function ksefButton(input: {
  certificate: "error" | "pending" | { has_certificate?: boolean };
  token: { has_token?: boolean } | undefined;
  ownSyncRunning: boolean;
  progress: SyncProgress;
  busy: boolean;
}): KsefButton {
  if (input.certificate === "error") return { kind: "failed", text: "Błąd połączenia z KSeF" };
  if (input.certificate === "pending") return { kind: "checking", text: "Sprawdzanie..." };
  if (!input.certificate.has_certificate && !input.token?.has_token) return { kind: "configure", text: "Skonfiguruj KSeF" };
  if (input.ownSyncRunning) {
    const p = input.progress;
    const text =
      p && p.kind === "invoice_progress" ? `Synchronizowanie (${p.processed ?? 0}/${p.total ?? 0})...` : "Synchronizowanie...";
    return { kind: "sync", text, spinner: true, disabled: true };
  }
  if (input.busy) return { kind: "sync", text: "Synchronizacja w toku...", spinner: true, disabled: false };
  return { kind: "sync", text: "Synchronizuj KSeF", spinner: false, disabled: false };
}

export type CliStatus = {
  bundled_path?: string | null;
  packaged?: boolean;
  installed_path?: string | null;
  external_path?: string | null;
};

export function offersCliInstall(status: CliStatus | undefined): boolean {
  return !!status?.bundled_path && !status.packaged && !status.installed_path && !status.external_path;
}
