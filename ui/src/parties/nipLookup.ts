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
