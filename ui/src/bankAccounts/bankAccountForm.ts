// The bank-account form apart from the screen: its values, the payloads of the two kinds, the
// check on saving, the currency list and the currency groups of the list.

import { checkIban, checkNrb, fieldPasses, normalizeAccount, normalizeIban } from "./accountChecks";

export type Kind = "bank" | "other";

export type BankAccountForm = {
  kind: Kind;
  accountName: string;
  accountNumber: string;
  iban: string;
  swift: string;
  bankName: string;
  identifier: string;
  description: string;
  currencyCode: string;
  isDefault: boolean;
  sendOpisRachunku: boolean;
};

export const DEFAULT_BANK_ACCOUNT_FORM: BankAccountForm = {
  kind: "bank",
  accountName: "",
  accountNumber: "",
  iban: "",
  swift: "",
  bankName: "",
  identifier: "",
  description: "",
  currencyCode: "PLN",
  isDefault: false,
  sendOpisRachunku: false,
};

export type BankAccount = {
  id: number;
  kind?: string | null;
  account_name: string;
  account_number?: string | null;
  iban?: string | null;
  swift?: string | null;
  bank_name?: string | null;
  identifier?: string | null;
  description?: string | null;
  currency_code: string;
  is_default?: boolean | null;
  send_opis_rachunku?: boolean | null;
};

const orNull = (text: string) => {
  const trimmed = text.trim();
  return trimmed === "" ? null : trimmed;
};

export function formFromAccount(account: BankAccount): BankAccountForm {
  const text = (value: string | null | undefined) => value ?? "";
  return {
    kind: account.kind === "other" ? "other" : "bank",
    accountName: text(account.account_name),
    accountNumber: text(account.account_number),
    iban: text(account.iban),
    swift: text(account.swift),
    bankName: text(account.bank_name),
    identifier: text(account.identifier),
    description: text(account.description),
    currencyCode: account.currency_code,
    isDefault: account.is_default === true,
    sendOpisRachunku: account.send_opis_rachunku === true,
  };
}

// The payload of a create (with the default flag) or of an update (without it).
export function bankAccountPayload(form: BankAccountForm, forCreate: boolean): Record<string, unknown> {
  const payload: Record<string, unknown> =
    form.kind === "other"
      ? {
          kind: "other",
          account_name: form.accountName.trim(),
          account_number: null,
          iban: null,
          swift: null,
          bank_name: null,
          identifier: form.identifier.trim(),
          description: orNull(form.description),
          currency_code: form.currencyCode,
          send_opis_rachunku: false,
        }
      : {
          kind: "bank",
          account_name: form.accountName.trim(),
          account_number: normalizeAccount(form.accountNumber) || null,
          iban: normalizeIban(form.iban) || null,
          swift: orNull(form.swift),
          bank_name: orNull(form.bankName),
          currency_code: form.currencyCode,
          send_opis_rachunku: form.sendOpisRachunku,
        };
  if (forCreate) payload.is_default = form.isDefault;
  return payload;
}

export function canSubmit(form: BankAccountForm): boolean {
  if (form.accountName.trim() === "") return false;
  if (form.kind === "other") return form.identifier.trim() !== "";
  const number = normalizeAccount(form.accountNumber);
  const iban = normalizeAccount(form.iban);
  if (number === "" && iban === "") return false;
  return fieldPasses(form.accountNumber, checkNrb) && fieldPasses(form.iban, checkIban);
}

// The hint under the account fields while neither a number nor an IBAN is given.
export const accountHintText = (form: BankAccountForm): string | null =>
  normalizeAccount(form.accountNumber) === "" && normalizeAccount(form.iban) === "" ? "Podaj numer konta, IBAN lub oba" : null;

// The error toast that stops a save, or none.
export function submitError(form: BankAccountForm): string | null {
  if (form.kind === "other") {
    if (form.accountName.trim() === "") return "Nazwa metody płatności jest wymagana";
    if (form.identifier.trim() === "") return "Identyfikator jest wymagany (np. e-mail, tag)";
    return null;
  }
  if (form.accountName.trim() === "") return "Nazwa konta jest wymagana";
  const number = normalizeAccount(form.accountNumber);
  const iban = normalizeAccount(form.iban);
  if (number === "" && iban === "") return "Wymagany jest numer konta lub IBAN";
  if (number !== "") {
    const verdict = checkNrb(number);
    if (verdict === "checksum") return "Nieprawidłowa suma kontrolna numeru konta — sprawdź, czy nie ma pomyłki w cyfrach";
    if (verdict === "format") return "Nieprawidłowy numer konta (26 cyfr)";
  }
  if (iban !== "") {
    const verdict = checkIban(iban);
    if (verdict === "checksum") return "Nieprawidłowa suma kontrolna IBAN — sprawdź, czy nie ma pomyłki w cyfrach";
    if (verdict === "format") return "Nieprawidłowy IBAN";
  }
  return null;
}

export const FALLBACK_CURRENCIES = ["PLN", "EUR", "USD", "GBP"];

// The allowed currencies: the text split at commas, parts trimmed, empty parts dropped.
export function currencyList(text: string | null | undefined): string[] {
  if (text == null) return FALLBACK_CURRENCIES;
  const codes = text
    .split(",")
    .map((part) => part.trim())
    .filter((part) => part !== "");
  if (codes.length > 0) return codes;
  console.warn("Allowed currencies setting returned empty, falling back to defaults");
  return FALLBACK_CURRENCIES;
}

// Positions by currency, in the order in which currencies first occur.
export function currencyGroups(accounts: BankAccount[]): { currency: string; accounts: BankAccount[] }[] {
  const groups = new Map<string, BankAccount[]>();
  for (const account of accounts) {
    const group = groups.get(account.currency_code);
    if (group) group.push(account);
    else groups.set(account.currency_code, [account]);
  }
  return [...groups].map(([currency, rows]) => ({ currency, accounts: rows }));
}

export function formTitle(kind: Kind, editing: boolean): string {
  if (editing) return kind === "other" ? "Edytuj metodę płatności" : "Edytuj konto bankowe";
  return kind === "other" ? "Nowa metoda płatności" : "Nowe konto bankowe";
}

export function submitLabel(kind: Kind, editing: boolean, saving: boolean): string {
  if (saving) return editing ? "Zapisywanie..." : "Dodawanie...";
  if (editing) return "Zapisz zmiany";
  return kind === "other" ? "Dodaj metodę" : "Dodaj konto";
}
