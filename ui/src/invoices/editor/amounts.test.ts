import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import {
  amountDueGrosze,
  backDeriveNet,
  depositChargeGrosze,
  grossMismatch,
  lineAmounts,
  netFromGrossText,
  totals,
} from "./amounts";

// The back-end's own table: the editor must show what is stored.
type NetCase = { rate: string; discount: number | null; quantity: number; price: number; net: number; vat: number; gross: number };
type GrossCase = { rate: string; discount: number | null; gross: number; quantity: number; price: number; achieved: number | null };
const table = JSON.parse(
  readFileSync(new URL("../../../../app_lib/tests/data/invoice_amounts/lines.json", import.meta.url), "utf8"),
) as { from_net: NetCase[]; from_gross: GrossCase[] };

describe("line amounts as the back-end stores them", () => {
  it.each(table.from_net)("$quantity × $price at $rate (discount $discount)", (c) => {
    const line = { quantity: c.quantity, unit_net_price: c.price, vat_rate: c.rate, discount_percent: c.discount ?? undefined };
    expect(lineAmounts(line)).toEqual({ net: c.net, vat: c.vat, gross: c.gross });
  });

  it.each(table.from_gross)("gross $gross × $quantity at $rate gives $price", (c) => {
    const derived = backDeriveNet(c.rate, c.discount ?? undefined, c.gross, c.quantity);
    expect(derived).toEqual(c.achieved === null ? { unitNetPrice: c.price } : { unitNetPrice: c.price, achievedGross: c.achieved });
  });

  it("reads the typed texts: empty counts as 0, an empty discount as none", () => {
    expect(lineAmounts({ quantity: "3", unit_net_price: "0.333", vat_rate: "23", discount_percent: "" })).toEqual({
      net: 1,
      vat: 0.23,
      gross: 1.23,
    });
    expect(lineAmounts({ quantity: "", unit_net_price: "12", vat_rate: "23" })).toEqual({ net: 0, vat: 0, gross: 0 });
  });

  it("gives no VAT under the margin procedure, whatever the rate", () => {
    expect(lineAmounts({ quantity: 2, unit_net_price: 61.5, vat_rate: "23" }, true)).toEqual({ net: 123, vat: 0, gross: 123 });
    expect(totals([{ quantity: 1, unit_net_price: 100, vat_rate: "23" }], true)).toMatchObject({ net: 100, vat: 0, gross: 100 });
  });
});

describe("totals", () => {
  it("adds in grosze and counts before-correction lines negatively", () => {
    const lines = [
      { quantity: 2, unit_net_price: 10, vat_rate: "23", is_before_correction: true },
      { quantity: 3, unit_net_price: 10, vat_rate: "23" },
      ...Array.from({ length: 10 }, () => ({ quantity: 1, unit_net_price: 0.1, vat_rate: "zw" })),
    ];
    expect(totals(lines)).toEqual({ net: 11, vat: 2.3, gross: 13.3, grossPln: null });
  });

  it("gives each line its own amounts, also after lines that read alike", () => {
    const fromTable = table.from_net.map((c) => ({ quantity: c.quantity, unit_net_price: c.price, vat_rate: c.rate, discount_percent: c.discount ?? undefined }));
    // Written one after the other, the inputs of these lines are the same characters.
    const alike = [
      { quantity: "1", unit_net_price: "23", vat_rate: "8" },
      { quantity: "12", unit_net_price: "3", vat_rate: "8" },
      { quantity: "1", unit_net_price: "2", vat_rate: "3", discount_percent: "8" },
      { quantity: "1", unit_net_price: "23", vat_rate: "8", discount_percent: "" },
      { quantity: "1", unit_net_price: "23", vat_rate: "8", discount_percent: "10" },
    ];
    for (const round of [1, 2])
      for (const margin of [false, true])
        for (const line of [...fromTable, ...alike]) {
          const own = lineAmounts(line, margin);
          expect(totals([line], margin), `${JSON.stringify(line)} margin ${margin} round ${round}`).toEqual({ net: own.net, vat: own.vat, gross: own.gross, grossPln: null });
        }
  });

  it("converts the gross total to PLN with the rate, rounded once", () => {
    expect(totals([{ quantity: 1, unit_net_price: 100, vat_rate: "23" }], false, 4.3215).grossPln).toBe(531.54);
  });
});

describe("gross mode", () => {
  it("marks the cell when the typed gross cannot be reached (0.99 × 7 at 8 %)", () => {
    const line = { quantity: "7", unit_net_price: String(netFromGrossText({ quantity: "7", unit_net_price: "0", vat_rate: "8" }, "0.99")), vat_rate: "8" };
    expect(line.unit_net_price).toBe("0.92");
    expect(grossMismatch(line, "0.99")).toEqual({ typed: 6.93, computed: 6.96 });
  });

  it("leaves the cell unmarked when the gross is reached, and for rates without VAT or a margin", () => {
    expect(grossMismatch({ quantity: 3, unit_net_price: 8.13, vat_rate: "23" }, "10.00")).toBeNull();
    expect(grossMismatch({ quantity: 1, unit_net_price: 5, vat_rate: "zw" }, "7")).toBeNull();
    expect(grossMismatch({ quantity: 7, unit_net_price: 0.92, vat_rate: "8" }, "0.99", true)).toBeNull();
  });

  it("derives nothing from an empty text or without a quantity; a margin line takes the gross as net", () => {
    expect(netFromGrossText({ quantity: "0", unit_net_price: "0", vat_rate: "23" }, "10")).toBeUndefined();
    expect(netFromGrossText({ quantity: "1", unit_net_price: "0", vat_rate: "23" }, "")).toBeUndefined();
    expect(netFromGrossText({ quantity: "1", unit_net_price: "0", vat_rate: "23" }, "123", true)).toBe(123);
  });
});

describe("deposits and the amount due", () => {
  it("charges 0.50 × 24 + 1 × 6 = 18.00 on a VAT invoice and nothing on a correction", () => {
    const lines = [
      { quantity: 24, deposit_per_unit: 0.5 },
      { quantity: "6", deposit_per_unit: "1" },
      { quantity: 5, deposit_per_unit: 1, is_before_correction: true },
    ];
    expect(depositChargeGrosze(lines, false)).toBe(1800);
    expect(depositChargeGrosze(lines, true)).toBe(0);
    expect(depositChargeGrosze([{ quantity: 0.5, deposit_per_unit: 2.01 }], false)).toBe(101);
  });

  it("adds charges and takes deductions in grosze: 123 + 0.50 − 200 is an overpayment of 76.50", () => {
    expect(
      amountDueGrosze(123, [{ kind: "charge", amount: 0.5 }, { kind: "deduction", amount: 200 }], 0),
    ).toBe(-7650);
    expect(amountDueGrosze(100, [], 1800)).toBe(11800);
    expect(amountDueGrosze(100, [], 0)).toBeNull();
    expect(amountDueGrosze(100, [{ kind: "charge", amount: NaN }], 0)).toBe(10000);
  });
});
