// Checks of the company panels: the two IDWew fields and the invoice's extra text.

import { IDWEW_PATTERN } from "../../shared/vocabulary";

export const IDWEW_FORMAT_ERROR = "Niepoprawny identyfikator wewnętrzny jednostki — oczekiwano formatu NIP-XXXXX (np. 1234567890-00001).";
export const EXTRA_TEXT_LIMIT = 500;

// The unit filter takes any well-formed IDWew, or nothing; the refusal, or null.
export function unitFilterError(input: string): string | null {
  const value = input.trim();
  return value === "" || IDWEW_PATTERN.test(value) ? null : IDWEW_FORMAT_ERROR;
}

// The login context must also be one of the company's own units.
export function authContextError(input: string, companyNip: string): string | null {
  const value = input.trim();
  if (value === "") return null;
  if (!IDWEW_PATTERN.test(value)) return IDWEW_FORMAT_ERROR;
  if (value.slice(0, 10) !== companyNip.trim()) return `Identyfikator wewnętrzny jednostki musi zaczynać się od NIP firmy (${companyNip.trim()}).`;
  return null;
}

// Whether the IDWew field's "Zapisz" may be pressed.
export function canSaveIdwew(input: string, lastSaved: string, error: string | null, saving: boolean): boolean {
  return error === null && input.trim() !== lastSaved && !saving;
}

// Counted as the page holds the text (UTF-16 code units), as typed.
export function extraTextLength(text: string): number {
  return text.length;
}

export function canSaveExtraText(text: string, lastSaved: string, saving: boolean): boolean {
  return text !== lastSaved && extraTextLength(text) <= EXTRA_TEXT_LIMIT && !saving;
}
