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

// A pasted date written as "YYYY-MM-DD" or as day, month and year ("5.3.2026", "05-03-2026",
// "05/03/2026"), as the shown text; none for anything else. An impossible date keeps its shape,
// so the field shows what was pasted with its error.
export function pastedDate(text: string): string | undefined {
  const trimmed = text.trim();
  const pad = (part: string) => part.padStart(2, "0");
  const iso = /^(\d{4})-(\d{2})-(\d{2})$/.exec(trimmed);
  if (iso) return `${iso[3]}.${iso[2]}.${iso[1]}`;
  const dayFirst = /^(\d{1,2})[./-](\d{1,2})[./-](\d{4})$/.exec(trimmed);
  if (dayFirst) return `${pad(dayFirst[1])}.${pad(dayFirst[2])}.${dayFirst[3]}`;
  return undefined;
}

export type DateEditKind = "insert" | "deleteBackward" | "deleteForward";

// The field's text after the browser put a typed key into it, replaced a selection or deleted
// (`typed`, with the caret after the change): the digits regrouped as DD.MM.RRRR and the caret
// kept behind the digit it followed. Past eight digits the typed ones overwrite those after the
// caret; a deletion that only took a dot takes the digit beside it.
export function regroupDateText(previous: string, typed: string, caret: number, kind: DateEditKind): { text: string; caret: number } {
  const digitsOf = (text: string) => text.replace(/\D/g, "");
  let before = digitsOf(typed.slice(0, caret));
  let after = digitsOf(typed.slice(caret));
  if (kind !== "insert" && before + after === digitsOf(previous)) {
    if (kind === "deleteBackward") before = before.slice(0, -1);
    else after = after.slice(1);
  }
  before = before.slice(0, 8);
  after = after.slice(Math.max(0, before.length + after.length - 8));
  const text = groupDateDigits(before + after);
  let at = 0;
  for (let seen = 0; at < text.length && seen < before.length; at++) if (/\d/.test(text[at])) seen++;
  if (kind === "insert" && before.length > 0 && text[at] === ".") at++;
  return { text, caret: at };
}

// Names of months as they stand inside a sentence.
const MONTHS = ["styczeń", "luty", "marzec", "kwiecień", "maj", "czerwiec", "lipiec", "sierpień", "wrzesień", "październik", "listopad", "grudzień"];

// What is wrong with a shown date, as the field says it; none for a real date or an empty field.
// A date still being typed is only faulted once the user has left the field (`left`).
export function dateTextProblem(shown: string, left: boolean): string | undefined {
  if (shown === "" || shownToIso(shown) !== "") return undefined;
  const match = /^(\d{2})\.(\d{2})\.(\d{4})$/.exec(shown);
  if (!match) return left ? "Wpisz pełną datę w formacie DD.MM.RRRR" : undefined;
  const [day, month, year] = [Number(match[1]), Number(match[2]), Number(match[3])];
  if (month < 1 || month > 12) return `Nie ma takiej daty: miesiąc ${match[2]} (wpisz od 01 do 12)`;
  if (year < 1) return "Nie ma takiej daty: rok 0000";
  const days = new Date(Date.UTC(year, month, 0)).getUTCDate();
  if (day < 1 || day > days) return `Nie ma takiej daty: ${MONTHS[month - 1]} ${year} ma ${days} dni`;
  return "Nie ma takiej daty";
}

// Whole days from one date to another, both real dates; none otherwise.
export function daysBetween(from: string, to: string): number | undefined {
  if (!isCalendarDate(from) || !isCalendarDate(to)) return undefined;
  return Math.round((Date.parse(`${to}T00:00:00Z`) - Date.parse(`${from}T00:00:00Z`)) / 86_400_000);
}
