// The company lookup by NIP that the party form and the company form share: the NIP is taken
// without hyphens and blanks, and only ten digits are asked for.

import { useState } from "react";
import { commands } from "../shared/commands";
import { formatError } from "../shared/ipc";
import { notify } from "../shared/notify";

export type CompanyLookupResult = {
  nip: string;
  name: string;
  regon: string;
  street: string;
  building_number: string;
  apartment_number: string;
  postal_code: string;
  city: string;
};

export const NIP_DIGITS_ERROR = "NIP musi składać się z 10 cyfr";
export const NIP_WRONG =
  "Niepoprawny NIP: oczekiwano 10 cyfr (myślniki i spacje są dozwolone) z poprawną cyfrą kontrolną — sprawdź, czy nie ma pomyłki";
export const NIP_LOOKUP_WRONG = "Ten NIP ma błędną cyfrę kontrolną, więc nie ma go w rejestrze — sprawdź, czy nie ma pomyłki.";

// A Polish NIP as the back end reads it: blanks, hyphens and one leading "PL" dropped, then 10
// digits whose weighted sum modulo 11 is the tenth (a remainder of 10 is never valid). The back
// end judges on saving; this shows the slip before.
export function nipCheckDigitValid(text: string): boolean {
  let compact = text.replace(/[\s-]/g, "").toUpperCase();
  if (compact.startsWith("PL")) compact = compact.slice(2);
  if (!/^[0-9]{10}$/.test(compact)) return false;
  const weights = [6, 5, 7, 2, 3, 4, 5, 6, 7];
  const remainder = weights.reduce((sum, weight, i) => sum + weight * Number(compact[i]), 0) % 11;
  return remainder !== 10 && remainder === Number(compact[9]);
}

// What the NIP field says as the user leaves it: nothing for an empty or valid NIP.
export const nipFieldError = (text: string): string | null => (text.trim() === "" || nipCheckDigitValid(text) ? null : NIP_WRONG);

// The NIP field's standing error after an event: judged as the user leaves the field; while
// typing it stays (the line does not come and go at each key) until the NIP is valid or empty.
export function nipErrorAfter(current: string | null, event: "blur" | "change", text: string): string | null {
  const verdict = nipFieldError(text);
  return event === "blur" || verdict === null ? verdict : current;
}

// The standing error as drawn: the NIP may change without a keystroke in the field (a
// contractor picked from the list, a lookup), and an error stays only while the NIP is wrong.
export const nipErrorShown = (current: string | null, text: string): string | null =>
  current !== null && nipFieldError(text) !== null ? current : null;
const NIP_DIGITS_TOAST = "nip-digits";

// The ten digits of a typed NIP, or null.
export function nipDigits(text: string | null | undefined): string | null {
  const digits = (text ?? "").replace(/[-\s]/g, "");
  return /^\d{10}$/.test(digits) ? digits : null;
}

// Looks the company up and tells the user how it went; the result, or null when nothing came.
export async function lookupCompanyByNip(nipText: string): Promise<CompanyLookupResult | null> {
  const nip = nipDigits(nipText);
  if (nip === null) {
    notify.error(NIP_DIGITS_ERROR, { id: NIP_DIGITS_TOAST });
    return null;
  }
  notify.dismiss(NIP_DIGITS_TOAST);
  // A NIP that cannot exist is not asked about.
  if (!nipCheckDigitValid(nip)) {
    notify.error(NIP_LOOKUP_WRONG, { id: NIP_DIGITS_TOAST });
    return null;
  }
  try {
    const result = (await commands.searchCompanyByNip(nip)) as CompanyLookupResult;
    notify.success("Dane firmy zostały pobrane z GUS");
    return result;
  } catch (error) {
    console.error("Failed to search company by NIP:", error);
    notify.error(formatError(error));
    return null;
  }
}

// The complaint about a short NIP goes as soon as the typed NIP has its ten digits.
export function nipTyped(text: string): void {
  if (nipDigits(text) !== null) notify.dismiss(NIP_DIGITS_TOAST);
}

export function useNipLookup(onFound: (result: CompanyLookupResult) => void) {
  const [pending, setPending] = useState(false);
  const lookup = async (nipText: string) => {
    if (pending) return;
    setPending(true);
    try {
      const result = await lookupCompanyByNip(nipText);
      if (result) onFound(result);
    } finally {
      setPending(false);
    }
  };
  return { lookup, pending };
}
