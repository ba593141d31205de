import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { moneyDiscounted, moneyProduct, moneyVatInGross, roundMoney, sumMoney, toGrosze } from "./money";

// The back-end's own table: both sides must round alike.
const cases = JSON.parse(
  readFileSync(new URL("../../../app_lib/tests/data/money/rounding.json", import.meta.url), "utf8"),
) as { round: number[][]; product: number[][]; discounted: number[][]; vat_in_gross: number[][] };

describe("money rounding as the back-end's", () => {
  it.each(cases.round)("%d rounds to %d (%d grosze)", (value, rounded, inGrosze) => {
    expect(roundMoney(value)).toBe(rounded);
    expect(toGrosze(value)).toBe(inGrosze);
  });
  it.each(cases.product)("%d × %d gives %d", (a, b, product) => expect(moneyProduct(a, b)).toBe(product));
  it.each(cases.discounted)("%d less %d %% gives %d", (net, discount, result) =>
    expect(moneyDiscounted(net, discount)).toBe(result),
  );
  it.each(cases.vat_in_gross)("%d holds %d %% VAT of %d", (gross, rate, vat) => expect(moneyVatInGross(gross, rate)).toBe(vat));

  it("leaves what is not a number alone", () => {
    expect(roundMoney(NaN)).toBeNaN();
    expect(roundMoney(-Infinity)).toBe(-Infinity);
    expect(toGrosze(NaN)).toBe(0);
  });

  it("adds in grosze: ten times 0.1 is exactly 1", () => {
    expect(sumMoney(Array(10).fill(0.1))).toBe(1);
    expect(sumMoney([0.1, 0.2])).toBe(0.3);
  });
});
