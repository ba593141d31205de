import { describe, expect, it, vi } from "vitest";
import {
  accountOnCurrencyChange,
  asksNumberOnTypeChange,
  currencyOptions,
  descriptionOnAccountChange,
  exemptionOnRateChange,
  foreignBuyerAccountWarning,
  ibanFor,
  insertProductLine,
  LatestOnly,
  latestSaver,
  methodFromPositions,
  numberOnDirectionChange,
  onBuyerChoice,
  onBuyerEdit,
  onCurrencyChange,
  onMethodAccounts,
  onPaidToggle,
  onRateDateChange,
  rateDateOf,
  onSubjectEdit,
  onTypeChange,
  paidForMethod,
  productToLine,
  removeLine,
  subjectFromContractor,
} from "./couplings";
import { groupDateDigits, pastedDate, shownToIso } from "./dates";
import { blankLine, blankSubject, blankValues, type LiveAccount } from "./formModel";
import { snapshotVerdict } from "./snapshot";

const accounts: LiveAccount[] = [
  { id: 1, account_name: "Główne", account_number: "11 1020", iban: "PL11102000", currency_code: "PLN", is_default: true },
  { id: 2, account_name: "EUR", iban: "PL22102000", currency_code: "EUR", is_default: true, send_opis_rachunku: true },
  { id: 3, kind: "other", account_name: "PayU", identifier: "payu-77", description: "Płatność PayU", currency_code: "PLN" },
];
const base = () => blankValues("2026-03-05", accounts, "FV/1/2026");

describe("type and numbering", () => {
  it("leaving a correction drops its lines, references and fields, leaving a blank line", () => {
    const values = {
      ...base(),
      invoice_type: "VAT_CORRECTING",
      correction_reason: "r",
      original_invoice_ids: [4],
      line_items: [{ ...blankLine(), name: "A", is_before_correction: true }, { ...blankLine(), name: "B", is_before_correction: true }],
    };
    const { patch } = onTypeChange(values, "VAT");
    expect(patch).toMatchObject({ original_invoice_ids: [], correction_reason: "", margin_procedure_type: "" });
    expect(patch.line_items).toHaveLength(1);
    expect(patch.line_items![0]).toMatchObject({ name: "", is_before_correction: false });
  });

  it("leaving a settlement drops deduction lines; a margin keeps its procedure", () => {
    const values = { ...base(), invoice_type: "SETTLEMENT", margin_procedure_type: "ART", line_items: [{ ...blankLine(), name: "Zal", advance_invoice_id: 3 }, { ...blankLine(), name: "X" }] };
    expect(onTypeChange(values, "VAT").patch.line_items!.map((line) => line.name)).toEqual(["X"]);
    expect(onTypeChange({ ...base(), margin_procedure_type: "ART" }, "MARGIN").patch.margin_procedure_type).toBeUndefined();
  });

  it.each([
    [true, false, "issued", "ADVANCE", true],
    [true, true, "issued", "ADVANCE", false],
    [true, false, "received", "ADVANCE", false],
    [true, false, "issued", "", false],
    [false, false, "issued", "ADVANCE", false],
  ])("new %s, typed by hand %s, %s, to %s: asks for a number %s", (isNew, typed, direction, type, asks) => {
    expect(asksNumberOnTypeChange(isNew, { typedByHand: typed, lastAutomatic: "FV/1" }, direction, type)).toBe(asks);
  });

  it("a direction change empties the number for received and restores the proposed one for issued", () => {
    expect(numberOnDirectionChange({ typedByHand: false, lastAutomatic: "FV/1" }, "received")).toBe("");
    expect(numberOnDirectionChange({ typedByHand: false, lastAutomatic: "FV/1" }, "issued")).toBe("FV/1");
    expect(numberOnDirectionChange({ typedByHand: true, lastAutomatic: "FV/1" }, "received")).toBeUndefined();
  });
});

describe("payment", () => {
  it.each([["cash", true], ["card", true], ["mobile", true], ["transfer", false], ["other", false]])("%s sets paid %s", (method, paid) =>
    expect(paidForMethod(method)).toBe(paid),
  );

  it("ticking paid fills an empty payment date from the issue date, else today; clearing keeps the date", () => {
    expect(onPaidToggle({ payment_date: "", issue_date: "2026-03-01" }, true, "2026-03-05")).toEqual({ is_paid: true, payment_date: "2026-03-01" });
    expect(onPaidToggle({ payment_date: "", issue_date: "" }, true, "2026-03-05")).toEqual({ is_paid: true, payment_date: "2026-03-05" });
    expect(onPaidToggle({ payment_date: "2026-03-02", issue_date: "" }, false, "2026-03-05")).toEqual({ is_paid: false });
  });

  it("cash puts the first account aside and transfer brings it back", () => {
    const values = { ...base(), bank_accounts: [{ bank_account_id: "2", opis_rachunku: "" }], use_iban: true };
    const away = onMethodAccounts(values, "transfer", "cash", null, accounts);
    expect(away.patch.bank_accounts).toEqual([{ bank_account_id: "", opis_rachunku: "" }]);
    const back = onMethodAccounts({ ...values, ...away.patch }, "cash", "transfer", away.remembered, accounts);
    expect(back.patch).toEqual({ bank_accounts: [{ bank_account_id: "2", opis_rachunku: "" }], use_iban: true });
    // A remembered account that is gone gives the default one of the currency.
    const gone = onMethodAccounts({ ...values, ...away.patch }, "cash", "transfer", { accountId: "99", useIban: true }, accounts);
    expect(gone.patch).toEqual({ bank_accounts: [{ bank_account_id: "1", opis_rachunku: "" }], use_iban: false });
  });

  it("'Użyj IBAN' is set for an account with only an IBAN", () => {
    expect(ibanFor("2", accounts)).toBe(true);
    expect(ibanFor("1", accounts)).toBe(false);
    expect(ibanFor("", accounts)).toBe(false);
  });

  it("a row takes the account's own description unless the user wrote another", () => {
    expect(descriptionOnAccountChange({ bank_account_id: "", opis_rachunku: "" }, "3", accounts)).toBe("Płatność PayU");
    expect(descriptionOnAccountChange({ bank_account_id: "3", opis_rachunku: "Płatność PayU" }, "2", accounts)).toBe("EUR");
    expect(descriptionOnAccountChange({ bank_account_id: "3", opis_rachunku: "moje" }, "2", accounts)).toBe("moje");
  });

  it("an 'other' position as the only account turns a transfer into 'other' with its text", () => {
    const patch = methodFromPositions({ payment_method: "transfer", payment_description: "" }, [], [{ bank_account_id: "3", opis_rachunku: "" }], accounts);
    expect(patch).toEqual({ payment_method: "other", payment_description: "PayU: payu-77" });
    expect(methodFromPositions({ payment_method: "transfer", payment_description: "" }, [], [{ bank_account_id: "1", opis_rachunku: "" }], accounts)).toEqual({});
  });

  it("a currency change always clears the rate and fetches only with the automatic rate", () => {
    expect(onCurrencyChange("EUR", true, "2026-03-04")).toMatchObject({ fetch: true, patch: { exchange_rate: "" } });
    expect(onCurrencyChange("EUR", false, "2026-03-04")).toMatchObject({ fetch: false, patch: { exchange_rate: "" } });
    expect(onCurrencyChange("PLN", true, "2026-03-04").fetch).toBe(false);
  });

  it("a rate-date change refetches only with the automatic rate and no copied rate; otherwise the typed rate stays", () => {
    expect(onRateDateChange("EUR", true, false)).toMatchObject({ fetch: true, patch: { exchange_rate: "" } });
    // The rate is of the sale date, or of the issue date when the invoice comes before the sale.
    const cases: [string, string, string][] = [
      ["2026-03-10", "2026-03-10", "2026-03-10"],
      ["2026-03-20", "2026-03-10", "2026-03-10"],
      ["2026-03-05", "2026-03-10", "2026-03-05"],
      ["", "2026-03-10", "2026-03-10"],
      ["", "", "2026-03-30"],
    ];
    for (const [sale_date, issue_date, expected] of cases) expect(rateDateOf({ sale_date, issue_date }, "2026-03-30")).toBe(expected);
    expect(onRateDateChange("EUR", false, false)).toEqual({ patch: {}, fetch: false, clearCopied: false });
    expect(onRateDateChange("EUR", true, true).fetch).toBe(false);
  });

  it("a foreign-currency invoice to a buyer abroad warns of a chosen account without IBAN", () => {
    const live: LiveAccount[] = [
      ...accounts,
      { id: 4, account_name: "Rozliczeniowe", account_number: "61109010140000071219812874", iban: "", currency_code: "PLN" },
      { id: 5, account_name: "Niemieckie", account_number: "DE89370400440532013000", currency_code: "EUR" },
    ];
    const issued = { direction: "issued" as const, currency_code: "EUR", contractor_country_code: "DE" };
    const rows = (...ids: string[]) => ids.map((id) => ({ bank_account_id: id, opis_rachunku: "" }));
    const cases: [string, Parameters<typeof foreignBuyerAccountWarning>[0], boolean][] = [
      ["NRB only, EUR, German buyer", { ...issued, bank_accounts: rows("4") }, true],
      ["the second of two accounts", { ...issued, bank_accounts: rows("2", "4") }, true],
      ["an account with an IBAN", { ...issued, bank_accounts: rows("1") }, false],
      ["a number already in IBAN form", { ...issued, bank_accounts: rows("5") }, false],
      ["an 'other' payment position", { ...issued, bank_accounts: rows("3") }, false],
      ["a PLN invoice", { ...issued, currency_code: "PLN", bank_accounts: rows("4") }, false],
      ["a Polish buyer", { ...issued, contractor_country_code: "PL", bank_accounts: rows("4") }, false],
      ["a received invoice", { ...issued, direction: "received", bank_accounts: rows("4") }, false],
      ["no account chosen", { ...issued, bank_accounts: rows("") }, false],
    ];
    for (const [name, values, warns] of cases) expect(foreignBuyerAccountWarning(values, live) !== undefined, name).toBe(warns);
    expect(foreignBuyerAccountWarning({ ...issued, bank_accounts: rows("4") }, live)).toBe(
      "Faktura w EUR dla nabywcy z zagranicy wskazuje rachunek „Rozliczeniowe” bez numeru IBAN — przelew z zagranicy wymaga IBAN (i kodu SWIFT). Dodaj IBAN w ustawieniach rachunku albo wybierz inny rachunek.",
    );
  });

  it("only the latest NBP answer counts", () => {
    const latest = new LatestOnly();
    const first = latest.begin();
    const second = latest.begin();
    expect([latest.isLatest(first), latest.isLatest(second)]).toEqual([false, true]);
  });

  it("the currencies come from the setting, the invoice's own one added", () => {
    expect(currencyOptions(" PLN, ,CHF ", "EUR")).toEqual(["PLN", "CHF", "EUR"]);
    expect(currencyOptions(undefined)).toEqual(["PLN", "EUR", "USD", "GBP"]);
  });
});

describe("buyer and subjects", () => {
  const contractors = [{ id: 4, name: "Klient", nip: "5260250274", tax_id_type: null, country_code: " de ", address_line1: "A 1", city: "Berlin" }];

  it("choosing copies the contractor, the empty entry or an unknown id clears", () => {
    expect(onBuyerChoice("4", contractors)).toMatchObject({ contractor_id: "4", contractor_name: "Klient", contractor_tax_id_type: "NIP", contractor_country_code: "DE", contractor_free_address: true, save_contractor: false });
    expect(onBuyerChoice("", contractors)).toMatchObject({ contractor_name: "", contractor_country_code: "PL", contractor_tax_id_type: "NIP" });
    expect(onBuyerChoice("77", contractors)).toMatchObject({ contractor_id: "", contractor_name: "" });
  });

  it("an edit detaches the buyer and keeps the NIP with the identifier", () => {
    expect(onBuyerEdit({ contractor_tax_id_type: "NIP" }, "street", "Nowa 2")).toEqual({ contractor_id: "", contractor_street: "Nowa 2" });
    expect(onBuyerEdit({ contractor_tax_id_type: "NIP" }, "taxIdValue", "123")).toEqual({ contractor_id: "", contractor_tax_id_value: "123", contractor_nip: "123" });
    expect(onBuyerEdit({ contractor_tax_id_type: "PESEL" }, "taxIdValue", "9")).toEqual({ contractor_id: "", contractor_tax_id_value: "9", contractor_nip: "" });
    expect(onBuyerEdit({ contractor_tax_id_type: "NIP" }, "taxIdType", "PESEL")).toEqual({ contractor_id: "", contractor_tax_id_type: "PESEL", contractor_nip: "" });
    expect(onBuyerEdit({ contractor_tax_id_type: "NIP" }, "regon", "1")).toBeNull();
  });

  it("a subject from a PESEL contractor gets no identifier; the free-address switch alone keeps the link", () => {
    const subject = subjectFromContractor(blankSubject(), { id: 5, name: "Osoba", tax_id_type: "PESEL", tax_id_value: "90010112345" });
    expect(subject).toMatchObject({ contractor_id: "5", tax_id_type: "NONE", tax_id_value: "" });
    expect(onSubjectEdit(subject, "freeAddress", "true")).toMatchObject({ contractor_id: "5", free_address: true });
    expect(onSubjectEdit(subject, "city", "Łódź")).toMatchObject({ contractor_id: "", city: "Łódź" });
  });
});

describe("lines", () => {
  it("a product replaces the only blank line and is appended after that", () => {
    const product = { name: "Kabel", unit: "", unit_net_price: 12.5, vat_rate: "", vat_exemption_reason_type: "bogus", deposit_per_unit: 0.5 };
    const first = insertProductLine([blankLine()], productToLine(product, false));
    expect(first.lines.map((line) => [line.name, line.unit, line.vat_rate, line.vat_exemption_reason_type, line.deposit_per_unit])).toEqual([
      ["Kabel", "szt.", "23", "statute", "0.50"],
    ]);
    expect(first.replacedKey).toBeDefined();
    const second = insertProductLine(first.lines, productToLine(product, true));
    expect(second.lines.map((line) => [line.name, line.deposit_per_unit])).toEqual([["Kabel", "0.50"], ["Kabel", ""]]);
  });

  // A catalogue line's amounts come with their two decimals, as every other amount in the form.
  it.each([
    [7.5, "7.50"],
    [1234.5, "1234.50"],
    [12, "12.00"],
    [0.125, "0.125"],
    [undefined, "0.00"],
  ])("a product priced %s gives the price text %s", (price, text) => {
    expect(productToLine({ name: "P", unit_net_price: price }, false).unit_net_price).toBe(text);
  });

  it("removing one line of a correction pair removes both", () => {
    const lines = [
      { ...blankLine(), name: "A", is_before_correction: true },
      { ...blankLine(), name: "A" },
      { ...blankLine(), name: "B", is_before_correction: true },
      { ...blankLine(), name: "B" },
    ];
    expect(removeLine(lines, 3, true).lines.map((line) => line.name)).toEqual(["A", "A"]);
    expect(removeLine(lines, 0, true).removed).toEqual([lines[0].key, lines[1].key]);
    expect(removeLine(lines, 0, false).lines).toHaveLength(3);
  });

  it("a line turned to 'zw' takes the company's remembered basis", () => {
    const company = { last_vat_exemption_reason_type: "directive", last_vat_exemption_reason: "art. 132 ust. 1 lit. b dyrektywy 2006/112/WE" };
    const line = { ...blankLine(), vat_rate: "zw" };
    expect(exemptionOnRateChange(line, "23", company)).toEqual({ vat_exemption_reason_type: "directive", vat_exemption_reason: company.last_vat_exemption_reason });
    expect(exemptionOnRateChange({ ...line, vat_exemption_reason: "own" }, "23", company)).toEqual({});
    expect(exemptionOnRateChange(line, "zw", company)).toEqual({});
  });

  it("stores the exemption basis with one call in flight, then only the newest text", async () => {
    let release: () => void = () => {};
    const saved: string[] = [];
    const save = vi.fn((value: string) => {
      saved.push(value);
      return new Promise<void>((resolve) => (release = resolve));
    });
    const saver = latestSaver(save, (a, b) => a === b);
    const done = saver.offer("a");
    saver.offer("ar");
    saver.offer("art");
    release();
    await Promise.resolve();
    await Promise.resolve();
    release();
    await done;
    expect(saved).toEqual(["a", "art"]);
    expect(saver.offer("art")).toBeUndefined();
  });
});

describe("date fields", () => {
  it.each([
    ["0503", "05.03"],
    ["05032026", "05.03.2026"],
    ["050320261", "05.03.2026"],
    ["5.3", "53"],
  ])("typing %s shows %s", (typed, shown) => expect(groupDateDigits(typed)).toBe(shown));

  it("hands the form only real dates and takes pasted ISO or Polish dates", () => {
    expect(shownToIso("29.02.2026")).toBe("");
    expect(shownToIso("28.02.2026")).toBe("2026-02-28");
    expect(shownToIso("05.03")).toBe("");
    expect(pastedDate(" 2026-03-05 ")).toBe("05.03.2026");
    expect(pastedDate("05.03.2026")).toBe("05.03.2026");
    expect(pastedDate("2026-02-30")).toBe("30.02.2026");
    expect(pastedDate("2026-3-5")).toBeUndefined();
  });
});

describe("fresh server data", () => {
  const snapshot = { number: "FV/1/2026" };
  it.each([
    ["equal", { number: "FV/1/2026" }, true, null, false, "same"],
    ["no unsaved changes", { number: "FV/2/2026" }, false, null, false, "adopt"],
    ["unsaved changes", { number: "FV/2/2026" }, true, null, false, "banner"],
    ["kept for these values", { number: "FV/2/2026" }, true, { number: "FV/2/2026" }, false, "kept"],
    ["kept for others", { number: "FV/3/2026" }, true, { number: "FV/2/2026" }, false, "banner"],
    ["same form values", { number: "FV/2/2026" }, true, null, true, "adopt"],
  ])("%s", (_, fresh, dirty, keptFor, sameFormValues, verdict) => {
    expect(snapshotVerdict({ snapshot, fresh, dirty, keptFor, sameFormValues })).toBe(verdict);
  });

  it("a value arriving for the first time is no difference", () => {
    expect(snapshotVerdict({ snapshot: { number: undefined }, fresh: { number: "FV/1" }, dirty: true, keptFor: null, sameFormValues: false })).toBe("adopt");
  });
});

describe("the account when the currency changes", () => {
  const accounts: LiveAccount[] = [
    { id: 1, kind: "bank", account_number: "11", currency_code: "PLN", is_default: true },
    { id: 2, kind: "bank", iban: "DE89370400440532013000", currency_code: "EUR", is_default: false },
    { id: 3, kind: "bank", account_number: "33", iban: "PL61109010140000071219812874", currency_code: "EUR", is_default: true },
    { id: 4, kind: "bank", iban: "GB29NWBK60161331926819", currency_code: "GBP" },
    { id: 5, kind: "other", identifier: "gotówka", currency_code: "PLN" },
  ];
  const rows = (id: string) => ({ bank_accounts: [{ bank_account_id: id, opis_rachunku: "opis" }, { bank_account_id: "4", opis_rachunku: "" }] });
  it.each([
    ["PLN account, EUR invoice: the default EUR one", "1", "EUR", { id: "3", useIban: false }],
    ["PLN account, GBP invoice: the only GBP one", "1", "GBP", { id: "4", useIban: true }],
    ["EUR account, back to PLN: the default PLN one", "2", "PLN", { id: "1", useIban: false }],
    ["an account already in the currency stays", "2", "EUR", null],
    ["no account in the currency: it stays", "1", "USD", null],
    ["no account chosen stays so", "", "EUR", null],
    ["a position other stays", "5", "EUR", null],
  ])("%s", (_, from, currency, expected) => {
    const patch = accountOnCurrencyChange(rows(from), currency, accounts);
    if (expected === null) return expect(patch).toEqual({});
    expect(patch.bank_accounts).toEqual([{ bank_account_id: expected.id, opis_rachunku: "opis" }, { bank_account_id: "4", opis_rachunku: "" }]);
    expect(patch.use_iban).toBe(expected.useIban);
  });
});
