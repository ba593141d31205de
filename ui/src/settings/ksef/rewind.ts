// The sync rewind's targets: never before 1 February 2026 00:00 UTC, the first day KSeF holds
// invoices, whether the target comes from a day button or from the calendar.

import { format } from "date-fns";
import { pl } from "date-fns/locale";

export const KSEF_FLOOR = new Date(Date.UTC(2026, 1, 1));
export const KSEF_FLOOR_DATE = "2026-02-01";
const DAY_MS = 86_400_000;

const clampToFloor = (date: Date) => (date.getTime() < KSEF_FLOOR.getTime() ? new Date(KSEF_FLOOR) : date);

// Now moved back N calendar days (local time), at least the floor.
export function targetFromDays(now: Date, days: number): Date {
  const target = new Date(now);
  target.setDate(target.getDate() - days);
  return clampToFloor(target);
}

// The chosen day's local midnight, at least the floor: in Poland 1 February's midnight is
// still 31 January in UTC, which the back-end refuses.
export function targetFromCalendarDay(day: Date): Date {
  return clampToFloor(new Date(day.getFullYear(), day.getMonth(), day.getDate()));
}

export function daysShown(target: Date, now: Date): number {
  return Math.max(1, Math.ceil((now.getTime() - target.getTime()) / DAY_MS));
}

// "2026-02-01T00:00:00Z": UTC, no fractions of a second.
export function targetDateText(target: Date): string {
  return target.toISOString().replace(/\.\d{3}Z$/, "Z");
}

export function rewindConfirmText(target: Date, now: Date): string {
  const days = daysShown(target, now);
  return (
    `Spowoduje to ponowne pobranie faktur z KSeF z okresu od ${format(target, "d MMMM yyyy", { locale: pl })} ` +
    `(${days} ${days === 1 ? "dzień" : "dni"}). Kontynuować?`
  );
}

// The calendar's selectable days: from the floor's day to today.
export function calendarBounds(now: Date): { from: Date; to: Date } {
  return { from: new Date(2026, 1, 1), to: new Date(now.getFullYear(), now.getMonth(), now.getDate()) };
}
