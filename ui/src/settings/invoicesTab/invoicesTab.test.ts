import { describe, expect, it } from "vitest";
import { currenciesShown, parseDayLimit } from "./rules";

describe("invoices tab", () => {
  it.each([
    ["PLN,EUR", "PLN, EUR"],
    ["PLN, EUR ,USD", "PLN, EUR, USD"],
    [undefined, ""],
  ])("currencies %s are shown as %s", (stored, shown) => {
    expect(currenciesShown(stored)).toBe(shown);
  });

  it.each([
    ["0", null],
    ["-5", null],
    ["1.5", null],
    ["", null],
    ["12345678901", null],
    ["2147483648", null],
    ["2147483647", 2147483647],
    [" 30 ", 30],
    ["014", 14],
  ])("payment-days limit %s gives %s", (text, expected) => {
    expect(parseDayLimit(text)).toBe(expected);
  });
});
