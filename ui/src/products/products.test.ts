import { describe, expect, it, vi } from "vitest";
import { productToLine } from "../invoices/editor/couplings";
import { buildPayload } from "../invoices/editor/payload";
import { blankStart } from "../invoices/editor/formModel";
import { DEFAULT_PRODUCT_FORM, depositError, formFromProduct, leadingNumber, NEGATIVE_PRICE_NOTE, priceNote, productPayload, submitRefusal, type ProductForm } from "./productForm";

const form = (changes: Partial<ProductForm>): ProductForm => ({ ...DEFAULT_PRODUCT_FORM, name: "Kawa", ...changes });

describe("product payload", () => {
  it.each([
    ["empty price is 0", { unitNetPrice: "" }, { unit_net_price: 0 }],
    ["negative price kept", { unitNetPrice: "-12.5" }, { unit_net_price: -12.5 }],
    ["empty quantity is null", { quantity: "" }, { quantity: null }],
    ["blanks become null", { unit: "  ", pkwiu: " ", cnCode: "", description: " ", notes: "" }, { unit: null, pkwiu: null, cn_code: null, description: null, notes: null }],
    ["texts are trimmed", { name: "  Kawa  ", pkwiu: " 10.83 " }, { name: "Kawa", pkwiu: "10.83" }],
    ["zw with an empty basis sends no basis", { vatRate: "zw", vatExemptionReasonType: "directive", vatExemptionReason: "  " }, { vat_exemption_reason_type: null, vat_exemption_reason: null }],
    ["zw basis with an empty type falls back to statute", { vatRate: "zw", vatExemptionReasonType: "", vatExemptionReason: "art. 43" }, { vat_exemption_reason_type: "statute", vat_exemption_reason: "art. 43" }],
    ["zw basis with an unknown type falls back to statute", { vatRate: "zw", vatExemptionReasonType: "law", vatExemptionReason: "art. 43" }, { vat_exemption_reason_type: "statute" }],
    ["a basis left behind on another rate is not sent", { vatRate: "23", vatExemptionReasonType: "other", vatExemptionReason: "x" }, { vat_exemption_reason_type: null, vat_exemption_reason: null }],
    ["no deposit", { depositChoice: "" as const }, { deposit_per_unit: null }],
    ["deposit 0,50", { depositChoice: "0.5" as const }, { deposit_per_unit: 0.5 }],
    ["deposit 1,00", { depositChoice: "1" as const }, { deposit_per_unit: 1 }],
    ["other deposit", { depositChoice: "other" as const, depositOther: "0.25" }, { deposit_per_unit: 0.25 }],
    ["empty GTU is null", { gtuCode: "" }, { gtu_code: null }],
  ])("%s", (_, changes, expected) => {
    expect(productPayload(form(changes))).toMatchObject(expected);
  });
});

// A negative price is kept, but not without a word: the form says where such a line is taken.
describe("the price's note", () => {
  it.each([
    ["-7", NEGATIVE_PRICE_NOTE],
    ["-0.01", NEGATIVE_PRICE_NOTE],
    ["0", null],
    ["", null],
    ["-", null],
    ["12.50", null],
  ])("%s", (text, expected) => {
    expect(priceNote(text)).toBe(expected);
  });
});

describe("checks before a save", () => {
  it.each([
    [{ name: "  " }, "Nazwa produktu jest wymagana"],
    [{ unitNetPrice: "abc" }, "Nieprawidłowa cena netto"],
    [{ quantity: "0" }, "Ilość musi być liczbą dodatnią"],
    [{ quantity: "-1" }, "Ilość musi być liczbą dodatnią"],
    [{ discountPercent: "." }, "Nieprawidłowy rabat"],
    [{ depositChoice: "other" as const, depositOther: "" }, "deposit"],
    [{ quantity: "", unitNetPrice: "", discountPercent: "150" }, null],
  ])("%o gives %s", (changes, expected) => {
    expect(submitRefusal(form(changes))).toBe(expected);
  });

  it.each([
    ["", "Podaj kwotę kaucji"],
    ["0", "Kaucja musi być większa od zera"],
    ["-1", "Kaucja musi być większa od zera"],
    ["0.125", "Najwyżej dwa miejsca po przecinku"],
    ["0.1", null],
    ["2.35", null],
  ])("deposit %s", (other, expected) => {
    expect(depositError({ depositChoice: "other", depositOther: other })).toBe(expected);
    expect(depositError({ depositChoice: "1", depositOther: other })).toBeNull();
  });

  it("reads the number at the start of a text", () => {
    expect([leadingNumber("12abc"), leadingNumber("abc"), leadingNumber("."), leadingNumber("-3.5"), leadingNumber(".5")]).toEqual([12, undefined, undefined, -3.5, 0.5]);
  });
});

describe("a stored product opens the form", () => {
  const stored = { id: 7, name: "Woda", unit: "", unit_net_price: 2, vat_rate: "", currency_code: "", deposit_per_unit: 0.25 };
  it.each([
    [0.25, "other", "0.25"],
    [1, "1", ""],
    [0.5, "0.5", ""],
    [null, "", ""],
  ])("deposit %s opens with the choice %s", (deposit, choice, other) => {
    const opened = formFromProduct({ ...stored, deposit_per_unit: deposit });
    expect([opened.depositChoice, opened.depositOther]).toEqual([choice, other]);
  });

  it("fills the defaults of empty values and warns of an unknown basis type", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const opened = formFromProduct({ ...stored, vat_exemption_reason_type: "law" });
    expect(opened).toMatchObject({ unit: "szt.", vatRate: "23", currencyCode: "PLN", unitNetPrice: "2.00", quantity: "", vatExemptionReasonType: "statute" });
    expect(warn).toHaveBeenCalledWith(expect.stringContaining("7"));
    warn.mockRestore();
  });
});

describe("a product copied into an invoice line", () => {
  // A product row inserted without codes holds '' in its text columns.
  const row = { name: "Usługa", unit: "", unit_net_price: 100, vat_rate: "23", pkwiu: "", gtu_code: "", cn_code: "", description: "" };
  it("sends blank codes as null", () => {
    const start = blankStart("2026-03-02", []);
    const values = { ...start.values, invoice_number: "FV/1", line_items: [productToLine(row, false)] };
    const { payload } = buildPayload(values, { carried: start.carried, advanceInvoiceIds: [], fromTemplate: false });
    const [line] = payload.line_items as Record<string, unknown>[];
    expect(line).toMatchObject({ pkwiu: null, gtu_code: null, cn_code: null, description: null, unit: "szt." });
  });
});
