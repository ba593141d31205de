// Shared Polish texts and formats: the plural rule, amounts, account numbers, dates, and the
// messages that several screens build alike.

export function pluralPl(n: number, one: string, few: string, many: string): string {
  if (n === 1) return one;
  const lastDigit = n % 10;
  const lastTwo = n % 100;
  if (lastDigit >= 2 && lastDigit <= 4 && (lastTwo < 10 || lastTwo >= 20)) return few;
  return many;
}

// A text with its letters' marks taken away, for file names: "Zielony Kłos" gives "Zielony Klos".
// "ł" is a letter of its own, not "l" with a mark, so it is mapped by hand.
export function asciiText(text: string): string {
  return text.normalize("NFD").replace(/\p{M}/gu, "").replaceAll("ł", "l").replaceAll("Ł", "L");
}

// Making a number format is costly next to using one (a list draws two amounts a row), so each
// is made once: one per currency code, and one for plain amounts.
const currencyFormats = new Map<string, Intl.NumberFormat>();
let amountFormat: Intl.NumberFormat | undefined;

export function formatCurrency(amount: number, currencyCode: string): string {
  try {
    let format = currencyFormats.get(currencyCode);
    if (!format) {
      format = new Intl.NumberFormat("pl-PL", { style: "currency", currency: currencyCode, minimumFractionDigits: 2 });
      currencyFormats.set(currencyCode, format);
    }
    return format.format(amount);
  } catch (cause) {
    console.error(`formatCurrency: nieznany kod waluty ${currencyCode}`, cause);
    return `${amount.toFixed(2)} ${currencyCode}`;
  }
}

export function formatAmount(amount: number): string {
  amountFormat ??= new Intl.NumberFormat("pl-PL", { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  return amountFormat.format(amount);
}

// An exchange rate with NBP's four decimals and the decimal comma: "4,2512".
// Exchange rates have four decimals wherever they are shown, typed or not (as NBP's tables give
// them).
export const RATE_DECIMALS = 4;

export function formatRate(rate: number): string {
  return rate.toFixed(RATE_DECIMALS).replace(".", ",");
}

export function formatAccountNumber(account: string): string {
  const cleaned = account.replace(/\s+/g, "");
  if (cleaned === "") return "";
  const prefix = /^[A-Za-z]*/.exec(cleaned)![0];
  const rest = cleaned.slice(prefix.length);
  if (rest.length <= 2) return cleaned;
  const groups = rest.slice(2).match(/.{1,4}/g) ?? [];
  return `${prefix}${rest.slice(0, 2)} ${groups.join(" ")}`;
}

const MONTHS_OF = [
  "stycznia",
  "lutego",
  "marca",
  "kwietnia",
  "maja",
  "czerwca",
  "lipca",
  "sierpnia",
  "września",
  "października",
  "listopada",
  "grudnia",
];

const twoDigits = (n: number) => String(n).padStart(2, "0");
const localTime = (date: Date) => `${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}`;
const localDay = (date: Date) =>
  `${twoDigits(date.getDate())}.${twoDigits(date.getMonth() + 1)}.${String(date.getFullYear()).padStart(4, "0")}`;

// Day, month in full and time in local time: "5 marca 10:07".
const showDateTime = (date: Date) => `${date.getDate()} ${MONTHS_OF[date.getMonth()]} ${localTime(date)}`;

export function formatDateTimePl(text: string): string {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : showDateTime(date);
}

// A database stamp "YYYY-MM-DD HH:MM:SS" in UTC, shown in local time.
export function formatStampPl(stamp: string): string {
  const date = new Date(`${stamp.replace(" ", "T")}Z`);
  return Number.isNaN(date.getTime()) ? stamp : showDateTime(date);
}

const DAY_ONLY = /^\d{4}-\d{2}-\d{2}$/;
// Stamps without a zone are the database's, in UTC.
const ZONELESS_STAMP = /^\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}(:\d{2}(\.\d+)?)?$/;

// Only ISO forms are read: the engine's own reading of "03/04/2026" is the American one.
function readMoment(text: string): Date | undefined {
  const trimmed = text.trim();
  if (!/^\d{4}-\d{2}-\d{2}/.test(trimmed)) return undefined;
  const date = new Date(ZONELESS_STAMP.test(trimmed) ? `${trimmed.replace(" ", "T")}Z` : trimmed);
  return Number.isNaN(date.getTime()) ? undefined : date;
}

// A calendar date as "DD.MM.RRRR"; a moment (a KSeF or database time stamp) gives its local
// day. An unreadable text is shown as it is.
export function formatDatePl(text: string | null | undefined): string {
  if (!text) return "";
  if (DAY_ONLY.test(text)) return `${text.slice(8, 10)}.${text.slice(5, 7)}.${text.slice(0, 4)}`;
  const moment = readMoment(text);
  return moment ? localDay(moment) : text;
}

// A time stamp in local time as "DD.MM.RRRR GG:MM" (a date alone as "DD.MM.RRRR"); an
// unreadable text is shown as it is.
export function formatTimestampPl(text: string | null | undefined): string {
  if (!text) return "";
  if (DAY_ONLY.test(text)) return formatDatePl(text);
  const moment = readMoment(text);
  return moment ? `${localDay(moment)} ${localTime(moment)}` : text;
}

// The age of a notification entry.
export function ageText(timestamp: number, now: number): string {
  const elapsed = now - timestamp;
  if (elapsed < 60_000) return "przed chwilą";
  if (elapsed < 3_600_000) return `${Math.floor(elapsed / 60_000)} min temu`;
  if (elapsed < 86_400_000) return `${Math.floor(elapsed / 3_600_000)} godz. temu`;
  return `${Math.floor(elapsed / 86_400_000)} dn. temu`;
}

// ------------------------------------------------------------ KSeF synchronisation

export type SyncFailure = { kind?: string };

export function syncFailureDetails(failures: SyncFailure[]): string {
  const needsUpdate = failures.filter((failure) => failure.kind === "needs_app_update").length;
  const retry = failures.length - needsUpdate;
  const parts: string[] = [];
  if (needsUpdate > 0)
    parts.push(`${needsUpdate} ${pluralPl(needsUpdate, "wymaga", "wymagają", "wymaga")} poprawki w aplikacji`);
  if (retry > 0) parts.push(`${retry} do ponowienia`);
  return parts.join(", ");
}

export function syncFailureSummary(failures: SyncFailure[]): string {
  const n = failures.length;
  return `${n} ${pluralPl(n, "problem", "problemy", "problemów")} z pobraniem dokumentów (${syncFailureDetails(failures)})`;
}

export function syncFailuresText(failures: SyncFailure[], lead = "Synchronizacja KSeF zakończona"): string {
  return `${lead}. ${syncFailureSummary(failures)}.`;
}

export function rateLimitText(retryAfterSecs: number, work?: string): string {
  const minutes = Math.max(1, Math.ceil(retryAfterSecs / 60));
  if (work) return `KSeF ograniczył liczbę zapytań (${work}). Kolejna próba możliwa za ok. ${minutes} min.`;
  return `KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. ${minutes} min.`;
}

export type CredentialErrorKind = "token_rejected" | "certificate_rejected" | "no_permission" | "blocked";

export const credentialErrorLabels: Record<CredentialErrorKind, string> = {
  token_rejected: "KSeF odrzucił token",
  certificate_rejected: "KSeF odrzucił certyfikat",
  no_permission: "Brak uprawnień w KSeF",
  blocked: "KSeF unieważnił albo zablokował uwierzytelnienie",
};

export function credentialErrorConsequence(kind: CredentialErrorKind): string {
  return kind === "no_permission"
    ? 'Synchronizacja i wysyłka w tle tej firmy są wstrzymane. Po nadaniu uprawnień w KSeF wznów je przyciskiem "Spróbuj ponownie" w ustawieniach firmy. Zapisanie nowego tokenu wznawia je samo.'
    : "Synchronizacja i wysyłka w tle tej firmy są wstrzymane do zmiany tokenu, certyfikatu lub identyfikatora wewnętrznego jednostki.";
}

export function credentialErrorText(companyName: string, kind: CredentialErrorKind): string {
  return `${companyName}: ${credentialErrorLabels[kind]}. ${credentialErrorConsequence(kind)}`;
}

export function credentialErrorToastId(companyId: number): string {
  return `ksef-credential-error-${companyId}`;
}

export function queueWaitingText(n: number): string {
  const waiting = pluralPl(n, "faktura czeka", "faktury czekają", "faktur czeka");
  return `${n} ${waiting} w kolejce na wysyłkę. Wyślij ${n === 1 ? "ją" : "je"} ręcznie albo włącz pracę w tle.`;
}
