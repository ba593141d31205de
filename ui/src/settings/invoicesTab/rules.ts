// The invoices tab's own rules: how the stored currency list is shown, and which texts the
// template payment-days limit takes.

export const DEFAULT_TEMPLATE_DAY_LIMIT = 120;
const LARGEST_DAY_LIMIT = 2147483647;

export const DAY_LIMIT_ERROR = "Podaj liczbę całkowitą dni większą od zera";

// "PLN,EUR" is shown as "PLN, EUR": split at every comma, each part trimmed.
export function currenciesShown(stored: string | undefined): string {
  if (stored === undefined) return "";
  return stored
    .split(",")
    .map((part) => part.trim())
    .join(", ");
}

// The limit typed into the field, or null when the text is not 1 to 10 digits from 1 up to the
// largest stored whole number.
export function parseDayLimit(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d{1,10}$/.test(trimmed)) return null;
  const days = Number(trimmed);
  return days >= 1 && days <= LARGEST_DAY_LIMIT ? days : null;
}

export const limitReadFailure = (limit: number) =>
  `Nie udało się odczytać ustawienia z bazy danych — obowiązuje granica ${limit} dni.`;
