import { describe, expect, it } from "vitest";
import type { LiveAccount } from "../invoices/editor/formModel";
import {
  daysMessage,
  formFromTemplate,
  paymentDaysPass,
  startingGrossText,
  templateIssues,
  templateUpdatePayload,
  unsupportedTypeLabel,
  type TemplateRecord,
} from "./templateForm";

const record = (changes: Partial<TemplateRecord> = {}): TemplateRecord => ({
  id: 3,
  name: "Abonament",
  invoice_type: "VAT",
  currency_code: "PLN",
  payment_method: "transfer",
  payment_days: 14,
  bank_accounts: [{ bank_account_id: 1, opis_rachunku: null }],
  line_items: [{ name: "Usługa", unit: "h", quantity: 2, unit_net_price: 100, vat_rate: "23" }],
  ...changes,
});

const messages = (r: TemplateRecord, changes: Record<string, unknown> = {}, limit = 120) =>
  templateIssues({ ...formFromTemplate(r), ...changes }, limit, r.payment_days).map((issue) => `${issue.path.join(".")}: ${issue.message}`);

describe("template payment days", () => {
  it.each([
    // typed, limit, stored, passes
    ["", 120, null, true],
    ["14", 120, null, true],
    ["014", 120, null, true],
    ["120", 120, null, true],
    ["121", 120, null, false],
    ["150", 120, 150, true],
    ["151", 120, 150, false],
    ["130", 120, 150, false],
    ["-1", 120, null, false],
    ["1.5", 120, null, false],
    ["0", 120, null, true],
    ["12345678901", 99999999999, null, false],
  ])("%s under %i (stored %s) passes: %s", (typed, limit, stored, passes) => {
    expect(paymentDaysPass(typed, limit, stored)).toBe(passes);
  });

  it("names the limit in force in its message", () => {
    expect(messages(record({ payment_days: 150 }), { payment_days: "151" })).toEqual([`payment_days: ${daysMessage(120)}`]);
    expect(messages(record({ payment_days: 150 }))).toEqual([]);
  });
});

describe("a stored template opens the form", () => {
  it("with an empty type and the type's label when templates do not take it", () => {
    const r = record({ invoice_type: "VAT_CORRECTING" });
    expect(formFromTemplate(r).invoice_type).toBe("");
    expect(unsupportedTypeLabel(r.invoice_type)).toBe("Korekta VAT");
    expect(messages(r)).toContain("invoice_type: Wybierz typ dokumentu");
  });

  it("with one blank line, which blocks saving until it has a name", () => {
    const values = formFromTemplate(record({ line_items: [] }));
    expect(values.line_items).toHaveLength(1);
    expect(values.line_items[0]).toMatchObject({ name: "", unit: "szt.", quantity: "1", unit_net_price: "0", vat_rate: "23", calc_mode: "od_stu" });
    expect(messages(record({ line_items: [] }))).toEqual(["line_items.0.name: Nazwa jest wymagana"]);
  });

  it("with one empty account row when none is stored, and the method transfer when none", () => {
    const values = formFromTemplate(record({ bank_accounts: [], payment_method: null }));
    expect(values.bank_accounts).toEqual([{ bank_account_id: "", opis_rachunku: "" }]);
    expect(values.payment_method).toBe("transfer");
  });

  it("with the gross price of a gross-mode line", () => {
    const [line] = formFromTemplate(record({ line_items: [{ name: "A", quantity: 3, unit_net_price: 33.33, vat_rate: "23", calc_mode: "w_stu" }] })).line_items;
    // net 99.99, VAT 23.00, gross 122.99 over 3 units
    expect(startingGrossText(line)).toBe("41.00");
  });
});

describe("template rules", () => {
  const line = { name: "A", unit: "szt.", quantity: 1, unit_net_price: 10, vat_rate: "23" };
  it.each([
    [{ vat_rate: "zw", vat_exemption_reason: "" }, "line_items.0.vat_exemption_reason: Podstawa prawna zwolnienia jest wymagana"],
    [{ quantity: 0 }, "line_items.0.quantity: Ilość musi być > 0"],
    [{ unit_net_price: -1 }, "line_items.0.unit_net_price: Cena netto jest wymagana"],
    [{ deposit_per_unit: 0.125 }, "line_items.0.deposit_per_unit: Najwyżej dwa miejsca po przecinku"],
    [{ deposit_per_unit: -2 }, "line_items.0.deposit_per_unit: Kaucja musi być większa od zera"],
  ])("line %o", (changes, expected) => {
    expect(messages(record({ line_items: [{ ...line, ...changes }] }))).toEqual([expected]);
  });

  it.each([
    [{ name: " " }, "name: Nazwa szablonu jest wymagana"],
    [{ payment_method: "other", payment_description: " " }, 'payment_description: Forma płatności "Inne" wymaga opisu płatności'],
    [
      { bank_accounts: [1, 2, 3].map((id) => ({ bank_account_id: String(id), opis_rachunku: "" })) },
      "bank_accounts: Maksymalnie 2 rachunki bankowe na szablon",
    ],
  ])("form %o", (changes, expected) => {
    expect(messages(record(), changes)).toEqual([expected]);
  });
});

describe("template payload", () => {
  const accounts: LiveAccount[] = [
    { id: 1, kind: "bank", account_name: "Główne", account_number: "61109010140000071219812874", currency_code: "PLN" },
    { id: 5, kind: "other", account_name: "PayU", identifier: "shop-42", currency_code: "PLN" },
  ];

  it("drops an account row without an account, saying so when it had a description", () => {
    const values = { ...formFromTemplate(record()), bank_accounts: [{ bank_account_id: "1", opis_rachunku: " rozliczeniowe " }, { bank_account_id: "", opis_rachunku: "EUR" }] };
    const { payload, droppedDescription } = templateUpdatePayload(values, accounts);
    expect(payload.bank_accounts).toEqual([{ bank_account_id: 1, opis_rachunku: "rozliczeniowe" }]);
    expect(droppedDescription).toBe(true);
    const silent = templateUpdatePayload({ ...values, bank_accounts: [{ bank_account_id: "", opis_rachunku: "" }] }, accounts);
    expect([silent.payload.bank_accounts, silent.droppedDescription]).toEqual([[], false]);
  });

  it.each([
    ["PayU: shop-42", null],
    ["  ", null],
    ["Przelewy24", "Przelewy24"],
  ])("method other with the description %j saves %j", (description, saved) => {
    const values = { ...formFromTemplate(record()), payment_method: "other", payment_description: description, bank_accounts: [{ bank_account_id: "5", opis_rachunku: "" }] };
    expect(templateUpdatePayload(values, accounts).payload.payment_description).toBe(saved);
  });

  it("sends numbers, nulls for blanks and the days as a number", () => {
    const values = { ...formFromTemplate(record()), payment_days: "014", contractor_id: "9", issue_place: "" };
    const { payload } = templateUpdatePayload(values, accounts);
    expect(payload).toMatchObject({ payment_days: 14, contractor_id: 9, issue_place: null, invoice_type: "VAT" });
    expect((payload.line_items as unknown[])[0]).toEqual({
      name: "Usługa",
      pkwiu: null,
      gtu_code: null,
      unit: "h",
      quantity: 2,
      unit_net_price: 100,
      vat_rate: "23",
      discount_percent: null,
      cn_code: null,
      description: null,
      vat_exemption_reason_type: "statute",
      vat_exemption_reason: null,
      deposit_per_unit: null,
      calc_mode: "od_stu",
    });
    expect(templateUpdatePayload({ ...values, payment_days: " " }, accounts).payload.payment_days).toBeNull();
  });
});
