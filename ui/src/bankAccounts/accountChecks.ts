// Polish account numbers (NRB) and IBANs as the bank-account form checks them, live in the
// fields and again on saving. Normalising removes white space and hyphens.

export type Verdict = "valid" | "format" | "checksum";

export function normalizeAccount(text: string): string {
  return text.replace(/[\s-]+/g, "");
}

// ISO 7064 MOD 97-10 over an IBAN's text: the first four characters moved to the end, letters
// read as 10 to 35.
function mod97(iban: string): number {
  const moved = iban.slice(4) + iban.slice(0, 4);
  let remainder = 0;
  for (const character of moved) {
    const code = character.charCodeAt(0);
    const value = code >= 65 && code <= 90 ? String(code - 55) : character;
    for (const digit of value) remainder = (remainder * 10 + (digit.charCodeAt(0) - 48)) % 97;
  }
  return remainder;
}

export function checkNrb(text: string): Verdict {
  const digits = normalizeAccount(text);
  if (!/^\d{26}$/.test(digits)) return "format";
  return mod97(`PL${digits}`) === 1 ? "valid" : "checksum";
}

export function normalizeIban(text: string): string {
  return normalizeAccount(text).toUpperCase();
}

export function checkIban(text: string): Verdict {
  const iban = normalizeIban(text);
  if (iban.length < 15 || iban.length > 34 || !/^[A-Z]{2}\d{2}[A-Z0-9]+$/.test(iban)) return "format";
  return mod97(iban) === 1 ? "valid" : "checksum";
}

// An empty field counts as valid for enabling the save button.
export const fieldPasses = (text: string, check: (text: string) => Verdict) =>
  normalizeAccount(text) === "" || check(text) === "valid";

export function nrbFieldMessage(text: string): string | null {
  if (text.trim() === "") return null;
  const verdict = checkNrb(text);
  if (verdict === "checksum") return "Nieprawidłowa suma kontrolna — sprawdź, czy nie ma pomyłki w cyfrach";
  if (verdict === "format") return "Numer konta musi mieć 26 cyfr";
  return null;
}

export function ibanFieldMessage(text: string): string | null {
  if (text.trim() === "") return null;
  const verdict = checkIban(text);
  if (verdict === "checksum") return "Nieprawidłowa suma kontrolna IBAN — sprawdź, czy nie ma pomyłki w cyfrach";
  if (verdict === "format") return "Nieprawidłowy format IBAN";
  return null;
}
