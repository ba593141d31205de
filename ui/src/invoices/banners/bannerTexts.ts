// Texts of the send-queue blocker banners and of the number-clash notice.

import { ksefStatusInfo } from "../../shared/vocabulary";
import { BLOCKER_RESUMES } from "../../shell/SendQueueBlockerBanner";

export type NumberClash = {
  id: number;
  invoice_number: string;
  issue_date: string;
  contractor_name?: string | null;
  ksef_status: string;
};

export const DETAIL_BLOCKER_TITLE = "Wysyłka wstrzymana: dane firmy wymagają uzupełnienia";

export function blockerText(blocker: { reason: string }): string {
  return `${blocker.reason} ${BLOCKER_RESUMES}`;
}

// Only a blocker with a reason counts; anything else the back-end sends means "not blocked".
export function activeBlocker(answer: unknown): { reason: string } | null {
  if (typeof answer !== "object" || answer === null) return null;
  const reason = (answer as { reason?: unknown }).reason;
  return typeof reason === "string" ? { reason } : null;
}

export const CLASH_CHECK_FAILED = "Nie udało się sprawdzić, czy numer tej faktury się nie powtarza.";
export const CLASH_EXPLANATION =
  "Dwie faktury z jednego roku nie mogą mieć tego samego numeru. Zmień numer szkicu w edycji, zanim wyślesz go do KSeF albo klientowi. Numeru faktury przyjętej przez KSeF zmienić nie można.";

export function clashTitle(count: number): string {
  return count === 1 ? "Ten numer ma też inna faktura" : `Ten numer mają też inne faktury (${count})`;
}

// "YYYY-MM-DD" as "DD.MM.RRRR"; any other text as it came.
export function dayText(date: string): string {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  return match ? `${match[3]}.${match[2]}.${match[1]}` : date;
}

export type ClashRow = { id: number; number: string; date: string; contractor: string | null; status: string; openLabel: string };

export function clashRows(clashes: NumberClash[]): ClashRow[] {
  return clashes.map((clash) => {
    const date = dayText(clash.issue_date);
    const contractor = clash.contractor_name && clash.contractor_name.trim() !== "" ? clash.contractor_name : null;
    return {
      id: clash.id,
      number: clash.invoice_number,
      date,
      contractor,
      status: ksefStatusInfo(clash.ksef_status).label,
      openLabel: `Otwórz fakturę ${clash.invoice_number} z ${date}`,
    };
  });
}

// What the notice shows for the state of its query.
export type ClashView = { kind: "nothing" } | { kind: "failed" } | { kind: "clashes"; title: string; rows: ClashRow[] };

export function clashView(enabled: boolean, failed: boolean, data: NumberClash[] | undefined): ClashView {
  if (!enabled) return { kind: "nothing" };
  if (data === undefined) return failed ? { kind: "failed" } : { kind: "nothing" };
  if (data.length === 0) return { kind: "nothing" };
  return { kind: "clashes", title: clashTitle(data.length), rows: clashRows(data) };
}
