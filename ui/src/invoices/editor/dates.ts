// Date fields show and take "DD.MM.RRRR" and hand the form "YYYY-MM-DD".

export function isCalendarDate(iso: string): boolean {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(iso);
  if (!match) return false;
  const [y, m, d] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const date = new Date(Date.UTC(y, m - 1, d));
  return date.getUTCFullYear() === y && date.getUTCMonth() === m - 1 && date.getUTCDate() === d;
}

// Digits typed grouped as DD.MM.RRRR, at most eight.
export function groupDateDigits(typed: string): string {
  const digits = typed.replace(/\D/g, "").slice(0, 8);
  if (digits.length <= 2) return digits;
  if (digits.length <= 4) return `${digits.slice(0, 2)}.${digits.slice(2)}`;
  return `${digits.slice(0, 2)}.${digits.slice(2, 4)}.${digits.slice(4)}`;
}

// The form's value of a shown text: a real date, else empty.
export function shownToIso(shown: string): string {
  const match = /^(\d{2})\.(\d{2})\.(\d{4})$/.exec(shown);
  if (!match) return "";
  const iso = `${match[3]}-${match[2]}-${match[1]}`;
  return isCalendarDate(iso) ? iso : "";
}

export function isoToShown(iso: string): string {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(iso);
  return match ? `${match[3]}.${match[2]}.${match[1]}` : "";
}

// A pasted "YYYY-MM-DD" or "DD.MM.RRRR" date, as the shown text; none for anything else.
export function pastedDate(text: string): string | undefined {
  const trimmed = text.trim();
  if (isCalendarDate(trimmed)) return isoToShown(trimmed);
  if (shownToIso(trimmed) !== "") return trimmed;
  return undefined;
}

// Whole days from one date to another, both real dates; none otherwise.
export function daysBetween(from: string, to: string): number | undefined {
  if (!isCalendarDate(from) || !isCalendarDate(to)) return undefined;
  return Math.round((Date.parse(`${to}T00:00:00Z`) - Date.parse(`${from}T00:00:00Z`)) / 86_400_000);
}
