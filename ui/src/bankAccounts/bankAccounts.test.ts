import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { checkIban, checkNrb, ibanFieldMessage, nrbFieldMessage } from "./accountChecks";
import {
  bankAccountPayload,
  canSubmit,
  currencyGroups,
  currencyList,
  DEFAULT_BANK_ACCOUNT_FORM,
  formFromAccount,
  submitError,
  type BankAccount,
} from "./bankAccountForm";

type Case = { text: string; normalized: string; verdict: "valid" | "format" | "checksum" };

// The back-end's test reads the same table: page and back-end judge a number alike.
const table = JSON.parse(
  readFileSync(new URL("../../../app_lib/tests/data/account_numbers/checks.json", import.meta.url), "utf8"),
) as { nrb: Case[]; iban: Case[] };

const bank = (changes: Partial<typeof DEFAULT_BANK_ACCOUNT_FORM>) => ({
  ...DEFAULT_BANK_ACCOUNT_FORM,
  accountName: "Konto firmowe",
  ...changes,
});

describe("account numbers as the back-end judges them", () => {
  it.each(table.nrb)("NRB $text is $verdict", ({ text, normalized, verdict }) => {
    expect(checkNrb(text)).toBe(verdict);
    if (verdict === "valid") expect(bankAccountPayload(bank({ accountNumber: text }), false).account_number).toBe(normalized);
  });
  it.each(table.iban)("IBAN $text is $verdict", ({ text, normalized, verdict }) => {
    expect(checkIban(text)).toBe(verdict);
    if (verdict === "valid") expect(bankAccountPayload(bank({ iban: text }), false).iban).toBe(normalized);
  });
});

describe("the field messages and the save check", () => {
  it.each([
    ["61 1090 1014 0000 0712 1981 2874", "", null, null, true, null],
    ["61 1090 1014 0000 0712 1981 2875", "", "Nieprawidłowa suma kontrolna — sprawdź, czy nie ma pomyłki w cyfrach", null, false,
      "Nieprawidłowa suma kontrolna numeru konta — sprawdź, czy nie ma pomyłki w cyfrach"],
    ["1234", "", "Numer konta musi mieć 26 cyfr", null, false, "Nieprawidłowy numer konta (26 cyfr)"],
    ["", "DE88 3704 0044 0532 0130 00", null, "Nieprawidłowa suma kontrolna IBAN — sprawdź, czy nie ma pomyłki w cyfrach", false,
      "Nieprawidłowa suma kontrolna IBAN — sprawdź, czy nie ma pomyłki w cyfrach"],
    ["", "PL61", null, "Nieprawidłowy format IBAN", false, "Nieprawidłowy IBAN"],
    ["", "", null, null, false, "Wymagany jest numer konta lub IBAN"],
    ["  ", " - ", null, "Nieprawidłowy format IBAN", false, "Wymagany jest numer konta lub IBAN"],
  ])("number %j, IBAN %j", (accountNumber, iban, numberMessage, ibanMessage, enabled, error) => {
    const form = bank({ accountNumber, iban });
    expect(nrbFieldMessage(accountNumber)).toBe(numberMessage);
    expect(ibanFieldMessage(iban)).toBe(ibanMessage);
    expect(canSubmit(form)).toBe(enabled);
    expect(submitError(form)).toBe(error);
  });

  it("names the missing name or identifier first", () => {
    expect(submitError(bank({ accountName: " ", accountNumber: "1" }))).toBe("Nazwa konta jest wymagana");
    expect(submitError(bank({ kind: "other", accountName: "" }))).toBe("Nazwa metody płatności jest wymagana");
    expect(submitError(bank({ kind: "other", identifier: "  " }))).toBe("Identyfikator jest wymagany (np. e-mail, tag)");
    expect(canSubmit(bank({ kind: "other", identifier: "jan@example.com" }))).toBe(true);
  });
});

describe("payloads", () => {
  it("a bank account with only an IBAN sends a null number; the default flag goes with a create only", () => {
    const form = bank({ iban: "pl61 1090 1014 0000 0712 1981 2874", swift: " ", isDefault: true });
    expect(bankAccountPayload(form, true)).toEqual({
      kind: "bank",
      account_name: "Konto firmowe",
      account_number: null,
      iban: "PL61109010140000071219812874",
      swift: null,
      bank_name: null,
      currency_code: "PLN",
      send_opis_rachunku: false,
      is_default: true,
    });
    expect(bankAccountPayload(form, false)).not.toHaveProperty("is_default");
  });

  it("a bank account switched to another method sends no number, IBAN, SWIFT or bank", () => {
    const stored: BankAccount = {
      id: 4,
      kind: "bank",
      account_name: "Stare",
      account_number: "61109010140000071219812874",
      iban: "PL61109010140000071219812874",
      swift: "BREXPLPW",
      bank_name: "mBank",
      currency_code: "EUR",
      is_default: true,
      send_opis_rachunku: true,
    };
    const form = { ...formFromAccount(stored), kind: "other" as const, identifier: " @revtag ", description: "" };
    expect(bankAccountPayload(form, false)).toEqual({
      kind: "other",
      account_name: "Stare",
      account_number: null,
      iban: null,
      swift: null,
      bank_name: null,
      identifier: "@revtag",
      description: null,
      currency_code: "EUR",
      send_opis_rachunku: false,
    });
  });
});

describe("currencies", () => {
  it.each([
    [undefined, ["PLN", "EUR", "USD", "GBP"]],
    [" , ,", ["PLN", "EUR", "USD", "GBP"]],
    ["PLN, CHF ,,EUR", ["PLN", "CHF", "EUR"]],
  ])("%j gives %j", (text, list) => expect(currencyList(text)).toEqual(list));

  it("groups positions by currency in the order they first occur", () => {
    const rows = [
      { id: 1, account_name: "a", currency_code: "EUR" },
      { id: 2, account_name: "b", currency_code: "PLN" },
      { id: 3, account_name: "c", currency_code: "EUR" },
    ];
    expect(currencyGroups(rows).map((g) => [g.currency, g.accounts.map((a) => a.id)])).toEqual([
      ["EUR", [1, 3]],
      ["PLN", [2]],
    ]);
  });
});
