// Failure reports of synchronisation and recurring runs: the summaries, the grouping of the
// failed documents by kind and the texts of the banners and dialogs.

import { pluralPl } from "../../shared/texts";
import { schedulesLeftPhrase, scheduleTitle } from "../notices";
import type { FailedSchedule } from "../recurringRunStore";

export type FailureKind = "needs_app_update" | "retry";

export type SyncFailureRecord = {
  kind: FailureKind | string;
  file_name: string | null;
  invoice_number: string | null;
  counterparty_name: string | null;
  ksef_number: string | null;
  message: string;
  details: string | null;
};

export type LastSyncReport = { synced_at: string; failures: SyncFailureRecord[] } | null;

export const FAILURE_GROUPS: readonly { kind: FailureKind; title: string }[] = [
  { kind: "needs_app_update", title: "Wymaga poprawki w aplikacji" },
  { kind: "retry", title: "Do ponowienia" },
];

export const PROBLEM_REPORT_HINT =
  'Zgłoś nam problem: ikona "Kontakt" w pasku bocznym, potem "Zgłoś błąd". Podaj numer KSeF z listy.';

export const SYNC_DIALOG_HINTS: Record<FailureKind, string> = {
  needs_app_update: `Fakton nie potrafi jeszcze odczytać tych dokumentów i kolejna synchronizacja tego nie zmieni. ${PROBLEM_REPORT_HINT}`,
  retry: "Błąd przejściowy. Następna synchronizacja spróbuje pobrać te dokumenty jeszcze raz.",
};

const kindOf = (record: { kind?: string }): FailureKind => (record.kind === "needs_app_update" ? "needs_app_update" : "retry");

// "2 wymagają poprawki w aplikacji, 1 do ponowienia".
export function failureSummaryByKind(records: { kind?: string }[]): string {
  const needsUpdate = records.filter((record) => kindOf(record) === "needs_app_update").length;
  const rest = records.length - needsUpdate;
  const parts: string[] = [];
  if (needsUpdate > 0)
    parts.push(`${needsUpdate} ${pluralPl(needsUpdate, "wymaga", "wymagają", "wymaga")} poprawki w aplikacji`);
  if (rest > 0) parts.push(`${rest} do ponowienia`);
  return parts.join(", ");
}

export type FailureSection<T> = { kind: FailureKind; title: string; heading: string; hint: string; records: T[] };

// The kinds in display order, each with its records; kinds without records are left out.
export function groupFailures<T extends { kind?: string }>(records: T[], hints: Record<FailureKind, string>): FailureSection<T>[] {
  return FAILURE_GROUPS.flatMap(({ kind, title }) => {
    const inKind = records.filter((record) => kindOf(record) === kind);
    return inKind.length === 0 ? [] : [{ kind, title, heading: `${title} (${inKind.length})`, hint: hints[kind], records: inKind }];
  });
}

// The first line of a document's item; none for a failure not tied to a document.
export function failureItemTitle(record: SyncFailureRecord): string | null {
  if (!record.file_name) return null;
  const number = record.invoice_number ? `Faktura ${record.invoice_number}` : "Faktura bez odczytanego numeru";
  return record.counterparty_name ? `${number} · ${record.counterparty_name}` : number;
}

export function syncBannerLine(report: NonNullable<LastSyncReport>, stamp: string): string {
  const n = report.failures.length;
  return (
    `Ostatnia synchronizacja (${stamp}) zgłosiła ${n} ${pluralPl(n, "problem", "problemy", "problemów")}: ` +
    `${failureSummaryByKind(report.failures)}.`
  );
}

// A failed document that the program cannot read stays listed until it is stored or dismissed.
export function isHeldFailure(record: SyncFailureRecord): boolean {
  return kindOf(record) === "needs_app_update" && !!record.file_name;
}

export function syncDialogDescription(report: LastSyncReport, stamp: string): string {
  if (!report) return "Brak zapisanej synchronizacji.";
  const held = report.failures.some(isHeldFailure);
  return held
    ? `Ostatnia synchronizacja: ${stamp}. Błędy przejściowe znikną po następnej synchronizacji; dokumenty wymagające poprawki zostają na liście, dopóki ich nie pobierzesz albo nie ukryjesz.`
    : `Ostatnia synchronizacja: ${stamp}. Lista zmieni się po następnej synchronizacji.`;
}

// ------------------------------------------------------------ recurring runs

export function recurringBannerLine(failed: number): string {
  return `Po ostatnim przebiegu bez faktury ${schedulesLeftPhrase(failed)}.`;
}

export function recurringErrorBannerLine(receivedAt: string, message: string): string {
  return (
    `${receivedAt}: ${message} Zaległe harmonogramy zostały bez faktury. Aplikacja ponowi przebieg za godzinę i po ` +
    'ponownym uruchomieniu; fakturę z harmonogramu można też wygenerować od razu przyciskiem "Generuj teraz".'
  );
}

export function recurringDialogDescription(run: { receivedAt: string; generated: number } | undefined, time: string): string {
  if (!run) return "W tej sesji nie było jeszcze przebiegu faktur cyklicznych dla tej firmy.";
  return `Ostatni przebieg: ${time}, wygenerowano ${run.generated}. Lista zmieni się po następnym przebiegu.`;
}

export function recurringDialogEmptyText(generated: number): string {
  return generated > 0 ? "Z każdego zaległego harmonogramu powstała faktura." : "Ostatni przebieg nie miał zaległych harmonogramów.";
}

export function failedScheduleTitle(schedule: FailedSchedule): string {
  const title = scheduleTitle(schedule.recurring_name, schedule.recurring_id);
  return (schedule.recurring_name ?? "").trim() === "" ? title : `${title} · #${schedule.recurring_id}`;
}

export const RECURRING_STATUS_BADGES = {
  active: { label: "Aktywna", className: "bg-emerald-100 text-emerald-700 dark:bg-emerald-950 dark:text-emerald-400" },
  paused: { label: "Wstrzymana", className: "bg-yellow-100 text-yellow-700 dark:bg-yellow-950 dark:text-yellow-400" },
  completed: { label: "Zakończona", className: "bg-zinc-100 text-zinc-600 dark:bg-zinc-800 dark:text-zinc-400" },
  cancelled: { label: "Anulowana", className: "bg-red-100 text-red-700 dark:bg-red-950 dark:text-red-400" },
} as const;
