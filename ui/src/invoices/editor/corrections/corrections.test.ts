import { describe, expect, it } from "vitest";
import { amountDueGrosze, depositChargeGrosze, totals } from "../amounts";
import { blankValues, type LineValues } from "../formModel";
import { invoiceRules } from "../schema";
import {
  advanceSelectionText,
  amountDueLine,
  convertAmount,
  correctionSelectionText,
  correctionStart,
  extraRefsNote,
  movedHighlight,
  neededRates,
  settlementLines,
  type AdvanceInvoice,
} from "./corrections";

const stored = (id: number, sale: string | null, lines: Record<string, unknown>[], rate?: number) => ({
  invoice: {
    id,
    issue_date: "2026-03-01",
    sale_date: sale,
    vat_exchange_rate: rate ? rate + 0.01 : null,
    exchange_rate_info: rate ? { rate, date: "2026-02-27", table_no: "040/A/NBP/2026" } : null,
  },
  line_items: lines,
});
const line = (name: string, extra: Record<string, unknown> = {}) => ({ name, unit: "", quantity: 2, unit_net_price: 10, vat_rate: "23", ...extra });
const names = (lines: LineValues[]) => lines.map((l) => `${l.is_before_correction ? "przed" : "po"}:${l.name}`);

describe("correction pairs", () => {
  it("gives before/after pairs of the first invoice, then of the second, with the first one's sale date", () => {
    const start = correctionStart([stored(1, "2026-02-20", [line("A"), line("B")]), stored(2, "2026-02-25", [line("C")])]);
    expect(names(start.lines)).toEqual(["przed:A", "po:A", "przed:B", "po:B", "przed:C", "po:C"]);
    expect(start.saleDate).toBe("2026-02-20");
    expect(start.rate).toBeUndefined();
  });

  it("takes the issue date without a sale date, and the rate of the first invoice that has one", () => {
    const start = correctionStart([stored(1, null, [line("A")]), stored(2, null, [line("B")], 4.3)]);
    expect(start.saleDate).toBe("2026-03-01");
    expect(start.rate).toEqual({ exchange_rate: "4.3000", exchange_rate_date: "2026-02-27", exchange_rate_table_no: "040/A/NBP/2026", vat_exchange_rate: "4.3100" });
  });

  it("skips stored before-correction lines and copies no deposit; unit and basis type get defaults", () => {
    const start = correctionStart([stored(1, null, [line("old", { is_before_correction: true }), line("new", { deposit_per_unit: 0.5, calc_mode: "w_stu" })])]);
    expect(names(start.lines)).toEqual(["przed:new", "po:new"]);
    expect(start.lines[1]).toMatchObject({ unit: "szt.", deposit_per_unit: "", vat_exemption_reason_type: "statute", calc_mode: "w_stu" });
  });

  it("starts from each invoice as its finalised corrections left it, and says which ones", () => {
    const numbered = (entry: ReturnType<typeof stored>, invoice_number: string) => ({ ...entry, invoice: { ...entry.invoice, invoice_number } });
    const first = numbered(stored(1, "2026-02-20", [line("A", { quantity: 10 }), line("B")]), "FV/1/2026");
    const second = numbered(stored(2, null, [line("C")]), "FV/2/2026");
    const corrected = {
      invoice_id: 1,
      invoice_number: "FV/1/2026",
      // A went from 10 to 12, B was taken off, D added.
      line_items: [line("A", { quantity: 12 }), line("D", { quantity: 1, unit_net_price: 5 })],
      corrections: ["KOR/1/2026", "KOR/2/2026"],
    };
    const asIssued = { invoice_id: 2, invoice_number: "FV/2/2026", line_items: [line("C")], corrections: [] };
    const start = correctionStart([first, second], [corrected, asIssued]);
    expect(names(start.lines)).toEqual(["przed:A", "po:A", "przed:D", "po:D", "przed:C", "po:C"]);
    expect(start.lines.map((l) => `${l.quantity} × ${l.unit_net_price}`)).toEqual(["12 × 10.00", "12 × 10.00", "1 × 5.00", "1 × 5.00", "2 × 10.00", "2 × 10.00"]);
    expect(start.notes).toEqual(["Stan przed korektą faktury FV/1/2026 uwzględnia korekty KOR/1/2026, KOR/2/2026."]);
    expect(correctionStart([first], [{ ...corrected, corrections: ["KOR/1/2026"] }]).notes).toEqual([
      "Stan przed korektą faktury FV/1/2026 uwzględnia korektę KOR/1/2026.",
    ]);
    // Without that state (an invoice the answer left out) the invoice's own lines.
    expect(names(correctionStart([first, second], [corrected]).lines)).toEqual(["przed:A", "po:A", "przed:D", "po:D", "przed:C", "po:C"]);
    expect(correctionStart([first]).notes).toEqual([]);
    expect(names(correctionStart([first]).lines)).toEqual(["przed:A", "po:A", "przed:B", "po:B"]);
  });

  it("counts before-correction lines negatively in the totals", () => {
    const [before, after] = correctionStart([stored(1, null, [line("A")])]).lines;
    expect(totals([before, { ...after, quantity: "3" }])).toMatchObject({ net: 10, vat: 2.3, gross: 12.3 });
  });

  it.each([
    [1, "Wybrano 1 fakturę do korekty"],
    [3, "Wybrano 3 faktury do korekty"],
    [5, "Wybrano 5 faktur do korekty"],
  ])("selection of %i", (n, text) => expect(correctionSelectionText(n)).toBe(text));

  it("names the extra references from outside the application", () => {
    expect(extraRefsNote(["FS/1"])).toBe("Ta korekta ma jeszcze jedną fakturę korygowaną spoza aplikacji (FS/1); zapis zachowa je bez zmian.");
    expect(extraRefsNote(["FS/1", "FS/2"])).toBe("Ta korekta ma jeszcze 2 faktury korygowane spoza aplikacji (FS/1, FS/2); zapis zachowa je bez zmian.");
  });
});

describe("settlement of advance invoices", () => {
  const eur: AdvanceInvoice = { id: 7, invoice_number: "FZ/1/2026", issue_date: "2026-02-10", currency_code: "EUR", gross_total: 1230, vat_summary: [{ vat_rate: "23", net_amount: 1000 }] };
  const own = { ...blankValues("2026-03-01", []).line_items[0], name: "Towar", unit_net_price: "5000" };

  it.each([
    // amount, from, to, rates, result
    [1000, "EUR", "PLN", { EUR: 4.3 }, 4300],
    [4300, "PLN", "EUR", { EUR: 4.3 }, 1000],
    [100, "EUR", "USD", { EUR: 4.3, USD: 4 }, 107.5],
    [100, "EUR", "EUR", {}, 100],
    [1000, "EUR", "PLN", {}, undefined],
    [1000, "EUR", "USD", { EUR: 4.3 }, undefined],
  ])("%d %s into %s", (amount, from, to, rates, result) => {
    expect(convertAmount(amount, from, to, rates)).toBe(result);
  });

  it("deducts an EUR advance of net 1000 at 4.30 as -4300.00 in a PLN settlement", () => {
    const { lines, selected } = settlementLines([own], [7], [eur], "PLN", { EUR: 4.3 });
    expect(lines.map((l) => [l.name, l.unit_net_price, l.quantity, l.vat_rate, l.advance_invoice_id])).toEqual([
      ["Towar", "5000", "1", "23", undefined],
      ["Rozliczenie zaliczki nr FZ/1/2026 (z EUR)", "-4300", "1", "23", 7],
    ]);
    expect(selected).toEqual([7]);
  });

  it("keeps the amount in its currency and says so when the rate is missing", () => {
    const [, deduction] = settlementLines([own], [7], [eur], "PLN", {}).lines;
    expect([deduction.name, deduction.unit_net_price]).toEqual(["Rozliczenie zaliczki nr FZ/1/2026 (EUR, brak kursu!)", "-1000"]);
  });

  it("replaces only the marked lines, and leaves an advance without a VAT summary out of the selection", () => {
    const bare = { ...eur, id: 8, vat_summary: [] };
    const first = settlementLines([own], [7], [eur, bare], "PLN", { EUR: 4.3 });
    const again = settlementLines(first.lines, [7, 8], [eur, bare], "PLN", { EUR: 4.2 });
    expect(again.lines.map((l) => l.unit_net_price)).toEqual(["5000", "-4200"]);
    expect([again.selected, again.withoutSummary]).toEqual([[7], [8]]);
  });

  it("asks for the rates of foreign advances and of a foreign settlement only", () => {
    const pln = { ...eur, id: 9, currency_code: "PLN" };
    expect(neededRates([eur, pln], "PLN")).toEqual(["EUR"]);
    expect(neededRates([eur, pln], "USD")).toEqual(["EUR", "USD"]);
    expect(neededRates([eur], "EUR")).toEqual([]);
  });

  it.each([
    [1, "zaliczkę"],
    [2, "zaliczki"],
    [12, "zaliczek"],
  ])("selection of %i names %s", (n, noun) => expect(advanceSelectionText(n)).toContain(`${n} ${noun} —`));
});

describe("payment adjustments", () => {
  const rules = (rows: { kind: "charge" | "deduction"; amount: string; reason: string }[]) => {
    const messages: string[] = [];
    invoiceRules({ ...blankValues("2026-03-01", []), payment_adjustments: rows }, (path, message) => {
      if (path[0] === "payment_adjustments") messages.push(`${path.slice(1).join(".") || "lista"}: ${message}`);
    });
    return messages;
  };
  it.each([
    ["0", "Kaucja", "0.amount: Kwota musi być większa od zera"],
    ["", "Kaucja", "0.amount: Podaj kwotę"],
    ["0.001", "Kaucja", "0.amount: Najwyżej dwa miejsca po przecinku"],
    ["1", "x".repeat(257), "0.reason: Najwyżej 256 znaków"],
    ["1", "Zwrot\nskrzynki", "0.reason: Powód musi mieścić się w jednej linii"],
    ["1", "  ", "0.reason: Podaj powód"],
  ])("amount %j, reason %j", (amount, reason, message) => {
    expect(rules([{ kind: "charge", amount, reason }])).toEqual([message]);
  });

  it("takes 100 charges and refuses 101", () => {
    const row = { kind: "charge" as const, amount: "1", reason: "Kaucja" };
    expect(rules(Array(100).fill(row))).toEqual([]);
    expect(rules(Array(101).fill(row))).toEqual(["lista: Faktura może mieć najwyżej 100 obciążeń (limit FA(3))."]);
  });

  it("shows an overpayment without its sign", () => {
    const due = amountDueGrosze(123, [{ kind: "charge", amount: 0.5 }, { kind: "deduction", amount: 200 }], 0);
    expect(amountDueLine(due!)).toEqual({ label: "Do rozliczenia (nadpłata)", amount: 76.5 });
  });

  it("adds the deposits of the lines, none on a correction", () => {
    const lines = [
      { quantity: "24", deposit_per_unit: "0.50" },
      { quantity: "6", deposit_per_unit: "1" },
    ];
    expect(depositChargeGrosze(lines, false)).toBe(1800);
    expect(depositChargeGrosze(lines, true)).toBe(0);
  });

  it("moves the highlight round at both ends", () => {
    expect([movedHighlight(2, 3, "ArrowDown"), movedHighlight(0, 3, "ArrowUp"), movedHighlight(0, 0, "ArrowDown")]).toEqual([0, 2, 0]);
  });
});
